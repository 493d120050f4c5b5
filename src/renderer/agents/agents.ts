// The agents panel: the chats of the open folder with what each agent said and did, its questions
// and the message box, and where each agent program is and which model it uses. It reaches the
// native side only through the bridge's agent and chat commands and the channel's chat events.
import type {
  AgentId,
  AgentStatus,
  Ask,
  AskDecision,
  ChatEntry,
  ChatEvent,
  ChatInfo,
  ChatMessage,
  OpenChat,
  PastedImage,
  Permission,
  StudioApi,
} from "../shell/bridge";
import type { EditorSelection } from "../editor/editor";
import { messageOf } from "../shell/invoke";
import { button, element } from "../shell/sidebar";
import { store, stored } from "../shell/storage";
import {
  NO_FOLDER,
  chatEventApplied,
  chatShown,
  composerFor,
  folderOf,
  folderShown,
  isSending,
  listRead,
  listShown,
  nextAgent,
  openChatOf,
  sendingSet,
  turnRunning,
  type ChatsState,
} from "./chatsState";

export const MAX_IMAGES = 6;
export const MAX_IMAGE_BYTES = 10 << 20;
export const IMAGE_TYPES: readonly string[] = ["image/png", "image/jpeg", "image/gif", "image/webp"];

export const PERMISSIONS: readonly { id: Permission; label: string; title: string }[] = [
  { id: "read", label: "Read only", title: "The agent reads the scores and answers; it changes nothing." },
  { id: "edit", label: "Edit files", title: "The agent edits the files of this folder and checks them with LilyPond." },
  { id: "full", label: "Full access", title: "The agent may run any command and change any file, without asking. Use with care." },
];

export const USUAL_MODELS: Readonly<Record<AgentId, readonly string[]>> = {
  claude: ["opus", "sonnet", "haiku"],
  codex: ["gpt-5-codex", "gpt-5"],
};

export const CHAT_FONT_SIZES: readonly number[] = [11, 12, 13, 14, 15, 16, 18, 20, 22];
export const CHAT_FONT_DEFAULT = 13;

export const AGENT_NAMES: Readonly<Record<AgentId, string>> = { claude: "Claude Code", codex: "Codex" };
const AGENTS: readonly AgentId[] = ["claude", "codex"];

export interface AgentAction {
  id: string;
  label: string;
  prompt?: string;
}

export const SELECTION_ACTIONS: readonly AgentAction[] = [
  { id: "stavel.agent.ask", label: "Ask Agent About Selection…" },
  {
    id: "stavel.agent.explain",
    label: "Explain Selection with Agent",
    prompt: "Explain what the selected lines do, in plain words, as a musician would say it. Do not change any files.",
  },
  {
    id: "stavel.agent.fix",
    label: "Fix Selection with Agent",
    prompt: "Find and fix what is wrong in the selected lines, then check that the score compiles. Say briefly what you changed.",
  },
];

export const KEYS = {
  agent: "stavel-studio.agent",
  permission: "stavel-studio.permission",
  fontSize: "stavel-studio.chatFontSize",
} as const;

// ---- Pure parts

/** Only "codex" picks Codex; anything else, or nothing, is Claude Code. */
export function agentFromStored(value: string | null): AgentId {
  return value === "codex" ? "codex" : "claude";
}

export function permissionFromStored(value: string | null): Permission {
  return value === "read" || value === "full" ? value : "edit";
}

/** A stored text size, clamped to the scale's ends; anything that is not a number is the default. */
export function fontSizeFromStored(value: string | null): number {
  const size = value === null || value.trim() === "" ? NaN : Number(value);
  if (!Number.isFinite(size)) return CHAT_FONT_DEFAULT;
  const least = CHAT_FONT_SIZES[0]!;
  const most = CHAT_FONT_SIZES[CHAT_FONT_SIZES.length - 1]!;
  return Math.min(most, Math.max(least, size));
}

/** The next size of the scale above (or below) `size`; past the ends the end stays. */
export function stepChatFont(size: number, up: boolean): number {
  if (up) return CHAT_FONT_SIZES.find((step) => step > size) ?? CHAT_FONT_SIZES[CHAT_FONT_SIZES.length - 1]!;
  return [...CHAT_FONT_SIZES].reverse().find((step) => step < size) ?? CHAT_FONT_SIZES[0]!;
}

export type TextRun = { kind: "text" | "code" | "block"; text: string };

const FENCE = /```[^\n]*\n([\s\S]*?)(?:```|$)/g;
const INLINE = /`([^`\n]+)`/g;

function inlineRuns(text: string, into: TextRun[]): void {
  let at = 0;
  for (const match of text.matchAll(INLINE)) {
    into.push({ kind: "text", text: text.slice(at, match.index) });
    into.push({ kind: "code", text: match[1]! });
    at = match.index + match[0].length;
  }
  into.push({ kind: "text", text: text.slice(at) });
}

/** An agent's answer cut into plain text, inline code and fenced blocks; nothing else is markup. */
export function textRuns(text: string): TextRun[] {
  const runs: TextRun[] = [];
  let at = 0;
  for (const match of text.matchAll(FENCE)) {
    inlineRuns(text.slice(at, match.index), runs);
    runs.push({ kind: "block", text: match[1]!.replace(/\n$/, "") });
    at = match.index + match[0].length;
  }
  inlineRuns(text.slice(at), runs);
  return runs.filter((run) => run.text !== "");
}

export interface EditorContext {
  file?: string;
  selection?: EditorSelection;
}

/** What goes with a message, as the line above the message box says it; nothing without a file. */
export function contextLabel(context: EditorContext, displayName: (file: string) => string): string | undefined {
  const { file, selection } = context;
  if (file === undefined) return undefined;
  const name = displayName(file);
  if (!selection) return `With ${name}`;
  const { startLine, endLine } = selection;
  const lines = startLine === endLine ? `line ${startLine}` : `lines ${startLine}–${endLine}`;
  return `With ${lines} of ${name}`;
}

/** Why a pasted file cannot go with the message, or nothing when it can. */
export function imageRefusal(file: { type: string; size: number }, waiting: number): string | undefined {
  if (!IMAGE_TYPES.includes(file.type)) return "Only PNG, JPEG, GIF and WebP images can be sent to the agent.";
  if (file.size > MAX_IMAGE_BYTES) return `The image is too large; the limit is ${MAX_IMAGE_BYTES >> 20} MB.`;
  if (waiting >= MAX_IMAGES) return `A message can carry at most ${MAX_IMAGES} images.`;
  return undefined;
}

/** The model menu: the agent's default, its usual models, then its current one when it is none of them. */
export function modelChoices(agent: AgentId, current: string | undefined): { value: string; label: string }[] {
  const choices = [{ value: "", label: "Default model" }, ...USUAL_MODELS[agent].map((model) => ({ value: model, label: model }))];
  if (current && !USUAL_MODELS[agent].includes(current)) choices.push({ value: current, label: current });
  return choices;
}

/** A listed chat's state: its question, its turn, or the time of its last change. */
export function chatState(chat: Pick<ChatInfo, "asking" | "running" | "updated">, now: Date = new Date()): string {
  if (chat.asking) return "waiting for your answer";
  if (chat.running) return "working…";
  const when = new Date(chat.updated);
  const today = when.toDateString() === now.toDateString();
  return today
    ? when.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })
    : when.toLocaleDateString([], { month: "short", day: "numeric" });
}

/** The base64 part of a data URL: what follows its first comma. */
function base64Of(dataUrl: string): string {
  return dataUrl.slice(dataUrl.indexOf(",") + 1);
}

function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("no data")));
    reader.onerror = () => reject(reader.error ?? new Error("unreadable"));
    reader.readAsDataURL(file);
  });
}

/** An agent's entry text as elements: never markup made from its words. */
function runsInto(parent: HTMLElement, text: string): void {
  for (const run of textRuns(text)) {
    if (run.kind === "text") parent.append(document.createTextNode(run.text));
    else parent.append(element(run.kind === "code" ? "code" : "pre", undefined, run.text));
  }
}

// ---- The panel

export type AgentStudio = Pick<
  StudioApi,
  | "agentStatus"
  | "chooseAgent"
  | "setAgentModel"
  | "chatList"
  | "chatGet"
  | "chatSend"
  | "chatImage"
  | "clipboardImage"
  | "chatAnswer"
  | "chatStop"
  | "chatDelete"
  | "openLink"
  | "onChatEvent"
>;

export interface AgentPanelOptions {
  studio: AgentStudio;
  /** The two fold bodies. */
  chats: HTMLElement;
  setup: HTMLElement;
  /** Saves unsaved edits before a message goes out. */
  beforeSend: () => Promise<void>;
  context: () => EditorContext;
  displayName: (file: string) => string;
  onTurnEnd: () => void;
  onError: (message: string) => void;
  /** The page's confirm box. */
  confirm?: (question: string) => boolean | Promise<boolean>;
}

interface WaitingImage extends PastedImage {
  url: string;
}

/** What the user chose, remembered in storage under `KEYS`. */
interface Choices {
  /** The agent of a new chat. */
  agent: AgentId;
  permission: Permission;
  fontSize: number;
}

function storedChoices(): Choices {
  return {
    agent: agentFromStored(stored(KEYS.agent)),
    permission: permissionFromStored(stored(KEYS.permission)),
    fontSize: fontSizeFromStored(stored(KEYS.fontSize)),
  };
}

/** The size that Ctrl or Cmd (without Alt) with a key asks for: "=" or "+" larger, "-" smaller, "0" the default. */
function fontSizeForKey(event: KeyboardEvent, size: number): number | undefined {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return undefined;
  if (event.key === "=" || event.key === "+") return stepChatFont(size, true);
  if (event.key === "-") return stepChatFont(size, false);
  if (event.key === "0") return CHAT_FONT_DEFAULT;
  return undefined;
}

/** How often a chat is read again when its events keep coming while it is read. */
const MAX_REREADS = 5;

/** Less than this below the visible part counts as being at the log's end. */
const END_SLACK = 24;

// ---- Its parts

/** The message box: the context line, the waiting images, the text area and the bar under it. */
interface Composer {
  form: HTMLFormElement;
  contextLine: HTMLElement;
  imagesRow: HTMLElement;
  textarea: HTMLTextAreaElement;
  permissionMenu: HTMLSelectElement;
  modelMenu: HTMLSelectElement;
  submit: HTMLButtonElement;
}

function composerPart(): Composer {
  const form = element("form", "chat-composer");
  const contextLine = element("div", "chat-context");
  const imagesRow = element("div", "chat-images");
  imagesRow.hidden = true;
  const textarea = element("textarea");
  textarea.rows = 3;
  textarea.setAttribute("aria-label", "Message to the agent");
  const permissionMenu = element("select");
  permissionMenu.setAttribute("aria-label", "What the agent may do");
  for (const { id, label, title } of PERMISSIONS) {
    const option = element("option", undefined, label);
    option.value = id;
    option.title = title;
    permissionMenu.append(option);
  }
  const modelMenu = element("select");
  modelMenu.setAttribute("aria-label", "Model");
  const submit = element("button", "primary");
  submit.type = "submit";
  const bar = element("div", "chat-composer-bar");
  bar.append(permissionMenu, modelMenu, submit);
  form.append(contextLine, imagesRow, textarea, bar);
  return { form, contextLine, imagesRow, textarea, permissionMenu, modelMenu, submit };
}

/** The open chat's log: one element per entry, then the working line; it shows its end on the next frame. */
interface ChatLog {
  chatId: string;
  log: HTMLElement;
  working: HTMLElement;
}

function chatLogPart(chat: OpenChat, entryElement: (entry: ChatEntry) => HTMLElement): ChatLog {
  const log = element("div", "chat-log");
  log.setAttribute("role", "log");
  const working = element("div", "chat-working");
  for (const entry of chat.entries) log.append(entryElement(entry));
  log.append(working);
  requestAnimationFrame(() => {
    log.scrollTop = log.scrollHeight;
  });
  return { chatId: chat.id, log, working };
}

/** The agent of a new chat; one whose status is known and not ready says so. */
function agentMenu(chosen: AgentId, statuses: readonly AgentStatus[], choose: (agent: AgentId) => void): HTMLSelectElement {
  const select = element("select");
  select.setAttribute("aria-label", "Agent for a new chat");
  for (const agent of AGENTS) {
    const status = statuses.find((each) => each.id === agent);
    const name = AGENT_NAMES[agent];
    const option = element("option", undefined, status && status.state !== "ready" ? `${name} (not set up)` : name);
    option.value = agent;
    select.append(option);
  }
  select.value = chosen;
  select.addEventListener("change", () => choose(agentFromStored(select.value)));
  return select;
}

/** "A−" and "A+", each disabled at its end of the scale. */
function fontButtons(size: number, choose: (size: number) => void): HTMLElement[] {
  const least = CHAT_FONT_SIZES[0]!;
  const most = CHAT_FONT_SIZES[CHAT_FONT_SIZES.length - 1]!;
  const now = `${size} px now, Ctrl+0 for ${CHAT_FONT_DEFAULT} px`;
  const smaller = button("A−", () => choose(stepChatFont(size, false)));
  smaller.className = "chat-font";
  smaller.title = `Smaller text (Ctrl+−); ${now}`;
  smaller.disabled = size <= least;
  const larger = button("A+", () => choose(stepChatFont(size, true)));
  larger.className = "chat-font";
  larger.title = `Larger text (Ctrl++); ${now}`;
  larger.disabled = size >= most;
  return [smaller, larger];
}

function agentState(status: AgentStatus): string {
  if (status.state === "broken") return "✕ does not start";
  if (status.state !== "ready") return "✕ not found";
  return status.version ? `✓ ${status.version}` : "✓ ready";
}

export class AgentPanel {
  /** What the chats fold shows; every change goes through a transition of chatsState.ts. */
  private state: ChatsState = NO_FOLDER;
  private statuses: readonly AgentStatus[] = [];
  private choices: Choices = storedChoices();
  private images: readonly WaitingImage[] = [];
  /** The open chat's log as drawn; none while the list is shown. */
  private log: ChatLog | undefined;
  /** The chats being read, each marked when one of its events came meanwhile. */
  private readonly reads = new Set<{ chatId: string; missed: boolean }>();

  private readonly toolbar = element("div", "chat-toolbar");
  private readonly content = element("div", "chat-content");
  private readonly composer = composerPart();

  constructor(private readonly options: AgentPanelOptions) {
    const { chats } = options;
    chats.classList.add("chat");
    chats.replaceChildren(this.toolbar, this.content, this.composer.form);
    this.applyFontSize();
    this.listen();
    this.takeImages();
    options.studio.onChatEvent((event) => this.chatEvent(event));
    this.render();
    this.renderSetup();
  }

  // ---- What the page calls

  /** Asks for the agents' statuses and redraws both folds; a failure keeps the old ones. */
  async refreshSetup(): Promise<void> {
    try {
      this.statuses = await this.options.studio.agentStatus();
    } catch (failure) {
      this.options.onError(messageOf(failure));
    }
    this.renderSetup();
    this.render();
  }

  /** A folder shown: a new one shows its list, which is loaded again in any case. */
  async folderChanged(folder: string): Promise<void> {
    const shown = folderShown(this.state, folder);
    if (shown !== this.state) this.move(shown);
    await this.loadList();
  }

  refreshContext(): void {
    const { contextLine } = this.composer;
    const label = folderOf(this.state) === undefined ? undefined : contextLabel(this.options.context(), this.options.displayName);
    contextLine.hidden = label === undefined;
    contextLine.textContent = label ?? "";
  }

  /** From the editor: a prompt goes out at once; without one the message box takes the focus. */
  async ask(prompt?: string): Promise<void> {
    if (prompt !== undefined) return this.send(prompt, false);
    this.refreshContext();
    this.composer.textarea.focus();
  }

  // ---- Listening

  /** Send and Stop, the menus of the message box, and the text size keys of the fold. */
  private listen(): void {
    const { form, textarea, permissionMenu, modelMenu } = this.composer;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      void this.sendOrStop();
    });
    textarea.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
      if (turnRunning(this.state)) return;
      event.preventDefault();
      void this.sendOrStop();
    });
    permissionMenu.addEventListener("change", () => {
      this.choose("permission", permissionFromStored(permissionMenu.value));
      this.render();
    });
    modelMenu.addEventListener("change", () => this.setModel(nextAgent(this.state, this.choices.agent), modelMenu.value));
    this.options.chats.addEventListener("keydown", (event) => {
      const size = fontSizeForKey(event, this.choices.fontSize);
      if (size === undefined) return;
      event.preventDefault();
      this.chooseFontSize(size);
    });
  }

  /** Images pasted into the text area or dropped onto the form wait in the message box. */
  private takeImages(): void {
    const { form, textarea } = this.composer;
    textarea.addEventListener("paste", (event) => {
      const files = imageFiles(event.clipboardData);
      // WebKitGTK gives a paste no image from the system clipboard: without text, the native side reads it.
      if (files.length === 0 && !event.clipboardData?.getData("text/plain")) void this.pasteClipboardImage();
      if (files.length === 0) return;
      event.preventDefault();
      void this.addImages(files);
    });
    form.addEventListener("dragover", (event) => {
      if (event.dataTransfer?.types.includes("Files")) event.preventDefault();
    });
    form.addEventListener("drop", (event) => {
      const files = imageFiles(event.dataTransfer);
      if (files.length === 0) return;
      event.preventDefault();
      void this.addImages(files);
    });
  }

  // ---- Rendering

  /** Takes the next state and draws it. */
  private move(next: ChatsState): void {
    this.state = next;
    this.render();
  }

  /** Draws the chats fold for its state: the message box, then the list or the open chat. */
  private render(): void {
    const { state } = this;
    this.renderComposer();
    if (state.kind === "chat") this.renderChat(state.chat);
    else this.renderList(state);
  }

  private renderComposer(): void {
    const { form, textarea, submit, permissionMenu } = this.composer;
    const { enabled, running, submitEnabled } = composerFor(this.state);
    const { permission } = this.choices;
    textarea.disabled = !enabled;
    submit.textContent = running ? "Stop" : "Send";
    submit.disabled = !submitEnabled;
    form.dataset.running = String(running);
    form.dataset.permission = permission;
    permissionMenu.value = permission;
    permissionMenu.disabled = !enabled;
    permissionMenu.title = PERMISSIONS.find((mode) => mode.id === permission)!.title;
    this.renderModels();
    this.refreshContext();
  }

  private renderModels(): void {
    const { modelMenu } = this.composer;
    const agent = nextAgent(this.state, this.choices.agent);
    const current = this.status(agent)?.model;
    modelMenu.textContent = "";
    for (const { value, label } of modelChoices(agent, current)) {
      const option = element("option", undefined, label);
      option.value = value;
      modelMenu.append(option);
    }
    modelMenu.value = current ?? "";
    modelMenu.title = `The model ${AGENT_NAMES[agent]} uses, from the next message on`;
    modelMenu.disabled = folderOf(this.state) === undefined;
  }

  private status(agent: AgentId): AgentStatus | undefined {
    return this.statuses.find((status) => status.id === agent);
  }

  private fontButtons(): HTMLElement[] {
    return fontButtons(this.choices.fontSize, (size) => this.chooseFontSize(size));
  }

  private renderList(state: Exclude<ChatsState, { kind: "chat" }>): void {
    this.log = undefined;
    const { agent } = this.choices;
    const menu = agentMenu(agent, this.statuses, (chosen) => {
      this.choose("agent", chosen);
      this.render();
    });
    this.toolbar.replaceChildren(element("span", "chat-title", "New chat with"), menu, ...this.fontButtons());
    this.composer.textarea.placeholder =
      state.kind === "no-folder" ? "Open a score first" : `Ask ${AGENT_NAMES[agent]} to change the score…`;
    this.content.replaceChildren(this.listContent(state));
  }

  private listContent(state: Exclude<ChatsState, { kind: "chat" }>): HTMLElement {
    if (state.kind === "no-folder") {
      return element(
        "p",
        "chat-note",
        "Open a score or a folder, then ask an agent to change it: “Transpose the melody up a tone”, “Add lyrics to the first line”.",
      );
    }
    if (state.chats.length === 0) {
      return element(
        "p",
        "chat-note",
        "The agent reads and edits the scores of this folder, and checks them with LilyPond. The file open in the editor, and any lines you select, go with your message.",
      );
    }
    const list = element("div", "chat-list");
    for (const chat of state.chats) {
      const item = button("", () => void this.openChat(chat.id));
      item.append(
        element("span", "chat-list-title", chat.title),
        element("span", "chat-list-meta", `${AGENT_NAMES[chat.agent]} · ${chatState(chat)}`),
      );
      list.append(item);
    }
    return list;
  }

  private renderChat(chat: OpenChat): void {
    const name = AGENT_NAMES[chat.agent];
    const back = button("‹ Chats", () => {
      this.showList();
      void this.loadList();
    });
    back.title = "All chats of this folder";
    const title = element("span", "chat-title", chat.title);
    title.title = `${name}: ${chat.title}`;
    const remove = button("Delete", () => void this.deleteChat(chat));
    remove.title = "Delete this chat";
    this.toolbar.replaceChildren(back, title, remove, ...this.fontButtons());
    this.composer.textarea.placeholder = `Reply to ${name}…`;
    if (this.log?.chatId !== chat.id) {
      this.log = chatLogPart(chat, (entry) => this.entryElement(entry));
      this.content.replaceChildren(this.log.log);
    }
    this.renderAsks(chat);
  }

  /** Keeps the cards of the pending asks, in their order, before the working line. */
  private renderAsks(chat: OpenChat): void {
    if (!this.log) return;
    const { log, working } = this.log;
    const pending = new Set(chat.asks.map((ask) => ask.id));
    for (const card of log.querySelectorAll<HTMLElement>(".chat-ask")) {
      if (!pending.has(card.dataset.ask ?? "")) card.remove();
    }
    for (const ask of chat.asks) {
      if ([...log.querySelectorAll<HTMLElement>(".chat-ask")].some((card) => card.dataset.ask === ask.id)) continue;
      this.keepingEnd(() => working.before(this.askCard(chat, ask)));
    }
    const name = AGENT_NAMES[chat.agent];
    const waiting = chat.asks.length > 0;
    working.hidden = !chat.running;
    working.classList.toggle("waiting", waiting);
    working.textContent = waiting ? `${name} is waiting for your answer` : `${name} is working`;
  }

  /** A new entry of the open chat, before its working line. */
  private appendEntry(entry: ChatEntry): void {
    if (!this.log) return;
    const { working } = this.log;
    this.keepingEnd(() => working.before(this.entryElement(entry)));
  }

  /** Runs `insert`, scrolling the log to its end again when it was there before. */
  private keepingEnd(insert: () => void): void {
    const log = this.log?.log;
    const atEnd = !log || log.scrollHeight - log.scrollTop - log.clientHeight < END_SLACK;
    insert();
    if (log && atEnd) log.scrollTop = log.scrollHeight;
  }

  private entryElement(entry: ChatEntry): HTMLElement {
    const made = element("div", `chat-entry ${entry.role}`);
    if (entry.role === "agent") runsInto(made, entry.text);
    else made.textContent = entry.text;
    if (entry.role === "user" && entry.images && entry.images.length > 0) {
      const row = element("div", "chat-images");
      for (const file of entry.images) {
        const image = element("img");
        image.alt = "Pasted image";
        image.title = file;
        row.append(image);
        this.options.studio
          .chatImage(file)
          .then((url) => {
            if (url !== undefined) {
              image.src = url;
              return;
            }
            image.replaceWith(element("span", "chat-image-gone", "Image no longer available"));
          })
          .catch(() => image.remove());
      }
      made.append(row);
    }
    return made;
  }

  private askCard(chat: OpenChat, ask: Ask): HTMLElement {
    const name = AGENT_NAMES[chat.agent];
    const card = element("div", "chat-ask");
    card.dataset.ask = ask.id;
    card.setAttribute("role", "group");
    card.setAttribute("aria-label", `${name} asks to be allowed`);
    card.append(
      element("div", "chat-ask-question", `${name} asks to ${ask.question}:`),
      element("div", "chat-ask-text", ask.subject === "" ? ask.text : ask.subject),
    );
    if (ask.detail) card.append(element("div", "chat-ask-detail", ask.detail));
    const actions = element("div", "chat-ask-actions");
    const buttons: HTMLButtonElement[] = [];
    const choice = (label: string, title: string, decision: AskDecision) => {
      const made = button(label, () => {
        for (const each of buttons) each.disabled = true;
        this.options.studio.chatAnswer(chat.id, ask.id, decision).catch((failure) => {
          for (const each of buttons) each.disabled = false;
          this.options.onError(messageOf(failure));
        });
      });
      made.title = title;
      buttons.push(made);
      return made;
    };
    const allow = choice("Allow", "Allow this once", "allow");
    allow.classList.add("primary");
    actions.append(allow);
    if (ask.always) {
      const tools = ask.allows && ask.allows.length > 0 ? ask.allows.join(", ") : "this";
      actions.append(choice("Allow for This Chat", `For the rest of this chat, allow ${tools}`, "always"));
    }
    actions.append(choice("Deny", "Do not allow it; the agent is told and goes on without it", "deny"));
    card.append(actions);
    return card;
  }

  private renderImages(): void {
    const { imagesRow, textarea } = this.composer;
    imagesRow.textContent = "";
    imagesRow.hidden = this.images.length === 0;
    this.images.forEach((image, index) => {
      const n = index + 1;
      const item = element("span", "chat-image");
      const thumbnail = element("img");
      thumbnail.src = image.url;
      thumbnail.alt = `Pasted image ${n}`;
      const remove = button("✕", () => {
        this.images = this.images.filter((_, at) => at !== index);
        this.renderImages();
        textarea.focus();
      });
      remove.title = "Remove this image";
      remove.setAttribute("aria-label", `Remove pasted image ${n}`);
      item.append(thumbnail, remove);
      imagesRow.append(item);
    });
  }

  private renderSetup(): void {
    const { setup } = this.options;
    const note = element(
      "p",
      "chat-note",
      "Agents work in the open folder: they read and edit its scores and run LilyPond to check them. Each needs to be installed, and signed in to once in a terminal.",
    );
    const cards = this.statuses.map((status) => this.agentCard(status));
    setup.replaceChildren(note, ...cards, button("Check Again", () => void this.refreshSetup()));
  }

  private agentCard(status: AgentStatus): HTMLElement {
    const { id } = status;
    const name = AGENT_NAMES[id];
    const card = element("div", "agent-card");
    card.dataset.state = status.state;
    card.dataset.agent = id;
    const heading = element("div", "agent-card-heading");
    heading.append(element("strong", undefined, name), element("span", "agent-card-state", agentState(status)));
    // A ready program shows its path, unless the check has more to say ("installed, not logged in").
    const plainReady = status.state === "ready" && (status.message === "" || status.message.endsWith(" is ready."));
    const detail = element("div", "agent-card-detail", plainReady ? (status.path ?? "") : status.message);
    if (status.path) detail.title = status.path;

    const actions = element("div", "agent-card-actions");
    const choose = button("Choose…", () => void this.chooseAgent(id));
    choose.title = `Choose where the ${id} program is`;
    actions.append(choose);
    if (status.state !== "ready") {
      actions.append(
        button("How to Install", () => {
          this.options.studio.openLink(id).catch((failure) => this.options.onError(messageOf(failure)));
        }),
      );
    }

    const model = element("label", "agent-card-model");
    const field = element("input");
    field.type = "text";
    field.value = status.model ?? "";
    field.placeholder = id === "claude" ? "default (e.g. sonnet, opus)" : "default (e.g. gpt-5-codex)";
    field.spellcheck = false;
    field.addEventListener("change", () => this.setModel(id, field.value, false));
    model.append(element("span", undefined, "Model"), field);

    const program = id === "claude" ? "claude" : "codex login";
    card.append(heading, detail, actions, model, element("p", "agent-card-sign-in", `Sign in: run ${program} in a terminal once.`));
    return card;
  }

  // ---- Changes

  /** Takes a choice and remembers it. */
  private choose<K extends keyof Choices>(key: K, value: Choices[K]): void {
    this.choices = { ...this.choices, [key]: value };
    store(KEYS[key], String(value));
  }

  private applyFontSize(): void {
    this.options.chats.style.setProperty("--chat-font-size", `${this.choices.fontSize}px`);
  }

  private chooseFontSize(size: number): void {
    this.choose("fontSize", size);
    this.applyFontSize();
    this.render();
  }

  /** Sets an agent's model (empty: its default); the setup fold redraws unless its own field changed it. */
  private setModel(agent: AgentId, text: string, redrawSetup = true): void {
    const trimmed = text.trim();
    const model = trimmed === "" ? undefined : trimmed;
    this.statuses = this.statuses.map((status) => (status.id === agent ? { ...status, model } : status));
    if (redrawSetup) this.renderSetup();
    this.renderModels();
    this.options.studio.setAgentModel(agent, text).catch((failure) => this.options.onError(messageOf(failure)));
  }

  private async chooseAgent(agent: AgentId): Promise<void> {
    try {
      const chosen = await this.options.studio.chooseAgent(agent);
      if (!chosen) return;
      const known = this.statuses.some((status) => status.id === chosen.id);
      this.statuses = known
        ? this.statuses.map((status) => (status.id === chosen.id ? chosen : status))
        : [...this.statuses, chosen];
      this.renderSetup();
      this.render();
    } catch (failure) {
      this.options.onError(messageOf(failure));
    }
  }

  private showList(): void {
    this.move(listShown(this.state));
  }

  /** Lists the folder's chats; a failure keeps the old list. */
  private async loadList(): Promise<void> {
    let chats: ChatInfo[];
    try {
      chats = await this.options.studio.chatList();
    } catch (failure) {
      this.options.onError(messageOf(failure));
      return;
    }
    this.state = listRead(this.state, chats);
    // An open chat does not show the list.
    if (this.state.kind !== "chat") this.render();
  }

  /** Opens a chat; a gone one shows the list, a failure keeps the view. */
  private async openChat(chatId: string): Promise<void> {
    let chat: OpenChat | undefined;
    const read = { chatId, missed: false };
    this.reads.add(read);
    try {
      // An event that arrives while the chat is read may be newer than what is read: read it again.
      for (let tries = 0; ; tries += 1) {
        read.missed = false;
        chat = await this.options.studio.chatGet(chatId);
        if (!read.missed || tries >= MAX_REREADS) break;
      }
    } catch (failure) {
      this.options.onError(messageOf(failure));
      return;
    } finally {
      this.reads.delete(read);
    }
    if (!chat) {
      this.showList();
      await this.loadList();
      return;
    }
    // What was read is drawn anew, even over a log of the same chat.
    this.log = undefined;
    this.move(chatShown(this.state, chat));
  }

  private async deleteChat(chat: OpenChat): Promise<void> {
    const confirm = this.options.confirm ?? ((question: string) => window.confirm(question));
    if (!(await confirm(`Delete the chat “${chat.title}”? This cannot be undone.`))) return;
    try {
      await this.options.studio.chatDelete(chat.id);
    } catch (failure) {
      this.options.onError(messageOf(failure));
    }
    this.showList();
    await this.loadList();
  }

  private async pasteClipboardImage(): Promise<void> {
    const file = await this.options.studio.clipboardImage().catch((failure: unknown) => {
      this.options.onError(messageOf(failure));
    });
    if (file) await this.addImages([file]);
  }

  private async addImages(files: readonly File[]): Promise<void> {
    for (const file of files) {
      const refusal = imageRefusal(file, this.images.length);
      if (refusal) {
        this.options.onError(refusal);
        return;
      }
      let url: string;
      try {
        url = await readDataUrl(file);
      } catch {
        this.options.onError("The image could not be read.");
        return;
      }
      this.images = [...this.images, { mediaType: file.type, data: base64Of(url), url }];
      this.renderImages();
    }
  }

  private async sendOrStop(): Promise<void> {
    const open = openChatOf(this.state);
    if (open?.running) {
      try {
        await this.options.studio.chatStop(open.id);
      } catch (failure) {
        this.options.onError(messageOf(failure));
      }
      return;
    }
    await this.send(this.composer.textarea.value, true);
  }

  /** Sends a message into the open chat, or starts a new one when none is open or its agent works. */
  private async send(typed: string, fromBox: boolean): Promise<void> {
    const text = typed.trim();
    const images = this.images.map(({ mediaType, data }) => ({ mediaType, data }));
    if ((text === "" && images.length === 0) || isSending(this.state)) return;
    if (this.state.kind === "no-folder") {
      this.options.onError("Open a score or a folder first; the agent works on its files.");
      return;
    }
    this.move(sendingSet(this.state, true));
    try {
      await this.options.beforeSend();
      const open = openChatOf(this.state);
      const into = open && !open.running ? open : undefined;
      const { file, selection } = this.options.context();
      const message: ChatMessage = { text, permission: this.choices.permission };
      if (into) message.chatId = into.id;
      else message.agent = this.choices.agent;
      if (file !== undefined) message.file = file;
      if (selection) message.selection = selection;
      if (images.length > 0) message.images = images;
      const chatId = await this.options.studio.chatSend(message);
      if (fromBox) this.composer.textarea.value = "";
      this.images = [];
      this.renderImages();
      if (!into) await this.openChat(chatId);
    } catch (failure) {
      this.options.onError(messageOf(failure));
    } finally {
      this.move(sendingSet(this.state, false));
    }
  }

  private chatEvent(event: ChatEvent): void {
    for (const read of this.reads) if (read.chatId === event.chatId) read.missed = true;
    const { state, draw, relist, turnEnded } = chatEventApplied(this.state, event);
    this.state = state;
    if (draw === "all") this.render();
    else if (draw === "asks" && state.kind === "chat") this.renderAsks(state.chat);
    else if (draw === "entry" && event.kind === "entry") this.appendEntry(event.entry);
    if (turnEnded) this.options.onTurnEnd();
    if (relist) void this.loadList();
  }
}

/** The files of a paste or a drop whose type is an image's. */
function imageFiles(data: DataTransfer | null): File[] {
  if (!data) return [];
  const items = [...(data.items ?? [])]
    .filter((item) => item.kind === "file" && item.type.startsWith("image/"))
    .map((item) => item.getAsFile())
    .filter((file): file is File => file !== null);
  return items.length > 0 ? items : [...(data.files ?? [])].filter((file) => file.type.startsWith("image/"));
}
