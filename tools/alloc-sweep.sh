#!/usr/bin/env bash
# Allocation fault sweeps (not run by CI): the n-th allocation made by module code fails, for
# n = 1, 2, ... until no allocation is left to fail, along short runs and scene loads, each point
# in a process of its own, built with AddressSanitizer and UndefinedBehaviorSanitizer (a leak is
# LeakSanitizer's report, or host objects left alive at the end).
#   tools/alloc-sweep.sh [plans] [jobs] [workers] [stride]
#     plans    host,cxx (default both): the host's fault plan (node data, objects, links, array
#              growth ... the module asks for) and C++ operator new (std::bad_alloc)
#     jobs     any of (default all):
#                run       a 2-frame level-set run at 20 cm cells
#                load      loading the scene file of a 3-frame level-set run at 10 cm cells
#                flip      a 2-frame FLIP run at 20 cm cells mirrored into a Thinking Particles
#                          group, then the render instances button (an Instance object), its
#                          frames played
#                flipload  loading the scene file of such a FLIP run (3 frames)
#                sph       a 2-frame SPH run at a particle spacing of 0.05 m
#     workers  points run at once (default 4); stride: every k-th point only (default 1)
# Time bounds: a point that runs longer than SORVANE_SWEEP_POINT_SECONDS (default 300) is a hang;
# the sweeps stop, unfinished, once SORVANE_SWEEP_SECONDS have passed in all (default 14400; the
# batch of points in progress ends first).
# Build: build-asan/, configured when it has no cache yet (SORVANE_SWEEP_BUILD names another
# build folder, say a Release one for a quicker look without leak reports; SORVANE_SWEEP_MODULE
# another module folder). Before its points, each sweep runs its job once without a fault and
# stops there when that fails (a module that does not load, say). The output of every point that
# aborted, hung or leaked lands in <build>/sweep/findings/. Exit status 1 when any did, when a
# sweep could not start or a batch of points all crashed before their report line, or when the
# time ran out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_SWEEP_BUILD:-$root/build-asan}
module=${SORVANE_SWEEP_MODULE:-$build/module/sorvane}
point_seconds=${SORVANE_SWEEP_POINT_SECONDS:-300}
total_seconds=${SORVANE_SWEEP_SECONDS:-14400}
plans=${1:-host,cxx}
jobs=${2:-run,load,flip,flipload,sph}
workers=${3:-4}
stride=${4:-1}

for job in ${jobs//,/ }; do
  case $job in
    run|load|flip|flipload|sph) ;;
    *) echo "alloc-sweep: unknown job \"$job\" (run, load, flip, flipload, sph)" >&2; exit 2 ;;
  esac
done

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=address >/dev/null
cmake --build "$build" --target sorvane-faultpoint sorvane sorvane-host -j4 | tail -1

out=$build/sweep
rm -rf "$out"
mkdir -p "$out/findings" "$out/points"
# Memory errors exit 86, leaks 23 (LeakSanitizer's own status).
export ASAN_OPTIONS=detect_leaks=1:exitcode=86:abort_on_error=0
export LSAN_OPTIONS=exitcode=23
export UBSAN_OPTIONS=print_stacktrace=1
start=$SECONDS

# Word-split where used (no value holds a space).
flip_options="--solver flip --set SORVANEFLUID_THINKING_PARTICLES=1 --press SORVANEFLUID_CREATE_RENDER_INSTANCES"

# The scene files the load jobs read, made by sorvane-host without faults.
make_scene() {
  local name=$1 log=$out/scene-$1.log rc=0
  shift
  timeout "$point_seconds" "$build/bin/sorvane-host" --module "$module" --quiet run "$@" --out "$out/$name" >"$log" 2>&1 || rc=$?
  if [ "$rc" != 0 ] || [ ! -s "$out/$name/scene.sorv" ]; then
    echo "alloc-sweep: the scene file for the $name job could not be made (exit $rc):" >&2
    tail -20 "$log" >&2
    return 1
  fi
}

# One point: its outcome (ok, abort, hang, leak) and whether the fault fired ("?" when the point
# ended before its report line), into points/.
point() {
  local plan=$1 job=$2 n=$3 base rc=0 fired outcome args
  base=$out/points/$plan-$job-$n
  case $job in
    run) args=(run --frames 2 --cell-size 20) ;;
    load) args=(load "$out/levelset/scene.sorv") ;;
    flip) args=(run --frames 2 --cell-size 20 $flip_options) ;;
    flipload) args=(load "$out/flip/scene.sorv") ;;
    sph) args=(run --solver sph --frames 2 --set SORVANEFLUID_SPH_TARGET_SPACING=0.05) ;;
  esac
  timeout -k 10 "$point_seconds" "$build/bin/sorvane-faultpoint" --module "$module" "--$plan" "$n" "${args[@]}" \
    >"$base.out" 2>"$base.err" || rc=$?
  fired=$(sed -n 's/^point .*: fired \([0-9]*\),.*/\1/p' "$base.out" | tail -1)
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then outcome=hang
  elif [ "$rc" = 23 ] || [ "$rc" = 3 ]; then outcome=leak
  elif [ "$rc" = 0 ]; then outcome=ok
  else outcome=abort
  fi
  echo "$outcome ${fired:-?} $rc" >"$base.result"
  if [ "$outcome" != ok ] && [ "$n" != 0 ]; then
    cat "$base.out" "$base.err" >"$out/findings/$plan-$job-$n.txt"
  fi
}
export -f point
export out build module point_seconds flip_options

status=0
need_levelset=0 need_flip=0
[[ ",$jobs," == *,load,* ]] && need_levelset=1
[[ ",$jobs," == *,flipload,* ]] && need_flip=1
if [ "$need_levelset" = 1 ]; then make_scene levelset --frames 3 --cell-size 10 || status=1; fi
if [ "$need_flip" = 1 ]; then make_scene flip --frames 3 --cell-size 20 $flip_options || status=1; fi
[ "$status" = 0 ] || exit 1

out_of_time=0
for plan in ${plans//,/ }; do
  for job in ${jobs//,/ }; do
    tried=0 aborts=0 leaks=0
    # Without a fault first: a job that fails so (the module does not load, say) has no sweep.
    point "$plan" "$job" 0
    read -r outcome fired rc <"$out/points/$plan-$job-0.result"
    counted=$(sed -n 's/^point .*, counted \(-\{0,1\}[0-9]*\), job \([0-9]*\),.*/\1 \2/p' "$out/points/$plan-$job-0.out" | tail -1)
    if [ "$outcome" != ok ] || [ "$fired" = "?" ] || [ "${counted#* }" != 0 ]; then
      cp "$out/points/$plan-$job-0.out" "$out/findings/$plan-$job-0.txt"
      cat "$out/points/$plan-$job-0.err" >>"$out/findings/$plan-$job-0.txt"
      how="exit $rc"
      [ "$outcome" != hang ] || how="still running after $point_seconds s"
      echo "SWEEP plan=$plan job=$job FAILED: the job fails without a fault ($how; see findings/$plan-$job-0.txt):"
      grep -v '^\s*$' "$out/findings/$plan-$job-0.txt" | tail -5 | sed 's/^/  /'
      status=1
      continue
    fi
    [ "$plan" = cxx ] && echo "  $plan $job: ${counted% *} allocations by module code without a fault"
    n=1
    while :; do
      if ((SECONDS - start >= total_seconds)); then
        echo "SWEEP plan=$plan job=$job UNFINISHED: the time limit of ${total_seconds} s ran out before point $n"
        out_of_time=1
        break
      fi
      batch=()
      for ((k = 0; k < workers * 8; ++k)); do batch+=("$((n + k * stride))"); done
      printf '%s\n' "${batch[@]}" | xargs -P "$workers" -I{} bash -c "point $plan $job {}"
      done_sweep=0 reported=0
      for p in "${batch[@]}"; do
        read -r outcome fired rc <"$out/points/$plan-$job-$p.result"
        [ "$fired" = "?" ] || reported=1
        # A point past the last allocation fails nothing; a crash before the report counts.
        if [ "$fired" = 0 ]; then done_sweep=1; continue; fi
        tried=$((tried + 1))
        case $outcome in
          abort|hang) aborts=$((aborts + 1)); echo "  $plan $job point $p: $outcome (exit $rc)" ;;
          leak) leaks=$((leaks + 1)); echo "  $plan $job point $p: leak" ;;
        esac
      done
      if [ "$reported" = 0 ]; then
        echo "SWEEP plan=$plan job=$job FAILED: every point from $n to ${batch[-1]} crashed before its report line"
        status=1
        break
      fi
      [ "$done_sweep" = 1 ] && break
      n=$((n + workers * 8 * stride))
    done
    echo "SWEEP plan=$plan job=$job points=$tried aborts=$aborts leaks=$leaks"
    [ "$aborts" = 0 ] && [ "$leaks" = 0 ] || status=1
    [ "$out_of_time" = 0 ] || break 2
  done
done
if [ "$out_of_time" = 1 ]; then
  echo "alloc-sweep: stopped unfinished after $((SECONDS - start)) s (SORVANE_SWEEP_SECONDS=$total_seconds)"
  status=1
fi
exit $status
