// A loopback web server for the fixture sites in tests/fixtures/sites: a lead's page, its
// photos and the awkward answers real sites give (a redirect, a stall, a photo that is too large
// or not a photo). It counts requests per path, so a test can tell whether a URL was reached.
// Free of test-runner imports: end-to-end tests and benchmarks start it from plain Node.

import { createReadStream, existsSync, readFileSync, statSync } from 'node:fs';
import { type IncomingMessage, type Server, type ServerResponse, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SITES_DIR = resolve(fileURLToPath(new URL('.', import.meta.url)), '../fixtures/sites');

// Special routes, shared by every site:
//   /moved                  301 to /wordpress.html
//   /slow                   never answers
//   /slow-body              sends the head and the start of a page, then nothing more
//   /status/N               answers status N with a small page
//   /huge.jpg               a JPEG of HUGE_PHOTO_BYTES, made on the fly
//   /wrong-type.jpg         an HTML page at a photo's address
//   /art/mural              an SVG drawing at an address without an extension
//   /photo-page?src=URL     a page whose one photo is URL (for photos on other servers)
//   /gen/N/                 page N built from main/gen/template.html; /gen/N/img/* are main/img/*
const HUGE_PHOTO_BYTES = 26_000_000;

export interface SiteServer {
  url: string;
  port: number;
  // Requests per path (without the query).
  hits: Map<string, number>;
  close(): Promise<void>;
}

interface SiteServerOptions {
  // The folder under tests/fixtures/sites served at "/": "main" (default) or "bare".
  site?: string;
  // Port to listen on; 0 (default) picks a free one.
  port?: number;
}

const TYPES: Record<string, string> = {
  // No charset: each page names its own in a meta tag, or is UTF-8.
  '.html': 'text/html',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.svg': 'image/svg+xml',
  '.css': 'text/css; charset=utf-8',
};

const escapeHtml = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function page(res: ServerResponse, status: number, html: string): void {
  res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
  res.end(html);
}

function notFound(res: ServerResponse): void {
  page(res, 404, '<!DOCTYPE html><title>Not found</title><p>No such page.</p>');
}

// The file under `root` that `path` names: "/x/" → x/index.html, "/x" → x or x.html. Never
// outside root.
function fileFor(root: string, path: string): string | null {
  let rel: string;
  try {
    rel = decodeURIComponent(path);
  } catch {
    return null;
  }
  const full = normalize(join(root, rel));
  if (full !== root && !full.startsWith(root + sep)) return null;
  const tries = rel.endsWith('/') ? [join(full, 'index.html')] : [full, `${full}.html`];
  return tries.find((f) => existsSync(f) && statSync(f).isFile()) ?? null;
}

function sendFile(res: ServerResponse, file: string, type = TYPES[extname(file).toLowerCase()]): void {
  res.writeHead(200, {
    'content-type': type ?? 'application/octet-stream',
    'content-length': statSync(file).size,
    connection: 'close',
  });
  createReadStream(file).pipe(res);
}

// A real JPEG head followed by filler up to HUGE_PHOTO_BYTES, written in chunks as the client reads.
function sendHugePhoto(res: ServerResponse, mainDir: string): void {
  const head = readFileSync(join(mainDir, 'img', 'bar.jpg'));
  res.writeHead(200, { 'content-type': 'image/jpeg', 'content-length': HUGE_PHOTO_BYTES, connection: 'close' });
  const chunk = Buffer.alloc(1 << 20);
  let left = HUGE_PHOTO_BYTES - head.length;
  res.write(head);
  const more = () => {
    while (left > 0) {
      const part = left >= chunk.length ? chunk : chunk.subarray(0, left);
      left -= part.length;
      if (!res.write(part)) {
        res.once('drain', more);
        return;
      }
    }
    res.end();
  };
  more();
}

export async function startSiteServer({ site = 'main', port = 0 }: SiteServerOptions = {}): Promise<SiteServer> {
  const root = join(SITES_DIR, site);
  const mainDir = join(SITES_DIR, 'main');
  if (!existsSync(root)) throw new Error(`There is no fixture site "${site}".`);
  const template = readFileSync(join(mainDir, 'gen', 'template.html'), 'utf8');
  const hits = new Map<string, number>();

  const handle = (req: IncomingMessage, res: ServerResponse) => {
    const url = new URL(req.url ?? '/', 'http://fixture');
    const path = url.pathname;
    hits.set(path, (hits.get(path) ?? 0) + 1);
    // A client that gives up mid-body (a size cap, a time-out) is normal here.
    res.on('error', () => {});

    if (path === '/moved') {
      res.writeHead(301, { location: '/wordpress.html', connection: 'close' });
      res.end();
      return;
    }
    if (path === '/slow') return;
    if (path === '/slow-body') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.write('<!DOCTYPE html><html><head><title>Still loading');
      return;
    }
    const status = /^\/status\/(\d{3})$/.exec(path);
    if (status) {
      page(res, Number(status[1]), `<!DOCTYPE html><title>Status ${status[1]}</title><p>hello@status${status[1]}.co</p>`);
      return;
    }
    if (path === '/huge.jpg') {
      sendHugePhoto(res, mainDir);
      return;
    }
    if (path === '/wrong-type.jpg') {
      page(res, 200, `<!DOCTYPE html><title>Not a photo</title><p>${'This is a page. '.repeat(400)}</p>`);
      return;
    }
    if (path === '/art/mural') {
      sendFile(res, join(mainDir, 'art', 'mural.svg'));
      return;
    }
    if (path === '/photo-page') {
      const src = escapeHtml(url.searchParams.get('src') ?? '');
      page(res, 200, `<!DOCTYPE html><title>One photo</title><img src="${src}" alt="The one photo">`);
      return;
    }
    const gen = /^\/gen\/(\d+)\/(.*)$/.exec(path);
    if (gen) {
      const [, n = '', rest = ''] = gen;
      if (rest === '') {
        page(res, 200, template.replaceAll('{{n}}', n));
        return;
      }
      const file = rest.startsWith('img/') ? fileFor(join(mainDir, 'img'), `/${rest.slice(4)}`) : null;
      if (file) sendFile(res, file);
      else notFound(res);
      return;
    }
    const file = fileFor(root, path);
    if (file) sendFile(res, file);
    else notFound(res);
  };

  const server: Server = createServer((req, res) => {
    try {
      handle(req, res);
    } catch {
      if (!res.headersSent) page(res, 500, '<!DOCTYPE html><title>Server error</title>');
      else res.destroy();
    }
  });
  await new Promise<void>((done) => server.listen(port, '127.0.0.1', done));
  const bound = (server.address() as AddressInfo).port;

  return {
    url: `http://127.0.0.1:${bound}`,
    port: bound,
    hits,
    close() {
      server.closeAllConnections();
      return new Promise((done) => server.close(() => done()));
    },
  };
}
