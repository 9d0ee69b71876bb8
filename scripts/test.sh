#!/usr/bin/env bash
# Fresh Debian machine to passing tests: install, configure, build, run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh --browser
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default --output-junit junit.xml
