// The open folder's score files as a tree in the sidebar, with the file in the editor
// highlighted and files with unsaved changes marked.
import type { FolderListing, ScoreFile } from "./bridge";
import { button } from "./sidebar";

export type Row =
  | { kind: "directory"; name: string; depth: number }
  | { kind: "file"; name: string; depth: number; file: ScoreFile };

/**
 * The tree's lines for a listing in the folder scan's order (each directory's files before its
 * subdirectories): each directory gets a heading row just before the first file beneath it.
 */
export function fileRows(files: readonly ScoreFile[]): Row[] {
  const rows: Row[] = [];
  let previous: string[] = [];
  for (const file of files) {
    const parts = file.relative.split("/");
    const directories = parts.slice(0, -1);
    let shared = 0;
    while (shared < directories.length && shared < previous.length && directories[shared] === previous[shared]) {
      shared += 1;
    }
    for (let depth = shared; depth < directories.length; depth += 1) {
      rows.push({ kind: "directory", name: directories[depth], depth });
    }
    previous = directories;
    rows.push({ kind: "file", name: parts[parts.length - 1], depth: directories.length, file });
  }
  return rows;
}

export interface FileListOptions {
  /** The pane body the list is drawn into. */
  body: HTMLElement;
  /** The pane header's title element. */
  title: HTMLElement;
  onOpen: (file: ScoreFile) => void;
  onOpenFolder: () => void;
  onNewScore: () => void;
}

export class FileList {
  private listing: FolderListing | undefined;
  private active: string | undefined;
  private dirty = new Set<string>();

  constructor(private readonly options: FileListOptions) {
    this.render();
  }

  /** The listing shown, or nothing. */
  get folder(): FolderListing | undefined {
    return this.listing;
  }

  show(listing: FolderListing): void {
    this.listing = listing;
    this.render();
  }

  setActive(file: string | undefined): void {
    this.active = file;
    for (const row of this.rows()) row.classList.toggle("active", row.dataset.file === file);
  }

  /** Marks exactly these files' rows as unsaved. */
  setDirty(files: Iterable<string>): void {
    this.dirty = new Set(files);
    for (const row of this.rows()) row.toggleAttribute("data-dirty", this.dirty.has(row.dataset.file!));
  }

  private rows(): NodeListOf<HTMLElement> {
    return this.options.body.querySelectorAll<HTMLElement>("[data-file]");
  }

  private render(): void {
    const { body, title, onOpen, onOpenFolder, onNewScore } = this.options;
    const listing = this.listing;
    body.replaceChildren();
    body.classList.remove("placeholder");
    title.textContent = listing?.name ?? "Files";
    title.title = listing?.folder ?? "";

    if (!listing || listing.files.length === 0) {
      body.classList.add("placeholder");
      const empty = document.createElement("div");
      empty.className = "files-empty";
      const text = document.createElement("p");
      text.textContent = listing ? "This folder has no LilyPond scores yet." : "No folder open";
      empty.append(text, button("New Score…", () => onNewScore()), button("Open Folder…", () => onOpenFolder()));
      body.append(empty);
    } else {
      const list = document.createElement("ul");
      list.className = "file-list";
      list.setAttribute("role", "tree");
      for (const row of fileRows(listing.files)) {
        const item = document.createElement("li");
        item.setAttribute("role", "treeitem");
        item.textContent = row.name;
        item.style.setProperty("--depth", String(row.depth));
        if (row.kind === "directory") {
          item.className = "directory";
        } else {
          const { file } = row;
          item.className = "file";
          item.tabIndex = 0;
          item.title = file.path;
          item.dataset.file = file.path;
          item.dataset.relative = file.relative;
          item.addEventListener("click", () => onOpen(file));
          item.addEventListener("keydown", (event) => {
            if (event.key !== "Enter" && event.key !== " ") return;
            event.preventDefault();
            onOpen(file);
          });
        }
        list.append(item);
      }
      body.append(list);
      if (listing.truncated) {
        const note = document.createElement("p");
        note.className = "note";
        note.textContent = "Only the first 500 scores are listed.";
        body.append(note);
      }
    }
    if (listing?.unshown && listing.unshown.length > 0) {
      const note = document.createElement("p");
      note.className = "note";
      note.textContent = `Not listed, as the name is not UTF-8: ${listing.unshown.join(", ")}`;
      body.append(note);
    }
    this.setActive(this.active);
    this.setDirty(this.dirty);
  }
}
