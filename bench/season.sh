#!/usr/bin/env bash
# One season end to end: tests/e2e/season.test.ts through scripts/test, with the same peers, on two
# CPUs (taskset -c 0,1: the test command, its peers and the windows all inherit it). Its figures
# (wall time, the window's calls to the core, round trips to each peer) replace the "Season"
# section of docs/performance.md. The peers listen on fixed ports, so it runs as the tests do, one
# run at a time:
#   flock /tmp/vistrel-peers.lock bench/season.sh
set -euo pipefail
cd "$(dirname "$0")/.."

report=$(mktemp /tmp/vistrel-season.XXXXXX)
trap 'rm -f "$report"' EXIT
status=0
start=$(date +%s)
VISTREL_SEASON_REPORT=$report taskset -c 0,1 scripts/test tests/e2e/season.test.ts || status=$?
if [[ ! -s $report ]]; then
  echo "The season left no figures." >&2
  exit 1
fi
node bench/season-section.mjs "$report" docs/performance.md "$(($(date +%s) - start))"
exit $status
