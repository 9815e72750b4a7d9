#!/usr/bin/env bash
# The two-computer soak for an hour: tests/e2e/soak.test.ts through scripts/test, with the same
# peers, in rounds until VISTREL_SOAK_SECONDS (default 3600) are up, going on past a failed round.
# Its figures replace the "Two-computer soak" section of docs/performance.md. VISTREL_SOAK_SEED
# replays a run. The peers listen on fixed ports, so it runs as the tests do, one run at a time:
#   flock /tmp/vistrel-peers.lock bench/soak.sh
# Not part of bench/run: an hour is longer than every other benchmark together.
set -euo pipefail
cd "$(dirname "$0")/.."

report=$(mktemp /tmp/vistrel-soak.XXXXXX)
trap 'rm -f "$report"' EXIT
status=0
VISTREL_SOAK_SECONDS=${VISTREL_SOAK_SECONDS:-3600} VISTREL_SOAK_REPORT=$report \
  scripts/test tests/e2e/soak.test.ts || status=$?
if [[ ! -s $report ]]; then
  echo "The soak ended before it wrote its figures." >&2
  exit 1
fi

node - "$report" docs/performance.md << 'EOF'
const { readFileSync, writeFileSync } = require('node:fs');
const { cpus } = require('node:os');
const [report, doc] = process.argv.slice(2);
const f = JSON.parse(readFileSync(report, 'utf8'));
const day = new Date().toISOString().slice(0, 10);
const failures = f.failures.length
  ? f.failures.map((t) => `  - ${t.split('\n').join(' ')}`).join('\n')
  : '  - none';
const section = `## Two-computer soak, measured on ${day}

\`bench/soak.sh\`: the end-to-end soak (\`tests/e2e/soak.test.ts\`) for ${Math.round(f.seconds / 60)} minutes, seed
${f.seed}. Two app windows on profiles of their own sync through one folder; each round a seeded
script makes, edits and deletes leads and projects on both, finds one lead on both, hearts gallery
photos and sends shoot requests and inquiries to the studio script on php -S, and once a round
restores a backup, moves the main role or turns a computer off (the main one too, handing the role
over). Each round ends with both on, synced until their synced tables agree row by row, the main
computer's checks, and the checks of what must hold (one main computer, each heart and request
handled once, no mail twice, the Clients screen following a pass). No timings: the figures count.

| Figure | Measured |
|---|---|
| Rounds | ${f.rounds} |
| Sync passes (Sync now, and a window gaining focus) | ${f.passes} |
| Script actions; posts to the studio script | ${f.actions}; ${f.posts} |
| Restores; main role moves; computers turned off | ${f.restores}; ${f.mainMoves}; ${f.offs} |
| Rows in the synced tables at the end | ${f.rows} |
| Failures found | ${f.failures.length} |

- Failures (each told once, in the round that found it):
${failures}
- ${cpus().length} CPUs.
`;
const text = readFileSync(doc, 'utf8');
const start = text.indexOf('\n## Two-computer soak');
if (start < 0) {
  writeFileSync(doc, `${text.replace(/\n*$/, '\n')}\n${section}`);
} else {
  const next = text.indexOf('\n## ', start + 1);
  writeFileSync(doc, text.slice(0, start + 1) + section + (next < 0 ? '' : text.slice(next)));
}
console.log(section);
EOF
exit $status
