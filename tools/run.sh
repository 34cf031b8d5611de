#!/usr/bin/env bash
# Sets up, builds and runs the main job of the headless host.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" "$root/build" >/dev/null
"$root/build/bin/sorvane-host" info
"$root/build/bin/sorvane-host" new-scene
