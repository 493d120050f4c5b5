#!/usr/bin/env bash
# Fails when the program runs a nested main loop: inside one, WebKit's timers
# and messages run re-entrantly, and a dialog kept open past WebKit's idle
# release then corrupts its heap. Dialogs answer through their response signal,
# clipboard reads through their callbacks.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='gtk_dialog_run|gtk_native_dialog_run|g_main_loop_run|gtk_clipboard_wait_'
if hits=$(grep -rnE "$pattern" app libs --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc'); then
  echo "A nested main loop is back; show the dialog and answer from its response signal instead:" >&2
  echo "$hits" >&2
  exit 1
fi
