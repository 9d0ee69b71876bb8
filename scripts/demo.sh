#!/usr/bin/env bash
# The main job on a fresh Debian machine: install what is missing, configure,
# build, then show the sample carousel's services and extract its files.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)" --target dsmcc_tool
tool=build/default/tools/dsmcc
out=build/default/sample-extract
echo "== dsmcc info samples/hbbtv-app.ts"
"$tool" info samples/hbbtv-app.ts
echo "== dsmcc extract samples/hbbtv-app.ts -o $out --loop"
rm -rf "$out"
"$tool" extract samples/hbbtv-app.ts -o "$out" --loop --timeout 30
echo "== files extracted"
(cd "$out" && find . -type f | sort)
echo "== stream events of dvb://1.1.1.1/events/ticker"
"$tool" events samples/hbbtv-app.ts dvb://1.1.1.1/events/ticker start news --count 2 --loop --timeout 10
