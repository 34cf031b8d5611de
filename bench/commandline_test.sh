#!/bin/sh
# engine-bench's command line: the modes on request (exit 0); nonsense refused with exit 2 before
# any mode runs.
bench=$1
fail() {
  echo "engine-bench $*" >&2
  exit 1
}
"$bench" --help | grep -q '^  levelset ' || fail "--help: no modes listed on standard output"
"$bench" --help >/dev/null || fail "--help: exit status $?, not 0"
for args in "" "nomode" "mc abc" "mc 0" "mc -3" "mc 2x" "mc 2 0" "mc 2 x" "mc 1 1 extra"; do
  # shellcheck disable=SC2086 # the arguments split on purpose
  out=$("$bench" $args 2>&1)
  status=$?
  [ "$status" -eq 2 ] || fail "$args: exit status $status, not 2"
  case "$out" in
    *"usage: engine-bench"* | *"takes a whole number"*) ;;
    *) fail "$args: no reason given: $out" ;;
  esac
done
echo "engine-bench command line: ok"
