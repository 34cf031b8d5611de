#!/usr/bin/env bash
# Fuzzes the scene-file loader with the plugin registered (libFuzzer, AddressSanitizer + UBSan).
#   tools/fuzz-scenes.sh [seconds] [jobs]     (defaults: 600 s, 4 jobs)
# Build: build-fuzz/ (clang, its own folder). Corpus: build-fuzz/corpus, seeded from scene files
# that sorvane-host writes; crashes, leaks, broken host rules and nodes left alive land in
# build-fuzz/findings/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-600}
jobs=${2:-4}
# clang and its sanitizer and libFuzzer runtimes, when missing (plus what the normal build needs).
for p in clang libclang-rt-14-dev cmake ninja-build libtbb-dev libpng-dev libgtest-dev libgmock-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  sudo_cmd=""; [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq clang libclang-rt-14-dev cmake ninja-build \
    libtbb-dev libpng-dev libgtest-dev libgmock-dev
  break
done
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DSORVANE_WERROR=OFF -DSORVANE_FUZZ=ON >/dev/null
cmake --build "$build" --target sorvane_scene_fuzz sorvane-host sorvane -j4

corpus=$build/corpus
seeds=$build/seeds
mkdir -p "$corpus" "$build/findings" "$seeds"
# Seeds: scene files sorvane-host writes (a level-set cache with an Instance object, a FLIP run
# mirrored into a Thinking Particles group with particle ids and drawn by an Instance object) and
# a FLIP Fluid caching point-only frames that feeds a group. Made once; copied into the corpus
# every time.
if [ ! -f "$seeds/flip-tp-instances.sorv" ]; then
  host="$build/bin/sorvane-host --quiet"
  $host save "$seeds/default.sorv"
  $host save --frames 3 --cell-size 10 "$seeds/levelset.sorv"
  $host run --frames 3 --cell-size 10 --press SORVANEFLUID_CREATE_RENDER_INSTANCES --out "$seeds/run-levelset" >/dev/null
  cp "$seeds/run-levelset/scene.sorv" "$seeds/run-levelset.sorv"
  $host run --solver flip --frames 3 --cell-size 10 --set SORVANEFLUID_THINKING_PARTICLES=1 \
    --press SORVANEFLUID_CREATE_RENDER_INSTANCES --out "$seeds/run-flip" >/dev/null
  cp "$seeds/run-flip/scene.sorv" "$seeds/flip-tp-instances.sorv"
  SORVANE_FUZZ_PARTICLE_SEED="$seeds/particles.sorv" "$build/bin/sorvane_scene_fuzz"
fi
cp "$seeds"/*.sorv "$corpus/"

cd "$build/findings"
# Leaks are checked at exit of each input; TBB's and the host's process-wide state is freed at exit.
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/bin/sorvane_scene_fuzz" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
  -rss_limit_mb=2048 -timeout=5 -max_len=1048576 -artifact_prefix="$build/findings/" \
  "$corpus"
