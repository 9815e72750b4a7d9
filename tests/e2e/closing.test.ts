// Closing the window ends the app at once, whatever its commands are waiting on, and a command
// that waits on the keyring never holds the window still.

import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import {
  chmodSync,
  closeSync,
  ftruncateSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { type Server, type Socket, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { peerEnv } from './peers';
import { type Session, WebDriver, appCapabilities, appFolders, appPid, processRunning } from './webdriver';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let home = '';
let driver: WebDriver | undefined;
let session: Session | undefined;
const cleanups: (() => void)[] = [];

afterEach(async () => {
  await session?.delete().catch(() => {});
  session = undefined;
  await driver?.stop();
  driver = undefined;
  for (const c of cleanups.splice(0).reverse()) c();
  if (home) rmSync(home, { recursive: true, force: true });
  home = '';
});

// A fresh profile whose web browser is a program that takes the address and does nothing.
function profile(): NodeJS.ProcessEnv {
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-closing-'));
  const apps = join(home, 'data', 'applications');
  mkdirSync(apps, { recursive: true });
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(
    join(apps, 'e2e-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=E2E browser\nExec=/bin/true %u\n' +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n',
  );
  writeFileSync(
    join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n',
  );
  return appFolders(home);
}

async function open(env: NodeJS.ProcessEnv) {
  driver = await WebDriver.start({ env });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 30_000 });
}

// Starts a command in the page without waiting for it; its outcome lands in window.__outcome.
async function start(name: string, args: unknown) {
  await session!.execute(
    `const [name, args] = arguments;
     window.__outcome = undefined;
     window.vistrel.invoke(name, args).then((v) => (window.__outcome = { ok: v }), (e) => (window.__outcome = { error: String(e) }));`,
    name,
    args,
  );
}

// Saves a keyring entry for the app, and takes it out again after the test: the keyring is shared
// with the other end-to-end tests.
async function saveSecret(key: string, value: string) {
  cleanups.push(() => {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', key]);
    } catch {
      // not there
    }
  });
  expect(await call('secret_set', { key, value })).toBeNull();
}

async function call(name: string, args: unknown): Promise<unknown> {
  return session!.executeAsync(
    `const [name, args, done] = arguments;
     window.vistrel.invoke(name, args).then(done, (e) => done('rejected: ' + e));`,
    name,
    args,
  );
}

// Closes the window and answers how long the process took to end (Infinity past 10 s).
async function closeAndTime(): Promise<number> {
  const pid = appPid(home);
  expect(pid).toBeGreaterThan(0);
  const closed = Date.now();
  // Not awaited: the driver may answer only once the window is gone.
  void session!.closeWindow().catch(() => {});
  while (processRunning(pid) && Date.now() - closed < 10_000) await sleep(20);
  const took = processRunning(pid) ? Infinity : Date.now() - closed;
  // The session's window is gone; the driver ends with the test.
  session = undefined;
  return took;
}

// A server that takes connections and never says a word.
async function silentServer(): Promise<{ server: Server; port: number; accepted: Promise<void> }> {
  const sockets: Socket[] = [];
  let accept!: () => void;
  const accepted = new Promise<void>((r) => (accept = r));
  const server = createServer((s) => {
    sockets.push(s);
    s.on('error', () => {});
    accept();
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  cleanups.push(() => {
    for (const s of sockets) s.destroy();
    server.close();
  });
  return { server, port: (server.address() as { port: number }).port, accepted };
}

describe('closing the window', () => {
  it('ends the app within 2 s while smtp_send waits on a server that never speaks', async () => {
    await open(profile());
    const silent = await silentServer();
    await saveSecret('smtp_password', 'pw');
    await start('smtp_send', {
      config: {
        host: '127.0.0.1',
        port: silent.port,
        security: 'starttls',
        username: 'me',
        fromName: 'Me',
        fromEmail: 'me@example.com',
      },
      email: { to: 'you@example.com', subject: 'Hello', text: 'Hi' },
    });
    await silent.accepted;
    expect(await closeAndTime()).toBeLessThan(2000);
  });

  it('ends the app within 2 s while oauth_loopback waits for the browser', async () => {
    await open(profile());
    await start('oauth_loopback', { url: 'https://accounts.example.com/auth?port={port}', timeoutSecs: 900 });
    await sleep(500);
    // Still waiting: the command would only have answered on a failure.
    expect(await session!.execute('return window.__outcome')).toBeNull();
    expect(await closeAndTime()).toBeLessThan(2000);
  });

  const sshd = peerEnv('VISTREL_SSHD')?.VISTREL_SSHD;
  it.skipIf(!sshd)('ends the app within 2 s during an SFTP upload and leaves no temporary file', async () => {
    const env = profile();
    // Big enough to still be going after a second; sparse, so it costs no disk here.
    const local = join(home, 'photos');
    mkdirSync(local);
    const big = join(local, 'big.jpg');
    const fd = openSync(big, 'w');
    ftruncateSync(fd, 4 * 1024 ** 3);
    closeSync(fd);
    const base = `e2e-closing-${process.pid}-${Date.now()}`;
    const remoteDir = `/home/vtest/${base}`;
    cleanups.push(() => rmSync(remoteDir, { recursive: true, force: true }));
    await open(env);
    await saveSecret('sftp_password', 'vtest-pw');
    const [host, port] = sshd!.split(':');
    await start('sftp_upload', {
      config: { host, port: Number(port), username: 'vtest', basePath: base },
      job: 'closing',
      files: [{ local: big, remote: 'big.jpg' }],
    });
    // Wait until bytes are arriving on the server.
    const remote = join(remoteDir, 'big.jpg');
    let size = 0;
    for (let i = 0; i < 200 && size === 0; i++) {
      await sleep(25);
      try {
        size = statSync(remote).size;
      } catch {
        size = 0;
      }
    }
    expect(size).toBeGreaterThan(0);
    expect(await closeAndTime()).toBeLessThan(2000);
    const leftHere = readdirSync(local);
    expect(leftHere).toEqual(['big.jpg']);
    let leftThere: string[] = [];
    try {
      leftThere = readdirSync(remoteDir, { recursive: true }) as string[];
    } catch {
      leftThere = [];
    }
    expect(leftThere.filter((n) => n !== 'big.jpg')).toEqual([]);
  });
});

// A session bus of our own with a keyring on it, so this test can lock it and end its prompt.
async function privateKeyring(): Promise<NodeJS.ProcessEnv> {
  const bus: ChildProcess = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: process.env, // DISPLAY included: the unlock prompt is a window
  });
  cleanups.push(() => bus.kill());
  const address = await new Promise<string>((done, fail) => {
    let text = '';
    bus.stdout!.on('data', (d: Buffer) => {
      text += d.toString();
      if (text.includes('\n')) done(text.trim());
    });
    bus.once('exit', () => fail(new Error('dbus-daemon ended')));
  });
  const env = { ...profile(), DBUS_SESSION_BUS_ADDRESS: address };
  const keyringHome = join(home, 'keyring-home');
  mkdirSync(keyringHome);
  chmodSync(keyringHome, 0o700);
  const keyringEnv = { ...env, HOME: keyringHome, XDG_DATA_HOME: join(keyringHome, 'data') };
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], {
    input: 'e2e-pw',
    env: keyringEnv,
  });
  // The keyring and the prompter it starts when locked live on this bus only: they go with it,
  // asked of the bus by pid so that no other session's prompter or keyring is touched.
  cleanups.push(() => {
    for (const pid of busPeers(env)) {
      try {
        process.kill(pid);
      } catch {
        // already gone
      }
    }
  });
  return env;
}

// The process of every client on the private bus but the asking gdbus itself.
function busPeers(env: NodeJS.ProcessEnv): number[] {
  const bus = (method: string, ...args: string[]) =>
    execFileSync(
      'gdbus',
      ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', method, ...args],
      { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] },
    );
  let names: string[] = [];
  try {
    names = [...bus('org.freedesktop.DBus.ListNames').matchAll(/'(:[\d.]+)'/g)].map((m) => m[1]!);
  } catch {
    return [];
  }
  const pids = new Set<number>();
  for (const name of names) {
    try {
      const pid = Number(/uint32 (\d+)/.exec(bus('org.freedesktop.DBus.GetConnectionUnixProcessID', name))?.[1]);
      if (pid > 1 && pid !== process.pid) pids.add(pid);
    } catch {
      // left between the two calls
    }
  }
  return [...pids];
}

function gdbus(env: NodeJS.ProcessEnv, ...args: string[]): string {
  return execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', ...args], {
    env,
    encoding: 'utf8',
  });
}

describe('a locked keyring', () => {
  it('holds only its own command: another answers at once and the page keeps running', async () => {
    const env = await privateKeyring();
    execFileSync('secret-tool', ['store', '--label=e2e', 'service', 'com.vistrel.desktop', 'account', 'e2e_locked'], {
      input: 'behind the lock',
      env,
    });
    await open(env);
    gdbus(
      env,
      '--object-path',
      '/org/freedesktop/secrets',
      '--method',
      'org.freedesktop.Secret.Service.Lock',
      "['/org/freedesktop/secrets/collection/login']",
    );
    await session!.execute(
      `window.__ticks = 0;
       window.__ticker = setInterval(() => window.__ticks++, 50);`,
    );
    await start('secret_get', { key: 'e2e_locked' });
    await sleep(300);
    const ticksBefore = await session!.execute<number>('return window.__ticks');
    const t0 = Date.now();
    const listed = (await call('list_images', { dir: home })) as unknown;
    const answeredIn = Date.now() - t0;
    expect(Array.isArray(listed) || typeof listed === 'object').toBe(true);
    expect(answeredIn).toBeLessThan(1000);
    // A page held by the keyring would not tick at all; a busy machine only slows the ticks.
    let ticksAfter = ticksBefore;
    for (const until = Date.now() + 10_000; ticksAfter - ticksBefore < 4 && Date.now() < until; ) {
      await sleep(50);
      ticksAfter = await session!.execute<number>('return window.__ticks');
    }
    expect(ticksAfter - ticksBefore).toBeGreaterThanOrEqual(4);
    // The keyring is still waiting for its password, the page for nothing.
    expect(await session!.execute('return window.__outcome')).toBeNull();
    // And closing the window ends the app though the keyring still waits.
    expect(await closeAndTime()).toBeLessThan(2000);
  });
});
