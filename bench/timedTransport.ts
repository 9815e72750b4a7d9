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
