// The Clients screen in the real window with 1,000 projects and 3,000 installments in the app's
// database: a click that opens it until the second frame after the projects table has been drawn
// in full (every open project with what has been paid and what is still due, the stage counts,
// the e-mails waiting), against the same markup as a static copy in the same window and run,
// where the same click only shows the copy.

import BetterSqlite from 'better-sqlite3';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { root } from '../tests/e2e/bundle';
import type { AppWindow } from '../tests/e2e/webdriver';
import { DAY, FIRST_NAMES, LAST_NAMES, SHOOT_KINDS, eachInstallment, iso, isoDay, pick, random } from './random';
import { machineLine, median, ms1, report } from './figures';
import { seededWindow } from './appWindow';
import { OPENINGS, STEP_TIMER, captureBody, openings, openingsMethod, openingsTable, roundsBody, screenCommon, screenScripts } from './screen';

const PROJECTS = 1_000;
const INSTALLMENTS = 3_000;
const WAITING_EMAILS = 3;
const GOAL = 3;

// Weighted towards the stages a busy studio has most of; complete and lost are off the default list.
const STAGES = ['inquiry', 'inquiry', 'proposal', 'booked', 'booked', 'scheduled', 'shot', 'editing', 'delivered', 'complete', 'complete', 'lost'];
const CLOSED = new Set(['complete', 'lost']);

// 1,000 clients with a project each at every stage, most with a shoot day, a few with a clash
// noted; invoices of one to four installments spread over the projects until there are 3,000,
// a third paid, a few void; and three client e-mails waiting for approval.
function seed(file: string): { open: number } {
  const rnd = random(40116);
  const c = new BetterSqlite(file);
  const client = c.prepare('INSERT INTO clients (id, name, email, created_at, updated_at) VALUES (?, ?, ?, ?, ?)');
  const project = c.prepare(
    `INSERT INTO projects (id, client_id, title, genre, status, shoot_start, location, slug, created_at, updated_at)
     VALUES (?, ?, ?, 'wedding', ?, ?, 'Pier 9', ?, ?, ?)`,
  );
  const activity = c.prepare("INSERT INTO activity (id, project_id, at, kind, text) VALUES (?, ?, ?, 'clash', ?)");
  const invoice = c.prepare(
    `INSERT INTO invoices (id, project_id, number, status, items, total_cents, slug, created_at)
     VALUES (?, ?, ?, ?, '[]', 0, ?, ?)`,
  );
  const installment = c.prepare(
    `INSERT INTO installments (id, invoice_id, label, amount_cents, due_date, status, method, paid_at, paid_cents, sort)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const outbox = c.prepare(
    `INSERT INTO outbox (id, project_id, client_id, to_email, subject, body, status, created_at)
     VALUES (?, ?, ?, ?, ?, ?, 'pending', ?)`,
  );
  const now = Date.now();
  let open = 0;
  c.transaction(() => {
    for (let p = 0; p < PROJECTS; p++) {
      const name = `${pick(rnd, FIRST_NAMES)} ${pick(rnd, LAST_NAMES)}`;
      const at = iso(now - rnd() * 400 * DAY);
      const status = pick(rnd, STAGES);
      if (!CLOSED.has(status)) open++;
      const shoot = rnd() < 0.15 ? null : rnd() < 0.7 ? isoDay(now + (-200 + rnd() * 500) * DAY) : iso(now + (-200 + rnd() * 500) * DAY);
      client.run(`c${p}`, name, `client${p}@example.com`, at, at);
      project.run(`p${p}`, `c${p}`, `${name.split(' ')[1]} ${pick(rnd, SHOOT_KINDS)}`, status, shoot, `p${p}`, at, at);
      if (rnd() < 0.05) activity.run(`a${p}`, `p${p}`, at, `Same day as the ${pick(rnd, SHOOT_KINDS)} of ${pick(rnd, LAST_NAMES)}.`);
    }
    eachInstallment(rnd, INSTALLMENTS, now, {
      invoice: (i, created) => invoice.run(`i${i}`, `p${Math.floor(rnd() * PROJECTS)}`, `VT-${1001 + i}`, 'partial', `s${i}`, iso(created)),
      method: () => 'stripe',
      owed: () => ({ status: 'due', due: isoDay(now + (-60 + rnd() * 240) * DAY) }),
      installment: (x) => installment.run(x.id, x.invoiceId, x.label, x.amountCents, x.due, x.status, x.method, x.paidAt, x.paidCents, x.sort),
    });
    for (let e = 0; e < WAITING_EMAILS; e++) {
      const body = `Hi,\n\nA quick note about your shoot on the ${e + 12}th: the gallery will be ready two weeks after.\n\nThanks!`;
      outbox.run(`o${e}`, `p${e}`, `c${e}`, `client${e}@example.com`, `About your shoot (${e + 1})`, body, iso(now - e * DAY));
    }
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
  return { open };
}

let app: AppWindow;
let counts: { open: number };

beforeAll(async () => {
  ({ app, seeded: counts } = await seededWindow(
    'vistrel-bench-clients-',
    {
      timezone: 'America/Los_Angeles',
      // Not the computer that runs background jobs: the app's own automations never queue
      // client e-mails or write to the projects beside a measured run.
      syncEnabled: true,
      syncMain: false,
    },
    seed,
  ));
});

afterAll(async () => {
  await app?.close();
  removeFolders();
});

const COMMON = `${screenCommon('clients')}
  const [, rowsWanted, emailsWanted] = args;
  // The screen drawn in full: every open project's row, the stage switch with its counts, and the
  // e-mails waiting, which are read apart from the projects.
  const drawn = (el) =>
    el.querySelectorAll('.clients-table tbody tr').length === rowsWanted &&
    el.querySelectorAll('.inv-list li').length === emailsWanted;
`;
const SCREEN = 'h(clients.ToastProvider, null, h(clients.ClientsPage, { go: () => {} }))';

// Draws the screen once and keeps its markup as the static copy.
const CAPTURE_BODY = `${COMMON}${captureBody(
  'clients',
  SCREEN,
  `const amounts = [...mount.querySelectorAll('.clients-table tbody td.money-amount')].filter((td) => td.textContent).length;
  const clashes = mount.querySelectorAll('.clients-table .clash').length;`,
  '{ html, amounts, clashes }',
)}`;

const RUN_BODY = `${COMMON}${roundsBody(
  'clients',
  'Clients',
  SCREEN,
  3,
  `const n = (q) => mount.querySelectorAll(q).length;
      throw new Error(e.message + ' (rows ' + n('.clients-table tbody tr') + ', e-mails ' + n('.inv-list li') + '): ' + mount.innerText.slice(0, 300));`,
)}`;

// Where opening goes: the reads on their own, and the table alone rendered from them, in the
// window, median of three.
const STEPS_BODY = `${COMMON}
  ${STEP_TIMER}
  await time('settings (loadSettings)', () => clients.loadSettings());
  await time('projects with their clients and clashes (listProjects)', () => clients.listProjects());
  await time('paid and due per project (paymentsByProject)', () => clients.paymentsByProject());
  await time('both reads together, as the screen makes them', () => Promise.all([clients.listProjects(), clients.paymentsByProject()]));
  await time('both reads one after the other', async () => [await clients.listProjects(), await clients.paymentsByProject()]);
  return steps;
`;

it(`opens the Clients screen over ${PROJECTS.toLocaleString('en-US')} projects within ${GOAL}× the same markup shown static`, async () => {
  const run = await screenScripts(
    app,
    `export { ClientsPage } from '${root}/front/work/clients/ClientsPage';
     export { listProjects } from '${root}/front/work/clients/clients';
     export { paymentsByProject } from '${root}/front/work/shared/money';
     export { loadSettings } from '${root}/front/core/settings/settings';`,
    'clients',
    [counts.open, WAITING_EMAILS],
  );

  const { html, amounts, clashes } = await run<{ html: string; amounts: number; clashes: number }>(CAPTURE_BODY);
  // The rows carry the money read beside them, and the clashes of projects still being decided.
  expect(amounts).toBeGreaterThan(counts.open / 2);
  expect(clashes).toBeGreaterThan(0);
  const opened = await openings((h, runs, settleMs) => run(RUN_BODY, h, runs, settleMs), html);
  const { again, firsts, firstPlains } = opened;
  const { app: ours, plain, appDom, plainDom } = again;
  const steps = await run<[string, number][]>(STEPS_BODY);
  expect(ours).toHaveLength(OPENINGS.runs);

  const today = new Date().toISOString().slice(0, 10);
  const section = [
    '',
    `## Clients screen, measured on ${today}`,
    '',
    `From \`bench/clients_page.perf.ts\`: the Clients screen (\`ClientsPage\`, bundled by Vite with React in production ` +
      `mode and mounted by WebDriver in the real window under Xvfb, the app's style sheet in place) over ` +
      `${PROJECTS.toLocaleString('en-US')} generated projects of as many clients at every stage (${counts.open} open, ` +
      `the screen's default list; some with a clash noted) and ${INSTALLMENTS.toLocaleString('en-US')} installments of ` +
      `their invoices, with ${WAITING_EMAILS} client e-mails waiting: a click on a button that mounts the screen, as ` +
      `the side bar's entry does, timed until the second animation frame after the document holds the screen (all ` +
      `${counts.open} rows of the table with the paid and still-due amounts, the stage counts, the e-mails waiting), so ` +
      `the frame that draws it has been drawn. ` + openingsMethod(html),
    '',
    ...openingsTable('the table drawn', GOAL, opened),
    '',
    `- **Where opening again goes.** Until the document holds the whole screen (the reads, React building and ` +
      `committing the rows): ${ms1(median(appDom))} median, the copy ${ms1(median(plainDom))}; the rest, until the second ` +
      `frame, is the style, layout and painting of the ${counts.open} rows, which the copy pays as well.`,
    `- **Steps, in the window** (median of three): ${steps.map(([k, v]) => `${k} ${ms1(v)}`).join('; ')}.`,
    `- Runs, opening again (ms): ours ${ours.map((x) => x.toFixed(0)).join(', ')}; the peer ${plain.map((x) => x.toFixed(0)).join(', ')}. ` +
      `First openings: ours ${firsts.map((x) => x.toFixed(0)).join(', ')}; the peer ${firstPlains.map((x) => x.toFixed(0)).join(', ')}.`,
    machineLine(),
    '',
  ].join('\n');
  report(section);
});
