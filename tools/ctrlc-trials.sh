#!/usr/bin/env bash
# Stops sorvane-host runs with a signal at random moments under ThreadSanitizer and checks what
# each trial left: the stop signal may land while the module loads, while frames are simulated
# or meshed, or while the results are written. Not part of the tests.
#   tools/ctrlc-trials.sh [trials=20] [signal=INT] [runs=levelset,flip,sph]
# The trials take the runs in turn:
#   levelset  20 frames of level set at 4 cm cells
#   flip      20 frames of FLIP at 2.5 cm cells mirrored into a Thinking Particles group, then
#             the render instances button (an Instance object)
#   sph       20 frames of SPH at a particle spacing of 0.05 m
# (each about 4 s without a stop under ThreadSanitizer).
# Every second trial sends the signal twice in quick succession, as `timeout -s INT` does (to
# the program, then to its process group).
# Builds sorvane-host and the module in build-tsan/ (see README "Sanitizer runs"). A trial
# passes when the run ends within SORVANE_TRIAL_SECONDS of the stop (default 300; past that it
# is killed and counted as hung), without a sanitizer report, with the run's summary and its stop
# status (or 0 when the run ended first), and when the summary holds: every frame it says was
# stored has its frame file (and no other frame file is there), and the scene file exists and
# loads (sorvane-host load) with that many cached frames. A stop that loses what was stored (no
# summary after a doubled signal, say) is a failure. The trials end early, failed, once
# SORVANE_TRIALS_SECONDS have passed (default 3600) or when three in a row end without a summary
# and without the stop status (a module that does not load, say). SORVANE_TRIALS_MODULE names
# another module folder. The trials' output stays in build-tsan/ctrlc-trials/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
trials=${1:-20}
signal=${2:-INT}
runs=${3:-levelset,flip,sph}
build="$root/build-tsan"
jobs="${SORVANE_JOBS:-4}"
trial_seconds=${SORVANE_TRIAL_SECONDS:-300}
total_seconds=${SORVANE_TRIALS_SECONDS:-3600}

read -r -a kinds <<<"${runs//,/ }"
for kind in "${kinds[@]}"; do
  case $kind in
    levelset|flip|sph) ;;
    *) echo "ctrlc-trials: unknown run \"$kind\" (levelset, flip, sph)" >&2; exit 2 ;;
  esac
done
expected=$((128 + $(kill -l "$signal")))

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=thread >/dev/null
cmake --build "$build" --target sorvane-host sorvane -j "$jobs" | tail -1

host=("$build/bin/sorvane-host")
[ -z "${SORVANE_TRIALS_MODULE:-}" ] || host+=(--module "$SORVANE_TRIALS_MODULE")
out="$build/ctrlc-trials"
rm -rf "$out"
mkdir -p "$out"
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 ${TSAN_OPTIONS:-}"

run_args() {
  case $1 in
    levelset) echo "--frames 20 --cell-size 4" ;;
    flip) echo "--solver flip --frames 20 --cell-size 2.5 --set SORVANEFLUID_THINKING_PARTICLES=1 --press SORVANEFLUID_CREATE_RENDER_INSTANCES" ;;
    sph) echo "--solver sph --frames 20 --set SORVANEFLUID_SPH_TARGET_SPACING=0.05" ;;
  esac
}

# What a summary promises, checked against the output folder: "" when it holds, else why not.
check_written() {
  local log=$1 dir=$2 stored scene f name files loaded
  stored=$(sed -n 's/^  frames stored: *\([0-9]*\) of .*/\1/p' "$log")
  [ -n "$stored" ] || { echo "no frame count in the summary"; return; }
  for ((f = 0; f < stored; ++f)); do
    name=$(printf 'frame_%04d' "$f")
    [ -s "$dir/$name.obj" ] || [ -s "$dir/$name.ply" ] || { echo "frame $f of $stored stored has no file"; return; }
  done
  files=$(find "$dir" -maxdepth 1 -name 'frame_*' | wc -l)
  [ "$files" -eq "$stored" ] || { echo "$files frame files for $stored stored frames"; return; }
  scene=$(sed -n 's/^  scene file: *//p' "$log")
  case $scene in
    "") echo "no scene file line in the summary"; return ;;
    "not written"*) echo "scene file $scene"; return ;;
  esac
  [ -s "$scene" ] || { echo "scene file $scene missing"; return; }
  if ! timeout "$trial_seconds" "${host[@]}" --quiet load "$scene" >"$log.load" 2>&1; then
    echo "scene file does not load (see $log.load)"
    return
  fi
  if grep -q "ThreadSanitizer" "$log.load"; then
    echo "sanitizer report while loading the scene file (see $log.load)"
    return
  fi
  loaded=$(sed -n 's/^  cached frames: *\([0-9]*\)$/\1/p' "$log.load" | head -1)
  [ "$loaded" = "$stored" ] || echo "scene file holds ${loaded:-no} cached frames for $stored stored"
}

# Running, not a zombie waiting to be reaped.
alive() {
  local state
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || return 1
  [ "$state" != Z ]
}

# Adds to the trial's problems.
add() { problems="${problems:+$problems; }$1"; }

start=$SECONDS
failed=0 lost=0 lost_doubled=0 stopped=0 finished=0 early=0 hung=0 done_trials=0 silent=0
declare -A kind_failed=()
for i in $(seq 1 "$trials"); do
  if ((SECONDS - start >= total_seconds)); then
    echo "ctrlc-trials: the time limit of $total_seconds s ran out after $done_trials trials"
    failed=$((failed + 1))
    break
  fi
  kind=${kinds[$(((i - 1) % ${#kinds[@]}))]}
  doubled=$((i % 2 == 0))
  log="$out/trial-$i.log"
  dir="$out/run-$i"
  # As from a terminal: a script's background job would otherwise ignore SIGINT.
  # shellcheck disable=SC2046
  env --default-signal=INT,TERM,HUP "${host[@]}" run $(run_args "$kind") --out "$dir" >"$log" 2>&1 &
  pid=$!
  # From the first instant (every fourth trial within 300 ms: the module still loading) to well
  # into the simulation.
  if ((i % 4 == 1)); then
    delay_ms=$((RANDOM % 300))
  else
    delay_ms=$(( (RANDOM * 32768 + RANDOM) % 4000 ))
  fi
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -s "$signal" "$pid" 2>/dev/null || true
  if ((doubled)); then
    sleep "0.0$((RANDOM % 10))"
    kill -s "$signal" "$pid" 2>/dev/null || true
  fi
  # The run must end within the trial's time of the stop; past it, it is ended and counted as hung.
  began=$SECONDS
  while alive "$pid" && ((SECONDS - began < trial_seconds)); do
    sleep 0.2
  done
  timed_out=0
  if alive "$pid"; then
    timed_out=1
    kill -s KILL "$pid" 2>/dev/null || true
  fi
  set +e
  wait "$pid" 2>/dev/null
  status=$?
  set -e
  # What went wrong, in one line ("" when nothing did).
  problems=""
  note=""
  no_summary=0
  report=$(sed -n 's/^WARNING: ThreadSanitizer: \(.*\) (pid=.*/\1/p' "$log" | sort -u | paste -sd, -)
  if [ -n "$report" ]; then
    problems="SANITIZER REPORT ($report)"
  elif grep -q "ThreadSanitizer" "$log"; then
    problems="SANITIZER REPORT"
  fi
  if ((timed_out)); then
    add "HUNG (ended after ${trial_seconds} s)"
    hung=$((hung + 1))
  elif [ "$status" -eq "$expected" ] && [ ! -s "$log" ]; then
    # The signal came before the program's first instruction could install its handlers.
    note=" (ended before main)"
    early=$((early + 1))
  elif ! grep -q "^summary:" "$log"; then
    if [ "$status" -eq "$expected" ]; then
      add "LOST: stopped without writing a summary, frames or scene file"
      lost=$((lost + 1))
      lost_doubled=$((lost_doubled + doubled))
    else
      add "NO SUMMARY: $(grep -v '^\s*$' "$log" | tail -1)"
      no_summary=1
    fi
  elif [ "$status" -ne "$expected" ] && [ "$status" -ne 0 ]; then
    add "EXIT $status"
  else
    why=$(check_written "$log" "$dir")
    if [ -n "$why" ]; then
      add "LOST: $why"
      lost=$((lost + 1))
      lost_doubled=$((lost_doubled + doubled))
    elif [ "$status" -eq "$expected" ]; then
      stopped=$((stopped + 1))
    else
      finished=$((finished + 1))
    fi
  fi
  verdict=${problems:-ok$note}
  done_trials=$i
  if [ -n "$problems" ]; then
    failed=$((failed + 1))
    kind_failed[$kind]=$((${kind_failed[$kind]:-0} + 1))
  fi
  printf 'trial %2d: %-8s SIG%s%s after %4d ms: exit %3d  %s\n' "$i" "$kind" "$signal" "$( ((doubled)) && echo ' x2' || echo '   ')" \
    "$delay_ms" "$status" "$verdict"
  silent=$((no_summary ? silent + 1 : 0))
  if ((silent == 3)); then
    echo "ctrlc-trials: three trials in a row ended without a summary and without the stop status; stopping (does the module load? see $log)"
    break
  fi
done
echo "trials: $done_trials, stopped: $stopped, ended before the signal: $finished, ended before main: $early, lost what was stored: $lost ($lost_doubled after a doubled signal), hung: $hung, failed: $failed (logs in $out)"
for kind in "${!kind_failed[@]}"; do
  echo "  failed $kind trials: ${kind_failed[$kind]}"
done
[ "$failed" -eq 0 ]
