#!/usr/bin/env bash
# Installs the real Claude Code and Codex that the agent tests run, at the
# versions the agents were last checked against, into FOLDER (a folder of
# their own, never the page's node_modules). Says nothing when FOLDER already
# holds those versions. The tests find them in FOLDER/node_modules/.bin.
# Usage: tools/real-agents.sh FOLDER
set -euo pipefail
folder=${1:?usage: tools/real-agents.sh FOLDER}
packages=("@anthropic-ai/claude-code@2.1.358" "@openai/codex@0.177.4")

installed() {  # PACKAGE@VERSION: that version's package.json and program are there
  local spec=$1 name=${1%@*} version=${1##*@}
  local manifest="$folder/node_modules/$name/package.json"
  [[ -f $manifest ]] && [[ $(node -p 'require(process.argv[1]).version' "$manifest" 2>/dev/null) == "$version" ]] || return 1
  [[ $spec != @anthropic-ai/* ]] || [[ -x $folder/node_modules/.bin/claude ]] || return 1
  [[ $spec != @openai/* ]] || [[ -x $folder/node_modules/.bin/codex ]] || return 1
}

missing=0
for p in "${packages[@]}"; do installed "$p" || missing=1; done
((missing)) || exit 0

echo "Installing the real agents for the tests into $folder: ${packages[*]}"
mkdir -p "$folder"
# A project of its own, so that npm neither looks for one further up nor
# touches the page's packages.
printf '{"name":"stavel-real-agents","private":true}\n' > "$folder/package.json"
npm install --prefix "$folder" --no-audit --no-fund --loglevel=error --no-save "${packages[@]}" > /dev/null
for p in "${packages[@]}"; do
  installed "$p" || { echo "tools/real-agents.sh: $p did not install into $folder." >&2; exit 1; }
done
