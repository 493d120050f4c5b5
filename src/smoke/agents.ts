// Step 13: a chat with the substitute Claude Code program in the sidebar's agents panel, from the
// setup card to a pasted image and an allowed command.
import type { Checks } from "./checks";
import { $, $$, buttonLabelled, command, isShown, mouse, statusMessage, text } from "./page";
import type { SidebarFindings } from "./report";

const AGENT_MS = 20_000;
const ASKED_COMMAND = "magick -density 300 score.pdf score.png";

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function openFold(fold: "chats" | "setup"): void {
  const section = $(`[data-fold="${fold}"]`);
  const header = section && $(".fold-header button", section);
  // The header toggles: a click on the open fold would close it.
  if (header && header.getAttribute("aria-expanded") !== "true") header.click();
}

const composer = () => $(".chat-composer");
const messageBox = () => $(".chat-composer textarea") as HTMLTextAreaElement | null;
const entries = (role: string) => $$(`.chat-log .chat-entry.${role}`);
const entryTexts = (role: string) => entries(role).map((entry) => text(entry));
const working = () => $(".chat-working");

/** Types `message` into the message box and clicks its submit button. */
function send(message: string): void {
  const box = messageBox();
  if (!box) throw new Error("no message box");
  box.value = message;
  box.dispatchEvent(new Event("input", { bubbles: true }));
  const submit = composer()?.querySelector<HTMLButtonElement>('button[type="submit"]');
  if (!submit) throw new Error("no submit button");
  submit.click();
}

/** The agent's answers once one says `(resumed: {expected})` and the turn is over. */
function answered(expected: string): () => string | undefined {
  return () => {
    const said = entryTexts("agent").join("|");
    return said.includes(`(resumed: ${expected})`) && !isShown(working()) ? said : undefined;
  };
}

/** Every element matching `selector`, inside shadow roots too (the editor's menu lives in one). */
function deepAll(selector: string, root: ParentNode = document): HTMLElement[] {
  const found = [...root.querySelectorAll<HTMLElement>(selector)];
  for (const host of root.querySelectorAll<HTMLElement>("*")) {
    if (host.shadowRoot) found.push(...deepAll(selector, host.shadowRoot));
  }
  return found;
}

/** A PNG file of `width`×`height` in one colour, drawn on a canvas. */
async function paintedPng(width: number, height: number, colour: string, name: string): Promise<File> {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no 2D canvas");
  context.fillStyle = colour;
  context.fillRect(0, 0, width, height);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("the canvas made no PNG");
  return new File([blob], name, { type: "image/png" });
}

/** Pastes `file` into `target` as the clipboard would. */
function paste(target: HTMLElement, file: File): void {
  const data = new DataTransfer();
  data.items.add(file);
  let event: Event;
  try {
    event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
  } catch {
    event = new Event("paste", { bubbles: true, cancelable: true });
  }
  // Some engines drop the clipboard data a made event is given.
  if (!(event as ClipboardEvent).clipboardData) Object.defineProperty(event, "clipboardData", { value: data });
  target.focus();
  target.dispatchEvent(event);
}

export async function agentsStep(checks: Checks, found: SidebarFindings): Promise<void> {
  openFold("setup");
  found.setup = await checks.until(
    "the Agent setup finds the fake agent",
    () => {
      const card = $('.agent-card[data-agent="claude"]');
      const state = text(card && $(".agent-card-state", card)).trim();
      return card?.dataset.state === "ready" && state.includes("9.9.9") ? state : undefined;
    },
    AGENT_MS,
  );
  openFold("chats");
  await checks.until("the agent to be ready in the chat", () => {
    const select = $(".chat-toolbar select") as HTMLSelectElement | null;
    return select?.value === "claude" && messageBox()?.disabled === false;
  });

  send("Write a new score");
  found.answer = await checks.until("the agent to answer", answered("no"), AGENT_MS);
  found.tool = entryTexts("tool").join("|");
  if (found.tool !== "Wrote agent.ly") checks.problem(`the chat shows the agent did ${JSON.stringify(found.tool)}`);
  found.listed = await checks.until("agent.ly in the file list", () =>
    $$("[data-file]").some((row) => row.dataset.relative === "agent.ly") ? "agent.ly" : undefined,
  );

  send("And again");
  found.resumed = await checks.until("the second answer in the same session", answered("yes"), AGENT_MS);

  command("a", 65);
  found.attached = await checks.until("the selection named above the message box", () => {
    const said = text($(".chat-context")).trim();
    return /^With lines 1–\d+ of smoke\.ly$/.test(said) ? said : undefined;
  });

  const lines = $(".monaco-editor .view-lines");
  if (!lines) throw new Error("no editor text");
  const corner = lines.getBoundingClientRect();
  const x = corner.left + 20;
  const y = corner.top + 8;
  const right = (kind: string) =>
    lines.dispatchEvent(
      new MouseEvent(kind, { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 2, buttons: kind === "mousedown" ? 2 : 0 }),
    );
  right("mousedown");
  right("mouseup");
  right("contextmenu");
  const agentItems = () =>
    deepAll(".action-label").filter((label) => /Agent|Selection/.test(text(label)));
  found.menu = await checks.until("the agent items in the context menu", () => {
    const labels = agentItems().map((label) => text(label).trim());
    return labels.length === 3 ? labels : undefined;
  });
  await sleep(500);
  const explain = agentItems().find((label) => text(label).trim() === "Explain Selection with Agent");
  if (explain) mouse(explain, "mouseup");
  found.explained = await checks.until(
    "the selection explained in the open chat",
    () => {
      const users = entryTexts("user");
      const agents = entryTexts("agent");
      const ok =
        users.length === 3 &&
        users[2]!.startsWith("Explain what the selected lines do") &&
        agents.length === 3 &&
        agents[2]!.includes("with a selection") &&
        !isShown(working());
      return ok ? agents[2] : undefined;
    },
    AGENT_MS,
  );

  const box = messageBox();
  if (!box) throw new Error("no message box");
  paste(box, await paintedPng(40, 30, "#2f6fb0", "pasted.png"));
  found.pasted = await checks.until("the pasted image above the message box", () => {
    const row = $(".chat-composer .chat-images");
    const thumbnails = $$(".chat-composer .chat-image img") as HTMLImageElement[];
    const [first] = thumbnails;
    if (thumbnails.length !== 1 || !isShown(row) || !first || first.naturalWidth === 0) return undefined;
    return `${first.naturalWidth}×${first.naturalHeight}`;
  });
  send("What is in this image?");
  found.image = await checks.until(
    "the image sent and shown in the chat",
    () => {
      const fourth = entries("user")[3];
      const image = fourth?.querySelector("img");
      const answer = entryTexts("agent")[3];
      const ok =
        image?.getAttribute("src")?.startsWith("data:image/png;base64,") === true &&
        $$(".chat-composer .chat-image").length === 0 &&
        answer?.includes("with an image") === true &&
        // Sent while the turn runs, the next message would stop it instead.
        !isShown(working());
      return ok ? answer : undefined;
    },
    AGENT_MS,
  );
  if (found.image === undefined) {
    const users = entries("user").map((entry) => entry.outerHTML.slice(0, 200));
    const answers = $$(".chat-log .chat-entry").map((entry) => text(entry));
    checks.problem(
      `after the image: users ${JSON.stringify(users)}, answers ${JSON.stringify(answers)}, status ${statusMessage()}`,
    );
  }

  send("Convert the PDF to an image");
  found.asked = await checks.until(
    "the question of the agent",
    () => {
      const card = $$(".chat-ask").find((ask) => text($(".chat-ask-text", ask)).trim() === ASKED_COMMAND);
      return card && text(working()).includes("waiting") ? ASKED_COMMAND : undefined;
    },
    AGENT_MS,
  );
  const card = $$(".chat-ask").find((ask) => text($(".chat-ask-text", ask)).trim() === ASKED_COMMAND);
  buttonLabelled(card ?? null, "Allow")?.click();
  found.allowed = await checks.until(
    "the agent to go on once allowed",
    () => {
      const fifth = entryTexts("agent")[4];
      const ok =
        $$(".chat-ask").length === 0 &&
        !isShown(working()) &&
        fifth?.startsWith("The command was allowed") === true &&
        entryTexts("tool").includes(`Allowed: Ran ${ASKED_COMMAND}`);
      return ok ? fifth : undefined;
    },
    AGENT_MS,
  );
}
