// A fresh front-end "page" for Vitest: new copies of the core modules (so the database handle and
// the settings cache start empty, as after a reload) on a Node transport whose config folder
// stands in for the application's.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, vi } from 'vitest';
import type { NodeTransport, NodeTransportOptions } from '../../framework/js/node';

export interface Page {
  configDir: string;
  // The database file the page opens.
  dbFile: string;
  transport: NodeTransport;
  db: typeof import('../../front/core/data/db');
  settings: typeof import('../../front/core/settings/settings');
  // Closes this page's databases; the folder stays for the next page on it.
  close(): void;
}

const made: string[] = [];

// A new, empty config folder; removed by removeFolders().
export function newFolder(): string {
  const dir = mkdtempSync(join(tmpdir(), 'vistrel-page-'));
  made.push(dir);
  return dir;
}

export function removeFolders(): void {
  for (const dir of made.splice(0)) rmSync(dir, { recursive: true, force: true });
}

// Opens a page on configDir (a new folder when omitted). Modules are loaded after the reset,
// so the page's db and settings modules share one transport module with the framework.
// `options` reach the Node transport (e.g. the loopback servers public-only requests may reach).
export async function openPage(
  configDir = newFolder(),
  options: Omit<NodeTransportOptions, 'configDir'> = {},
): Promise<Page> {
  vi.resetModules();
  const { nodeTransport } = await import('../../framework/js/node');
  const { setTransport } = await import('../../framework/js/transport');
  const transport = nodeTransport({ ...options, configDir });
  setTransport(transport);
  const db = await import('../../front/core/data/db');
  const settings = await import('../../front/core/settings/settings');
  // As the app's start does: the reactions that cross subsystems are connected.
  (await import('../../front/app/hooks')).connectHooks();
  return {
    configDir,
    dbFile: join(configDir, 'vistrel.db'),
    transport,
    db,
    settings,
    close: () => transport.close(),
  };
}

export type PageOptions = Omit<NodeTransportOptions, 'configDir'>;

// A fresh page for each test of the file, closed after it; read `.page` inside the tests.
// `options` may be a function, for servers whose ports are known only once they have started.
export function usePage(options: PageOptions | (() => PageOptions) = {}): { readonly page: Page } {
  const current = {} as { page: Page };
  beforeEach(async () => {
    current.page = await openPage(undefined, typeof options === 'function' ? options() : options);
  });
  afterEach(() => {
    current.page.close();
    removeFolders();
  });
  return current;
}

interface LoopbackStub {
  url: string;
  reset(): void;
  close(): Promise<void>;
}

// Starts a loopback stub for the test file, with its address where the mocked config reads it
// (`hosts.url`), and forgets what each test left on it (`reset`, then `onEach`); read it inside
// the tests as `.stub`, or by the name given in `as`.
export function useStub<S extends LoopbackStub, K extends string = 'stub'>(
  start: () => Promise<S>,
  { hosts, as, onEach }: { hosts?: { url: string }; as?: K; onEach?: () => void } = {},
): { readonly [P in K]: S } {
  let stub: S;
  beforeAll(async () => {
    stub = await start();
    if (hosts) hosts.url = stub.url;
  });
  afterAll(() => stub.close());
  beforeEach(() => {
    stub.reset();
    onEach?.();
  });
  return Object.defineProperty({}, as ?? 'stub', { get: () => stub, enumerable: true }) as { readonly [P in K]: S };
}
