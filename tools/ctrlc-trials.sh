#!/usr/bin/env bash
# Stops sorvane-host runs with a signal at random moments under ThreadSanitizer and reports what
# each trial printed: the stop signal may land while the module loads, while frames are
# simulated or meshed, or while the results are written. Not part of the tests.
#   tools/ctrlc-trials.sh [trials=20] [signal=INT]
# Builds sorvane-host and the module in build-tsan/ (see README "Sanitizer runs"); every trial
# must end with the run's summary and its stop status (or 0 when the run ended first) and
# without a sanitizer report. The trials' output stays in build-tsan/ctrlc-trials/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
trials=${1:-20}
signal=${2:-INT}
build="$root/build-tsan"
jobs="${SORVANE_JOBS:-4}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=thread >/dev/null
cmake --build "$build" --target sorvane-host sorvane -j "$jobs" | tail -1

out="$build/ctrlc-trials"
rm -rf "$out"
mkdir -p "$out"
expected=$((128 + $(kill -l "$signal")))
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 ${TSAN_OPTIONS:-}"
failed=0
stopped=0
finished=0
early=0
for i in $(seq 1 "$trials"); do
  log="$out/trial-$i.log"
  # As from a terminal: a script's background job would otherwise ignore SIGINT.
  env --default-signal=INT,TERM,HUP "$build/bin/sorvane-host" run --frames 20 --cell-size 4 --out "$out/run-$i" >"$log" 2>&1 &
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
  set +e
  wait "$pid"
  status=$?
  set -e
  verdict="ok"
  if grep -q "ThreadSanitizer" "$log"; then
    verdict="SANITIZER REPORT"
  elif [ "$status" -eq "$expected" ] && [ ! -s "$log" ]; then
    # The signal came before the program's first instruction could install its handlers.
    verdict="ok (ended before main)"
    early=$((early + 1))
  elif ! grep -q "^summary:" "$log"; then
    verdict="NO SUMMARY"
  elif [ "$status" -eq "$expected" ]; then
    stopped=$((stopped + 1))
  elif [ "$status" -eq 0 ]; then
    finished=$((finished + 1))
  else
    verdict="EXIT $status"
  fi
  [[ "$verdict" == ok* ]] || failed=$((failed + 1))
  printf 'trial %2d: SIG%s after %4d ms: exit %3d  %s\n' "$i" "$signal" "$delay_ms" "$status" "$verdict"
done
echo "trials: $trials, stopped: $stopped, ended before the signal: $finished, ended before main: $early, failed: $failed (logs in $out)"
[ "$failed" -eq 0 ]
