// Outside programs run and timed by a small Node process of their own. Started from a benchmark's
// process, each fork leaves that large process's memory to be faulted in again page by page as it
// is next written: the run of ours after it took up to three times as long (leadHistory(90): about
// 540 ms against 180 ms), a cost the app, starting no processes, never pays. The benchmark's event
// loop stays free meanwhile, so its loopback stubs answer the programs as they answer ours.

import { type ChildProcess, type ExecFileSyncOptions, execFileSync, spawn } from 'node:child_process';

// The peers' programs, the system packages' own: the ones on PATH may be others (a Python without
// the modules the scripts read with).
export const SQLITE3 = '/usr/bin/sqlite3';
export const CURL = '/usr/bin/curl';
export const PYTHON3 = '/usr/bin/python3';

interface Command {
  file: string;
  args: string[];
  /** As execFileSync takes them; `env` is added to the launcher's own environment. */
  options?: Pick<ExecFileSyncOptions, 'input' | 'maxBuffer' | 'stdio'> & { env?: NodeJS.ProcessEnv };
}

interface Launched {
  ms: number;
  /** The length of what the program wrote to its standard output, when it was piped. */
  bytes: number;
}

interface Launcher {
  /** Runs the commands one after another, each timed on its own; a failed one fails them all. */
  run<C extends Command[]>(commands: [...C]): Promise<{ [K in keyof C]: Launched }>;
  stop(): void;
}

const LAUNCHER = `
const { execFileSync } = require('node:child_process');
process.on('message', (commands) => {
  const out = [];
  for (const { file, args, options = {} } of commands) {
    const t0 = performance.now();
    const written = execFileSync(file, args, { ...options, env: { ...process.env, ...options.env } });
    out.push({ ms: performance.now() - t0, bytes: written ? written.length : 0 });
  }
  process.send(out);
});`;

/** A launcher started at its first run; stop() ends it. */
export function commandLauncher(): Launcher {
  let child: ChildProcess | null = null;
  return {
    run(commands) {
      child ??= spawn(process.execPath, ['-e', LAUNCHER], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
      const launcher = child;
      return new Promise((resolve, reject) => {
        const exit = (code: number | null) => reject(new Error(`the launcher ended (${code})`));
        launcher.once('exit', exit);
        launcher.once('message', (answer) => {
          launcher.off('exit', exit);
          resolve(answer as never);
        });
        launcher.send(commands);
      });
    },
    stop: () => child?.kill(),
  };
}

/** A program's version, as `pattern`'s first group finds it in what `args` make it print. */
export const toolVersion = (file: string, args: string[], pattern: RegExp) => pattern.exec(execFileSync(file, args).toString())?.[1] ?? '?';

export interface SqlStep<V> {
  sql: string;
  values: V[];
}

/**
 * A sqlite3 shell script running each step's SQL with its values bound as $1, $2, …, each value
 * as `literal` writes it (given its step's place and its own).
 */
export function parameterScript<V>(steps: readonly SqlStep<V>[], literal: (v: V, step: number, i: number) => string): string {
  return steps
    .flatMap(({ sql, values }, k) => ['.parameter clear', ...values.map((v, i) => `.parameter set $${i + 1} ${literal(v, k, i)}`), `${sql};`])
    .join('\n');
}

/** The sqlite3 shell running `script` on `file`, printing the rows as JSON, through `launcher`. */
export async function sqliteJson(launcher: Launcher, file: string, script: string): Promise<Launched> {
  const [run] = await launcher.run([{ file: SQLITE3, args: ['-json', file], options: { input: script, maxBuffer: 1 << 30 } }]);
  return run;
}
