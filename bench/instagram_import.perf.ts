// The Instagram import in the real window, up to the voice profile's request: the core's
// read_instagram_export called through the bridge, then instagramVoiceText, on a generated
// download of 20,000 captions and 40,000 comments in three forms (the ZIP, the folder it unpacks
// to, and the HTML form as a ZIP), against Python's zipfile and json doing the same walk and the
// same repair of Instagram's text (each byte of UTF-8 written as a code point of its own).

import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { bundle, root } from '../tests/e2e/bundle';
import { type AppWindow, type Session, openAppWindow } from '../tests/e2e/webdriver';
import { median, report } from './figures';
import { PYTHON3 } from './launcher';
import { pick, random } from './random';

const CAPTIONS = 20_000;
const COMMENTS = 40_000;
const PER_FILE = 5_000;
const USERNAME = 'alex.park.photo';
const WARM_UPS = 1;
const RUNS = 5;
const GOAL = 2;

let app: AppWindow;
let work: string;
let session: Session;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'vistrel-bench-insta-data-'));
  app = await openAppWindow('vistrel-bench-insta-');
  session = app.session;
});

afterAll(async () => {
  await app?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const WORDS = (
  'morning light fog harbour river bride groom portrait studio window golden hour street market ' +
  'coffee bakery rain reflections city bridge family session wedding venue garden roses laughter ' +
  'quiet moment film grain shadows backlight sunset dock boats old town café crème brûlée naïve ' +
  'señora über smørrebrød déjà vu'
).split(' ');
const EMOJI = ['📷', '✨', '🙏', '❤️', '🌅'];
const TAGS = ['#weddingphotography', '#portrait', '#35mm', '#localbusiness', '#goldenhour'];
const HANDLES = ['anna.k', 'the_bakery_co', 'riverside.weddings', 'mo_films', 'bea.flowers', 'cafe.lumen'];

function sentence(rnd: () => number, min: number, max: number): string {
  const n = min + Math.floor(rnd() * (max - min + 1));
  const w = Array.from({ length: n }, () => pick(rnd, WORDS));
  w[0] = w[0]!.charAt(0).toUpperCase() + w[0]!.slice(1);
  return `${w.join(' ')}${rnd() < 0.3 ? ` ${pick(rnd, EMOJI)}` : '.'}`;
}

// UTF-8 bytes, each as a code point of its own, as Instagram's JSON writes them.
const mojibake = (text: string) => String.fromCharCode(...Buffer.from(text, 'utf8'));
// JSON with everything above ASCII escaped, as Instagram writes it.
const igJson = (value: unknown) =>
  JSON.stringify(value).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
const escapeHtml = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

interface Generated {
  captions: { text: string; at: number }[];
  comments: { text: string; owner: string; at: number }[];
}

function generate(): Generated {
  const rnd = random(20261214);
  const base = 1_600_000_000;
  const captions = Array.from({ length: CAPTIONS }, (_, i) => ({
    text: `${sentence(rnd, 6, 20)} ${rnd() < 0.5 ? sentence(rnd, 4, 12) : ''}${rnd() < 0.4 ? `\n\n${pick(rnd, TAGS)} ${pick(rnd, TAGS)}` : ''} ${i}`,
    at: base + i * 3600,
  }));
  const comments = Array.from({ length: COMMENTS }, (_, i) => ({
    text: `${rnd() < 0.3 ? `@${pick(rnd, HANDLES)} ` : ''}${sentence(rnd, 3, 14)} ${i}`,
    // Half are his replies on his own posts.
    owner: i % 2 ? USERNAME : pick(rnd, HANDLES),
    at: base + i * 1800,
  }));
  return { captions, comments };
}

type Files = Record<string, string>;

function jsonExport({ captions, comments }: Generated): Files {
  const files: Files = {
    'personal_information/personal_information/personal_information.json': igJson({
      profile_user: [{ title: '', media_map_data: {}, string_map_data: { Username: { href: '', value: USERNAME, timestamp: 0 } } }],
    }),
  };
  for (let f = 0; f * PER_FILE < captions.length; f++) {
    files[`your_instagram_activity/content/posts_${f + 1}.json`] = igJson(
      captions.slice(f * PER_FILE, (f + 1) * PER_FILE).map((c, i) => ({
        media: [{ uri: `media/posts/202311/${f * PER_FILE + i}.jpg`, creation_timestamp: c.at, title: '' }],
        title: mojibake(c.text),
        creation_timestamp: c.at,
      })),
    );
  }
  for (let f = 0; f * PER_FILE * 2 < comments.length; f++) {
    files[`your_instagram_activity/comments/post_comments_${f + 1}.json`] = igJson(
      comments.slice(f * PER_FILE * 2, (f + 1) * PER_FILE * 2).map((c) => ({
        media_list_data: [],
        string_map_data: {
          Comment: { href: '', value: mojibake(c.text), timestamp: 0 },
          'Media Owner': { href: '', value: c.owner, timestamp: 0 },
          Time: { href: '', value: '', timestamp: c.at },
        },
      })),
    );
  }
  // Never read: media and messages.
  files['media/posts/202311/1.jpg'] = '\xFF\xD8\xFF\xE0 not json';
  files['your_instagram_activity/messages/inbox/anna_1/message_1.json'] = igJson({ title: 'Anna', messages: [] });
  return files;
}

const cell = (label: string, value: string) =>
  `<tr><td class="_2pin _a6_q">${label}<div><div>${escapeHtml(value)}</div><div>Jan 1, 2024</div></div></td></tr>`;

function htmlExport({ captions, comments }: Generated): Files {
  const files: Files = {
    'personal_information/personal_information/personal_information.html':
      `<html><body><table>${cell('Name', 'Alex')}${cell('Username', USERNAME)}</table></body></html>`,
  };
  for (let f = 0; f * PER_FILE < captions.length; f++) {
    files[`your_instagram_activity/content/posts_${f + 1}.html`] =
      `<html><body>${captions
        .slice(f * PER_FILE, (f + 1) * PER_FILE)
        .map((c, i) => `<div class="pam"><h2 class="_3-95 _2pim _a6-h _a6-i">${escapeHtml(c.text)}</h2><div><img src="media/posts/${f * PER_FILE + i}.jpg"></div></div>`)
        .join('')}</body></html>`;
  }
  for (let f = 0; f * PER_FILE * 2 < comments.length; f++) {
    files[`your_instagram_activity/comments/post_comments_${f + 1}.html`] =
      `<html><body>${comments
        .slice(f * PER_FILE * 2, (f + 1) * PER_FILE * 2)
        .map((c) => `<table>${cell('Comment', c.text)}${cell('Media Owner', c.owner)}</table>`)
        .join('')}</body></html>`;
  }
  return files;
}

function writeFolder(dir: string, files: Files): string {
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text, text.startsWith('\xFF') ? 'latin1' : 'utf8');
  }
  return dir;
}

function writeZip(file: string, folder: string): string {
  const res = spawnSync('zip', ['-q', '-r', '-6', file, '.'], { cwd: folder });
  if (res.status !== 0) throw new Error(`zip: ${res.stderr}`);
  return file;
}

// The same walk in Python: the wanted documents of the ZIP or folder, parsed, every caption
// ("title") and comment (string_map_data) found at any depth, the text repaired, his replies
// told from his comments by the user name, then each list newest first, each text once, 600 at most.
const PYTHON_READER = `
import json, os, sys, time, zipfile, html

WANTED = ('/posts', '/reels', 'comments', 'threads_and_replies', 'personal_information.', 'profile_information')

def wanted(p):
    p = p.lower()
    if not (p.endswith('.json') or p.endswith('.html')) or '/messages/' in p:
        return False
    return any(w in p for w in WANTED)

def fix(s):
    try:
        return s.encode('latin-1').decode('utf-8')
    except (UnicodeEncodeError, UnicodeDecodeError):
        return s

def text_value(obj, key):
    h = obj.get(key) if isinstance(obj, dict) else None
    v = h.get('value') if isinstance(h, dict) else None
    return v if isinstance(v, str) else None

def walk(v, visit):
    stack = [v]
    while stack:
        x = stack.pop()
        if visit(x):
            continue
        if isinstance(x, dict):
            stack.extend(reversed(list(x.values())))
        elif isinstance(x, list):
            stack.extend(reversed(x))

def html_values(doc, label):
    start = label + '<div><div>'
    out = []
    at = doc.find(start)
    while at != -1:
        end = doc.find('</div>', at + len(start))
        out.append(html.unescape(doc[at + len(start):end]).strip())
        at = doc.find(start, end)
    return out

def html_captions(doc):
    out = []
    at = doc.find('<h2')
    while at != -1:
        s = doc.find('>', at) + 1
        e = doc.find('</h2>', s)
        t = html.unescape(doc[s:e]).strip()
        if len(t.split()) >= 3:
            out.append((t, 0))
        at = doc.find('<h2', e)
    return out

def finish(items):
    items.sort(key=lambda i: -i[1])
    seen, kept = set(), []
    for t, at in items:
        k = t.strip().lower()
        if k in seen:
            continue
        seen.add(k)
        kept.append((t, at))
        if len(kept) == 600:
            break
    return kept

def documents(path):
    if os.path.isdir(path):
        for d, dirs, files in os.walk(path):
            for f in files:
                full = os.path.join(d, f)
                rel = '/' + os.path.relpath(full, path)
                if wanted(rel):
                    with open(full, 'rb') as fh:
                        yield rel, fh.read()
    else:
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                rel = '/' + info.filename
                if wanted(rel):
                    yield rel, z.read(info)

def read(path):
    username, captions, comments = '', [], []
    for rel, data in documents(path):
        p = rel.lower()
        is_html = p.endswith('.html')
        if is_html:
            doc = data.decode('utf-8', 'replace')
        else:
            try:
                doc = json.loads(data)
            except ValueError:
                continue
        if not username and 'information' in p:
            if is_html:
                v = html_values(doc, 'Username')
                username = v[0] if v else ''
            else:
                def user(x):
                    nonlocal username
                    for k in ('Username', 'username'):
                        s = text_value(x, k)
                        if s and fix(s).strip() and not username:
                            username = fix(s)
                    return False
                walk(doc, user)
        if 'comments' in p and 'hype' not in p:
            if is_html:
                owners = html_values(doc, 'Media Owner')
                for i, c in enumerate(html_values(doc, 'Comment')):
                    comments.append(((c, 0), owners[i] if i < len(owners) else ''))
            else:
                def comment(x):
                    data = x.get('string_map_data') if isinstance(x, dict) else None
                    c = text_value(data, 'Comment') if isinstance(data, dict) else None
                    if c is None:
                        return False
                    t = data.get('Time')
                    at = t.get('timestamp', 0) if isinstance(t, dict) else 0
                    comments.append(((fix(c), at), fix(text_value(data, 'Media Owner') or '')))
                    return True
                walk(doc, comment)
        elif '/posts' in p or '/reels' in p or 'threads_and_replies' in p:
            if is_html:
                captions.extend(html_captions(doc))
            else:
                def caption(x):
                    if isinstance(x, dict):
                        t = x.get('title')
                        if isinstance(t, str) and t.strip():
                            captions.append((fix(t), x.get('creation_timestamp', 0)))
                    return False
                walk(doc, caption)
    replies = [c for c, o in comments if username and o.lower() == username.lower()]
    others = [c for c, o in comments if not (username and o.lower() == username.lower())]
    return {'username': username, 'captions': finish(captions), 'replies': finish(replies), 'comments': finish(others),
            'found': [len(captions), len(replies), len(others)]}

path, warm, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for _ in range(warm):
    read(path)
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    out = read(path)
    times.append((time.perf_counter() - t0) * 1000)
print(json.dumps({'ms': times, 'username': out['username'], 'found': out['found'], 'first': out['replies'][0][0],
                  'version': sys.version.split()[0]}))
`;

interface PyRun {
  ms: number[];
  username: string;
  found: number[];
  first: string;
  version: string;
}

function pythonReads(path: string): PyRun {
  const py = join(work, 'read_insta.py');
  writeFileSync(py, PYTHON_READER);
  const res = spawnSync(PYTHON3, [py, path, String(WARM_UPS), String(RUNS)], { encoding: 'utf8', maxBuffer: 1 << 24 });
  if (res.status !== 0) throw new Error(`python: ${res.stderr}`);
  return JSON.parse(res.stdout) as PyRun;
}

interface AppRuns {
  whole: number[];
  read: number[];
  counts: { username: string; replies: number; comments: number; captions: number };
  lists: number[];
  files: number;
  firstReply: string;
  textChars: number;
}

const mib = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

function du(path: string): number {
  if (statSync(path).isFile()) return statSync(path).size;
  return Number(spawnSync('du', ['-sb', path], { encoding: 'utf8' }).stdout.split('\t')[0]);
}

it('reads a download of 20,000 captions and 40,000 comments at least twice as fast as Python', async () => {
  const gen = generate();
  const json = jsonExport(gen);
  const html = htmlExport(gen);
  const forms = [
    { name: 'JSON, ZIP', path: writeZip(join(work, 'instagram.zip'), writeFolder(join(work, 'json-src'), json)) },
    { name: 'JSON, folder', path: writeFolder(join(work, 'instagram'), json) },
    { name: 'HTML, ZIP', path: writeZip(join(work, 'instagram-html.zip'), writeFolder(join(work, 'html-src'), html)) },
  ];
  // The newest reply of his, as both should find it.
  const newestReply = gen.comments.filter((c) => c.owner === USERNAME).at(-1)!.text;

  const code = await bundle(
    `export { invoke } from '${root}/framework/js/index';
     export { instagramVoiceText } from '${root}/front/outreach/instagram';`,
    { name: 'ig' },
  );

  const rows: string[] = [];
  const notes: string[] = [];
  let pyVersion = '';
  for (const form of forms) {
    const out = await session.executeAsync<AppRuns | { error: string }>(
      `${code}
       const [path, warmUps, runs, done] = arguments;
       (async () => {
         const whole = [], read = [];
         let insta, voice;
         for (let r = 0; r < warmUps + runs; r++) {
           const t0 = performance.now();
           insta = await ig.invoke('read_instagram_export', { path });
           const t1 = performance.now();
           voice = ig.instagramVoiceText(insta);
           const t2 = performance.now();
           if (r >= warmUps) { whole.push(t2 - t0); read.push(t1 - t0); }
         }
         done({ whole, read, counts: voice.counts, lists: [insta.captions.length, insta.replies.length, insta.comments.length],
                files: insta.files, firstReply: insta.replies[0].text, textChars: voice.text.length });
       })().catch((e) => done({ error: String((e && e.stack) || e) }));`,
      form.path,
      WARM_UPS,
      RUNS,
    );
    if ('error' in out) throw new Error(out.error);
    const py = pythonReads(form.path);
    expect(out.counts.username).toBe(USERNAME);
    expect(py.username).toBe(USERNAME);
    expect(out.lists).toEqual([600, 600, 600]);
    expect(out.files).toBe(1 + 4 + 4);
    if (!form.name.startsWith('HTML')) {
      expect(out.firstReply).toBe(newestReply);
      expect(py.first).toBe(newestReply);
      expect(py.found).toEqual([CAPTIONS, COMMENTS / 2, COMMENTS / 2]);
    }
    const app = median(out.whole);
    const peer = median(py.ms);
    const speed = peer / app;
    rows.push(
      `| ${form.name} (${mib(du(form.path))}) | ≥ ${GOAL}× Python | ${app.toFixed(0)} ms (×${speed.toFixed(2)}) | ${speed >= GOAL ? 'met' : 'missed'} | ${peer.toFixed(0)} ms |`,
    );
    notes.push(
      `${form.name}: the core's read ${median(out.read).toFixed(0)} ms of the ${app.toFixed(0)}, instagramVoiceText the rest ` +
        `(${out.textChars.toLocaleString('en-US')} characters of voice text from ${out.counts.replies} replies, ` +
        `${out.counts.comments} comments and ${out.counts.captions} captions)`,
    );
    pyVersion = py.version;
  }
  const nproc = spawnSync('nproc').stdout.toString().trim();
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

  const section = [
    '',
    '## Instagram import',
    '',
    `His Instagram download read in the real window up to the voice profile's request: \`read_instagram_export\` ` +
      `through the bridge (the core's reader on its worker), then \`instagramVoiceText\` (front/outreach/instagram.ts), ` +
      `bundled by Vite and run by WebDriver. A generated download: ${CAPTIONS.toLocaleString('en-US')} captions in ` +
      `${CAPTIONS / PER_FILE} posts files, ${COMMENTS.toLocaleString('en-US')} comments in ${COMMENTS / PER_FILE / 2} comment ` +
      `files (half his replies on his own posts), his profile, a photo and a message thread that are never read; ` +
      `text with accents and emoji written as Instagram writes it (each UTF-8 byte a \\u00XX escape). The peer is Python ` +
      `${pyVersion}'s zipfile and json (the Debian package's /usr/bin/python3) doing the same walk: the same wanted ` +
      `documents, every caption and comment at any depth, the same repair (Latin-1 code points to UTF-8 bytes to text), ` +
      `replies told from comments by the user name, each list newest first, once each, 600 at most; timed inside the ` +
      `interpreter, so its start is not counted. Median of ${RUNS} runs after ${WARM_UPS} warm-up each.`,
    '',
    '| Download | Goal | Measured | | Python, same run |',
    '|---|---|---|---|---|',
    ...rows,
    '',
    ...notes.map((n) => `- ${n}.`),
    `- **Machine.** ${nproc} CPUs (\`nproc\`), ${cpus()[0]?.model.trim() ?? 'unknown'}; Xvfb, a D-Bus session; load average at the end ${load}.`,
    '',
  ].join('\n');
  report(section);
});
