#!/usr/bin/env bash
# Builds the reproducer with the compiler the project uses and runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"${CXX:-g++}" -std=c++20 -O2 -o "$out/reproducer" "$here/reproducer.cpp" -pthread
"${CXX:-g++}" --version | head -1
"$out/reproducer"
