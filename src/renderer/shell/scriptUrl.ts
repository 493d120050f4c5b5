// The page script's own URL, beside which the workers are found. Taken while the bundle first runs:
// afterwards the page has no current script.
export const SCRIPT_URL =
  document.currentScript instanceof HTMLScriptElement ? document.currentScript.src : document.baseURI;
