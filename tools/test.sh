#!/usr/bin/env bash
# Sets up, builds and runs every test (the set-up as tools/run.sh shows it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "${SORVANE_JOBS:-$(nproc)}"
