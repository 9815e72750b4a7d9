// The window's look in the real web view: the style sheet applies, the palette reaches the page,
// the side bar is a column at the left with an icon and a name on every button, and nothing
// overflows at the default size or at the smallest the window allows.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type Session, WebDriver, appCapabilities, appFolders } from './webdriver';

const ENTRIES = [
  'Today',
  'Find leads',
  'Leads',
  'Approval queue',
  'Replies',
  'Analytics',
  'Clients',
  'Calendar',
  'Money',
  'Galleries',
  'Setup',
];
const FOOT = ['Settings', 'About VISTREL'];

let home: string;
let driver: WebDriver;
let session: Session;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

interface Look {
  rules: number;
  background: string;
  palette: string;
  viewport: { width: number; height: number; scrollWidth: number; scrollHeight: number };
  side: Box & { scrollHeight: number; clientHeight: number };
  main: Box;
  buttons: {
    name: string;
    title: string | null;
    box: Box;
    icon: Box | null;
    drawn: { width: number; height: number } | null;
  }[];
}

// Everything the checks need, measured in the page in one go.
function look(): Promise<Look> {
  return session.execute<Look>(`
    const box = (e) => { const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
    // A colour as the page computes it, so "#f6f5f7" and "rgb(246, 245, 247)" compare equal.
    const computed = (value) => {
      const probe = document.createElement('div');
      probe.style.backgroundColor = value;
      document.body.appendChild(probe);
      const c = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return c;
    };
    const side = document.querySelector('nav.side');
    return {
      rules: document.styleSheets[0]?.cssRules.length ?? 0,
      background: getComputedStyle(document.body).backgroundColor,
      palette: computed(getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()),
      viewport: { width: innerWidth, height: innerHeight,
        scrollWidth: document.documentElement.scrollWidth, scrollHeight: document.documentElement.scrollHeight },
      side: { ...box(side), scrollHeight: side.scrollHeight, clientHeight: side.clientHeight },
      main: box(document.querySelector('main.main')),
      buttons: [...side.querySelectorAll('button')].map((b) => {
        const svg = b.querySelector('svg');
        const drawn = svg?.getBBox();
        return {
          name: b.getAttribute('aria-label') || b.textContent,
          title: b.getAttribute('title'),
          box: box(b),
          icon: svg ? box(svg) : null,
          drawn: drawn ? { width: drawn.width, height: drawn.height } : null,
        };
      }),
    };`);
}

async function sizeTo(width: number, height: number): Promise<void> {
  await session.setWindowRect({ width, height });
  for (let i = 0; i < 50; i++) {
    const [w, h] = await session.execute<[number, number]>('return [innerWidth, innerHeight]');
    if (w === width && h === height) break;
    await sleep(100);
  }
  // One more frame, so the layout has caught up with the new size.
  await session.executeAsync('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
}

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'vistrel-look-'));
  const env = appFolders(home);
  driver = await WebDriver.start({ env });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 20_000 });
  // A fresh profile opens on Set-up once the settings are in.
  for (let i = 0; i < 100; i++) {
    if (await session.execute('return !!document.querySelector("nav.side .foot")')) break;
    await sleep(100);
  }
});

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('the style sheet', () => {
  it('applies, with the palette\'s background on the body', async () => {
    const { rules, background, palette } = await look();
    expect(rules).toBeGreaterThan(0);
    // An unset --bg computes as transparent, which is also what an unstyled body shows.
    expect(palette).toMatch(/^rgb\(/);
    expect(background).toBe(palette);
  });
});

describe.each([
  { name: 'the default size', width: 1280, height: 820 },
  { name: 'the smallest size', width: 980, height: 640 },
])('at $name ($width×$height)', ({ width, height }) => {
  let seen: Look;

  beforeAll(async () => {
    await sizeTo(width, height);
    seen = await look();
  });

  it('fills the window exactly, with nothing overflowing it', () => {
    expect(seen.viewport).toEqual({ width, height, scrollWidth: width, scrollHeight: height });
  });

  it('keeps the side bar a full-height column at the left, beside the main area', () => {
    const { side, main } = seen;
    expect(side.left).toBe(0);
    expect(side.top).toBe(0);
    expect(side.height).toBe(height);
    expect(side.height).toBeGreaterThan(side.width);
    expect(main.left).toBeGreaterThanOrEqual(side.right);
    expect(main.right).toBe(width);
    // Every entry fits without scrolling the side bar.
    expect(side.scrollHeight).toBeLessThanOrEqual(side.clientHeight);
  });

  it('names every button and gives each an icon that is drawn, beside its label', () => {
    expect(seen.buttons.map((b) => b.name)).toEqual([...ENTRIES, ...FOOT]);
    expect(seen.buttons.slice(ENTRIES.length).map((b) => b.title)).toEqual(FOOT);
    for (const b of seen.buttons) {
      expect(b.icon, b.name).not.toBeNull();
      expect(b.icon!.width, b.name).toBeGreaterThan(0);
      expect(b.icon!.height, b.name).toBeGreaterThan(0);
      expect(b.drawn!.width * b.drawn!.height, b.name).toBeGreaterThan(0);
      // Inside its button, centred on the button's middle line.
      expect(b.icon!.left, b.name).toBeGreaterThanOrEqual(b.box.left);
      expect(b.icon!.right, b.name).toBeLessThanOrEqual(b.box.right);
      expect(Math.abs((b.icon!.top + b.icon!.bottom) / 2 - (b.box.top + b.box.bottom) / 2), b.name).toBeLessThan(1);
      // Within the side bar and the window.
      expect(b.box.left, b.name).toBeGreaterThanOrEqual(seen.side.left);
      expect(b.box.right, b.name).toBeLessThanOrEqual(seen.side.right);
      expect(b.box.bottom, b.name).toBeLessThanOrEqual(height);
    }
  });

  // A screen's heading spans the screen, so its right edge is the screen's.
  it("gives every screen the main area's full width", async () => {
    const short: Record<string, number> = {};
    for (const name of [...ENTRIES, ...FOOT]) {
      await session.execute(
        `[...document.querySelectorAll('nav.side button')].find((b) => (b.getAttribute('aria-label') || b.textContent) === arguments[0]).click()`,
        name,
      );
      // Until the screen's chunk is in: its stand-in is a bare heading.
      for (let i = 0; i < 100; i++) {
        if (await session.execute('return !document.querySelector("main.main > header.page-head:last-child")')) break;
        await sleep(100);
      }
      await session.executeAsync('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
      short[name] = await session.execute<number>(`
        const main = document.querySelector('main.main');
        // Inside its scroll bar, when the screen is taller than the window.
        const edge = main.getBoundingClientRect().left + main.clientLeft + main.clientWidth - parseFloat(getComputedStyle(main).paddingRight);
        return Math.round(edge - main.querySelector('.page-head').getBoundingClientRect().right);`);
    }
    await session.execute(`[...document.querySelectorAll('nav.side button')].find((b) => b.textContent === 'Setup').click()`);
    expect(short).toEqual(Object.fromEntries([...ENTRIES, ...FOOT].map((name) => [name, 0])));
  });

  it('puts the entries one under another and the foot buttons side by side at the bottom', () => {
    const boxes = seen.buttons.map((b) => b.box);
    const entries = boxes.slice(0, ENTRIES.length);
    entries.forEach((box, i) => {
      const above = entries[i - 1];
      if (above) expect(box.top, ENTRIES[i]).toBeGreaterThanOrEqual(above.bottom);
      expect(box.left, ENTRIES[i]).toBe(entries[0]?.left);
    });
    const [settings, about] = boxes.slice(ENTRIES.length);
    expect(settings?.top).toBe(about?.top);
    expect(about?.left).toBeGreaterThanOrEqual(settings?.right ?? Infinity);
    expect(settings?.top).toBeGreaterThan(entries.at(-1)?.bottom ?? Infinity);
  });
});

describe.each([
  { name: 'the default size', width: 1280, height: 820 },
  { name: 'the smallest size', width: 980, height: 640 },
])('Settings at $name ($width×$height)', ({ width, height }) => {
  // Measured as the window draws them: a choice's text and a number's digits against the room its
  // field leaves, on the settings page with the most fields side by side in a row.
  it('shows every value of the client e-mail rules whole', async () => {
    await sizeTo(width, height);
    await session.execute(`document.querySelector('nav.side .foot button[title="Settings"]').click()`);
    for (let i = 0; i < 100; i++) {
      const opened = await session.execute<boolean>(`
        const b = [...document.querySelectorAll('.settings-list button')].find((e) => e.textContent.trim() === 'Client emails');
        b?.click();
        return document.querySelectorAll('.rules-table tbody tr').length > 0;`);
      if (opened) break;
      await sleep(100);
    }
    await session.executeAsync('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
    const { fields, hidden } = await session.execute<{ fields: number; hidden: string[] }>(`
      const ctx = document.createElement('canvas').getContext('2d');
      const width = (e, t) => { ctx.font = getComputedStyle(e).font; return ctx.measureText(t).width; };
      const pad = (e) => { const c = getComputedStyle(e); return parseFloat(c.paddingLeft) + parseFloat(c.paddingRight); };
      const fields = [...document.querySelectorAll('.rules-table select, .rules-table input[type=number]')];
      return { fields: fields.length, hidden: fields.filter((e) => {
        const text = e.tagName === 'SELECT' ? e.options[e.selectedIndex]?.text ?? '' : e.value;
        const room = e.clientWidth - pad(e) - (e.tagName === 'SELECT' ? 4 : 18);
        return width(e, text) > room;
      }).map((e) => e.getAttribute('aria-label')) };`);
    expect(fields).toBeGreaterThan(0);
    expect(hidden).toEqual([]);
  });
});
