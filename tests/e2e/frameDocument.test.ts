// A document handed to the core for a frame, in the real window: shown in a sandboxed frame of the
// app's page, its inline script runs, and it reaches neither the app's files nor the core.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type AppWindow, openAppWindow, until } from './webdriver';

let app: AppWindow;

// The key under which WebDriver passes an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Its script writes a marker, so a blocked script shows as a missing marker.
const DOCUMENT = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>framed</title>
<style>#marker { color: rgb(7, 8, 9); }</style></head>
<body><p>caf\u00e9</p><script>
const p = document.createElement("p");
p.id = "marker";
p.textContent = "script ran";
document.body.append(p);
</script></body></html>`;

// Runs in the app's page: hands the document over and shows it in a frame with the attributes given.
const SHOW = `const [html, sandbox, done] = arguments;
window.vistrel.invoke("plugin:app|frame_document", { html }).then((address) => {
  const frame = document.createElement("iframe");
  frame.id = "framed";
  if (sandbox !== null) frame.setAttribute("sandbox", sandbox);
  frame.src = address;
  document.getElementById("framed")?.remove();
  document.body.append(frame);
  done(address);
}, (e) => done("refused: " + e));`;

// Runs in the frame: what its script may reach.
const PROBE = `const done = arguments[0];
(async () => {
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
  const r = { origin: self.origin, page: typeof window.vistrel };
  r.fetch = await fetch("app://vistrel/index.html").then((x) => "status " + x.status, () => "failed");
  try { r.parent = typeof parent.vistrel; } catch { r.parent = "blocked"; }
  const handler = window.webkit?.messageHandlers?.vistrel;
  r.handler = typeof handler;
  // A call as the page script makes it, but with a guessed nonce: only the top page has the real one.
  if (handler)
    r.post = await handler.postMessage(JSON.stringify({ t: "0".repeat(32), n: "plugin:app|version", a: {} })).then(
      (x) => "answered " + x,
      (e) => "refused: " + (e?.message ?? e),
    );
  await new Promise((r) => setTimeout(r, 100));
  r.violations = violations;
  done(r);
})();`;

interface Probe {
  origin: string;
  page: string;
  fetch: string;
  parent: string;
  handler: string;
  post?: string;
  violations: string[];
}

interface Shown {
  address: string;
  marker: string;
  color: string;
  probe: Probe;
}

async function showAndProbe(sandbox: string | null): Promise<Shown> {
  const { session } = app;
  const address = await session.executeAsync<string>(SHOW, DOCUMENT, sandbox);
  await session.switchToFrame({ [ELEMENT]: await session.findElement('#framed') });
  try {
    const marker = await until('the marker', () =>
      session.execute<string | null>('return document.getElementById("marker")?.textContent ?? null'),
    );
    const color = await session.execute<string>('return getComputedStyle(document.getElementById("marker")).color');
    const probe = await session.executeAsync<Probe>(PROBE);
    return { address, marker, color, probe };
  } finally {
    await session.switchToFrame(null);
  }
}

beforeAll(async () => {
  app = await openAppWindow('vistrel-frames-');
  await until('the page script', () => app.session.execute<boolean>('return typeof window.vistrel === "object"'));
});

afterAll(async () => {
  await app?.close();
});

describe('a framed document', () => {
  // Without the attribute the served policy's own sandbox still holds.
  it.each([
    { name: 'sandbox="allow-scripts"', sandbox: 'allow-scripts' },
    { name: 'no sandbox attribute', sandbox: null },
  ])('runs its inline script and reaches neither the app nor the core, with $name', async ({ sandbox }) => {
    const { address, marker, color, probe } = await showAndProbe(sandbox);
    expect(address).toMatch(/^app:\/\/vistrel\/frames\/\d+\.html$/);
    expect(marker).toBe('script ran');
    expect(color).toBe('rgb(7, 8, 9)');
    expect(probe.origin).toBe('null');
    expect(probe.page).toBe('undefined');
    expect(probe.fetch).toBe('failed');
    expect(probe.violations).toEqual(['connect-src']);
    expect(probe.parent).toBe('blocked');
    // WebKitGTK hands every frame the message handler; the core refuses a call without the nonce.
    expect(probe.handler).toBe('object');
    expect(probe.post).toBe("refused: Refused: the call didn't come from the application's page.");
  });

  it('is numbered up from the last, and the app page keeps its own policy', async () => {
    type Answer = { first: number; next: number; page: string | null; frame: string | null };
    const policies = await app.session.executeAsync<Answer>(
      `const done = arguments[0];
       (async () => {
         const add = (html) => window.vistrel.invoke("plugin:app|frame_document", { html });
         const n = (address) => Number(address.match(/(\\d+)\\.html$/)[1]);
         const first = await add("<p>a</p>");
         const next = await add("<p>b</p>");
         const page = (await fetch("/index.html")).headers.get("content-security-policy");
         const frame = (await fetch(next)).headers.get("content-security-policy");
         done({ first: n(first), next: n(next), page, frame });
       })();`,
    );
    expect(policies.next).toBe(policies.first + 1);
    expect(policies.frame).toBe(
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline' https:; font-src https: data:; " +
        "img-src https: data:; base-uri 'none'; form-action 'none'; frame-ancestors app://vistrel; sandbox allow-scripts",
    );
    expect(policies.page).toMatch(/script-src 'self';.*frame-ancestors 'none'/);
  });
});
