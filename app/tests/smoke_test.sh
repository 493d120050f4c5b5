#!/usr/bin/env bash
# Runs the program's own self-check under Xvfb with the real LilyPond and no
# song: its driver clicks through the hidden window and prints a JSON report.
# Passes when the run ends with 0 and its scratch folders are gone.
# Usage: smoke_test.sh PROGRAM OUTPUT_FOLDER
set -uo pipefail
program=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
mkdir -p "$work/home" "$work/tmp"

unset STAVEL_SMOKE_SONG
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/data" TMPDIR="$work/tmp"
xvfb-run -a -s '-screen 0 1400x900x24' "$program" --smoke-test > "$out/report.json" 2> "$out/stderr.txt"
code=$?

echo "--- report (standard output)"; cat "$out/report.json"
echo "--- standard error"; cat "$out/stderr.txt"
echo "--- exit code $code"
failures=0
if [ "$code" != 0 ]; then echo "FAILED: the self-check ended with $code"; failures=1; fi
left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 -name 'stavel-studio-smoke-*' | sort)
if [ -n "$left" ]; then echo "FAILED: scratch folders left behind:"; echo "$left"; failures=1; fi
if [ -d "$work/home/data/Stavel Studio" ]; then echo "FAILED: the self-check wrote to the user's data folder"; failures=1; fi
exit "$failures"
