#!/bin/sh
# Capture rate in the lab: the peer sends numbered UDP datagrams to lab0 (50,000 per second for
# 10 s by default) while the packet collector captures; prints how many were sent and how many
# reached the packet store. Then, on a quiet line, how long one datagram takes to reach the store
# and how long a stop takes. Needs root (it builds the test lab).
#
#   bench/capture_rate.sh [BUILD_DIR | LAB_TESTS_BINARY]      (default: build)
#   LUMACORD_RATE_PPS=100000 LUMACORD_RATE_SECONDS=5 bench/capture_rate.sh build
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-"$root/build"}
if [ -d "$target" ]; then
  binary="$target/tests/lab_tests"
else
  binary="$target"
fi
if [ ! -x "$binary" ]; then
  echo "capture_rate: no lab test program at $binary (build the project first)" >&2
  exit 2
fi
exec "$root/tests/lab/run-in-lab" "$binary" --gtest_also_run_disabled_tests --gtest_filter='CaptureRate.*'
