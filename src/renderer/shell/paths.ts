// Paths as the page shows them.

/** A path's last component, over either separator. */
export function lastComponent(path: string): string {
  return path.split(/[/\\]/).pop() || path;
}
