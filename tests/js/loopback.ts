// What the loopback stand-ins in this folder have in common: a server on a free 127.0.0.1 port,
// their address where every copy of a stub module finds it, the mocked config reading it, and
// the transport's requests on the wire for the fake clocks.
// Free of test-runner imports: end-to-end tests and benchmarks use it from plain Node.

import diagnostics from 'node:diagnostics_channel';
import { type ClientRequest, type IncomingMessage, type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';

// Listens on a free loopback port; the server's address.
export async function listenOnLoopback(server: Server): Promise<string> {
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
}

// Closes the server, open connections and all.
export function closeServer(server: Server): Promise<void> {
  server.closeAllConnections();
  return new Promise((resolve) => server.close(() => resolve()));
}

// State kept once for every copy of a stub module (`name` is the module's): a page's module reset
// makes new copies, while the mocked config module that reads the stub's address outlives them.
export function sharedState<T extends object>(name: string, initial: T): T {
  return ((globalThis as Record<symbol, unknown>)[Symbol.for(`vistrel.${name}`)] ??= initial) as T;
}

// Adds replies behind those already queued under `key`.
export function enqueue<K, R>(queued: Map<K, R[]>, key: K, replies: readonly R[]): void {
  queued.set(key, [...(queued.get(key) ?? []), ...replies]);
}

// The config module with `name` read through `get` when a request is built. The other getters are
// kept as getters, so the stubs' config wrappers compose in any order.
export function withGetter<T extends object>(config: T, name: string, get: () => unknown): T {
  const descriptors = Object.getOwnPropertyDescriptors(config);
  for (const d of Object.values(descriptors)) d.configurable = true;
  const out = Object.defineProperties({}, descriptors) as T;
  return Object.defineProperty(out, name, { get, enumerable: true });
}

interface PageMap {
  url: string;
  // The paths asked for, in order, since the last reset.
  asked: string[];
  reset(): void;
  close(): Promise<void>;
}

// A site whose pages the test sets: `pages()` maps a path (with its query) to the HTML served
// there; anything else is a 404.
export async function startPageMap(pages: () => Readonly<Record<string, string>>): Promise<PageMap> {
  const asked: string[] = [];
  const server = createServer((req, res) => {
    asked.push(req.url ?? '');
    const html = pages()[req.url ?? ''];
    res.statusCode = html === undefined ? 404 : 200;
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(html ?? 'not here');
  });
  return {
    url: await listenOnLoopback(server),
    asked,
    reset: () => void (asked.length = 0),
    close: () => closeServer(server),
  };
}

// ---- the wire ----

// The transport's requests in flight: sent, their answer not yet read to the end.
export const onTheWire = new Set<ClientRequest>();

// node:http announces each request it starts; it leaves the wire once its answer has been read
// to the end, or it has failed.
function onRequestStart(message: unknown): void {
  const { request } = message as { request: ClientRequest };
  onTheWire.add(request);
  request.once('response', (res: IncomingMessage) => res.once('end', () => onTheWire.delete(request)));
  request.once('close', () => onTheWire.delete(request));
}

// Keeps onTheWire up to date until the returned function is called.
export function watchTheWire(): () => void {
  diagnostics.subscribe('http.client.request.start', onRequestStart);
  return () => diagnostics.unsubscribe('http.client.request.start', onRequestStart);
}

// Starts call and runs `step` until its promise has settled, failing after ten real seconds; the
// promise is wrapped, so awaiting the result does not await the call's outcome.
export async function stepUntilSettled<T>(call: () => Promise<T>, step: () => Promise<void>): Promise<{ outcome: Promise<T> }> {
  let settled = false;
  const outcome = call();
  outcome.then(
    () => (settled = true),
    () => (settled = true),
  );
  const deadline = performance.now() + 10_000;
  while (!settled) {
    if (performance.now() > deadline) throw new Error('The call did not finish.');
    await step();
  }
  return { outcome };
}
