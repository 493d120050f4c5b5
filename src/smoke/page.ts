// Reading and working the page as a user would: its hooks (classes and data attributes), the editor's
// input, clicks, keys and pointer drags.

export function $(selector: string, root: ParentNode = document): HTMLElement | null {
  return root.querySelector<HTMLElement>(selector);
}

export function $$(selector: string, root: ParentNode = document): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(selector)];
}

/** An element's text with no-break spaces turned into spaces. */
export function text(element: Element | null | undefined): string {
  return (element?.textContent ?? "").replace(/\u00a0/g, " ");
}

/** Drawn: laid out with a box and not made invisible. */
export function isShown(element: Element | null | undefined): boolean {
  if (!element || element.getClientRects().length === 0) return false;
  return getComputedStyle(element).visibility !== "hidden";
}

/** An element's text without that of the buttons inside it. */
export function textBesideButtons(element: Element | null | undefined): string {
  if (!element) return "";
  const copy = element.cloneNode(true) as Element;
  for (const button of copy.querySelectorAll("button")) button.remove();
  return text(copy);
}

export function pane(name: string): HTMLElement | null {
  return $(`[data-pane="${name}"]`);
}

// ---- The editor

/** The editor's input element, focused. */
export function editorInput(): HTMLElement {
  const input = $(".monaco-editor .native-edit-context, .monaco-editor textarea");
  if (!input) throw new Error("no editor input");
  input.focus();
  return input;
}

/** Inserts `typed` at the cursor as a keyboard would. */
export function type(typed: string): void {
  editorInput();
  document.execCommand("insertText", false, typed);
}

/** Ctrl with a key, down and up, on the editor's input: Ctrl+A is the key "a" with the key code 65. */
export function command(key: string, keyCode: number): void {
  const input = editorInput();
  for (const kind of ["keydown", "keyup"]) {
    const event = new KeyboardEvent(kind, {
      key,
      code: `Key${key.toUpperCase()}`,
      keyCode,
      which: keyCode,
      ctrlKey: true,
      bubbles: true,
      cancelable: true,
    });
    // Some engines leave the legacy codes of a made event at 0; the editor's key bindings read them.
    if (event.keyCode !== keyCode) {
      Object.defineProperty(event, "keyCode", { get: () => keyCode });
      Object.defineProperty(event, "which", { get: () => keyCode });
    }
    input.dispatchEvent(event);
  }
}

export function editorLines(): string {
  return text($(".monaco-editor .view-lines"));
}

export function editorDirty(): string | undefined {
  return pane("editor")?.dataset.dirty;
}

export function editorFocused(): boolean {
  const focused = document.activeElement;
  return focused instanceof Element && focused.closest(".monaco-editor") !== null;
}

/** The text of the editor line under the current-line highlight. */
export function currentLine(): string | undefined {
  const highlight = $(".monaco-editor .view-overlays .current-line");
  if (!highlight || !isShown(highlight)) return undefined;
  const box = highlight.getBoundingClientRect();
  const middle = box.top + box.height / 2;
  const line = $$(".monaco-editor .view-lines .view-line").find((candidate) => {
    const rect = candidate.getBoundingClientRect();
    return rect.top <= middle && middle < rect.bottom;
  });
  return line ? text(line) : undefined;
}

/** The editor's token spans. */
export function tokenSpans(): HTMLElement[] {
  return $$(".monaco-editor .view-lines .view-line > span > span");
}

// ---- The status line

export function statusMessage(): string {
  return text($(".status-message"));
}

/** The tone of the compile button while it is shown. */
export function compileTone(): string | undefined {
  const button = $(".status-compile");
  return button && isShown(button) ? button.dataset.tone : undefined;
}

export function compileText(): string {
  return text($(".status-compile")).trim();
}

// ---- The file list

export function fileRows(): HTMLElement[] {
  return $$("[data-file]", pane("files") ?? document);
}

export function fileRow(relative: string): HTMLElement | undefined {
  return fileRows().find((row) => row.dataset.relative === relative);
}

/** A row is marked unsaved by `data-dirty`. */
export function rowDirty(row: HTMLElement | undefined): boolean {
  return row !== undefined && row.hasAttribute("data-dirty") && row.dataset.dirty !== "false";
}

export function clickFile(relative: string): void {
  fileRow(relative)?.click();
}

// ---- The preview

export function previewPages(): HTMLElement[] {
  return $$(".preview-page");
}

export function previewView(view: "svg" | "pdf"): HTMLElement | null {
  return $(`[data-pane="preview"] .preview-view[data-view="${view}"]`);
}

export function clickTab(view: "svg" | "pdf"): void {
  $(`.preview-tabs button[data-view="${view}"]`)?.click();
}

/** The first button in `root` whose trimmed text is `label`. */
export function buttonLabelled(root: ParentNode | null, label: string): HTMLButtonElement | undefined {
  if (!root) return undefined;
  return [...root.querySelectorAll("button")].find((button) => text(button).trim() === label);
}

// ---- Mouse and pointer

export function mouse(target: Element, kind: string, x = 0, y = 0): void {
  target.dispatchEvent(
    new MouseEvent(kind, { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0 }),
  );
}

export function pointer(target: Element, kind: "pointerdown" | "pointermove" | "pointerup", x: number, y: number): void {
  target.dispatchEvent(
    new PointerEvent(kind, {
      bubbles: true,
      cancelable: true,
      view: window,
      pointerId: 1,
      pointerType: "mouse",
      isPrimary: true,
      button: kind === "pointermove" ? -1 : 0,
      buttons: kind === "pointerup" ? 0 : 1,
      clientX: x,
      clientY: y,
    }),
  );
}
