// The hosting and mail peers for the window benchmarks, as bench/run starts them: a temporary
// folder with the test CA (trusted while they run), the sshd, SMTP and dovecot peers. Their ports
// are fixed, so a bench waits until another run's peers have gone before starting its own.

import { spawnSync } from 'node:child_process';
import { chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll } from 'vitest';
import { root } from '../tests/e2e/bundle';
import { SET_UP } from './appWindow';

type PeerName = 'sshd' | 'smtp' | 'dovecot';

/** The test user's password on every peer. */
export const VTEST_PASSWORD = 'vtest-pw';

const PORTS: Record<PeerName, number[]> = { sshd: [10022], smtp: [10465, 10466, 10467, 10587], dovecot: [10993, 10994] };
const SCRIPTS: Record<PeerName, string> = { sshd: 'sshd.sh', smtp: 'smtp.sh', dovecot: 'dovecot.sh' };
const WAIT_MS = 600_000;
// Where common.sh puts the test CA; one at a time, so a CA of another run there means it is busy.
const STORE = '/usr/local/share/ca-certificates/vistrel-test-ca.crt';

export interface Peers {
  dir: string;
  stop(): void;
}

function listening(port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      done(true);
    });
    socket.once('error', () => done(false));
  });
}

function run(script: string, ...args: string[]): void {
  const r = spawnSync(join(root, 'tests/peers', script), args, { stdio: ['ignore', 'ignore', 'pipe'] });
  if (r.status !== 0) throw new Error(`${script} ${args.join(' ')} failed: ${r.stderr.toString()}`);
}

/** Starts the named peers once their ports are free; stop() ends them and untrusts the CA. */
export async function startPeers(names: PeerName[]): Promise<Peers> {
  const ports = names.flatMap((n) => PORTS[n]);
  const deadline = Date.now() + WAIT_MS;
  for (let attempt = 0; ; attempt++) {
    while (existsSync(STORE) || (await Promise.all(ports.map(listening))).some(Boolean)) {
      if (Date.now() > deadline) throw new Error(`the peers' ports ${ports.join(', ')} or ${STORE} stayed taken`);
      if (attempt === 0) console.warn(`waiting for ports ${ports.join(', ')} and the test CA's place to be free`);
      attempt++;
      await new Promise((r) => setTimeout(r, 2000));
    }
    const dir = mkdtempSync(join(tmpdir(), 'vistrel-bench-peers-'));
    const stop = () => {
      for (const n of names) spawnSync(join(root, 'tests/peers', SCRIPTS[n]), ['stop', dir]);
      // Only our own CA leaves the store: another run's, put there after ours went, stays.
      const ca = join(dir, 'ca.crt');
      if (existsSync(STORE) && existsSync(ca) && readFileSync(STORE).equals(readFileSync(ca))) {
        spawnSync(join(root, 'tests/peers/common.sh'), ['--untrust']);
      }
      rmSync(dir, { recursive: true, force: true });
    };
    try {
      run('common.sh', dir);
      for (const n of names) run(SCRIPTS[n], 'start', dir);
      return { dir, stop };
    } catch (e) {
      stop();
      // Another run took a port between the look and the start: wait for it again.
      if (Date.now() > deadline) throw e;
      console.warn(String(e));
    }
  }
}

/**
 * Before each measured phase: the CA of these peers is in the system store. Another run's tests
 * (the web proxy's) trust their own CA and take it out again when done; while theirs is there
 * this waits, and once it has gone ours goes back.
 */
export async function ensureTrusted(peers: Peers): Promise<void> {
  const ours = readFileSync(join(peers.dir, 'ca.crt'));
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    if (!existsSync(STORE)) {
      copyFileSync(join(peers.dir, 'ca.crt'), STORE);
      const r = spawnSync('update-ca-certificates', [], { stdio: 'ignore' });
      if (r.status !== 0) throw new Error('update-ca-certificates failed');
      console.warn('the test CA had left the system store; trusted again');
    }
    if (readFileSync(STORE).equals(ours)) return;
    if (Date.now() > deadline) throw new Error('another run kept its test CA in the system store');
    await new Promise((r) => setTimeout(r, 2000));
  }
}

interface VtestFolder {
  path: string;
  /** Makes `sub` (relative to the folder) and gives it to the test user, as the peer logs in as it. */
  mkdir(sub: string): void;
  /** Gives a file made here by root to the test user. */
  own(sub: string): void;
  remove(): void;
}

function vtestIds(): [number, number] {
  const u = spawnSync('id', ['-u', 'vtest']);
  const g = spawnSync('id', ['-g', 'vtest']);
  return [Number(u.stdout.toString()), Number(g.stdout.toString())];
}

/** A folder of the test user's, made by root for the bench and removed by it. */
function vtestFolder(name: string): VtestFolder {
  const path = `/home/vtest/${name}`;
  const r = spawnSync('install', ['-d', '-o', 'vtest', '-g', 'vtest', '-m', '755', path]);
  if (r.status !== 0) throw new Error(`install -d ${path} failed: ${r.stderr.toString()}`);
  const own = (sub: string) => chownSync(join(path, sub), ...vtestIds());
  return {
    path,
    mkdir: (sub) => {
      mkdirSync(join(path, sub));
      own(sub);
    },
    own,
    remove: () => rmSync(path, { recursive: true, force: true }),
  };
}

interface Hosted {
  readonly peers: Peers;
  readonly folder: VtestFolder;
}

/**
 * For a bench on the peers, before its own set-up: `names` started and a folder of the test
 * user's for the bench, bench-<name>-<pid>; after its own clean-up, both gone.
 */
export function usePeers(names: PeerName[], name: string): Hosted {
  let peers: Peers | undefined;
  let folder: VtestFolder | undefined;
  beforeAll(async () => {
    peers = await startPeers(names);
    folder = vtestFolder(`bench-${name}-${process.pid}`);
  }, WAIT_MS + 60_000);
  afterAll(() => {
    folder?.remove();
    peers?.stop();
  });
  return {
    get peers() {
      return peers!;
    },
    get folder() {
      return folder!;
    },
  };
}

/** The settings of review pages published to `basePath` on the sshd peer as the test user. */
export function sshdReviewPages(basePath: string) {
  return {
    sftpHost: '127.0.0.1',
    sftpPort: 10022,
    sftpUsername: 'vtest',
    sftpBasePath: basePath,
    snapshotBaseUrl: 'https://harborlight.photo/review/',
    hostProtocol: 'sftp',
  } as const;
}

/**
 * The settings of a studio hosted on the sshd peer as the test user, set up and past the first
 * steps: the review pages under <folder>/review, the clients site (derived from it) under
 * <folder>/clients, https://harborlight.photo/clients.
 */
export function sshdHosting(folder: VtestFolder) {
  return { ...SET_UP, ...sshdReviewPages(join(folder.path, 'review')), studioPhpVersion: 3 } as const;
}

/** The settings of a studio set up and past the first steps, sending as Arlo over the SMTP peer. */
export function smtpSending() {
  return {
    ...SET_UP,
    smtpHost: '127.0.0.1',
    smtpPort: 10465,
    smtpSecurity: 'ssl',
    smtpUsername: 'vtest',
    fromName: 'Arlo Reyes',
    fromEmail: 'arlo@harborlight.photo',
    postalAddress: '12 Pier St, Springfield, PA 19064',
  } as const;
}

/** The mails the SMTP peer has received, to every address. */
export const mailsReceived = (peers: Peers) =>
  readdirSync(join(peers.dir, 'received')).reduce((n, to) => n + readdirSync(join(peers.dir, 'received', to)).length, 0);

/**
 * OpenSSH's sftp in batch mode, the batch on its standard input, logged in to the sshd peer (or a
 * relay to it on `port`) as the test user with the password, through sshpass: what to spawn.
 */
export function opensshSftp(port = 10022): { command: string; args: string[]; env: NodeJS.ProcessEnv } {
  return {
    command: 'sshpass',
    args: ['-e', 'sftp', '-q', '-o', 'BatchMode=no', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
      '-o', 'PubkeyAuthentication=no', '-P', String(port), '-b', '-', 'vtest@127.0.0.1'],
    env: { ...process.env, SSHPASS: VTEST_PASSWORD },
  };
}

/** Runs a batch with opensshSftp on the sshd peer; answers its time, and throws when it fails. */
export function sftpBatch(batch: string): number {
  const sftp = opensshSftp();
  const t0 = performance.now();
  const r = spawnSync(sftp.command, sftp.args, { input: batch, env: sftp.env });
  const ms = performance.now() - t0;
  if (r.status !== 0) throw new Error(`sftp failed: ${r.stderr.toString()}`);
  return ms;
}
