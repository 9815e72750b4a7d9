// The balance marked paid in the real window while a proof gallery of 200 photos waits for it: the
// payment is recorded and said at once, while the unlock still uploads its clean copies to the
// sshd peer; the gallery's screen shows that upload's progress, and the gallery then ends up
// unlocked once: clean copies, full-size files and the zip on the site, served by php -S.

import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import { clearPitchPeers, pitchPeers, sendingSettings } from './pitchPeers';
import { type AppWindow, openAppWindow, screenDriver, until, watchToasts } from './webdriver';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const base = `e2e-unlock-${process.pid}-${Date.now()}`;
const CLIENT = 'Ines Okafor';
const EMAIL = `ines-${process.pid}@client.test`;
const TITLE = 'Okafor wedding';
// A project slug as the app makes them: only such slugs enter the site's paths.
const SLUG = 'bcdefghijkmnpqrstuvw';
const COUNT = 200;
const NAMES = Array.from({ length: COUNT }, (_, i) => `Okafor-${String(i + 1).padStart(3, '0')}.jpg`);

const peers = pitchPeers();

let staged = '';
let galleries = '';
let app: AppWindow | undefined;

// Small photos, each its own file: one frame of noise from vips, written again with the photo's
// number in a JPEG comment right after the start marker.
function makePhotos(dir: string): void {
  const frame = join(dir, 'frame.jpg');
  execFileSync('vips', ['gaussnoise', join(dir, 'noise.v'), '960', '640', '--sigma', '10']);
  execFileSync('vips', ['bandjoin', `${join(dir, 'noise.v')} ${join(dir, 'noise.v')} ${join(dir, 'noise.v')}`, join(dir, 'rgb.v')]);
  execFileSync('vips', ['copy', join(dir, 'rgb.v'), `${frame}[Q=80]`, '--interpretation', 'srgb']);
  const bytes = readFileSync(frame);
  for (const [i, name] of NAMES.entries()) {
    const text = Buffer.from(`photo ${i + 1}`);
    const comment = Buffer.from([0xff, 0xfe, 0, text.length + 2]);
    writeFileSync(join(dir, name), Buffer.concat([bytes.subarray(0, 2), comment, text, bytes.subarray(2)]));
  }
  for (const f of ['noise.v', 'rgb.v', 'frame.jpg']) rmSync(join(dir, f));
}

beforeAll(() => {
  if (!peers) return;
  const missing = ['vips', 'unzip'].filter((tool) => spawnSync('which', [tool]).status !== 0);
  if (missing.length) throw new Error(`${missing.join(', ')} missing: scripts/setup --tests installs them`);
  staged = mkdtempSync(join(tmpdir(), 'vistrel-e2e-unlock-photos-'));
  makePhotos(staged);
});

afterAll(async () => {
  await app?.close();
  for (const folder of [staged, galleries]) if (folder) rmSync(folder, { recursive: true, force: true });
  clearPitchPeers(base, EMAIL);
});

it.skipIf(!peers)(
  'records the last payment at once while its gallery unlock uploads, shows that upload on the gallery, and unlocks it once',
  async () => {
    galleries = mkdtempSync(join(tmpdir(), 'vistrel-e2e-unlock-folders-'));
    app = await openAppWindow('vistrel-e2e-unlock-', { scriptMs: 120_000 });
    const s = app.session;
    await s.setWindowRect({ width: 1360, height: 900 });
    const { run, select } = await appScripts(
      s,
      'gu',
      `export { createInvoice } from '${root}/front/work/money/invoices';
       export { publishInvoice } from '${root}/front/work/money/invoicePage';
       export { createGallery, getGallery, syncFolder } from '${root}/front/galleries/galleries';`,
    );

    // ---- a booked client owing the balance; the gallery's 200 photos online as proofs ----
    const gallery = await run<{ id: string; slug: string; folder: string }>(
      `const [settings] = args;
       await gu.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });
       await gu.saveSettings(settings);
       const h = await gu.db();
       const at = new Date().toISOString();
       await h.execute("INSERT INTO clients (id, name, email, created_at, updated_at) VALUES ('C1', $1, $2, $3, $3)", [${JSON.stringify(CLIENT)}, ${JSON.stringify(EMAIL)}, at]);
       await h.execute(
         "INSERT INTO projects (id, client_id, title, status, slug, created_at, updated_at) VALUES ('P1', 'C1', $1, 'editing', $2, $3, $3)",
         [${JSON.stringify(TITLE)}, ${JSON.stringify(SLUG)}, at],
       );
       const invoice = await gu.createInvoice({
         projectId: 'P1',
         items: [{ name: 'Wedding day', description: '', qty: 1, unitCents: 250000 }],
         schedule: [{ label: 'Balance', amountCents: 250000, dueDate: null }],
       });
       await gu.publishInvoice(invoice);
       const id = await gu.createGallery('P1', ${JSON.stringify(TITLE)});
       const g = await gu.getGallery(id);
       return { id, slug: g.slug, folder: g.sourceFolder };`,
      {
        ...sendingSettings(peers!, `${base}/photo-review`),
        timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
        businessName: 'Harbor Light',
        galleriesFolder: galleries,
      },
    );
    for (const name of NAMES) writeFileSync(join(gallery.folder, name), readFileSync(join(staged, name)));
    const url = `http://${peers!.web}/${base}/clients/${SLUG}/g-${gallery.slug}/`;
    // Delivered as proofs earlier: what the unlock finds. It sends every photo again, clean.
    await run(
      `const [id, url] = args;
       await gu.syncFolder(id);
       const h = await gu.db();
       await h.execute("UPDATE galleries SET status = 'published', variant = 'proof:m0:old', url = $2, published_at = $3 WHERE id = $1", [id, url, new Date().toISOString()]);
       await h.execute('UPDATE gallery_photos SET uploaded = 1 WHERE gallery_id = $1', [id]);`,
      gallery.id,
      url,
    );
    const state = async () =>
      (
        await select<{ pending: number; variant: string; online: number }>(
          `SELECT g.unlock_pending AS pending, g.variant, (SELECT count(*) FROM gallery_photos p WHERE p.gallery_id = g.id AND p.uploaded = 1) AS online
           FROM galleries g WHERE g.id = $1`,
          [gallery.id],
        )
      )[0]!;
    expect(await state()).toMatchObject({ pending: 0, online: COUNT });

    await s.refresh();
    const toasts = await watchToasts(s);
    const screen = screenDriver(s);
    const mainText = () => s.execute<string>('return document.querySelector("main")?.innerText ?? ""');

    // ---- "Mark paid" on the balance: said and shown paid while the unlock still uploads ----
    await screen.click('nav.side > button', 'Clients');
    await screen.click('.clients-table button', TITLE);
    await screen.waitFor('the project screen', async () => (await screen.textOf('.project-page h1'))[0] === TITLE);
    const balance = async (text: string) =>
      until(`"${text}" on the balance`, async () =>
        (
          await s.execute<Record<string, string> | null>(
            `const step = document.querySelector('li.inv-step');
             return [...(step?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === arguments[0] && !b.disabled) ?? null;`,
            text,
          )
        )?.[ELEMENT],
      );
    await s.click(await balance('Paid another way'));
    await s.click(await balance('Mark paid'));
    expect(await toasts('Marked paid.', 60_000)).toContain('Marked paid.');
    const paidAt = await state();
    await screen.waitFor('the paid badge', async () => (await screen.textOf('li.inv-step .inv-badge'))[0] === 'paid · cash');
    // Owed, under way, and not done: the payment did not wait for it.
    expect(paidAt.pending).toBe(1);
    expect(paidAt.online).toBeLessThan(COUNT);
    expect(await select('SELECT status FROM invoices')).toEqual([{ status: 'paid' }]);

    // ---- the gallery's screen shows the unlock's upload, its buttons waiting ----
    await screen.click('nav.side > button', 'Galleries');
    await screen.click('main tr button', TITLE);
    await screen.waitFor('the gallery screen', async () => (await screen.textOf('main h1'))[0] === TITLE);
    const card = await until('the progress card', async () =>
      (await mainText()).match(/(Preparing|Making web copies|Uploading|Packing the Download all zip)… \d+ of \d+/)?.[0],
    );
    expect(card).toBeTruthy();
    expect(await s.execute<boolean>("return [...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'Update gallery')?.disabled")).toBe(true);

    // ---- then unlocked, once: every clean copy, full-size file and the zip on the site ----
    await screen.waitFor('the unlock done', async () => (await state()).pending === 0, 120_000);
    expect(await state()).toMatchObject({ variant: expect.stringMatching(/^clean:/), online: COUNT });
    const folder = join(peers!.webDir, base, 'clients', SLUG, `g-${gallery.slug}`);
    const names = existsSync(folder) ? readdirSync(folder) : [];
    const ids = (await select<{ id: string }>('SELECT id FROM gallery_photos WHERE gallery_id = $1', [gallery.id])).map((p) => p.id).sort();
    // The full-size files and the zip carry the gallery's file key.
    const key = (await select<{ file_key: string }>('SELECT file_key FROM galleries WHERE id = $1', [gallery.id]))[0]?.file_key ?? '';
    expect(names.sort()).toEqual(
      ['index.html', `photos-${key}.zip`, ...ids.map((id) => `f-${id}-${key}.jpg`), ...['l', 't'].flatMap((c) => ids.map((id) => `${c}-${id}.jpg`))].sort(),
    );
    expect(execFileSync('unzip', ['-Z1', join(folder, `photos-${key}.zip`)], { encoding: 'utf8' }).trim().split('\n').length).toBe(COUNT);
    const page = await fetch(url).then((r) => r.text());
    expect(page).toContain('Your photos are ready.');
    expect(page).not.toContain('These are watermarked proofs.');
    expect(await select("SELECT text FROM activity WHERE text LIKE 'Paid in full, so %'")).toEqual([
      { text: `Paid in full, so ${TITLE} was unlocked: watermarks off, downloads on.` },
    ]);
    // The screen dropped the card and read the gallery again.
    await screen.waitFor('the card gone', async () => !/… \d+ of \d+/.test(await mainText()));
    await screen.waitFor('every photo online', async () => !(await mainText()).includes('not uploaded'));
  },
  300_000,
);
