// What the chats fold shows and what is underway in it, as one value that named transitions move. A
// chat is open only in a folder, and a message goes out only from one; nothing here touches the page.
import type { AgentId, ChatEvent, ChatInfo, OpenChat } from "../shell/bridge";

/** No folder yet, the folder's chats, or one of them open; `sending`: a message is on its way. */
export type ChatsState =
  | { readonly kind: "no-folder" }
  | { readonly kind: "list"; readonly folder: string; readonly chats: readonly ChatInfo[]; readonly sending: boolean }
  | {
      readonly kind: "chat";
      readonly folder: string;
      readonly chats: readonly ChatInfo[];
      readonly sending: boolean;
      readonly chat: OpenChat;
    };

export const NO_FOLDER: ChatsState = { kind: "no-folder" };

type InFolder = Exclude<ChatsState, { kind: "no-folder" }>;

function listOf({ folder, chats, sending }: InFolder): InFolder {
  return { kind: "list", folder, chats, sending };
}

// ---- Transitions

/** A folder shown: a new one shows the list (the old chats until its own are read); the same one changes nothing. */
export function folderShown(state: ChatsState, folder: string): ChatsState {
  if (state.kind === "no-folder") return { kind: "list", folder, chats: [], sending: false };
  if (state.folder === folder) return state;
  return { kind: "list", folder, chats: state.chats, sending: state.sending };
}

export function listRead(state: ChatsState, chats: readonly ChatInfo[]): ChatsState {
  return state.kind === "no-folder" ? state : { ...state, chats };
}

export function listShown(state: ChatsState): ChatsState {
  return state.kind === "chat" ? listOf(state) : state;
}

export function chatShown(state: ChatsState, chat: OpenChat): ChatsState {
  return state.kind === "no-folder" ? state : { ...listOf(state), kind: "chat", chat };
}

export function sendingSet(state: ChatsState, sending: boolean): ChatsState {
  return state.kind === "no-folder" ? state : { ...state, sending };
}

/** What a chat event changes, and what of the fold shows it. */
export interface ChatEventOutcome {
  state: ChatsState;
  /** The whole fold, the open chat's asks, the open chat's new entry, or nothing. */
  draw: "all" | "asks" | "entry" | "none";
  /** The list is shown and is read again. */
  relist: boolean;
  /** A turn ended. */
  turnEnded: boolean;
}

/** A chat event, matched to the listed chat and the open one by its chat. */
export function chatEventApplied(state: ChatsState, event: ChatEvent): ChatEventOutcome {
  const outcome: ChatEventOutcome = { state, draw: "none", relist: false, turnEnded: false };
  if (event.kind === "running") {
    outcome.draw = "all";
    outcome.turnEnded = !event.running;
  }
  if (state.kind === "no-folder") return outcome;
  const open = state.kind === "chat" && state.chat.id === event.chatId ? state.chat : undefined;
  const chats = state.chats.map((chat) => (chat.id === event.chatId ? listedAfter(chat, event) : chat));
  const changed = open && openAfter(open, event);
  outcome.state = state.kind === "chat" ? { ...state, chats, chat: changed ?? state.chat } : { ...state, chats };
  const listShownNow = state.kind === "list";
  switch (event.kind) {
    case "ask":
    case "answered":
      if (open) outcome.draw = "asks";
      outcome.relist = listShownNow;
      break;
    case "entry":
      if (open) outcome.draw = "entry";
      break;
    case "running":
      outcome.relist = listShownNow && !event.running;
      break;
  }
  return outcome;
}

function listedAfter(chat: ChatInfo, event: ChatEvent): ChatInfo {
  if (event.kind === "ask") return { ...chat, asking: true };
  if (event.kind !== "running") return chat;
  return event.running ? { ...chat, running: true } : { ...chat, running: false, asking: false };
}

function openAfter(chat: OpenChat, event: ChatEvent): OpenChat {
  switch (event.kind) {
    case "ask":
      return chat.asks.some((ask) => ask.id === event.ask.id) ? chat : { ...chat, asks: [...chat.asks, event.ask] };
    case "answered":
      return { ...chat, asks: chat.asks.filter((ask) => ask.id !== event.askId) };
    case "entry":
      return { ...chat, entries: [...chat.entries, event.entry] };
    case "running":
      // A turn that ends drops the questions nobody answered.
      return event.running ? { ...chat, running: true } : { ...chat, running: false, asks: [] };
  }
}

// ---- What follows from a state

export function folderOf(state: ChatsState): string | undefined {
  return state.kind === "no-folder" ? undefined : state.folder;
}

export function openChatOf(state: ChatsState): OpenChat | undefined {
  return state.kind === "chat" ? state.chat : undefined;
}

/** Whether the open chat's agent works: Send is then Stop, and Enter is left to the text area. */
export function turnRunning(state: ChatsState): boolean {
  return state.kind === "chat" && state.chat.running;
}

export function isSending(state: ChatsState): boolean {
  return state.kind !== "no-folder" && state.sending;
}

/** The agent the next message goes to: the open chat's, else the one chosen for new chats. */
export function nextAgent(state: ChatsState, chosen: AgentId): AgentId {
  return state.kind === "chat" ? state.chat.agent : chosen;
}

/** The message box's controls: nothing without a folder; Stop stays usable while a message is on its way. */
export function composerFor(state: ChatsState): { enabled: boolean; running: boolean; submitEnabled: boolean } {
  const enabled = state.kind !== "no-folder";
  const running = turnRunning(state);
  return { enabled, running, submitEnabled: enabled && (running || !isSending(state)) };
}
