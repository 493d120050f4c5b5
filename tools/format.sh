#!/usr/bin/env bash
# Checks or applies .clang-format to the C++ sources that git tracks.
# Usage: tools/format.sh --check   (lists the files that differ; fails if any)
#        tools/format.sh --apply   (rewrites them in place)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
case "$mode" in
  --check | --apply) ;;
  *) echo "usage: tools/format.sh --check|--apply" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "tools/format.sh: clang-format is not installed (tools/deps.sh installs it)" >&2; exit 2; }

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')
((${#files[@]})) || exit 0
if [[ $mode == --apply ]]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
differ=0
for f in "${files[@]}"; do
  if ! clang-format --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    differ=1
  fi
done
((differ == 0)) || echo "tools/format.sh --apply formats them" >&2
exit "$differ"
