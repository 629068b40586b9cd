#!/usr/bin/env bash
# Runs groups of make targets side by side: one make per group (a lane), each
# going on past a failed target (make -k), and waits for all of them. A lane's
# output goes to build-logs/<lane>.log and, each line prefixed with the lane's
# name, to the terminal as it comes; the log of a lane that failed is printed
# again in one piece at the end. Exits 1 if any lane failed.
#
# The lanes must not share a build directory, a virtual environment or an
# output file: whatever they share (the wheel, Debian packages, the tool venv)
# is made before they start.
#
# Usage: tools/make_lanes.sh NAME='target ... [VAR=value ...]' [NAME='...' ...]
set -uo pipefail

make_command=${MAKE:-make}
mkdir -p build-logs
names=()
pids=()
for lane in "$@"; do
  name=${lane%%=*}
  targets=${lane#*=}
  names+=("$name")
  # shellcheck disable=SC2086  # the targets are words
  (
    start=$SECONDS
    $make_command --no-print-directory -k $targets >"build-logs/$name.log" 2>&1 &
    make_pid=$!
    tail -n +1 --pid="$make_pid" -f "build-logs/$name.log" | sed -u "s/^/[$name] /"
    wait "$make_pid"
    status=$?
    echo "[$name] $targets: $([ $status = 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
    exit $status
  ) &
  pids+=($!)
done

failed=()
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done
for name in "${failed[@]}"; do
  echo
  echo "==================== lane $name failed; its whole log (build-logs/$name.log):"
  cat "build-logs/$name.log"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed lanes: ${failed[*]}"
  exit 1
fi
