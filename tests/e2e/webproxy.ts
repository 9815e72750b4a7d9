// The test web proxy (tests/peers/webproxy.mjs) from a test's side: the app's proxy settings,
// and the loopback stub each outside host name goes to.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { root } from './bundle';
import { type AppWindow, type AppWindowOptions, freePort, openAppWindow } from './webdriver';

/** A running test web proxy: its "127.0.0.1:PORT", and the token that its routes take. */
export interface WebProxy {
  address: string;
  token: string;
}

/** The proxy on `address` that webproxy.sh started in `dir`. */
export function proxyIn(dir: string, address: string): WebProxy {
  return { address, token: readFileSync(join(dir, 'webproxy.token'), 'utf8').trim() };
}

/** The proxy that scripts/test starts (VISTREL_WEB_PROXY, in VISTREL_WEB_PROXY_DIR), if this run has it. */
export function runWebProxy(): WebProxy | undefined {
  const { VISTREL_WEB_PROXY: address, VISTREL_WEB_PROXY_DIR: dir } = process.env;
  return address && dir ? proxyIn(dir, address) : undefined;
}

/**
 * The app's environment for going through the proxy, as a user behind one has it. Loopback goes
 * direct: WebKitWebDriver reaches the app's automation socket there, through the same settings.
 */
export function proxyEnv(proxy: WebProxy): NodeJS.ProcessEnv {
  const direct = '127.0.0.1,localhost';
  const address = `http://${proxy.address}`;
  // Both spellings, so a proxy set in the caller's own environment can't take over.
  return {
    http_proxy: address,
    https_proxy: address,
    HTTPS_PROXY: address,
    all_proxy: '',
    ALL_PROXY: '',
    no_proxy: direct,
    NO_PROXY: direct,
  };
}

/** Sends each host name to its loopback "127.0.0.1:port"; null takes a host out again. */
export async function routeHosts(proxy: WebProxy, routes: Record<string, string | null>): Promise<void> {
  const res = await fetch(`http://${proxy.address}/routes`, {
    method: 'PUT',
    headers: { authorization: `Bearer ${proxy.token}` },
    body: JSON.stringify(routes),
  });
  if (res.status !== 204) throw new Error(`the web proxy refused the routes: ${await res.text()}`);
}

/** "127.0.0.1:port" of a URL's server. */
export function hostPort(url: string): string {
  return new URL(url).host;
}

export interface OwnProxy extends WebProxy {
  stop(): void;
}

/**
 * The run's proxy (stop() leaves it running), else, for runs outside scripts/test (the
 * benchmarks), one of its own on a free port, with a test CA that the system store trusts until
 * stop().
 */
export async function anyWebProxy(): Promise<OwnProxy> {
  const run = runWebProxy();
  return run ? { ...run, stop: () => {} } : startWebProxy();
}

async function startWebProxy(): Promise<OwnProxy> {
  const dir = mkdtempSync(join(tmpdir(), 'vistrel-webproxy-'));
  const port = await freePort();
  const run = (script: string, ...args: string[]) => {
    const r = spawnSync(join(root, 'tests/peers', script), args, { stdio: ['ignore', 'ignore', 'pipe'] });
    if (r.status !== 0) throw new Error(`${script} ${args[0]} failed: ${r.stderr.toString()}`);
  };
  const stop = () => {
    spawnSync(join(root, 'tests/peers/webproxy.sh'), ['stop', dir]);
    spawnSync(join(root, 'tests/peers/common.sh'), ['--untrust']);
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    run('common.sh', dir);
    run('webproxy.sh', 'start', dir, String(port));
    return { ...proxyIn(dir, `127.0.0.1:${port}`), stop };
  } catch (e) {
    stop();
    throw e;
  }
}

export type ProxiedWindow = AppWindow;

/**
 * The real app on a new home, reaching each host name of `routes` (to its loopback
 * "127.0.0.1:port") only through the test web proxy: the run's, else one of its own.
 */
export async function windowBehindProxy(
  prefix: string,
  routes: Record<string, string>,
  { env = {}, ...options }: AppWindowOptions = {},
): Promise<ProxiedWindow> {
  const proxy = await anyWebProxy();
  const unroute = async () => {
    await routeHosts(proxy, Object.fromEntries(Object.keys(routes).map((h) => [h, null]))).catch(() => {});
    proxy.stop();
  };
  try {
    await routeHosts(proxy, routes);
    const app = await openAppWindow(prefix, { ...options, env: { ...proxyEnv(proxy), ...env } });
    return {
      ...app,
      close: async () => {
        await app.close();
        await unroute();
      },
    };
  } catch (e) {
    await unroute();
    throw e;
  }
}
