// A small W3C WebDriver client for WebKitWebDriver, over Node's fetch. Loopback only.

import { type ChildProcess, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const host = '127.0.0.1';

/** The executable under test: $VISTREL_BIN, else build/vistrel of this checkout. */
function vistrelBinary(): string {
  return process.env.VISTREL_BIN || resolve(fileURLToPath(new URL('../..', import.meta.url)), 'build/vistrel');
}

/** Capabilities that make WebKitWebDriver launch the app and drive its window. */
// The environment of an app whose config, data and cache folders are fresh ones under home.
export function appFolders(home: string): NodeJS.ProcessEnv {
  return {
    ...process.env,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
  };
}

export function appCapabilities(binary = vistrelBinary(), args: string[] = ['--automation']) {
  return { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } };
}

/** An error answer from the driver, with its W3C error code ("javascript error", …). */
class WebDriverError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly status: number,
  ) {
    super(`${code}: ${message}`);
    this.name = 'WebDriverError';
  }
}

interface WindowRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

interface DriverOptions {
  /** Path of the driver executable. */
  driver?: string;
  /** Environment of the driver, inherited by the app it launches. */
  env?: NodeJS.ProcessEnv;
  /** "ip:port" of an app already running with its inspector server: attach instead of launching. */
  target?: string;
  /** How long to wait for the driver to answer /status. */
  startTimeoutMs?: number;
}

export async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, host, () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => (port ? done(port) : fail(new Error('no port'))));
    });
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function request<T>(base: string, method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? undefined : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed: { value?: unknown };
  try {
    parsed = JSON.parse(text) as { value?: unknown };
  } catch {
    throw new WebDriverError('invalid response', `${method} ${path} answered ${response.status}: ${text}`, response.status);
  }
  const value = parsed.value as { error?: string; message?: string } | undefined;
  // Errors come with a non-2xx status; a 2xx value may be any page data, `error` key included.
  if (!response.ok) {
    throw new WebDriverError(value?.error ?? 'unknown error', value?.message ?? text, response.status);
  }
  return parsed.value as T;
}

export class WebDriver {
  private exited = false;

  private constructor(
    private readonly child: ChildProcess,
    readonly base: string,
    private readonly log: string[],
  ) {
    child.once('exit', () => (this.exited = true));
  }

  /** Starts the driver on a free loopback port and waits until it answers. */
  static async start(options: DriverOptions = {}): Promise<WebDriver> {
    let lastError: unknown;
    // A port picked as free can be taken before the driver binds it; try another.
    for (let attempt = 0; attempt < 3; attempt++) {
      const port = await freePort();
      const args = [`--port=${port}`, `--host=${host}`];
      if (options.target) args.push(`--target=${options.target}`);
      const log: string[] = [];
      const child = spawn(options.driver ?? '/usr/bin/WebKitWebDriver', args, {
        env: options.env ?? process.env,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      for (const stream of [child.stdout, child.stderr]) stream?.on('data', (d: Buffer) => log.push(d.toString()));
      const driver = new WebDriver(child, `http://${host}:${port}`, log);
      try {
        await driver.waitReady(options.startTimeoutMs ?? 15_000);
        return driver;
      } catch (e) {
        lastError = e;
        await driver.stop();
      }
    }
    throw lastError;
  }

  private async waitReady(timeoutMs: number) {
    const spawned = new Promise<void>((ok, fail) => {
      this.child.once('spawn', ok);
      this.child.once('error', fail);
    });
    await spawned;
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.exited) throw new Error(`WebKitWebDriver exited: ${this.output()}`);
      try {
        const status = await request<{ ready?: boolean }>(this.base, 'GET', '/status');
        if (status && status.ready) return;
      } catch {
        // not listening yet
      }
      await sleep(25);
    }
    throw new Error(`WebKitWebDriver did not answer within ${timeoutMs} ms: ${this.output()}`);
  }

  /** What the driver wrote so far, for failure messages. */
  output(): string {
    return this.log.join('');
  }

  async newSession(capabilities: object = appCapabilities()): Promise<Session> {
    const created = await request<{ sessionId: string; capabilities: Record<string, unknown> }>(
      this.base,
      'POST',
      '/session',
      { capabilities },
    );
    return new Session(`${this.base}/session/${created.sessionId}`, created.sessionId, created.capabilities);
  }

  /** Stops the driver; an app it launched goes with it. */
  async stop(): Promise<void> {
    if (this.exited || this.child.exitCode !== null) return;
    const gone = new Promise<void>((r) => this.child.once('exit', () => r()));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5_000);
    await gone;
    clearTimeout(timer);
  }
}

// The key under which W3C WebDriver answers an element reference.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class Session {
  constructor(
    private readonly base: string,
    readonly id: string,
    readonly capabilities: Record<string, unknown>,
  ) {}

  private call<T>(method: string, path: string, body?: unknown): Promise<T> {
    return request<T>(this.base, method, path, body);
  }

  title(): Promise<string> {
    return this.call('GET', '/title');
  }

  url(): Promise<string> {
    return this.call('GET', '/url');
  }

  windowRect(): Promise<WindowRect> {
    return this.call('GET', '/window/rect');
  }

  setWindowRect(rect: Partial<WindowRect>): Promise<WindowRect> {
    return this.call('POST', '/window/rect', rect);
  }

  /** Minimizes the window: its page becomes hidden until the window is shown again (setWindowRect). */
  minimizeWindow(): Promise<WindowRect> {
    return this.call('POST', '/window/minimize', {});
  }

  /** The first element matching a CSS selector, as the driver's element id. */
  async findElement(selector: string): Promise<string> {
    const found = await this.call<Record<string, string>>('POST', '/element', { using: 'css selector', value: selector });
    return found[ELEMENT_KEY]!;
  }

  /** Clicks an element the way a pointer does (scrolled into view, at its centre). */
  click(element: string): Promise<null> {
    return this.call('POST', `/element/${element}/click`, {});
  }

  /** Types text into an element through real key events. */
  sendKeys(element: string, text: string): Promise<null> {
    return this.call('POST', `/element/${element}/value`, { text });
  }

  /** Runs a function body in the page; `arguments` holds args. */
  execute<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.call('POST', '/execute/sync', { script, args });
  }

  /** Like execute; the last entry of `arguments` is the callback that answers. */
  executeAsync<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.call('POST', '/execute/async', { script, args });
  }

  setTimeouts(timeouts: { script?: number; pageLoad?: number; implicit?: number }): Promise<null> {
    return this.call('POST', '/timeouts', timeouts);
  }

  /** Switches into a frame (an element reference) or back to the top document (null). */
  switchToFrame(frame: Record<string, string> | null): Promise<null> {
    return this.call('POST', '/frame', { id: frame });
  }

  navigate(url: string): Promise<null> {
    return this.call('POST', '/url', { url });
  }

  refresh(): Promise<null> {
    return this.call('POST', '/refresh', {});
  }

  /** Closes the window as its close button would, through the page's own close request. */
  closeWindow(): Promise<unknown> {
    return this.call('DELETE', '/window');
  }

  delete(): Promise<null> {
    return this.call('DELETE', '');
  }
}

export interface AppWindow {
  home: string;
  session: Session;
  /** Ends the app and removes its home. */
  close(): Promise<void>;
}

export interface AppWindowOptions {
  /** Added to the app's environment. */
  env?: NodeJS.ProcessEnv;
  /** Fills the new home before the app starts. */
  prepare?: (home: string) => Promise<void>;
  /** The longest a script may run in the window. */
  scriptMs?: number;
}

/** The real app on a new home under the system's temporary folder, under WebKitWebDriver. */
export async function openAppWindow(prefix: string, { env = {}, prepare, scriptMs = 600_000 }: AppWindowOptions = {}): Promise<AppWindow> {
  const home = mkdtempSync(join(tmpdir(), prefix));
  let driver: WebDriver | undefined;
  let session: Session | undefined;
  const close = async () => {
    await session?.delete().catch(() => {});
    await driver?.stop();
    rmSync(home, { recursive: true, force: true });
  };
  try {
    await prepare?.(home);
    driver = await WebDriver.start({ env: { ...appFolders(home), ...env } });
    session = await driver.newSession(appCapabilities());
    await session.setTimeouts({ script: scriptMs });
    return { home, session, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/**
 * Keeps every toast text the page shows from now on (each toast replaces the one before), and
 * answers a wait for one text: it resolves to all texts seen once `text` is among them, or
 * after `ms` without it.
 */
export async function watchToasts(session: Session): Promise<(text: string, ms?: number) => Promise<string[]>> {
  await session.execute(
    `const seen = (window.__toasts = []);
     const look = () => {
       const text = document.querySelector('.toast')?.textContent ?? null;
       if (text && seen.at(-1) !== text) seen.push(text);
     };
     look();
     new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });`,
  );
  return async (text, ms = 30_000) => {
    const until = Date.now() + ms;
    let seen: string[] = [];
    while (Date.now() < until) {
      seen = await session.execute<string[]>('return window.__toasts');
      if (seen.includes(text)) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    return seen;
  };
}

// The page as a user reaches it: elements found by what they say, waited for as a screen loads.
export function screenDriver(session: Session) {
  const find = async (selector: string, text: string | null, ms = 20_000): Promise<string> => {
    const until = Date.now() + ms;
    for (;;) {
      const found = await session.execute<Record<string, string> | null>(
        `const [selector, text] = arguments;
         const el = [...document.querySelectorAll(selector)].find((e) => text === null || e.textContent.trim() === text);
         return el && !el.disabled ? el : null;`,
        selector,
        text,
      );
      if (found?.[ELEMENT_KEY]) return found[ELEMENT_KEY];
      if (Date.now() > until) throw new Error(`no enabled ${selector} reading "${text}"`);
      await sleep(100);
    }
  };
  const textOf = (selector: string) =>
    session.execute<string[]>('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', selector);
  const waitFor = async (what: string, check: () => Promise<boolean>, ms = 20_000) => {
    const until = Date.now() + ms;
    while (!(await check())) {
      if (Date.now() > until) {
        const toasts = await session.execute<string[]>('return window.__toasts ?? []');
        throw new Error(`waited for ${what}; toasts: ${toasts.join(' | ')}`);
      }
      await sleep(100);
    }
  };
  // A field by its label's own text, as the screen kit's Field wraps its control.
  const field = (scope: string, label: string) =>
    session
      .execute<Record<string, string> | null>(
        `const [scope, label] = arguments;
         const l = [...document.querySelectorAll(scope + ' label.field')].find((f) => f.querySelector('.field-label')?.firstChild?.textContent.trim() === label);
         return l?.querySelector('input, textarea, select') ?? null;`,
        scope,
        label,
      )
      .then((el) => {
        if (!el?.[ELEMENT_KEY]) throw new Error(`no field "${label}"`);
        return el[ELEMENT_KEY];
      });
  // A side-bar entry by its name, whatever count its badge shows.
  const side = (label: string) =>
    waitFor(`the side bar's ${label}`, () =>
      session.execute<boolean>(
        `const b = [...document.querySelectorAll('nav.side button')]
           .find((e) => e.title === arguments[0] || (e.firstChild && e.textContent.trim().startsWith(arguments[0])));
         b?.click();
         return !!b;`,
        label,
      ),
    );
  return {
    find,
    textOf,
    waitFor,
    field,
    side,
    click: async (selector: string, text: string | null) => session.click(await find(selector, text)),
  };
}

/** The app's process: the one whose environment holds the profile at `home`; 0 when none runs. */
export function appPid(home: string): number {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/comm`, 'utf8').trim() !== 'vistrel') continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').includes(`XDG_CONFIG_HOME=${join(home, 'config')}\0`))
        return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  return 0;
}

export function processRunning(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z'; // a zombie has ended
  } catch {
    return false;
  }
}

/** Polls `probe` until it answers something truthy, and answers that; fails after `ms`. */
export async function until<T>(what: string, probe: () => Promise<T | null | undefined | false>, ms = 30_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}
