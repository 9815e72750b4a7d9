// A published site in a real browser: a folder laid out as on the hosting, served by php -S and
// opened in WebKitGTK's MiniBrowser under WebKitWebDriver. What the PHP scripts log is read from disk.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { expect } from 'vitest';
import { type PhpServer, startPhp } from '../js/phpServer';
import { type Session, WebDriver } from './webdriver';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

export class PublishedSite {
  readonly dir: string;
  private php: PhpServer | undefined;
  private driver: WebDriver | undefined;
  private session: Session | undefined;

  constructor(prefix: string) {
    this.dir = mkdtempSync(join(tmpdir(), prefix));
  }

  put(path: string, text: string): void {
    const file = join(this.dir, path);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, text);
  }

  // Serves the folder and opens the browser on it; the browser's processes inherit `env`.
  async open(env?: NodeJS.ProcessEnv): Promise<Session> {
    this.php = await startPhp(this.dir);
    this.driver = await WebDriver.start(env ? { env } : {});
    this.session = await this.driver.newSession({
      alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
    });
    return this.session;
  }

  // The folder's address, http://127.0.0.1:PORT.
  get url(): string {
    if (!this.php) throw new Error('the site is not served yet');
    return this.php.url;
  }

  // A log's JSON lines for a slug; its first line is the guard that ends PHP (the studio log's
  // also names its generation).
  logLines<T extends { s: string }>(path: string, slug: string): T[] {
    const file = join(this.dir, path);
    if (!existsSync(file)) return [];
    const [head, ...lines] = readFileSync(file, 'utf8').split('\n');
    expect(head).toMatch(/^<\?php exit;(?: \/\* [0-9a-f]{12} \*\/)? \?>$/);
    return lines
      .filter(Boolean)
      .map((l) => JSON.parse(l) as T)
      .filter((l) => l.s === slug);
  }

  async close(): Promise<void> {
    await this.session?.delete().catch(() => {});
    await this.driver?.stop();
    await this.php?.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
