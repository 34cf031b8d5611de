#!/usr/bin/env bash
# Installs what the build needs (only packages that are missing), then configures and builds.
# Usage: tools/setup.sh [build-dir] [extra cmake args...]
# It shows each step and the build's progress in a few lines; a step that fails is shown in
# full (its whole output). The build runs $SORVANE_JOBS jobs at once (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
jobs="${SORVANE_JOBS:-$(nproc)}"

mkdir -p "$build"
steplog="$build/setup-step.log"

# Runs one step, saying so, with its output kept aside; a failure shows all of it.
step() {
  local what=$1
  shift
  echo "setup: $what"
  if ! "$@" >"$steplog" 2>&1; then
    echo "setup: $what failed:" >&2
    cat "$steplog" >&2
    exit 1
  fi
}

packages=(cmake ninja-build g++ libtbb-dev libpng-dev libgtest-dev libgmock-dev libutfcpp-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  step "apt-get update" $sudo_cmd apt-get update -qq
  step "installing ${missing[*]}" env DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

step "configuring (cmake)" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"

# Ninja's "[done/total]" lines become a line per tenth; the whole output stays in the step log.
echo "setup: building in $build ($jobs jobs)"
set +e
cmake --build "$build" -j "$jobs" 2>&1 | tee "$steplog" | awk '
  /^\[[0-9]+\/[0-9]+\]/ {
    split(substr($1, 2, length($1) - 2), n, "/")
    tenth = int(n[1] * 10 / n[2])
    if (tenth > last) { last = tenth; printf "setup:   %3d%% (%s of %s steps)\n", tenth * 10, n[1], n[2]; fflush() }
  }'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "setup: the build failed:" >&2
  cat "$steplog" >&2
  exit 1
fi
echo "setup: built"
