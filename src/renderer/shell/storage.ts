// The page's settings in localStorage, which may be unreadable or full: a setting then holds for
// this run only.

export function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Kept in memory by the caller.
  }
}
