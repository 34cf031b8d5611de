#!/usr/bin/env bash
# Sets up, builds and runs the main job: sorvane-host run (a simulation of the default scene,
# its frames written to ./sorvane-out). Extra arguments go to "sorvane-host run", e.g.
#   bash tools/run.sh --solver flip --frames 30 --out /tmp/flip
# The set-up's steps and the build's progress show in a few lines (the first build takes
# minutes); a failed step shows in full.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" "$root/build"
exec "$root/build/bin/sorvane-host" run "$@"
