// Window script text that puts a bundle's transport in place with one that times every command
// it passes to the app (SQL by statement and table, so each look-up and insert show on their
// own) into `bridge`: { [command]: { calls, ms } }. `after` is script text run after each call,
// with `command` and `a` (its arguments) in scope. Declares `real` (the app's own transport) and
// `bridge`; the bundle named `name` must export setTransport.
export function timedTransport(name: string, after = ''): string {
  return `
  const real = window.vistrel;
  const bridge = {};
  ${name}.setTransport({
    listen: (event, handler) => real.listen(event, handler),
    invoke: async (command, a) => {
      const t = performance.now();
      try {
        return await real.invoke(command, a);
      } finally {
        // A batch by its first statement.
        const text = a?.query ?? a?.statements?.[0]?.query;
        const q = command.startsWith('plugin:sql|') && typeof text === 'string' ? text.trim() : '';
        const verb = q.split(/\\s+/, 1)[0].toUpperCase();
        const table = [...q.matchAll(/\\b(?:FROM|INTO|UPDATE|JOIN)\\s+(\\w+)/gi)].map((x) => x[1]).find((t) => t !== 'json_each');
        const key = q ? command + ' ' + verb + ' ' + (table ?? '') : command;
        const b = (bridge[key] ??= { calls: 0, ms: 0 });
        b.calls++;
        b.ms += performance.now() - t;
        ${after}
      }
    },
  });`;
}

// Window script text for one timed run of `call` (script text over `p`, e.g. "p.publishSlots()")
// in one copy of the bundle `name` for all runs (one database handle, one settings cache, as the
// app has), opened before the clock starts. Answers { ms, [result]: what the call answered,
// files: what sftp_publish sent (only when the script's first argument is true), bridge }.
export function timedPublish(name: string, call: string, result: string): string {
  return `
  const p = (window.__${name} ??= ${name});
  await p.db();
  await p.loadSettings();
  let files = null;
  ${timedTransport('p', "if (command === 'sftp_publish') files = a.files;")}
  const t0 = performance.now();
  let ${result};
  try {
    ${result} = await ${call};
  } finally {
    p.setTransport(null);
  }
  return { ms: performance.now() - t0, ${result}, files: args[0] ? files : null, bridge };`;
}

/** What timedTransport's `bridge` holds for one command. */
interface BridgeTimes {
  calls: number;
  ms: number;
}

/** The calls and time of the commands `pred` picks, summed. */
export const bridgeSum = (bridge: Record<string, BridgeTimes>, pred: (command: string) => boolean): BridgeTimes =>
  Object.entries(bridge).reduce((acc, [n, x]) => (pred(n) ? { calls: acc.calls + x.calls, ms: acc.ms + x.ms } : acc), { calls: 0, ms: 0 });

/** What timedCalls answers. */
export interface TimedCalls {
  ms: number[];
  bridge: Record<string, BridgeTimes>;
  captured: number;
  // The calls that answered something.
  done: number;
}

// Window script text that makes `call` (script text over `id`, e.g. "p.sendDraft(id, args[1])")
// for each id of args[0], one after another, through timedTransport, each call timed, and keeps
// the payloads of the commands `kept` names in window.__benchPayloads, as [command, a]. The bundle
// named `name` must export setTransport.
export function timedCalls(name: string, call: string, kept: string[]): string {
  return `
  const [ids] = args;
  const payloads = (window.__benchPayloads = []);
  ${timedTransport(name, `if (${JSON.stringify(kept)}.includes(command)) payloads.push([command, a]);`)}
  const ms = [];
  let done = 0;
  try {
    for (const id of ids) {
      const t = performance.now();
      if (await ${call}) done++;
      ms.push(performance.now() - t);
    }
  } finally {
    ${name}.setTransport(null);
  }
  return { ms, bridge, captured: payloads.length, done };`;
}

// Window script text for the floor under timedCalls: the payloads it kept, again in their order,
// straight to the core, `per` of them (one call's) timed together; answers each group's time.
export const replayPayloads = (per: number) => `
  const payloads = window.__benchPayloads;
  const ms = [];
  for (let i = 0; i < payloads.length; i += ${per}) {
    const t = performance.now();
    for (const [command, a] of payloads.slice(i, i + ${per})) await window.vistrel.invoke(command, a);
    ms.push(performance.now() - t);
  }
  return ms;`;

/** The bridge's calls and time three ways: the `wire` commands, SQL, and the rest. */
export function bridgeParts(bridge: Record<string, BridgeTimes>, wire: string[]): Record<'wire' | 'sql' | 'other', BridgeTimes> {
  const sql = (n: string) => n.startsWith('plugin:sql|');
  return {
    wire: bridgeSum(bridge, (n) => wire.includes(n)),
    sql: bridgeSum(bridge, sql),
    other: bridgeSum(bridge, (n) => !wire.includes(n) && !sql(n)),
  };
}

/** Each command, the slowest first: "name N× the mean call". */
export const commandsBySlowest = (bridge: Record<string, BridgeTimes>) =>
  Object.entries(bridge)
    .sort((x, y) => y[1].ms - x[1].ms)
    .map(([n, x]) => `${n} ${x.calls}× ${(x.ms / x.calls).toFixed(1)} ms`);
