#!/usr/bin/env bash
# Installs the real Claude Code and Codex that the agent tests run, at the
# versions the agents were last checked against, into FOLDER (a folder of
# their own, never the page's node_modules). Says nothing when FOLDER already
# holds those versions. The tests find them in FOLDER/node_modules/.bin.
# Usage: tools/real-agents.sh FOLDER
set -euo pipefail
folder=${1:?usage: tools/real-agents.sh FOLDER}
packages=("@anthropic-ai/claude-code@2.1.358" "@openai/codex@0.177.4")
programs=(claude codex)
# Written once both programs have run and told their versions.
stamp="$folder/.installed"
[[ -f $stamp && $(< "$stamp") == "${packages[*]}" ]] && exit 0

echo "Installing the real agents for the tests into $folder: ${packages[*]}"
rm -f "$stamp"
mkdir -p "$folder"
# A project of its own, so that npm neither looks for one further up nor
# touches the page's packages.
printf '{"name":"stavel-real-agents","private":true}\n' > "$folder/package.json"
npm install --prefix "$folder" --no-audit --no-fund --loglevel=error --no-save "${packages[@]}" > /dev/null
# A package whose native part did not install leaves a stand-in that only
# prints instructions: each program must tell its own version.
for i in "${!packages[@]}"; do
  version=${packages[$i]##*@}
  told=$("$folder/node_modules/.bin/${programs[$i]}" --version 2> /dev/null || true)
  if [[ $told != *"$version"* ]]; then
    echo "tools/real-agents.sh: ${programs[$i]} --version says \"$told\", not $version." >&2
    exit 1
  fi
done
printf '%s\n' "${packages[*]}" > "$stamp"
