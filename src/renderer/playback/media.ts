// Recordings in the page's media players: their names and times as shown, and the workarounds
// WebKit's GStreamer player needs.

/** The last part of a path. */
export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** m:ss. */
export function clock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** A player loaded longer ago than this is loaded again when it first plays. */
export const STALE_LOAD_MS = 2000;

/**
 * WebKit's GStreamer player that has waited loaded for some seconds plays its first run in silence, its
 * clock standing still until a pause. So a first play that comes later loads the file again, keeps the
 * position and plays that: a fresh player sounds at once.
 */
export function playsFresh(player: HTMLMediaElement, now: () => number = () => performance.now()): void {
  let loadedAt = now();
  let played = false;
  player.addEventListener("loadstart", () => {
    loadedAt = now();
    played = false;
  });
  player.addEventListener("play", () => {
    if (played) return;
    played = true;
    if (now() - loadedAt < STALE_LOAD_MS) return;
    const at = player.currentTime;
    player.load();
    if (at > 0) player.addEventListener("loadedmetadata", () => (player.currentTime = at), { once: true });
    void player.play().catch(() => undefined);
  });
}

/** Why a player cannot play, or nothing while it can. */
export function mediaProblem(player: HTMLMediaElement): string | undefined {
  const code = player.error?.code;
  if (!code) return undefined;
  return `${player.title}: media error ${code}`;
}
