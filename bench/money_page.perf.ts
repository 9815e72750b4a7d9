// The Money screen in the real window with 5,000 installments in the app's database: a click that
// opens it until the second frame after it has been drawn in full (figures, every row owed, the
// newest payments), against the same markup as a static copy in the same window and run, where
// the same click only shows the copy.

import BetterSqlite from 'better-sqlite3';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { root } from '../tests/e2e/bundle';
import type { AppWindow } from '../tests/e2e/webdriver';
import { DAY, FIRST_NAMES, LAST_NAMES, SHOOT_KINDS, eachInstallment, iso, isoDay, pick, random } from './random';
import { machineLine, ms1, report } from './figures';
import { seededWindow } from './appWindow';
import { OPENINGS, STEP_TIMER, captureBody, openings, openingsMethod, openingsTable, roundsBody, screenCommon, screenScripts } from './screen';

const INSTALLMENTS = 5_000;
const PROJECTS = 600;
const GOAL = 3;

const METHODS = ['stripe', 'stripe', 'stripe', 'cash', 'check', 'Venmo', 'Zelle', 'bank transfer'];

// 600 clients with a project each; invoices of one to four installments until there are 5,000:
// most still owed (some overdue, some clearing, some due on receipt), a third paid over the last
// year, a few void lines; and void invoices on top, which the screen leaves out.
function seed(file: string): { waiting: number; paid: number } {
  const rnd = random(6103);
  const c = new BetterSqlite(file);
  const client = c.prepare('INSERT INTO clients (id, name, email, created_at, updated_at) VALUES (?, ?, ?, ?, ?)');
  const project = c.prepare(
    "INSERT INTO projects (id, client_id, title, slug, status, created_at, updated_at) VALUES (?, ?, ?, ?, 'booked', ?, ?)",
  );
  const invoice = c.prepare(
    `INSERT INTO invoices (id, project_id, number, status, items, total_cents, slug, created_at)
     VALUES (?, ?, ?, ?, '[]', ?, ?, ?)`,
  );
  const installment = c.prepare(
    `INSERT INTO installments (id, invoice_id, label, amount_cents, due_date, status, method, paid_at, paid_cents, sort)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const now = Date.now();
  let waiting = 0;
  let paid = 0;
  c.transaction(() => {
    for (let p = 0; p < PROJECTS; p++) {
      const name = `${pick(rnd, FIRST_NAMES)} ${pick(rnd, LAST_NAMES)}`;
      const at = iso(now - rnd() * 400 * DAY);
      client.run(`c${p}`, name, `client${p}@example.com`, at, at);
      project.run(`p${p}`, `c${p}`, `${name.split(' ')[1]} ${pick(rnd, SHOOT_KINDS)}`, `p${p}`, at, at);
    }
    eachInstallment(rnd, INSTALLMENTS, now, {
      invoice: (i, created) => invoice.run(`i${i}`, `p${i % PROJECTS}`, `VT-${1001 + i}`, 'partial', 0, `s${i}`, iso(created)),
      method: () => pick(rnd, METHODS),
      owed: (roll) => ({ status: roll < 0.41 ? 'processing' : 'due', due: rnd() < 0.1 ? null : isoDay(now + (-60 + rnd() * 240) * DAY) }),
      installment: (x) => {
        installment.run(x.id, x.invoiceId, x.label, x.amountCents, x.due, x.status, x.method, x.paidAt, x.paidCents, x.sort);
        if (x.status === 'paid') paid++;
        else if (x.status !== 'void') waiting++;
      },
    });
    // Void invoices with open-looking lines: read by the query, shown nowhere.
    for (let v = 0; v < 100; v++) {
      invoice.run(`v${v}`, `p${v}`, `VT-9${v}`, 'void', 0, `sv${v}`, iso(now - 30 * DAY));
      installment.run(`nv${v}`, `v${v}`, 'Payment', 10_000, isoDay(now), 'void', '', null, 0, 0);
    }
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
  return { waiting, paid };
}

let app: AppWindow;
let counts: { waiting: number; paid: number };

beforeAll(async () => {
  ({ app, seeded: counts } = await seededWindow('vistrel-bench-money-', { timezone: 'America/Los_Angeles' }, seed));
});

afterAll(async () => {
  await app?.close();
  removeFolders();
});

const COMMON = `${screenCommon('money')}
  const [, receivedWanted] = args;
  // The screen drawn in full: the figures, the rows owed in view, the newest payments, and the line
  // about the Stripe key that arrives last.
  const drawn = (el) =>
    !!el.querySelector('.money-figures') &&
    el.querySelector('.money-waiting tbody tr:not(.money-spacer)') !== null &&
    el.querySelectorAll('.money-received tbody tr').length === receivedWanted &&
    !!el.querySelector('.notice');
`;
const SCREEN = 'h(money.ToastProvider, null, h(money.MoneyPage, { go: () => {} }))';

// Draws the screen once and keeps its markup as the static copy, hidden in the same box.
const CAPTURE_BODY = `${COMMON}${captureBody(
  'money',
  SCREEN,
  `
  // The window of rows stays true to the scroll: in the middle and at the end of the list, the
  // row under the box's header is a real one, and the last row ends where the box does.
  const scroller = mount.querySelector('.money-scroll');
  const rowAt = (y) => document.elementFromPoint(scroller.getBoundingClientRect().left + 20, y)?.closest('tr');
  const underHeader = () => rowAt(scroller.getBoundingClientRect().top + 32 + 10);
  scroller.scrollTop = scroller.scrollHeight / 2;
  await frame(); await frame();
  const middle = underHeader();
  const middleRow = !!middle && !middle.classList.contains('money-spacer') && middle.parentElement.tagName === 'TBODY';
  scroller.scrollTop = scroller.scrollHeight;
  await frame(); await frame();
  const rows = [...scroller.querySelectorAll('tbody tr:not(.money-spacer)')];
  const endGap = scroller.getBoundingClientRect().bottom - rows[rows.length - 1].getBoundingClientRect().bottom;
  const check = { middleRow, endGap, rowsInDom: rows.length };`,
  '{ html, check }',
)}`;

const RUN_BODY = `${COMMON}${roundsBody('money', 'Money', SCREEN, 2)}`;

// Where opening goes: the steps on their own, in the window, median of three.
const STEPS_BODY = `${COMMON}
  ${STEP_TIMER}
  const settings = await time('settings (loadSettings)', () => money.loadSettings());
  await time('Stripe mode from the keyring (stripeMode)', () => money.stripeMode());
  const list = await time('query and records (moneyInstallments)', () => money.moneyInstallments(50));
  await time('figures and lists (moneySummary)', () => money.moneySummary(list, money.localToday(settings), settings.timezone));
  return Object.fromEntries(steps);
`;

it(`opens the Money screen over ${INSTALLMENTS.toLocaleString('en-US')} installments within ${GOAL}× the same markup shown static`, async () => {
  const receivedWanted = Math.min(50, counts.paid);
  const run = await screenScripts(
    app,
    `export { MoneyPage, moneySummary } from '${root}/front/work/money/MoneyPage';
     export { moneyInstallments, localToday } from '${root}/front/work/money/invoices';
     export { loadSettings } from '${root}/front/core/settings/settings';
     export { stripeMode } from '${root}/front/work/money/stripe';`,
    'money',
    [receivedWanted],
  );

  const { html, check } = await run<{ html: string; check: { middleRow: boolean; endGap: number; rowsInDom: number } }>(
    CAPTURE_BODY,
  );
  expect(check.middleRow).toBe(true);
  expect(Math.abs(check.endGap)).toBeLessThan(2);
  expect(check.rowsInDom).toBeLessThan(80);
  const opened = await openings((h, runs, settleMs) => run(RUN_BODY, h, runs, settleMs), html);
  const ours = opened.again.app;
  const steps = await run<Record<string, number>>(STEPS_BODY);
  expect(ours).toHaveLength(OPENINGS.runs);

  const section = [
    '',
    '## Money screen',
    '',
    `The Money screen (\`MoneyPage\`, bundled by Vite with React in production mode and mounted by WebDriver in the real ` +
      `window under Xvfb, the app's style sheet in place) over ${INSTALLMENTS.toLocaleString('en-US')} generated ` +
      `installments of ${PROJECTS} projects in the app's database (${counts.waiting.toLocaleString('en-US')} owed, ` +
      `${counts.paid.toLocaleString('en-US')} paid, the rest void, and 100 void invoices the screen leaves out): a click ` +
      `on a button that mounts the screen, as the side bar's entry does, timed until the second animation frame after ` +
      `the document holds the screen (the figures, the rows owed in view of its scroll box, the 50 newest payments, the ` +
      `Stripe line), so the frame that draws it has been drawn. "Waiting on" keeps only the rows in view in the page ` +
      `(${check.rowsInDom} of ${counts.waiting.toLocaleString('en-US')} at the end of the list). Opening again, the ` +
      `screen draws what it read on the last visit at once and reads afresh behind it; the first opening in a page waits ` +
      `for the read. ` + openingsMethod(html),
    '',
    ...openingsTable('the screen drawn', GOAL, opened),
    '',
    `- **Steps, in the window** (median of three): ${Object.entries(steps).map(([k, v]) => `${k} ${ms1(v)}`).join('; ')}.`,
    `- **What limits the first opening.** The read: every owed installment and this year's payments cross the bridge ` +
      `as JSON, in two lists (the installments, and the invoices with their project and client) joined in the page, ` +
      `since SQLite joining them row by row took longer than reading them; then the screen's own code runs for the ` +
      `first time. Opening again draws the last visit's rows at once and reads afresh after that frame.`,
    machineLine(),
    '',
  ].join('\n');
  report(section);
});
