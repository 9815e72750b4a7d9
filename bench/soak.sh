#!/usr/bin/env bash
# The two-computer soak for an hour: tests/e2e/soak.test.ts through scripts/test, with the same
# peers, in rounds until VISTREL_SOAK_SECONDS (default 3600) are up, going on past a failed round.
# Its figures replace the "Two-computer soak" section of docs/performance.md. VISTREL_SOAK_SEED
# replays a run. The peers listen on fixed ports, so it runs as the tests do, one run at a time:
#   flock /tmp/vistrel-peers.lock bench/soak.sh
# Not part of bench/run: an hour is longer than every other benchmark together.
set -euo pipefail
cd "$(dirname "$0")/.."

# The figures are written however the run ends: the test leaves them after every round, so a
# run stopped early (Ctrl-C, a TERM) still reports the rounds it finished.
seconds=${VISTREL_SOAK_SECONDS:-3600}
report=$(mktemp /tmp/vistrel-soak.XXXXXX)
write_figures() {
  if [[ ! -s $report ]]; then
    echo "The soak ended before it finished a round." >&2
  else
    node bench/soak-section.mjs "$report" docs/performance.md "$seconds"
  fi
  rm -f "$report"
}
trap write_figures EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
status=0
VISTREL_SOAK_SECONDS=$seconds VISTREL_SOAK_REPORT=$report \
  scripts/test tests/e2e/soak.test.ts || status=$?
exit $status
