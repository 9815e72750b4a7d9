// The lead store's start-up and background work in the real window: a profile whose database
// holds an opted-out lead, a kept lead with drafts waiting and an event that has passed.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { openPage } from '../js/page';
import { type Session, WebDriver, appCapabilities, appFolders, watchToasts } from './webdriver';

let home: string;
let driver: WebDriver;
let session: Session;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// A local day n days before today, as event leads store it.
function daysAgo(n: number): string {
  const d = new Date();
  d.setDate(d.getDate() - n);
  return [d.getFullYear(), d.getMonth() + 1, d.getDate()].map((v) => String(v).padStart(2, '0')).join('-');
}

// The app's database, made by the real schema code on the Node transport before the app starts.
async function seed(folder: string): Promise<void> {
  const page = await openPage(folder);
  const db = await page.db.db();
  const at = new Date().toISOString();
  const lead = (id: string, fields: Record<string, string> = {}) =>
    db.execute(
      'INSERT INTO leads (id, name, domain, event, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)',
      [id, fields.name ?? id, fields.domain ?? '', fields.event ?? null, at],
    );
  const draft = (id: string, leadId: string) =>
    db.execute(
      "INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, created_at) VALUES ($1, $2, 's', 'b', 's', 'b', 'pending', $3)",
      [id, leadId, at],
    );
  await db.execute("INSERT INTO settings (key, value) VALUES ('setupDone', $1)", [
    JSON.stringify({ claude: true, home: true, sending: true, domain: true }),
  ]);
  await db.execute("INSERT INTO suppression (value, kind, reason, created_at) VALUES ('optedout.com', 'domain', 'Unsubscribed', $1)", [at]);
  await lead('opted', { name: 'Opted Out Bakery', domain: 'optedout.com' });
  await draft('d-opted', 'opted');
  await lead('kept', { name: 'Kept Florist', domain: 'keptflorist.com' });
  await draft('d-kept-1', 'kept');
  await draft('d-kept-2', 'kept');
  const event = { start: daysAgo(3), end: null, type: 'festival', venue: '', organizer: '', url: '', source: 'e2e', pastPhotosUrl: null, recurring: false };
  await lead('past', { name: 'Spring Fair', event: JSON.stringify(event) });
  page.close();
}

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-leads-'));
  await seed(join(home, 'config', 'com.vistrel.desktop'));
  driver = await WebDriver.start({
    env: appFolders(home),
  });
  session = await driver.newSession(appCapabilities());
});

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

it('removes the opted-out lead at start, closes the past event, and counts the drafts left', async () => {
  // Every toast shown, in order, however soon the next replaces it.
  const toastSeen = await watchToasts(session);
  const want = [
    'Removed 1 lead that is on your do-not-contact list.',
    'Closed 1 lead whose event has passed.',
  ];
  // The five-minute jobs first run 6 s after start.
  await toastSeen(want[0]!);
  const seen = await toastSeen(want[1]!);
  expect(seen.filter((t) => want.includes(t))).toEqual(want);

  const badge = () =>
    session.execute<string | null>(
      `const entry = [...document.querySelectorAll('nav.side button')].find((b) => b.textContent.startsWith('Approval queue'));
       return entry?.querySelector('.badge')?.textContent ?? null;`,
    );
  for (let i = 0; i < 100 && (await badge()) !== '2'; i++) await sleep(100);
  expect(await badge()).toBe('2');
});
