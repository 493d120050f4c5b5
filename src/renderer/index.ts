// The page's main script; the workspace is built on it.
export {};
