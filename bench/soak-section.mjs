// The "Two-computer soak" section of docs/performance.md from a soak's figures (bench/soak.sh).
import { readFileSync } from 'node:fs';
import { replaceSection } from './doc-section.mjs';
import { cpus } from 'node:os';

const [report, doc, planned] = process.argv.slice(2);
const f = JSON.parse(readFileSync(report, 'utf8'));
const day = new Date().toISOString().slice(0, 10);
const minutes = Math.round(f.seconds / 60);
// The loop stops at the first round that starts past the planned time.
const cut = f.seconds < Number(planned) ? ` (stopped early: ${Math.round(Number(planned) / 60)} were planned)` : '';
const failures = f.failures.length
  ? f.failures.map((t) => `  - ${t.split('\n').join(' ')}`).join('\n')
  : '  - none';
const section = `## Two-computer soak, measured on ${day}

\`bench/soak.sh\`: the end-to-end soak (\`tests/e2e/soak.test.ts\`) for ${minutes} minutes${cut}, seed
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
replaceSection(doc, '## Two-computer soak', section);
