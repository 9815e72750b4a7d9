// The "Season" section of docs/performance.md from a season's figures (bench/season.sh).
import { readFileSync } from 'node:fs';
import { replaceSection } from './doc-section.mjs';

const [report, doc, runSeconds] = process.argv.slice(2);
const f = JSON.parse(readFileSync(report, 'utf8'));
const day = new Date().toISOString().slice(0, 10);
const hosts = Object.entries(f.byHost)
  .sort((a, b) => b[1] - a[1])
  .map(([host, n]) => `${host} ${n}`)
  .join(', ');
const steps = f.steps.map(([name, ms]) => `| ${name} | ${(ms / 1000).toFixed(1)} s |`).join('\n');
const top = f.topCalls.map(([name, n]) => `${name} ${n}`).join(', ');
const outcome = f.failed ? `It stopped at "${f.failed}": the figures are of the steps before.` : 'Every step passed.';
const section = `## Season, measured on ${day}

\`bench/season.sh\`: the end-to-end season (\`tests/e2e/season.test.ts\`) on two CPUs (\`taskset -c 0,1\`
over the whole test command, peers included). On one fresh profile, through the screens: set-up, a
search, an audit, a pitch sent, the reply filed and answered, the project, a proposal signed in
MiniBrowser, both payments through the Stripe stand-in, a session booked, the brief and its shot list,
a proof gallery hearted and unlocked, a backup restored and a second computer synced. ${outcome}

| Figure | Measured |
|---|---|
| Wall time of the steps; of the test file; of the test command (set-up and peers included) | ${f.stepsSeconds} s; ${f.seconds} s; ${runSeconds} s |
| Calls from the main window to the core (SQL among them) | ${f.calls} (${f.sqlCalls}) |
| SMTP: messages the peer kept; smtp_send calls | ${f.smtpMessages}; ${f.smtpSends} |
| IMAP logins (dovecot's log) | ${f.imapLogins} |
| SFTP logins (sshd's log) | ${f.sftpLogins} |
| HTTP requests through the web proxy (its log) | ${f.http} |

- Requests by host: ${hosts}.
- The most frequent calls: ${top}.
- The calls are the main window's from its first screen on (the page the restore restarted counted
  afresh); the second computer's window is not counted.
- The SMTP peer logs no sessions: each message went in a session of its own, as the app sends one
  message per connection.
- The last two steps wait on purpose, past the restarted app's and the second computer's first
  background rounds (12 s and 15 s), to see that nothing is told or sent again.

| Step | Time |
|---|---|
${steps}
`;
replaceSection(doc, '## Season', section);
