// Front-end modules bundled by Vite into one script for the real window: WebDriver's execute
// runs a function body, which can import nothing, so the modules come inlined in it. Each run
// of the script is a fresh copy of the modules, as a new page has.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { type Plugin, build } from 'vite';

/** The checkout's root, for the absolute imports an entry names. */
export const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));

interface BundleOptions {
  /** 'iife' (default) defines a global `name`; 'es' is a module, for Node. */
  format?: 'iife' | 'es';
  /** The global the IIFE assigns its exports to. */
  name?: string;
  /** Imports left out of the bundle (Node's own modules always are). */
  external?: (string | RegExp)[];
  /** Vite plugins for the build (the entry is a file named entry.ts in a temporary folder). */
  plugins?: Plugin[];
}

/**
 * Bundles `entry`, the text of a module whose imports are absolute paths (`${root}/front/…`),
 * into one script. With the default 'iife' format it declares `var NAME = { …exports }`, so a
 * script for executeAsync is `${code}\n` followed by the body that uses NAME.
 */
export async function bundle(
  entry: string,
  { format = 'iife', name = 'bundled', external = [], plugins = [] }: BundleOptions = {},
): Promise<string> {
  const dir = mkdtempSync(join(tmpdir(), 'vistrel-bundle-'));
  try {
    const file = join(dir, 'entry.ts');
    writeFileSync(file, entry);
    const out = await build({
      configFile: false,
      logLevel: 'silent',
      root,
      plugins,
      // As in the app's own build: React (reached through the app's hooks) reads the mode.
      define: { 'process.env.NODE_ENV': JSON.stringify('production') },
      build: {
        write: false,
        minify: false,
        lib: { entry: file, formats: [format], name, fileName: name },
        rollupOptions: { external: [/^node:/, ...external], output: { codeSplitting: false } },
      },
    });
    const chunks = (Array.isArray(out) ? out[0]! : out) as { output: { code?: string }[] };
    if (chunks.output.length !== 1 || !chunks.output[0]!.code) {
      throw new Error(`the ${format} bundle has ${chunks.output.length} chunks`);
    }
    return chunks.output[0]!.code;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** What a window session can run a script in; WebDriver's Session has it. */
interface ScriptRunner {
  executeAsync<T>(script: string, ...args: unknown[]): Promise<T>;
}

/**
 * Runs `body` as an async function in the window after the bundled `code`; `args` reach it as
 * `args`. Resolves to what it returns, or rejects with the text of what it threw.
 */
export async function runBundled<T>(session: ScriptRunner, code: string, body: string, ...args: unknown[]): Promise<T> {
  const out = await session.executeAsync<{ ok: T } | { error: string }>(
    `${code}
     const done = arguments[arguments.length - 1];
     (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
       .then((ok) => done({ ok: ok ?? null }), (e) => done({ error: String((e && e.message) || e) }));`,
    ...args,
  );
  if ('error' in out) throw new Error(out.error);
  return out.ok;
}

/**
 * Scripts for a window with the app's modules: `invoke`, the settings, the database and the
 * further `exports` lines, bundled as `name`. `run` runs a script after them (see runBundled);
 * `select` reads the app's database.
 */
export async function appScripts(session: ScriptRunner, name: string, exports = '') {
  const code = await bundle(
    `export { invoke } from '${root}/framework/js/index';
     export { saveSettings, loadSettings } from '${root}/front/core/settings/settings';
     export { db } from '${root}/front/core/data/db';
     ${exports}`,
    { name },
  );
  const run = <T>(body: string, ...args: unknown[]) => runBundled<T>(session, code, body, ...args);
  const select = <T>(query: string, values: unknown[] = []) =>
    run<T[]>(`const [q, v] = args; return (await ${name}.db()).select(q, v);`, query, values);
  return { run, select };
}
