#!/usr/bin/env bash
# Allocation fault sweeps (not run by CI): the n-th allocation made by module code fails, for
# n = 1, 2, ... until no allocation is left to fail, along a short run and along a scene load,
# each point in a process of its own, built with AddressSanitizer (a leak is LeakSanitizer's
# report, or host objects left alive at the end).
#   tools/alloc-sweep.sh [plans] [jobs] [workers] [stride]
#     plans    host,cxx (default both): the host's fault plan (node data, objects, links, array
#              growth ... the module asks for) and C++ operator new (std::bad_alloc)
#     jobs     run,load (default both): a 2-frame level-set run at 20 cm cells, and loading the
#              scene file of such a run
#     workers  points run at once (default 4); stride: every k-th point only (default 1)
# Build: build-asan/, configured when it has no cache yet (SORVANE_SWEEP_BUILD names another
# build folder, say a Release one for a quicker look without leak reports). The output of every point that aborted,
# hung or leaked lands in <build>/sweep/findings/. Exit status 1 when any did.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_SWEEP_BUILD:-$root/build-asan}
plans=${1:-host,cxx}
jobs=${2:-run,load}
workers=${3:-4}
stride=${4:-1}

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=address >/dev/null
cmake --build "$build" --target sorvane-faultpoint sorvane sorvane-host -j4 | tail -1

out=$build/sweep
rm -rf "$out"
mkdir -p "$out/findings" "$out/points"
# Memory errors exit 86, leaks 23 (LeakSanitizer's own status).
export ASAN_OPTIONS=detect_leaks=1:exitcode=86:abort_on_error=0
export LSAN_OPTIONS=exitcode=23
"$build/bin/sorvane-host" --quiet run --frames 3 --cell-size 10 --out "$out/scene" >/dev/null
scene=$out/scene/scene.sorv

# One point: its outcome (ok, abort, hang, leak) and whether the fault fired, into points/.
point() {
  local plan=$1 job=$2 n=$3 base rc=0 fired outcome
  base=$out/points/$plan-$job-$n
  local args=(run --frames 2 --cell-size 20)
  [ "$job" = load ] && args=(load "$scene")
  timeout 300 "$build/bin/sorvane-faultpoint" --module "$build/module/sorvane" "--$plan" "$n" "${args[@]}" >"$base.out" 2>"$base.err" || rc=$?
  fired=$(sed -n 's/^point .*: fired \([0-9]*\),.*/\1/p' "$base.out" | tail -1)
  if [ "$rc" = 124 ]; then outcome=hang
  elif [ "$rc" = 23 ] || [ "$rc" = 3 ]; then outcome=leak
  elif [ "$rc" = 0 ]; then outcome=ok
  else outcome=abort
  fi
  echo "$outcome ${fired:-?}" >"$base.result"
  if [ "$outcome" != ok ]; then
    cat "$base.out" "$base.err" >"$out/findings/$plan-$job-$n.txt"
  fi
}
export -f point
export out build scene

status=0
for plan in ${plans//,/ }; do
  for job in ${jobs//,/ }; do
    n=1
    tried=0 aborts=0 leaks=0
    while :; do
      batch=()
      for ((k = 0; k < workers * 8; ++k)); do batch+=("$((n + k * stride))"); done
      printf '%s\n' "${batch[@]}" | xargs -P "$workers" -I{} bash -c "point $plan $job {}"
      done_sweep=0
      for p in "${batch[@]}"; do
        read -r outcome fired <"$out/points/$plan-$job-$p.result"
        # A point past the last allocation fails nothing; a crash before the report counts.
        if [ "$fired" = 0 ]; then done_sweep=1; continue; fi
        tried=$((tried + 1))
        case $outcome in
          abort|hang) aborts=$((aborts + 1)); echo "  $plan $job point $p: $outcome" ;;
          leak) leaks=$((leaks + 1)); echo "  $plan $job point $p: leak" ;;
        esac
      done
      [ "$done_sweep" = 1 ] && break
      n=$((n + workers * 8 * stride))
    done
    echo "SWEEP plan=$plan job=$job points=$tried aborts=$aborts leaks=$leaks"
    [ "$aborts" = 0 ] && [ "$leaks" = 0 ] || status=1
  done
done
exit $status
