// A gallery from a project's folder to the client and back, in the real window. The retainer paid
// by hand books the project, which makes its photo folder; 30 photos exported there (one portrait
// stored sideways with an EXIF orientation, one PNG) become a gallery, delivered over the sshd peer
// as watermarked proofs while the balance is open and served by php -S. The client, in MiniBrowser,
// hearts two; "Check now" brings the hearts back to the gallery screen, whose favourite names reach
// the clipboard. A second payment lowers the proofs' amount due; the balance paid unlocks the
// gallery: clean copies, full-size files and a zip that unzip accepts. A photo edited again goes up
// in place; one taken out of the folder comes off the site with the next update, every copy of it.
// A closing date in the past, then "Check now", takes the photos off the site; reopening puts them
// back.

import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import { peerEnv } from './peers';
import { studioLog } from './pitchPeers';
import { type Session, WebDriver, appCapabilities, appFolders, screenDriver, until, watchToasts } from './webdriver';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const DAY = 86_400_000;
const base = `e2e-galleries-${process.pid}-${Date.now()}`;
const CLIENT = 'Rosa Delgado';
// The slash is no folder name's: the project's folder is named "Delgado - Park wedding".
const TITLE = 'Delgado / Park wedding';
const FOLDER_NAME = 'Delgado - Park wedding';
const FROM = 'arlo@harborlight.test';
const CLOSED = 'This gallery has closed and the photos are no longer online.';
// A project slug as the app makes them: only such slugs enter the site's paths.
const SLUG = 'abcdefghijkmnpqrstuv';

// Gallery order is by name: 02 is the PNG, 03 the portrait stored as a landscape turned by EXIF.
const NAMES = Array.from({ length: 30 }, (_, i) => `Delgado-Park-${String(i + 1).padStart(2, '0')}${i === 1 ? '.png' : '.jpg'}`);
const PNG = NAMES[1]!;
const PORTRAIT = NAMES[2]!;
const HEARTED = [NAMES[0]!, PORTRAIT];
const stem = (name: string) => name.replace(/\.[^.]+$/, '');

const peers = peerEnv('VISTREL_SSHD', 'VISTREL_WEB', 'VISTREL_WEB_DIR');
const tools = ['vips', 'vipsheader', 'unzip', 'xclip'];

let staged = '';
let home = '';
let galleries = '';
let driver: WebDriver | undefined;
let session: Session | undefined;
let browserDriver: WebDriver | undefined;
let browser: Session | undefined;

// The stored orientation of a JPEG that libvips wrote (its EXIF block always carries the tag) set to
// `value`: the entry is found by its tag, type and count in either byte order.
function setOrientation(file: string, value: number): void {
  const bytes = readFileSync(file);
  const marks = [
    { at: bytes.indexOf(Buffer.from([0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00])), little: true },
    { at: bytes.indexOf(Buffer.from([0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01])), little: false },
  ].filter((m) => m.at > 0);
  if (!marks.length) throw new Error(`no orientation entry in ${file}`);
  const { at, little } = marks[0]!;
  if (little) bytes.writeUInt16LE(value, at + 8);
  else bytes.writeUInt16BE(value, at + 8);
  writeFileSync(file, bytes);
}

// The photos as an editor exports them: 1800 × 1200 frames of noise (so none is a trivial file),
// each a little warmer than the one before.
function makePhotos(dir: string): void {
  const noise = join(dir, 'noise.v');
  const rgb = join(dir, 'rgb.v');
  execFileSync('vips', ['gaussnoise', noise, '1800', '1200', '--sigma', '10']);
  execFileSync('vips', ['bandjoin', `${noise} ${noise} ${noise}`, join(dir, 'bands.v')]);
  execFileSync('vips', ['copy', join(dir, 'bands.v'), rgb, '--interpretation', 'srgb']);
  NAMES.forEach((name, i) => {
    const out = join(dir, name);
    if (name.endsWith('.png')) execFileSync('vips', ['copy', rgb, out]);
    else execFileSync('vips', ['linear', rgb, `${out}[Q=80]`, '1 1 1', `${i * 3} 0 ${-i * 2}`, '--uchar']);
  });
  setOrientation(join(dir, PORTRAIT), 6);
  for (const f of ['noise.v', 'bands.v', 'rgb.v']) rmSync(join(dir, f));
}

const installed = (tool: string) => spawnSync('which', [tool]).status === 0;
const size = (file: string) =>
  ['width', 'height'].map((f) => Number(execFileSync('vipsheader', ['-f', f, file], { encoding: 'utf8' }).trim()));

beforeAll(() => {
  if (!peers) return;
  const missing = tools.filter((t) => !installed(t));
  if (missing.length) throw new Error(`${missing.join(', ')} missing: scripts/setup --tests installs them`);
  staged = mkdtempSync(join(tmpdir(), 'vistrel-e2e-photos-'));
  makePhotos(staged);
});

afterAll(async () => {
  await browser?.delete().catch(() => {});
  await browserDriver?.stop();
  await session?.delete().catch(() => {});
  await driver?.stop();
  for (const folder of [staged, home, galleries]) if (folder) rmSync(folder, { recursive: true, force: true });
  if (peers) rmSync(join(peers.VISTREL_WEB_DIR, base), { recursive: true, force: true });
  try {
    execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', 'sftp_password']);
  } catch {
    // not there
  }
});

// The window as the photographer works it.
function pageOf(s: Session) {
  const screen = screenDriver(s);
  const bodyText = () => s.execute<string>('return document.querySelector("main")?.innerText ?? ""');
  // The photo table's rows in the document (it keeps only those near the view), as [file, text].
  const photoRows = () =>
    s.execute<[string, string][]>(
      'return [...document.querySelectorAll("main tr[aria-label]")].map((r) => [r.getAttribute("aria-label"), r.innerText])',
    );
  const openProject = async () => {
    await screen.click('nav.side > button', 'Clients');
    await screen.click('.clients-table button', TITLE);
    await screen.waitFor('the project screen', async () => (await screen.textOf('.project-page h1'))[0] === TITLE);
  };
  // "Paid another way", then "Mark paid", on the named installment of the project's invoice.
  const markPaid = async (label: string) => {
    const inStep = (text: string) =>
      until(`"${text}" on the ${label}`, async () =>
        (
          await s.execute<Record<string, string> | null>(
            `const step = [...document.querySelectorAll('li.inv-step')].find((li) => li.querySelector('.inv-step-label')?.textContent.trim() === arguments[0]);
             return [...(step?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === arguments[1] && !b.disabled) ?? null;`,
            label,
            text,
          )
        )?.[ELEMENT],
      );
    await s.click(await inStep('Paid another way'));
    await s.click(await inStep('Mark paid'));
  };
  const openGallery = async () => {
    await screen.click('nav.side > button', 'Galleries');
    await screen.click('main tr button', TITLE);
    await screen.waitFor('the gallery screen', async () => (await screen.textOf('main h1'))[0] === TITLE);
  };
  return { ...screen, bodyText, photoRows, openProject, markPaid, openGallery };
}

// The files of the gallery's folder on the web server, by kind.
function remote(folder: string) {
  const names = existsSync(folder) ? readdirSync(folder) : [];
  const of = (prefix: string) => names.filter((n) => n.startsWith(prefix) && n.endsWith('.jpg')).sort();
  return { names, t: of('t-'), l: of('l-'), f: of('f-'), zip: names.some((n) => /^photos-[a-z0-9]+\.zip$/.test(n)) };
}

// A controlled field set as the browser's own date picker sets it: the value, then an input event.
async function setField(s: Session, element: string, value: string): Promise<void> {
  await s.execute(
    `const [el, value] = arguments;
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    { [ELEMENT]: element },
    value,
  );
}

const localDay = (ms: number) => {
  const d = new Date(ms);
  return [d.getFullYear(), d.getMonth() + 1, d.getDate()].map((v) => String(v).padStart(2, '0')).join('-');
};

it.skipIf(!peers)(
  'delivers a proof gallery from the project folder, brings back the hearts, unlocks on payment and closes',
  async () => {
    const [sftpHost, sftpPort] = peers!.VISTREL_SSHD.split(':');
    const webDir = peers!.VISTREL_WEB_DIR;
    home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-galleries-'));
    galleries = mkdtempSync(join(tmpdir(), 'vistrel-e2e-gallery-folders-'));
    driver = await WebDriver.start({ env: appFolders(home) });
    session = await driver.newSession(appCapabilities());
    await session.setTimeouts({ script: 120_000 });
    await session.setWindowRect({ width: 1360, height: 900 });
    const s = session;
    const { run, select } = await appScripts(
      s,
      'ga',
      `export { createInvoice } from '${root}/front/work/money/invoices';
       export { publishInvoice } from '${root}/front/work/money/invoicePage';`,
    );

    // ---- hosting on the sshd peer; a client waiting on a retainer and a balance ----
    const project = await run<{ id: string; slug: string }>(
      `const [settings] = args;
       await ga.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });
       await ga.saveSettings(settings);
       const h = await ga.db();
       const at = new Date().toISOString();
       await h.execute("INSERT INTO clients (id, name, email, created_at, updated_at) VALUES ('C1', $1, 'rosa@client.test', $2, $2)", [${JSON.stringify(CLIENT)}, at]);
       await h.execute(
         "INSERT INTO projects (id, client_id, title, status, slug, created_at, updated_at) VALUES ('P1', 'C1', $1, 'proposal', $2, $3, $3)",
         [${JSON.stringify(TITLE)}, ${JSON.stringify(SLUG)}, at],
       );
       const id = await ga.createInvoice({
         projectId: 'P1',
         items: [{ name: 'Wedding day', description: 'Eight hours', qty: 1, unitCents: 320000 }],
         schedule: [
           { label: 'Retainer', amountCents: 96000, dueDate: null },
           { label: 'Second payment', amountCents: 100000, dueDate: '2099-05-01' },
           { label: 'Balance', amountCents: 124000, dueDate: '2099-06-01' },
         ],
       });
       await ga.publishInvoice(id);
       return { id: 'P1', slug: ${JSON.stringify(SLUG)} };`,
      {
        setupDone: { claude: true, home: true, sending: true, domain: true },
        timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
        businessName: 'Harbor Light',
        fromName: 'Arlo Reyes',
        fromEmail: FROM,
        sftpHost,
        sftpPort: Number(sftpPort),
        sftpUsername: 'vtest',
        sftpBasePath: join(webDir, base, 'photo-review'),
        snapshotBaseUrl: `http://${peers!.VISTREL_WEB}/${base}/photo-review/`,
        galleriesFolder: galleries,
      },
    );
    const clientsDir = join(webDir, base, 'clients');
    await s.refresh();
    const toasts = await watchToasts(s);
    const page = pageOf(s);

    // ---- the retainer paid by hand books the project, which makes its photo folder ----
    await page.openProject();
    await page.markPaid('Retainer');
    expect(await toasts('Marked paid.')).toContain('Marked paid.');
    const folder = join(galleries, CLIENT, FOLDER_NAME);
    await page.waitFor('the project folder', async () => existsSync(folder), 30_000);
    expect(await select('SELECT status FROM projects WHERE id = $1', [project.id])).toEqual([{ status: 'booked' }]);
    for (const name of NAMES) copyFileSync(join(staged, name), join(folder, name));

    // ---- "New gallery": the gallery screen picks the photos up from the folder ----
    await page.click('.card button', 'New gallery');
    await page.waitFor('the gallery screen', async () => (await page.textOf('main h1'))[0] === TITLE);
    await page.waitFor('the 30 photos', async () => (await page.bodyText()).includes('30 photos'));
    expect((await page.photoRows())[0]).toEqual([NAMES[0], expect.stringContaining('not uploaded')]);
    const [gallery] = await select<{ id: string; slug: string; source_folder: string }>(
      'SELECT id, slug, source_folder FROM galleries WHERE project_id = $1',
      [project.id],
    );
    expect(gallery!.source_folder).toBe(folder);
    const stored = () =>
      select<{ id: string; file_name: string; width: number | null; height: number | null; uploaded: number; favorites: number }>(
        'SELECT id, file_name, width, height, uploaded, favorites FROM gallery_photos WHERE gallery_id = $1 ORDER BY sort, file_name',
        [gallery!.id],
      );
    const photos = await stored();
    expect(photos.map((p) => p.file_name)).toEqual(NAMES);
    const idOf = (name: string) => photos.find((p) => p.file_name === name)!.id;

    // ---- "Upload and deliver": proofs, as the balance is still open ----
    await page.click('main button', 'Upload and deliver');
    expect(await toasts('Gallery delivered.', 240_000)).toContain('Gallery delivered.');
    const galleryDir = join(clientsDir, project.slug, `g-${gallery!.slug}`);
    const url = `http://${peers!.VISTREL_WEB}/${base}/clients/${project.slug}/g-${gallery!.slug}/`;
    expect(await select('SELECT status, url, substr(variant, 1, 6) AS kind FROM galleries WHERE id = $1', [gallery!.id])).toEqual([
      { status: 'published', url, kind: 'proof:' },
    ]);
    const proof = remote(galleryDir);
    const ids = photos.map((p) => p.id).sort();
    expect(proof.t).toEqual(ids.map((id) => `t-${id}.jpg`));
    expect(proof.l).toEqual(ids.map((id) => `l-${id}.jpg`));
    expect(proof.names.sort()).toEqual(['index.html', ...proof.l, ...proof.t].sort());
    // The sideways portrait went up upright; the PNG as a JPEG.
    expect(size(join(galleryDir, `l-${idOf(PORTRAIT)}.jpg`))).toEqual([1067, 1600]);
    expect(size(join(galleryDir, `t-${idOf(PORTRAIT)}.jpg`))).toEqual([800, 1200]);
    expect(size(join(galleryDir, `l-${idOf(PNG)}.jpg`))).toEqual([1600, 1067]);
    expect(readFileSync(join(galleryDir, `l-${idOf(PNG)}.jpg`)).subarray(0, 2)).toEqual(Buffer.from([0xff, 0xd8]));
    expect((await stored()).find((p) => p.file_name === PORTRAIT)).toMatchObject({ width: 1067, height: 1600, uploaded: 1 });
    const proofCopy = readFileSync(join(galleryDir, `l-${idOf(NAMES[0]!)}.jpg`));
    const proofPage = await fetch(url).then((r) => r.text());
    expect(proofPage).toContain('These are watermarked proofs.');
    expect(proofPage).toContain('as soon as the balance of $2,240 is paid.');
    expect(proofPage).not.toMatch(/photos[^"]*\.zip/);
    // "Pay the balance" leads to the project's page, which now lists the gallery.
    const portal = `http://${peers!.VISTREL_WEB}/${base}/clients/${project.slug}/`;
    expect(proofPage).toContain(`<a class="btn" href="${portal}">Pay the balance</a>`);
    const portalText = () => fetch(portal).then(async (r) => (r.ok ? r.text() : ''));
    expect(await portalText()).toContain(`href="${url}"`);
    // First delivery moves the booked project on.
    expect(await select('SELECT status FROM projects WHERE id = $1', [project.id])).toEqual([{ status: 'delivered' }]);

    // ---- the client hearts two photos in a browser ----
    browserDriver = await WebDriver.start();
    browser = await browserDriver.newSession({
      alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
    });
    const b = browser;
    await b.setWindowRect({ width: 1280, height: 900 });
    await b.navigate(url);
    // A photo's figure in the grid, or its heart; found by the thumbnail's address.
    const inFigure = (id: string, selector: string) =>
      until(`the figure of ${id}`, async () =>
        (
          await b.execute<Record<string, string> | null>(
            `const img = [...document.querySelectorAll('#grid img')].find((i) => (i.getAttribute('src') ?? '').startsWith('t-' + arguments[0] + '.jpg'));
             const figure = img?.closest('figure');
             return (arguments[1] ? figure?.querySelector(arguments[1]) : figure) ?? null;`,
            id,
            selector,
          )
        )?.[ELEMENT],
      );
    // The lightbox opened on a photo: its large copy's size once loaded, and its download link.
    const lightbox = async (id: string) => {
      await b.click(await inFigure(id, ''));
      const shown = await until('the large copy in the lightbox', async () => {
        const got = await b.execute<{ size: number[]; hidden: boolean; href: string; name: string } | null>(
          `const img = document.getElementById('lbimg'), dl = document.getElementById('lbdl');
           if (!img.complete || !img.naturalWidth || !img.src.includes('l-' + arguments[0])) return null;
           return { size: [img.naturalWidth, img.naturalHeight], hidden: dl.hidden, href: dl.href, name: dl.getAttribute('download') };`,
          id,
        );
        return got;
      });
      await b.click(await b.findElement('#lbx'));
      return shown;
    };
    // Proofs offer no download; the turned portrait shows upright.
    expect(await lightbox(idOf(PORTRAIT))).toMatchObject({ size: [1067, 1600], hidden: true });
    for (const name of HEARTED) await b.click(await inFigure(idOf(name), 'button'));
    await until('two favorites on the page', async () =>
      (await b.execute<string>('return document.body.innerText')).includes('2 favorites'),
    );
    const favs = await until('the hearts in the studio log', async () => {
      const lines = studioLog(webDir, base).filter((l) => l.k === 'fav');
      return lines.length === 2 && lines;
    });
    expect(favs.map((l) => [l.s, l.d.id, l.d.on])).toEqual(HEARTED.map((n) => [gallery!.slug, idOf(n), true]));

    // ---- "Check now" brings them back; the gallery screen shows them and copies their names ----
    await page.click('nav.side > button', 'Clients');
    await page.click('.clients-page .page-head button', 'Check now');
    await page.waitFor(
      'the hearts stored',
      async () => (await stored()).filter((p) => p.favorites > 0).length === 2,
      60_000,
    );
    expect((await stored()).filter((p) => p.favorites > 0).map((p) => [p.file_name, p.favorites])).toEqual(
      HEARTED.map((n) => [n, 1]),
    );
    expect(await select("SELECT text FROM activity WHERE project_id = $1 AND text LIKE 'The client opened%'", [project.id])).toEqual([
      { text: `The client opened ${TITLE}.` },
    ]);
    await page.openGallery();
    await page.waitFor('the hearted count', async () => (await page.bodyText()).includes('2 hearted by the client'));
    const hearted = (rows: [string, string][]) => rows.filter(([, text]) => text.includes('♥')).map(([name]) => name);
    expect(hearted(await page.photoRows())).toEqual(HEARTED);
    await page.click('main button', 'Show favorites (2)');
    await page.waitFor('the favorites alone', async () => (await page.photoRows()).length === 2);
    const favorites = await page.photoRows();
    expect(favorites.map(([name]) => name)).toEqual(HEARTED);
    expect(favorites.every(([, text]) => text.includes('♥ 1'))).toBe(true);
    await page.click('main button', 'Copy favorite names');
    expect(await toasts('Favorite file names copied.')).toContain('Favorite file names copied.');
    expect(execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' })).toBe(HEARTED.map(stem).join(', '));

    // ---- a payment short of the whole: the proofs stay, their note owes less ----
    const pageText = () => fetch(url).then((r) => r.text());
    await page.openProject();
    await page.markPaid('Second payment');
    await page.waitFor('the proof note updated', async () => (await pageText()).includes('as soon as the balance of $1,240 is paid.'));
    expect(remote(galleryDir).names.sort()).toEqual(proof.names.sort());

    // ---- the balance paid: the gallery goes up clean, with full-size files and the zip ----
    // Its toast reads as the earlier payments' did; the unlock shows on the site.
    await page.markPaid('Balance');
    // The page goes up last, after the clean copies and the zip.
    await page.waitFor('the clean page', async () => (await pageText()).includes('Your photos are ready.'), 240_000);
    const clean = remote(galleryDir);
    // The full-size files and the zip carry the gallery's file key in their names.
    const key = (await select<{ file_key: string }>('SELECT file_key FROM galleries WHERE id = $1', [gallery!.id]))[0]?.file_key ?? '';
    expect(key).toMatch(/^[a-z0-9]{16}$/);
    const zipName = `photos-${key}.zip`;
    expect(clean.f).toEqual(ids.map((id) => `f-${id}-${key}.jpg`));
    expect(clean.l).toEqual(ids.map((id) => `l-${id}.jpg`));
    // Nothing else: no temporaries left beside the files they replaced.
    expect(clean.names.sort()).toEqual(['index.html', zipName, ...clean.f, ...clean.l, ...clean.t].sort());
    expect(await select('SELECT substr(variant, 1, 6) AS kind FROM galleries WHERE id = $1', [gallery!.id])).toEqual([
      { kind: 'clean:' },
    ]);
    const cleanPage = await pageText();
    expect(cleanPage).not.toContain('These are watermarked proofs.');
    expect(cleanPage).toContain('Download all');
    // The clean copies replaced the watermarked ones under the same names.
    expect(readFileSync(join(galleryDir, `l-${idOf(NAMES[0]!)}.jpg`)).equals(proofCopy)).toBe(false);
    const zip = join(galleryDir, zipName);
    expect(spawnSync('unzip', ['-tq', zip]).status).toBe(0);
    const entries = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n').sort();
    expect(entries).toEqual(NAMES.map((n) => `${stem(n)}.jpg`));
    // The PNG reaches the client as a JPEG, in the zip and on its own.
    const jpeg = Buffer.from([0xff, 0xd8, 0xff]);
    expect(execFileSync('unzip', ['-p', zip, `${stem(PNG)}.jpg`]).subarray(0, 3)).toEqual(jpeg);
    expect(readFileSync(join(galleryDir, `f-${idOf(PNG)}-${key}.jpg`)).subarray(0, 3)).toEqual(jpeg);
    // The client's browser: the hearts kept, and the full-size file to download.
    await b.navigate(url);
    await until('the hearts kept', async () => (await b.execute<string>('return document.body.innerText')).includes('2 favorites'));
    const full = await lightbox(idOf(PORTRAIT));
    expect(full).toMatchObject({ size: [1067, 1600], hidden: false, name: `${stem(PORTRAIT)}.jpg` });
    expect(full.href.startsWith(`${url}f-${idOf(PORTRAIT)}-${key}.jpg?v=`)).toBe(true);
    const fullFile = await fetch(full.href);
    const download = Buffer.from(await fullFile.arrayBuffer());
    expect(download.equals(readFileSync(join(galleryDir, `f-${idOf(PORTRAIT)}-${key}.jpg`)))).toBe(true);
    const all = /href="(photos-[a-z0-9]+\.zip\?v=[^"]+)"/.exec(cleanPage)?.[1];
    expect(all).toBeDefined();
    const zipBytes = await fetch(url + all!).then(async (r) => (r.ok ? Buffer.from(await r.arrayBuffer()) : null));
    expect(zipBytes?.length).toBe(readFileSync(zip).length);
    // The hearts stay with the photos through the unlock.
    expect((await stored()).filter((p) => p.favorites > 0).map((p) => p.file_name)).toEqual(HEARTED);

    // ---- a photo edited again: "Check folder", then "Update gallery" swaps it and the zip in place ----
    const edited = NAMES[4]!;
    const editedAt = join(galleryDir, `l-${idOf(edited)}.jpg`);
    const before = readFileSync(editedAt);
    // Exported over the old file while the gallery's screen is open (opening it checks the folder too).
    await page.openGallery();
    execFileSync('vips', ['flip', join(staged, edited), `${join(staged, 'edit.jpg')}[Q=80]`, 'horizontal']);
    renameSync(join(staged, 'edit.jpg'), join(folder, edited));
    await page.click('main button', 'Check folder');
    const recheck = '1 re-edited photo will go up again. Click Update gallery to send the changes.';
    expect(await toasts(recheck)).toContain(recheck);
    await page.waitFor('the photo waiting', async () => (await page.bodyText()).includes('1 not uploaded yet'));
    await page.click('main button', 'Update gallery');
    expect(await toasts('Gallery updated.', 240_000)).toContain('Gallery updated.');
    expect(readFileSync(editedAt).equals(before)).toBe(false);
    const updated = remote(galleryDir);
    expect(updated.names.sort()).toEqual(clean.names.sort());
    expect(execFileSync('unzip', ['-p', zip, `${stem(edited)}.jpg`]).equals(readFileSync(join(folder, edited)))).toBe(true);
    expect(/href="(photos-[a-z0-9]+\.zip\?v=[^"]+)"/.exec(await pageText())?.[1]).not.toBe(all);

    // ---- a photo taken out of the live gallery: the update takes every copy of it off the site ----
    const dropped = NAMES[9]!;
    const droppedId = idOf(dropped);
    // An upload of it cut off once left a hidden temporary beside its large copy, as the core names them.
    writeFileSync(join(galleryDir, `.l-${droppedId}.tmp-abcdefgh.jpg`), 'cut');
    renameSync(join(folder, dropped), join(staged, `dropped-${dropped}`));
    await page.click('main button', 'Check folder');
    const dropText = 'removed 1 no longer in the folder. Click Update gallery to send the changes.';
    expect(await toasts(dropText)).toContain(dropText);
    await page.click('main button', 'Update gallery');
    // The edit's update said the same before: this one's toast comes after the folder check's.
    await page.waitFor(
      'the update after the check',
      async () => {
        const seen = await s.execute<string[]>('return window.__toasts');
        return seen.lastIndexOf('Gallery updated.') > seen.lastIndexOf(dropText);
      },
      240_000,
    );
    const kept = ids.filter((id) => id !== droppedId);
    const afterDrop = remote(galleryDir);
    expect(afterDrop.names.filter((n) => n.includes(droppedId))).toEqual([]);
    expect([afterDrop.t, afterDrop.l, afterDrop.f]).toEqual(['t', 'l', 'f'].map((c) => kept.map((id) => `${c}-${id}${c === 'f' ? `-${key}` : ''}.jpg`)));
    expect(afterDrop.names.sort()).toEqual(['index.html', zipName, ...afterDrop.f, ...afterDrop.l, ...afterDrop.t].sort());
    expect(await pageText()).not.toContain(droppedId);
    expect(execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n')).not.toContain(`${stem(dropped)}.jpg`);
    expect(await select('SELECT removed_photos FROM galleries WHERE id = $1', [gallery!.id])).toEqual([{ removed_photos: '[]' }]);

    // ---- a closing date in the past: the next check takes the photos off the site ----
    await page.openGallery();
    const closeOn = await page.field('main', 'Close the gallery on');
    await setField(s, closeOn, localDay(Date.now() - DAY));
    await page.click('main button', 'Save');
    expect(await toasts('Saved. Update the gallery to publish the change.')).toContain(
      'Saved. Update the gallery to publish the change.',
    );
    await page.click('nav.side > button', 'Clients');
    await page.click('.clients-page .page-head button', 'Check now');
    const closedNote = `${TITLE} (${TITLE}) closed and came off your site.`;
    expect(await toasts(closedNote, 60_000)).toContain(closedNote);
    await page.waitFor('the gallery closed', async () => remote(galleryDir).names.join() === 'index.html', 60_000);
    const closedPage = await pageText();
    expect(closedPage).toContain(CLOSED);
    expect(closedPage).toContain(`mailto:${FROM}`);
    expect(await portalText()).not.toContain(`href="${url}"`);
    expect(await select('SELECT status, zip, variant FROM galleries WHERE id = $1', [gallery!.id])).toEqual([
      { status: 'closed', zip: '', variant: '' },
    ]);
    expect((await stored()).every((p) => p.uploaded === 0)).toBe(true);
    // The originals stay where they were exported.
    expect(readdirSync(folder).sort()).toEqual(NAMES.filter((n) => n !== dropped).sort());
    expect(existsSync(join(clientsDir, project.slug))).toBe(true);

    // ---- reopened: everything goes up again, for a new full period ----
    await page.openGallery();
    await page.click('main button', 'Reopen gallery');
    expect(await toasts('Gallery reopened.', 240_000)).toContain('Gallery reopened.');
    expect(remote(galleryDir).names.sort()).toEqual(afterDrop.names.sort());
    expect(await pageText()).toContain('Your photos are ready.');
    const [reopened] = await select<{ status: string; expires_at: string }>('SELECT status, expires_at FROM galleries WHERE id = $1', [
      gallery!.id,
    ]);
    expect(reopened!.status).toBe('published');
    expect(Date.parse(reopened!.expires_at)).toBeGreaterThan(Date.now() + 59 * DAY);
  },
  600_000,
);
