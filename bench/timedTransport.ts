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
        const q = command.startsWith('plugin:sql|') && typeof a?.query === 'string' ? a.query.trim() : '';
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
