// The page's one way to the native side: `studio` runs the commands, and the channel opened here
// hands what the native side starts by itself to the listeners of each message kind.
import { failureText } from "./invoke";
import { transport, type FileDrop } from "./transport";

export type { FileDrop };

// ---- Scores, files and compiles

export type CompileState = "ok" | "failed" | "no-root" | "no-lilypond" | "error";

export interface LyDiagnostic {
  file: string;
  line: number;
  column?: number;
  severity: "error" | "warning";
  message: string;
}

/** The playback map of a preview compile; its entries are the player's to read. */
export interface PlaybackTiming {
  events: unknown[];
  bars: unknown[];
  staves: unknown[];
  lyrics: unknown[];
}

export interface CompileOutcome {
  state: CompileState;
  rootFile: string;
  diagnostics: LyDiagnostic[];
  /** How many diagnostics of the run `diagnostics` leaves out (a flood is cut to its first few hundred). */
  moreDiagnostics?: number;
  errorCount: number;
  warningCount: number;
  pages: string[];
  svg: string[];
  midi: string[];
  midiData?: Uint8Array;
  timing?: PlaybackTiming;
  durationMs: number;
  message?: string;
}

export type WireOutcome = Omit<CompileOutcome, "midiData"> & { midiData?: string };

export type WireCompileEvent =
  | { kind: "started"; rootFile: string }
  | { kind: "finished"; outcome: WireOutcome };

export type CompileEvent =
  | { kind: "started"; rootFile: string }
  | { kind: "finished"; outcome: CompileOutcome };

export interface ScoreFile {
  path: string;
  relative: string;
}

export interface FolderListing {
  folder: string;
  name: string;
  files: ScoreFile[];
  truncated: boolean;
  // Scores left out because their names are not UTF-8, shown with U+FFFD.
  unshown?: string[];
}

export interface Opened {
  listing: FolderListing;
  file?: string;
}

/** What the page had before a reload or a crash of its web process: the file shown, the unsaved texts. */
export interface PageState {
  file: string | null;
  unsaved: { file: string; text: string }[];
}

export interface ShownScore {
  rootFile: string;
  kept?: WireOutcome;
}

export interface SourceLocation {
  file: string;
  line: number;
  char: number;
}

export interface FileChange {
  file: string;
  exists: boolean;
}

export interface Template {
  id: string;
  label: string;
}

export interface PdfFile {
  name: string;
  data: Uint8Array;
}

export interface PdfOutcome {
  state: "ok" | "failed" | "no-lilypond" | "error";
  rootFile: string;
  files: PdfFile[];
  errorCount: number;
  durationMs: number;
  message?: string;
}

export type WirePdf = Omit<PdfOutcome, "files"> & { files: { name: string; data: string }[] };

export interface MutedPart {
  track: number;
  name: string;
}

export interface ExportedMidi {
  file: string;
  leftOut: number;
}

// ---- LilyPond setup, recent list, playback

export interface LilyPondStatus {
  state: "ready" | "missing" | "too-old" | "broken";
  path?: string;
  version?: string;
  source?: "setting" | "path" | "well-known";
  chosen?: string;
  message: string;
}

/** What `open_link` opens: LilyPond's download page, or an agent's install page by its id. */
export type SetupLink = "download" | AgentId;

export interface RecentEntry {
  path: string;
  kind: "file" | "folder";
  opened: number;
  exists: boolean;
}

export interface RecentList {
  home?: string;
  entries: RecentEntry[];
}

export interface PlaybackPart {
  program?: number;
  muted?: boolean;
  volume?: number;
}

export interface PlaybackSetup {
  parts: Record<string, PlaybackPart>;
  startBar?: number;
}

// ---- Agents

export type AgentId = "claude" | "codex";

export interface AgentStatus {
  id: AgentId;
  state: "ready" | "missing" | "broken";
  path?: string;
  version?: string;
  chosen?: string;
  model?: string;
  message: string;
}

/** What the chat list and an open chat both say of a chat. */
interface ChatHead {
  id: string;
  agent: AgentId;
  folder: string;
  title: string;
  sessionId?: string;
  created: number;
  updated: number;
  running: boolean;
}

export interface ChatInfo extends ChatHead {
  asking: boolean;
}

export interface ChatEntry {
  role: string;
  text: string;
  images?: string[];
}

export interface Ask {
  id: string;
  text: string;
  question: string;
  subject: string;
  detail?: string;
  always: boolean;
  allows?: string[];
}

export interface OpenChat extends ChatHead {
  entries: ChatEntry[];
  allowedTools?: string[];
  allowedDirs?: string[];
  asks: Ask[];
}

export type Permission = "read" | "edit" | "full";

export interface PastedImage {
  mediaType: string;
  /** Standard base64. */
  data: string;
}

export interface ChatMessage {
  text: string;
  chatId?: string;
  agent?: AgentId;
  file?: string;
  selection?: { startLine: number; endLine: number; text: string };
  permission: Permission;
  images?: PastedImage[];
}

export type AskDecision = "allow" | "always" | "deny";

/** An agent chat's progress, for the chat named by `chatId`. */
export type ChatEvent =
  | { kind: "entry"; chatId: string; entry: ChatEntry }
  | { kind: "ask"; chatId: string; ask: Ask }
  | { kind: "answered"; chatId: string; askId: string }
  | { kind: "running"; chatId: string; running: boolean };

// ---- Stems (likewise)

export interface SeparationStatus {
  root?: { path: string; source: string };
  uv?: string;
  problem?: string;
  running: boolean;
}

export interface SeparationModel {
  id: string;
  title: string;
  task: "karaoke" | "stems";
  stems: string[];
  description: string;
  installed: boolean;
  size: number;
  default?: boolean;
}

export interface SeparationRequest {
  input: string;
  model: string;
  format: string;
  overlap: number;
}

export interface StemOutput {
  stem: string;
  path: string;
}

export interface PastSeparation {
  folder: string;
  outputs: StemOutput[];
  seconds?: number;
}

export interface ListedSeparation extends PastSeparation {
  opened: number;
  exists: boolean;
}

/** What `transcribe_stem` heard in a stem, as the tool wrote it; `readTranscription` makes it whole. */
export type Transcription = unknown;

/** A separation's or a transcription's progress; the Stems view reads it. */
export type SeparationEvent = Record<string, unknown>;
export type TranscriptionEvent = Record<string, unknown>;

// ---- Conversions

/** Standard base64 text to bytes. */
export function bytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

const SLICE = 0x8000;

/** Bytes to standard base64 text; sliced so that no call gets an unbounded argument list. */
export function base64(data: Uint8Array): string {
  const parts: string[] = [];
  for (let at = 0; at < data.length; at += SLICE) {
    parts.push(String.fromCharCode(...data.subarray(at, at + SLICE)));
  }
  return btoa(parts.join(""));
}

/** The page's absent value for a JSON null. */
export function orUndefined<T>(value: T | null | undefined): T | undefined {
  return value ?? undefined;
}

function outcomeOf(wire: WireOutcome): CompileOutcome {
  const { midiData, ...rest } = wire;
  return midiData == null ? rest : { ...rest, midiData: bytes(midiData) };
}

function compileEventOf(event: WireCompileEvent): CompileEvent {
  return event.kind === "finished" ? { kind: "finished", outcome: outcomeOf(event.outcome) } : event;
}

function pdfOf(wire: WirePdf): PdfOutcome {
  return { ...wire, files: wire.files.map(({ name, data }) => ({ name, data: bytes(data) })) };
}

/** The media type of a saved chat image, by its file's extension. */
export function imageType(file: string): string {
  const dot = file.lastIndexOf(".");
  const extension = dot < 0 || file.indexOf("/", dot) >= 0 ? "" : file.slice(dot + 1).toLowerCase();
  switch (extension) {
    case "jpg":
      return "image/jpeg";
    case "gif":
      return "image/gif";
    case "webp":
      return "image/webp";
    default:
      return "image/png";
  }
}

// ---- Invoking

async function call<T>(command: string, args: object = {}): Promise<T> {
  try {
    return (await transport.call(command, args)) as T;
  } catch (failure) {
    // Native failures are plain message strings; callers report every failure by its message.
    throw failure instanceof Error ? failure : new Error(failureText(failure));
  }
}

function send(command: string, args: object): void {
  transport.send(command, args);
}

// ---- Listeners

interface ListenerValues {
  command: string;
  compile: CompileEvent;
  filesChanged: FileChange[];
  chat: ChatEvent;
  recentChanged: undefined;
  openRecent: string;
  opened: Opened;
  separation: SeparationEvent;
  transcription: TranscriptionEvent;
  fileDrop: FileDrop;
}

type Kind = keyof ListenerValues;
type Listener<K extends Kind> = (value: ListenerValues[K]) => void;
type ChannelKind = Exclude<Kind, "fileDrop">;

const listeners: { [K in Kind]: Set<Listener<K>> } = {
  command: new Set(),
  compile: new Set(),
  filesChanged: new Set(),
  chat: new Set(),
  recentChanged: new Set(),
  openRecent: new Set(),
  opened: new Set(),
  separation: new Set(),
  transcription: new Set(),
  fileDrop: new Set(),
};

type Message = Record<string, unknown>;

/** What a listener of each kind receives from a channel message. */
const READERS: { [K in ChannelKind]: (message: Message) => ListenerValues[K] } = {
  command: (m) => m.command as string,
  compile: (m) => compileEventOf(m.event as WireCompileEvent),
  filesChanged: (m) => m.changes as FileChange[],
  chat: (m) => m.event as ChatEvent,
  recentChanged: () => undefined,
  openRecent: (m) => m.path as string,
  opened: (m) => m.opened as Opened,
  separation: (m) => m.event as SeparationEvent,
  transcription: (m) => m.event as TranscriptionEvent,
};

function listen<K extends Kind>(kind: K, listener: Listener<K>): () => void {
  const set = listeners[kind] as Set<Listener<K>>;
  set.add(listener);
  return () => {
    set.delete(listener);
  };
}

function emit<K extends Kind>(kind: K, value: ListenerValues[K]): void {
  // A copy: a listener may add or remove listeners while this runs.
  for (const listener of [...(listeners[kind] as Set<Listener<K>>)]) {
    try {
      listener(value);
    } catch (failure) {
      // One failing listener must not keep the message from the others.
      console.error(`${kind}:`, failure);
    }
  }
}

function isChannelKind(type: unknown): type is ChannelKind {
  return typeof type === "string" && Object.hasOwn(READERS, type);
}

function dispatch(message: unknown): void {
  if (typeof message !== "object" || message === null) return;
  const type = (message as Message).type;
  if (!isChannelKind(type)) return;
  emit(type, READERS[type](message as Message) as never);
}

// ---- Loading: the channel exists before any other command goes out

/** Settles once the native side has taken this page's channel as its event sink. */
export const subscribed: Promise<unknown> = transport.subscribe(dispatch);
subscribed.catch((failure) => console.error("subscribe:", failure));

transport.onFileDrop((drop) => emit("fileDrop", drop));

// ---- The commands

export interface StudioApi {
  templates(): Promise<Template[]>;
  openFolder(): Promise<Opened | undefined>;
  openFile(): Promise<Opened | undefined>;
  listFolder(): Promise<FolderListing | undefined>;
  readFile(file: string): Promise<string>;
  saveFile(file: string, text: string): Promise<void>;
  newScore(template: string): Promise<Opened | undefined>;
  showScore(file: string): Promise<string | undefined>;
  pageState(): Promise<PageState>;
  setDirty(dirty: boolean): void;
  revealSource(href: string): Promise<SourceLocation | undefined>;
  compilePdf(rootFile: string): Promise<PdfOutcome | undefined>;
  exportPdf(rootFile: string): Promise<string[]>;
  exportMidi(rootFile: string, midi: Uint8Array, muted: MutedPart[]): Promise<ExportedMidi | undefined>;
  confirmReload(file: string): Promise<boolean>;
  edited(file: string, text: string | null): void;
  setLive(on: boolean): void;

  lilypondStatus(): Promise<LilyPondStatus>;
  chooseLilyPond(): Promise<LilyPondStatus | undefined>;
  openLink(link: SetupLink): Promise<void>;
  openSample(): Promise<Opened>;

  recentList(): Promise<RecentList>;
  openRecent(path: string): Promise<Opened>;
  forgetRecent(path: string): Promise<void>;
  clearRecent(): Promise<void>;

  playbackSetup(rootFile: string): Promise<PlaybackSetup | undefined>;
  setPlaybackSetup(rootFile: string, setup: PlaybackSetup): Promise<void>;
  /** The asset URL of the General MIDI SoundFont the native side found, or nothing. */
  soundFont(): Promise<string | undefined>;
  /** Whether the system shows any sound output: a sound server or a playback device. */
  soundOutput(): Promise<boolean>;

  agentStatus(): Promise<AgentStatus[]>;
  /** The new status, or nothing when the user cancelled the choice. */
  chooseAgent(agent: AgentId): Promise<AgentStatus | undefined>;
  /** An empty model means the agent's own default. */
  setAgentModel(agent: AgentId, model: string): Promise<void>;
  chatList(): Promise<ChatInfo[]>;
  /** Nothing when the chat is gone. */
  chatGet(chatId: string): Promise<OpenChat | undefined>;
  /** The chat's id. */
  chatSend(message: ChatMessage): Promise<string>;
  /** A data URL of a chat's saved image, or nothing when it is gone. */
  chatImage(file: string): Promise<string | undefined>;
  /** The system clipboard's image as a file, or nothing when it holds none: WebKitGTK gives a paste event none. */
  clipboardImage(): Promise<File | undefined>;
  chatAnswer(chatId: string, askId: string, decision: AskDecision): Promise<void>;
  chatStop(chatId: string): Promise<void>;
  chatDelete(chatId: string): Promise<void>;

  separationStatus(): Promise<SeparationStatus>;
  separationModels(): Promise<SeparationModel[]>;
  /** The stems' folder. */
  separate(request: SeparationRequest): Promise<string>;
  cancelSeparation(): Promise<boolean>;
  /** The written mix, or nothing when the panel was cancelled. */
  mixStems(files: string[]): Promise<string | undefined>;
  revealInFinder(path: string): Promise<void>;
  separations(): Promise<ListedSeparation[]>;
  openSeparation(folder: string): Promise<PastSeparation>;
  chooseSeparation(): Promise<PastSeparation | undefined>;
  forgetSeparation(folder: string): Promise<void>;
  chooseSong(): Promise<string | undefined>;
  newScoreForStem(stem: string, name: string, text: string): Promise<Opened>;
  /** The stem file beside the score, allowed for playing. */
  attachStem(score: string, stem: string): Promise<string>;
  transcribeStem(stem: string, instrument: string): Promise<Transcription>;
  stemUrl(path: string): string;

  onCommand(listener: (command: string) => void): () => void;
  onCompile(listener: (event: CompileEvent) => void): () => void;
  onFilesChanged(listener: (changes: FileChange[]) => void): () => void;
  onChatEvent(listener: (event: ChatEvent) => void): () => void;
  onRecentChanged(listener: () => void): () => void;
  onOpenRecent(listener: (path: string) => void): () => void;
  onOpened(listener: (opened: Opened) => void): () => void;
  onSeparation(listener: (event: SeparationEvent) => void): () => void;
  onTranscription(listener: (event: TranscriptionEvent) => void): () => void;
  onFileDrop(listener: (drop: FileDrop) => void): () => void;
}

/** A command whose answer may be null: null becomes nothing. */
async function maybe<T>(command: string, args: object = {}): Promise<T | undefined> {
  return orUndefined(await call<T | null>(command, args));
}

/** A command whose answer the caller does not use. */
async function done(command: string, args: object = {}): Promise<void> {
  await call(command, args);
}

/** A command that needs the channel: waits for the subscription, whose failure passes unchanged. */
async function afterSubscribed<T>(command: string, args: object): Promise<T> {
  await subscribed;
  return call<T>(command, args);
}

export const studio: StudioApi = {
  templates: () => call("templates"),
  openFolder: () => maybe("open_folder"),
  openFile: () => maybe("open_file"),
  listFolder: () => maybe("list_folder"),
  readFile: (file) => call("read_file", { file }),
  saveFile: async (file, text) => {
    await afterSubscribed("save_file", { file, text });
  },
  newScore: (template) => maybe("new_score", { template }),
  showScore: async (file) => {
    const shown = orUndefined(await afterSubscribed<ShownScore | null>("show_score", { file }));
    if (!shown) return undefined;
    const { rootFile, kept } = shown;
    if (kept) {
      // On a later turn, so that the caller has taken rootFile as the shown score first.
      setTimeout(() => dispatch({ type: "compile", event: { kind: "finished", outcome: kept } }), 0);
    }
    return rootFile;
  },
  pageState: () => call("page_state"),
  setDirty: (dirty) => send("set_dirty", { dirty }),
  revealSource: (href) => maybe("reveal_source", { href }),
  compilePdf: async (rootFile) => {
    const wire = await maybe<WirePdf>("compile_pdf", { rootFile });
    return wire && pdfOf(wire);
  },
  exportPdf: (rootFile) => call("export_pdf", { rootFile }),
  exportMidi: (rootFile, midi, muted) => maybe("export_midi", { rootFile, midi: base64(midi), muted }),
  confirmReload: (file) => call("confirm_reload", { file }),
  edited: (file, text) => send("edited", { file, text }),
  setLive: (on) => send("set_live", { on }),

  lilypondStatus: () => call("lilypond_status"),
  chooseLilyPond: () => maybe("choose_lilypond"),
  openLink: (link) => done("open_link", { link }),
  openSample: () => call("open_sample"),

  recentList: () => call("recent_list"),
  openRecent: (path) => call("open_recent", { path }),
  forgetRecent: (path) => done("forget_recent", { path }),
  clearRecent: () => done("clear_recent"),

  playbackSetup: (rootFile) => maybe("playback_setup", { rootFile }),
  setPlaybackSetup: (rootFile, setup) => done("set_playback_setup", { rootFile, setup }),
  soundFont: async () => {
    const path = await maybe<string>("sound_font");
    return path && transport.fileUrl(path);
  },
  soundOutput: () => call("sound_output"),

  agentStatus: () => call("agent_status"),
  chooseAgent: (agent) => maybe("choose_agent", { agent }),
  setAgentModel: (agent, model) => done("set_agent_model", { agent, model }),
  chatList: () => call("chat_list"),
  chatGet: (chatId) => maybe("chat_get", { chatId }),
  // A chat's events come on the channel, so it must be there before a turn starts.
  chatSend: (message) => afterSubscribed("chat_send", { message }),
  chatImage: async (file) => {
    const data = await maybe<string>("chat_image", { file });
    return data === undefined ? undefined : `data:${imageType(file)};base64,${data}`;
  },
  clipboardImage: async () => {
    const image = await maybe<PastedImage>("clipboard_image");
    return image && new File([bytes(image.data)], "clipboard", { type: image.mediaType });
  },
  chatAnswer: (chatId, askId, decision) => done("chat_answer", { chatId, askId, decision }),
  chatStop: (chatId) => done("chat_stop", { chatId }),
  chatDelete: (chatId) => done("chat_delete", { chatId }),

  separationStatus: () => call("separation_status"),
  separationModels: () => call("separation_models"),
  // Its events come on the channel.
  separate: (request) => afterSubscribed("separate", { request }),
  cancelSeparation: () => call("separation_cancel"),
  mixStems: (files) => maybe("mix_stems", { files }),
  revealInFinder: (path) => done("reveal_in_finder", { path }),
  separations: () => call("separations"),
  openSeparation: (folder) => call("open_separation", { folder }),
  chooseSeparation: () => maybe("choose_separation"),
  forgetSeparation: (folder) => done("forget_separation", { folder }),
  chooseSong: () => maybe("choose_song"),
  newScoreForStem: (stem, name, text) => call("new_score_for_stem", { stem, name, text }),
  attachStem: (score, stem) => call("attach_stem", { score, stem }),
  transcribeStem: (stem, instrument) => afterSubscribed("transcribe_stem", { stem, instrument }),
  stemUrl: (path) => transport.mediaUrl(path),

  onCommand: (listener) => listen("command", listener),
  onCompile: (listener) => listen("compile", listener),
  onFilesChanged: (listener) => listen("filesChanged", listener),
  onChatEvent: (listener) => listen("chat", listener),
  onRecentChanged: (listener) => listen("recentChanged", listener),
  onOpenRecent: (listener) => listen("openRecent", listener),
  onOpened: (listener) => listen("opened", listener),
  onSeparation: (listener) => listen("separation", listener),
  onTranscription: (listener) => listen("transcription", listener),
  onFileDrop: (listener) => listen("fileDrop", listener),
};
