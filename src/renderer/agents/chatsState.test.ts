import { describe, expect, it } from "vitest";
import type { Ask, ChatEvent, ChatInfo, OpenChat } from "../shell/bridge";
import {
  NO_FOLDER,
  chatEventApplied,
  chatShown,
  composerFor,
  folderShown,
  listShown,
  sendingSet,
  type ChatsState,
} from "./chatsState";

const ask = (id: string): Ask => ({ id, text: id, question: "run a command", subject: id, always: false });

function info(id: string, more: Partial<ChatInfo> = {}): ChatInfo {
  return { id, agent: "claude", folder: "/s", title: id, created: 0, updated: 0, running: false, asking: false, ...more };
}

function open(id: string, more: Partial<OpenChat> = {}): OpenChat {
  return { id, agent: "claude", folder: "/s", title: id, created: 0, updated: 0, running: false, entries: [], asks: [], ...more };
}

const CHATS = [info("c1", { running: true, asking: true }), info("c2")];
const LIST: ChatsState = { kind: "list", folder: "/s", chats: CHATS, sending: false };
/** c1 open, its agent working and asking a1. */
const C1 = chatShown(LIST, open("c1", { running: true, asks: [ask("a1")] }));
/** c2 open while c1 works. */
const C2 = chatShown(LIST, open("c2"));

const ended: ChatEvent = { kind: "running", chatId: "c1", running: false };

/** What a state shows of c1: its list line's flags, and when open its asks, entries and flag. */
function c1Of(state: ChatsState) {
  if (state.kind === "no-folder") return undefined;
  const listed = state.chats.find((chat) => chat.id === "c1")!;
  const shown = state.kind === "chat" && state.chat.id === "c1" ? state.chat : undefined;
  return {
    listed: [listed.running, listed.asking],
    ...(shown && { asks: shown.asks.map((each) => each.id), entries: shown.entries.length, running: shown.running }),
  };
}

describe("chat events", () => {
  it.each<[string, ChatsState, ChatEvent, string, boolean, boolean, ReturnType<typeof c1Of>]>([
    // state, event, what is drawn, relist, turn ended, c1 afterwards
    ["no folder: a turn's end still counts", NO_FOLDER, ended, "all", false, true, undefined],
    ["no folder: an ask", NO_FOLDER, { kind: "ask", chatId: "c1", ask: ask("a2") }, "none", false, false, undefined],
    ["list: an ask relists", LIST, { kind: "ask", chatId: "c2", ask: ask("a2") }, "none", true, false, { listed: [true, true] }],
    ["list: an answer relists", LIST, { kind: "answered", chatId: "c1", askId: "a1" }, "none", true, false, { listed: [true, true] }],
    ["list: an entry", LIST, { kind: "entry", chatId: "c1", entry: { role: "agent", text: "x" } }, "none", false, false, { listed: [true, true] }],
    ["list: a turn ends", LIST, ended, "all", true, true, { listed: [false, false] }],
    ["list: a turn starts", LIST, { kind: "running", chatId: "c2", running: true }, "all", false, false, { listed: [true, true] }],
    [
      "open: a new ask",
      C1,
      { kind: "ask", chatId: "c1", ask: ask("a2") },
      "asks",
      false,
      false,
      { listed: [true, true], asks: ["a1", "a2"], entries: 0, running: true },
    ],
    [
      "open: an ask already shown",
      C1,
      { kind: "ask", chatId: "c1", ask: ask("a1") },
      "asks",
      false,
      false,
      { listed: [true, true], asks: ["a1"], entries: 0, running: true },
    ],
    [
      "open: an answer",
      C1,
      { kind: "answered", chatId: "c1", askId: "a1" },
      "asks",
      false,
      false,
      { listed: [true, true], asks: [], entries: 0, running: true },
    ],
    [
      "open: an entry",
      C1,
      { kind: "entry", chatId: "c1", entry: { role: "tool", text: "Ran x" } },
      "entry",
      false,
      false,
      { listed: [true, true], asks: ["a1"], entries: 1, running: true },
    ],
    [
      "open: its turn ends, dropping the asks",
      C1,
      ended,
      "all",
      false,
      true,
      { listed: [false, false], asks: [], entries: 0, running: false },
    ],
    ["another chat open: an ask", C2, { kind: "ask", chatId: "c1", ask: ask("a2") }, "none", false, false, { listed: [true, true] }],
    ["another chat open: a turn ends", C2, ended, "all", false, true, { listed: [false, false] }],
  ])("%s", (_what, state, event, draw, relist, turnEnded, c1) => {
    const outcome = chatEventApplied(state, event);
    expect([outcome.state.kind, outcome.draw, outcome.relist, outcome.turnEnded]).toEqual([state.kind, draw, relist, turnEnded]);
    expect(c1Of(outcome.state)).toEqual(c1);
    // The chat on show stays the one it was.
    if (state.kind === "chat" && outcome.state.kind === "chat") expect(outcome.state.chat.id).toBe(state.chat.id);
  });

  it("leaves the state before the event as it was", () => {
    const before = structuredClone(C1);
    chatEventApplied(C1, ended);
    chatEventApplied(C1, { kind: "entry", chatId: "c1", entry: { role: "agent", text: "x" } });
    expect(C1).toEqual(before);
  });
});

describe("moving between the list and a chat", () => {
  it("opens on the list of the first folder, and a new folder's list shows the old chats until its own are read", () => {
    expect(folderShown(NO_FOLDER, "/s")).toEqual({ kind: "list", folder: "/s", chats: [], sending: false });
    expect(folderShown(C1, "/s")).toBe(C1);
    const sending = sendingSet(C1, true);
    expect(folderShown(sending, "/t")).toEqual({ kind: "list", folder: "/t", chats: CHATS, sending: true });
  });

  it("keeps a message on its way across the views, and none goes out without a folder", () => {
    const sending = sendingSet(LIST, true);
    const opened = chatShown(sending, open("c3"));
    expect([opened.kind, composerFor(opened).submitEnabled]).toEqual(["chat", false]);
    expect(composerFor(listShown(opened)).submitEnabled).toBe(false);
    expect(sendingSet(NO_FOLDER, true)).toBe(NO_FOLDER);
    expect(chatShown(NO_FOLDER, open("c3"))).toBe(NO_FOLDER);
  });

  it.each<[string, ChatsState, ReturnType<typeof composerFor>]>([
    ["no folder", NO_FOLDER, { enabled: false, running: false, submitEnabled: false }],
    ["the list", LIST, { enabled: true, running: false, submitEnabled: true }],
    ["a message on its way", sendingSet(LIST, true), { enabled: true, running: false, submitEnabled: false }],
    ["a working agent", C1, { enabled: true, running: true, submitEnabled: true }],
    ["Stop while a new chat's message is on its way", sendingSet(C1, true), { enabled: true, running: true, submitEnabled: true }],
  ])("the message box with %s", (_what, state, facts) => {
    expect(composerFor(state)).toEqual(facts);
  });
});
