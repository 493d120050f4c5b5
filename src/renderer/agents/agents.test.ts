import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AgentPanel,
  KEYS,
  MAX_IMAGE_BYTES,
  agentFromStored,
  contextLabel,
  fontSizeFromStored,
  imageRefusal,
  modelChoices,
  permissionFromStored,
  stepChatFont,
  textRuns,
  type AgentPanelOptions,
  type AgentStudio,
  type EditorContext,
} from "./agents";
import type { AgentStatus, Ask, ChatEvent, ChatInfo, ChatMessage, OpenChat } from "../shell/bridge";
import { deferred, settle } from "../shell/shell.fake";

describe("textRuns", () => {
  it.each([
    ["plain", "Done.", [["text", "Done."]]],
    [
      "a sentence with inline code, then a fenced block",
      "Use `\\relative` here:\n```lilypond\n{ c4 d }\n```\nThen compile.",
      [
        ["text", "Use "],
        ["code", "\\relative"],
        ["text", " here:\n"],
        ["block", "{ c4 d }"],
        ["text", "\nThen compile."],
      ],
    ],
    ["an unclosed fence runs to the end", "See:\n```\n{ c }\nd e", [["text", "See:\n"], ["block", "{ c }\nd e"]]],
    ["backquotes inside a block stay", "```\na `b` c\n```", [["block", "a `b` c"]]],
    ["only one final line break is dropped", "```\nx\n\n```", [["block", "x\n"]]],
    ["an empty block and empty text are skipped", "```\n```", []],
    ["doubled backquotes are no code", "a `` b", [["text", "a `` b"]]],
    ["inline code does not cross lines", "a `b\nc` d", [["text", "a `b\nc` d"]]],
    ["code at the very start and end", "`x``y`", [["code", "x"], ["code", "y"]]],
    ["a fence without a line break is text", "```js", [["text", "```js"]]],
  ])("%s", (_what, text, runs) => {
    expect(textRuns(text).map((run) => [run.kind, run.text])).toEqual(runs);
  });
});

describe("contextLabel", () => {
  const name = (file: string) => file.replace("/s/", "");
  it.each<[EditorContext, string | undefined]>([
    [{}, undefined],
    [{ selection: { startLine: 1, endLine: 1, text: "c" } }, undefined],
    [{ file: "/s/a.ly" }, "With a.ly"],
    [{ file: "/s/parts/m.ily", selection: { startLine: 4, endLine: 4, text: "c" } }, "With line 4 of parts/m.ily"],
    [{ file: "/s/a.ly", selection: { startLine: 1, endLine: 3, text: "c" } }, "With lines 1–3 of a.ly"],
  ])("%j is %s", (context, label) => {
    expect(contextLabel(context, name)).toBe(label);
  });
});

describe("stored settings", () => {
  it.each([
    ["codex", "codex"],
    ["claude", "claude"],
    ["Codex", "claude"],
    [null, "claude"],
  ] as const)("agent %s is %s", (value, agent) => expect(agentFromStored(value)).toBe(agent));

  it.each([
    ["read", "read"],
    ["full", "full"],
    ["edit", "edit"],
    ["all", "edit"],
    [null, "edit"],
  ] as const)("permission %s is %s", (value, permission) => expect(permissionFromStored(value)).toBe(permission));

  it.each([
    ["40", 22],
    ["abc", 13],
    ["", 13],
    [null, 13],
    ["5", 11],
    ["14", 14],
    ["17", 17],
  ] as const)("text size %s is %d", (value, size) => expect(fontSizeFromStored(value)).toBe(size));

  it("steps through the scale and stays at its ends", () => {
    expect(stepChatFont(13, true)).toBe(14);
    expect(stepChatFont(16, true)).toBe(18);
    expect(stepChatFont(17, true)).toBe(18);
    expect(stepChatFont(17, false)).toBe(16);
    expect(stepChatFont(22, true)).toBe(22);
    expect(stepChatFont(11, false)).toBe(11);
  });
});

describe("imageRefusal and modelChoices", () => {
  it.each([
    [{ type: "image/png", size: MAX_IMAGE_BYTES }, 0, undefined],
    [{ type: "image/png", size: MAX_IMAGE_BYTES + 1 }, 0, "The image is too large; the limit is 10 MB."],
    [{ type: "image/bmp", size: 10 }, 0, "Only PNG, JPEG, GIF and WebP images can be sent to the agent."],
    [{ type: "image/webp", size: 10 }, 5, undefined],
    [{ type: "image/gif", size: 10 }, 6, "A message can carry at most 6 images."],
  ])("%j with %d waiting", (file, waiting, refusal) => {
    expect(imageRefusal(file, waiting)).toBe(refusal);
  });

  it("adds the current model only when it is not a usual one", () => {
    expect(modelChoices("codex", "gpt-5").map((choice) => choice.value)).toEqual(["", "gpt-5-codex", "gpt-5"]);
    expect(modelChoices("claude", "claude-opus-4").map((choice) => choice.label)).toEqual([
      "Default model",
      "opus",
      "sonnet",
      "haiku",
      "claude-opus-4",
    ]);
  });
});

// ---- The panel in a page

const READY: AgentStatus[] = [
  { id: "claude", state: "ready", path: "/bin/claude", version: "9.9.9", message: "" },
  { id: "codex", state: "missing", message: "Codex is not installed." },
];

function chat(id: string, more: Partial<OpenChat> = {}): OpenChat {
  return {
    id,
    agent: "claude",
    folder: "/s",
    title: `Chat ${id}`,
    created: 0,
    updated: 0,
    running: false,
    entries: [],
    asks: [],
    ...more,
  };
}

function ask(id: string, more: Partial<Ask> = {}): Ask {
  return { id, text: `text ${id}`, question: "run a command", subject: `cmd ${id}`, always: false, ...more };
}

function fakeStudio() {
  let listener: ((event: ChatEvent) => void) | undefined;
  const saved = new Map<string, OpenChat>();
  const sent: ChatMessage[] = [];
  const studio = {
    agentStatus: vi.fn(async () => READY.map((status) => ({ ...status }))),
    chooseAgent: vi.fn(async () => undefined),
    setAgentModel: vi.fn(async () => undefined),
    chatList: vi.fn(async (): Promise<ChatInfo[]> => [...saved.values()].map((c) => ({ ...c, asking: c.asks.length > 0 }))),
    chatGet: vi.fn(async (id: string) => {
      const found = saved.get(id);
      return found && structuredClone(found);
    }),
    chatSend: vi.fn(async (message: ChatMessage) => {
      sent.push(message);
      const id = message.chatId ?? `c${saved.size + 1}`;
      if (!saved.has(id)) saved.set(id, chat(id, { running: true, entries: [{ role: "user", text: message.text }] }));
      return id;
    }),
    chatImage: vi.fn(async () => undefined),
    clipboardImage: vi.fn(async (): Promise<File | undefined> => undefined),
    chatAnswer: vi.fn(async () => undefined),
    chatStop: vi.fn(async () => undefined),
    chatDelete: vi.fn(async (id: string) => {
      saved.delete(id);
    }),
    openLink: vi.fn(async () => undefined),
    onChatEvent: (got: (event: ChatEvent) => void) => {
      listener = got;
      return () => undefined;
    },
  } satisfies AgentStudio;
  return { studio, saved, sent, emit: (event: ChatEvent) => listener!(event) };
}

function makePanel(more: Partial<AgentPanelOptions> = {}) {
  const fake = fakeStudio();
  const chats = document.createElement("div");
  const setup = document.createElement("div");
  document.body.append(chats, setup);
  const errors: string[] = [];
  const context = { value: { file: "/s/a.ly" } as EditorContext };
  const options: AgentPanelOptions = {
    studio: fake.studio,
    chats,
    setup,
    beforeSend: vi.fn(async () => undefined),
    context: () => context.value,
    displayName: (file) => file.replace("/s/", ""),
    onTurnEnd: vi.fn(),
    onError: (message) => errors.push(message),
    confirm: () => true,
    ...more,
  };
  const panel = new AgentPanel(options);
  const q = <E extends Element = HTMLElement>(selector: string) => chats.querySelector<E>(selector);
  const all = (selector: string) => [...chats.querySelectorAll<HTMLElement>(selector)];
  const textarea = q<HTMLTextAreaElement>(".chat-composer textarea")!;
  const submit = q<HTMLButtonElement>(".chat-composer-bar button.primary")!;
  return { ...fake, panel, chats, setup, errors, options, context, q, all, textarea, submit };
}

type Made = ReturnType<typeof makePanel>;

async function type(made: Made, text: string): Promise<void> {
  made.textarea.value = text;
  made.submit.click();
  await settle();
  await settle();
}

beforeEach(() => {
  localStorage.clear();
  document.body.textContent = "";
  vi.stubGlobal("requestAnimationFrame", (run: () => void) => setTimeout(run, 0));
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("AgentPanel", () => {
  it("without a folder disables the box and says to open a score", async () => {
    const made = makePanel();
    expect(made.textarea.disabled).toBe(true);
    expect(made.submit.disabled).toBe(true);
    expect(made.textarea.placeholder).toBe("Open a score first");
    expect(made.q(".chat-note")!.textContent).toMatch(/^Open a score or a folder, then ask an agent/);
    await made.panel.ask("Explain");
    expect(made.errors).toEqual(["Open a score or a folder first; the agent works on its files."]);
    expect(made.sent).toEqual([]);
  });

  it("reads its settings from storage, and falls back to defaults", () => {
    localStorage.setItem(KEYS.agent, "codex");
    localStorage.setItem(KEYS.permission, "nonsense");
    localStorage.setItem(KEYS.fontSize, "40");
    const made = makePanel();
    expect(made.q<HTMLSelectElement>(".chat-toolbar select")!.value).toBe("codex");
    expect(made.q(".chat-composer")!.dataset.permission).toBe("edit");
    expect(made.chats.style.getPropertyValue("--chat-font-size")).toBe("22px");
    const [smaller, larger] = made.all(".chat-font") as HTMLButtonElement[];
    expect(larger!.disabled).toBe(true);
    expect(smaller!.title).toBe("Smaller text (Ctrl+−); 22 px now, Ctrl+0 for 13 px");
    made.chats.dispatchEvent(new KeyboardEvent("keydown", { key: "0", ctrlKey: true, bubbles: true }));
    expect(localStorage.getItem(KEYS.fontSize)).toBe("13");
    made.chats.dispatchEvent(new KeyboardEvent("keydown", { key: "=", ctrlKey: true, altKey: true, bubbles: true }));
    expect(made.chats.style.getPropertyValue("--chat-font-size")).toBe("13px");
  });

  it("shows the setup cards and the agent menu from the statuses", async () => {
    const made = makePanel();
    await made.panel.refreshSetup();
    const cards = [...made.setup.querySelectorAll<HTMLElement>(".agent-card")];
    expect(cards.map((card) => [card.dataset.agent, card.dataset.state, card.querySelector(".agent-card-state")!.textContent])).toEqual([
      ["claude", "ready", "✓ 9.9.9"],
      ["codex", "missing", "✕ not found"],
    ]);
    expect([...cards[1]!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Choose…", "How to Install"]);
    expect(made.all(".chat-toolbar option").map((o) => o.textContent)).toEqual(["Claude Code", "Codex (not set up)"]);

    const field = cards[0]!.querySelector<HTMLInputElement>(".agent-card-model input")!;
    field.value = " sonnet-4 ";
    field.dispatchEvent(new Event("change"));
    expect(made.studio.setAgentModel).toHaveBeenCalledWith("claude", " sonnet-4 ");
    expect(made.q<HTMLSelectElement>(".chat-composer-bar select[aria-label=Model]")!.value).toBe("sonnet-4");

    expect(cards[0]!.querySelector(".agent-card-detail")!.textContent).toBe("/bin/claude");
    const notLoggedIn = "Claude Code 9.9.9 is installed, not logged in. To log in, run `claude auth login` in a terminal.";
    made.studio.agentStatus.mockResolvedValueOnce([{ ...READY[0]!, message: notLoggedIn }, { ...READY[1]! }]);
    await made.panel.refreshSetup();
    expect(made.setup.querySelector(".agent-card[data-agent=claude] .agent-card-detail")!.textContent).toBe(notLoggedIn);

    made.studio.agentStatus.mockRejectedValueOnce(new Error("No agents."));
    await made.panel.refreshSetup();
    expect(made.errors).toEqual(["No agents."]);
    expect(made.setup.querySelectorAll(".agent-card")).toHaveLength(2);
  });

  it("sends a typed message into a new chat, saving first, and clears the box", async () => {
    const made = makePanel();
    await made.panel.folderChanged("/s");
    expect(made.q(".chat-note")!.textContent).toMatch(/^The agent reads and edits/);
    made.context.value = { file: "/s/a.ly", selection: { startLine: 2, endLine: 2, text: "d" } };
    made.panel.refreshContext();
    expect(made.q(".chat-context")!.textContent).toBe("With line 2 of a.ly");
    await type(made, "  Transpose it  ");
    expect(made.options.beforeSend).toHaveBeenCalledOnce();
    expect(made.sent).toEqual([
      {
        text: "Transpose it",
        agent: "claude",
        file: "/s/a.ly",
        selection: { startLine: 2, endLine: 2, text: "d" },
        permission: "edit",
      },
    ]);
    expect(made.textarea.value).toBe("");
    expect(made.q(".chat-title")!.textContent).toBe("Chat c1");
    expect(made.all(".chat-log .chat-entry.user").map((e) => e.textContent)).toEqual(["Transpose it"]);
    expect(made.submit.textContent).toBe("Stop");
    expect(made.q(".chat-working")!.hidden).toBe(false);
    made.submit.click();
    await settle();
    expect(made.studio.chatStop).toHaveBeenCalledWith("c1");
  });

  it("keeps the text when sending fails, and ignores a second send on its way", async () => {
    const made = makePanel();
    await made.panel.folderChanged("/s");
    const answer = deferred<string>();
    made.studio.chatSend.mockImplementationOnce(() => answer.promise);
    made.textarea.value = "Hi";
    made.submit.click();
    await settle();
    expect(made.submit.disabled).toBe(true);
    made.textarea.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(made.studio.chatSend).toHaveBeenCalledOnce();
    answer.reject(new Error("The agent did not start."));
    await settle();
    expect(made.errors).toEqual(["The agent did not start."]);
    expect(made.textarea.value).toBe("Hi");
    expect(made.submit.disabled).toBe(false);
  });

  it("sends with Enter, and leaves Shift+Enter to the text area", async () => {
    const made = makePanel();
    await made.panel.folderChanged("/s");
    made.textarea.value = "Hi";
    const shifted = new KeyboardEvent("keydown", { key: "Enter", shiftKey: true, bubbles: true, cancelable: true });
    made.textarea.dispatchEvent(shifted);
    expect(shifted.defaultPrevented).toBe(false);
    const plain = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    made.textarea.dispatchEvent(plain);
    expect(plain.defaultPrevented).toBe(true);
    await settle();
    expect(made.sent.map((m) => m.text)).toEqual(["Hi"]);
  });

  it("sends a menu's prompt into a new chat while the open one works, keeping the draft", async () => {
    const made = makePanel();
    made.saved.set("c1", chat("c1", { running: true }));
    await made.panel.folderChanged("/s");
    made.q<HTMLButtonElement>(".chat-list button")!.click();
    await settle();
    made.textarea.value = "my draft";
    await made.panel.ask("Explain what the selected lines do");
    expect(made.sent[0]).toMatchObject({ agent: "claude", text: "Explain what the selected lines do" });
    expect(made.sent[0]!.chatId).toBeUndefined();
    expect(made.textarea.value).toBe("my draft");
    expect(made.q(".chat-title")!.textContent).toBe("Chat c2");
  });

  it("shows asks in order before the working line, drops answered ones, and all of them at the turn's end", async () => {
    const made = makePanel();
    made.saved.set("c1", chat("c1", { running: true }));
    await made.panel.folderChanged("/s");
    made.q<HTMLButtonElement>(".chat-list button")!.click();
    await settle();
    made.emit({ kind: "ask", chatId: "c1", ask: ask("a1") });
    made.emit({ kind: "ask", chatId: "c1", ask: ask("a2", { always: true, allows: ["Bash(magick:*)", "Read"] }) });
    made.emit({ kind: "ask", chatId: "other", ask: ask("a3") });
    const log = made.q(".chat-log")!;
    expect([...log.children].map((child) => (child as HTMLElement).dataset.ask ?? child.className)).toEqual([
      "a1",
      "a2",
      "chat-working waiting",
    ]);
    expect(made.q(".chat-working")!.textContent).toBe("Claude Code is waiting for your answer");
    const [first, second] = made.all(".chat-ask");
    expect(first!.querySelector(".chat-ask-question")!.textContent).toBe("Claude Code asks to run a command:");
    expect([...first!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Allow", "Deny"]);
    expect([...second!.querySelectorAll("button")].map((b) => b.title)[1]).toBe(
      "For the rest of this chat, allow Bash(magick:*), Read",
    );

    // An answer that fails enables the card again.
    made.studio.chatAnswer.mockRejectedValueOnce(new Error("The question is gone."));
    const allow = first!.querySelector("button")!;
    allow.click();
    expect(allow.disabled).toBe(true);
    await settle();
    expect(allow.disabled).toBe(false);
    expect(made.errors).toEqual(["The question is gone."]);

    made.emit({ kind: "answered", chatId: "c1", askId: "a1" });
    made.emit({ kind: "entry", chatId: "c1", entry: { role: "tool", text: "Allowed: Ran x" } });
    expect([...log.children].map((child) => (child as HTMLElement).dataset.ask ?? child.className)).toEqual([
      "a2",
      "chat-entry tool",
      "chat-working waiting",
    ]);
    made.emit({ kind: "running", chatId: "c1", running: false });
    expect(made.all(".chat-ask")).toEqual([]);
    expect(made.q(".chat-working")!.hidden).toBe(true);
    expect(made.options.onTurnEnd).toHaveBeenCalledOnce();
    expect(made.submit.textContent).toBe("Send");
  });

  it("shows an agent's words as text, never as markup", async () => {
    const made = makePanel();
    made.saved.set("c1", chat("c1", { entries: [{ role: "agent", text: "<img src=x onerror=alert(1)> `<b>`" }] }));
    await made.panel.folderChanged("/s");
    made.q<HTMLButtonElement>(".chat-list button")!.click();
    await settle();
    const entry = made.q(".chat-entry.agent")!;
    expect(entry.querySelector("img, b")).toBeNull();
    expect(entry.querySelector("code")!.textContent).toBe("<b>");
  });

  it("takes pasted images up to the limits and sends them with the message", async () => {
    const made = makePanel();
    await made.panel.folderChanged("/s");
    const paste = (...files: File[]) => {
      const event = new Event("paste", { bubbles: true, cancelable: true }) as ClipboardEvent;
      Object.defineProperty(event, "clipboardData", { value: { items: [], files, getData: () => "" } });
      made.textarea.dispatchEvent(event);
      return event;
    };
    const png = (n: number) => new File([new Uint8Array([n])], `${n}.png`, { type: "image/png" });
    const text = paste(new File(["x"], "a.txt", { type: "text/plain" }));
    expect(text.defaultPrevented).toBe(false);
    paste(png(1), png(2), png(3), png(4), png(5), png(6), png(7));
    await vi.waitFor(() => expect(made.errors).toEqual(["A message can carry at most 6 images."]));
    expect(made.all(".chat-images .chat-image")).toHaveLength(6);
    expect(made.q(".chat-images")!.hidden).toBe(false);

    made.q<HTMLButtonElement>('[aria-label="Remove pasted image 2"]')!.click();
    expect(made.all(".chat-image img").map((img) => img.getAttribute("alt"))).toEqual([
      "Pasted image 1",
      "Pasted image 2",
      "Pasted image 3",
      "Pasted image 4",
      "Pasted image 5",
    ]);
    await type(made, "");
    expect(made.sent[0]!.images!.map((image) => [image.mediaType, image.data])).toEqual(
      [1, 3, 4, 5, 6].map((n) => ["image/png", btoa(String.fromCharCode(n))]),
    );
    expect(made.sent[0]!.text).toBe("");
    expect(made.q(".chat-composer .chat-images")!.hidden).toBe(true);
  });

  it("asks for the system clipboard's image when a paste carries neither an image nor text", async () => {
    const made = makePanel();
    await made.panel.folderChanged("/s");
    const paste = (text: string) => {
      const event = new Event("paste", { bubbles: true, cancelable: true }) as ClipboardEvent;
      Object.defineProperty(event, "clipboardData", { value: { items: [], files: [], getData: () => text } });
      made.textarea.dispatchEvent(event);
      return event;
    };
    const asked = made.studio.clipboardImage;
    expect(paste("Transpose it").defaultPrevented).toBe(false);
    expect(asked).not.toHaveBeenCalled();

    asked.mockResolvedValueOnce(new File([new Uint8Array([7])], "clipboard", { type: "image/png" }));
    paste("");
    await vi.waitFor(() => expect(made.all(".chat-images .chat-image")).toHaveLength(1));
    asked.mockResolvedValueOnce(undefined);
    paste("");
    asked.mockRejectedValueOnce(new Error("The image is too large; the limit is 10 MB."));
    paste("");
    asked.mockResolvedValueOnce(new File(["<svg/>"], "clipboard", { type: "image/svg+xml" }));
    paste("");
    await vi.waitFor(() =>
      expect(made.errors).toEqual([
        "The image is too large; the limit is 10 MB.",
        "Only PNG, JPEG, GIF and WebP images can be sent to the agent.",
      ]),
    );
    expect(asked).toHaveBeenCalledTimes(4);
    expect(made.all(".chat-images .chat-image")).toHaveLength(1);
    await type(made, "What is in it?");
    expect(made.sent[0]!.images).toEqual([{ mediaType: "image/png", data: btoa("\x07") }]);
  });

  it("deletes a chat after asking, and shows the list again", async () => {
    const confirm = vi.fn(() => true);
    const made = makePanel({ confirm });
    made.saved.set("c1", chat("c1", { title: "Melody" }));
    await made.panel.folderChanged("/s");
    made.q<HTMLButtonElement>(".chat-list button")!.click();
    await settle();
    [...made.chats.querySelectorAll<HTMLButtonElement>(".chat-toolbar button")].find((b) => b.textContent === "Delete")!.click();
    await settle();
    await settle();
    expect(confirm).toHaveBeenCalledWith("Delete the chat “Melody”? This cannot be undone.");
    expect(made.studio.chatDelete).toHaveBeenCalledWith("c1");
    expect(made.q(".chat-title")!.textContent).toBe("New chat with");
    expect(made.q(".chat-list")).toBeNull();
  });

  it("shows a new folder's list over an open chat, and a message from there starts a new chat", async () => {
    const made = makePanel();
    made.saved.set("c1", chat("c1", { title: "Melody" }));
    await made.panel.folderChanged("/s");
    made.q<HTMLButtonElement>(".chat-list button")!.click();
    await settle();
    expect(made.q(".chat-title")!.textContent).toBe("Melody");
    made.saved.clear();
    await made.panel.folderChanged("/t");
    expect(made.q(".chat-log")).toBeNull();
    expect(made.q(".chat-note")!.textContent).toMatch(/^The agent reads and edits/);
    made.emit({ kind: "entry", chatId: "c1", entry: { role: "agent", text: "late" } });
    expect(made.q(".chat-entry")).toBeNull();
    await type(made, "Hi");
    expect(made.sent).toEqual([{ text: "Hi", agent: "claude", file: "/s/a.ly", permission: "edit" }]);
  });
});

describe("AgentPanel opening a chat", () => {
  it("reads the chat again when its events come while it is read", async () => {
    const made = makePanel();
    made.saved.set("c1", chat("c1", { running: true }));
    await made.panel.folderChanged("/s");
    const first = deferred<OpenChat | undefined>();
    made.studio.chatGet.mockImplementationOnce(() => first.promise);
    made.q<HTMLButtonElement>(".chat-list button")!.click();
    // The turn ends after the chat was read but before its answer arrives.
    made.saved.set("c1", chat("c1", { running: false, entries: [{ role: "agent", text: "Done" }] }));
    made.emit({ kind: "running", chatId: "c1", running: false });
    first.resolve(chat("c1", { running: true }));
    await settle();
    await settle();
    expect(made.studio.chatGet).toHaveBeenCalledTimes(2);
    expect(made.q(".chat-working")!.hidden).toBe(true);
    expect(made.submit.textContent).toBe("Send");
    expect(made.all(".chat-entry.agent").map((e) => e.textContent)).toEqual(["Done"]);
  });
});
