// The About screen and the set-up guide box in the real window: the version the core reports, a
// build without an update key saying so instead of offering a check, and the guide box keeping
// its open state per screen across a restart of the page.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type AppWindow, openAppWindow } from './webdriver';

let app: AppWindow;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Waits up to 10 s for the script to answer something other than null, and answers it.
async function until<T>(script: string): Promise<T> {
  for (let i = 0; i < 100; i++) {
    const value = await app.session.execute<T | null>(script);
    if (value !== null) return value;
    await sleep(100);
  }
  throw new Error(`Timed out: ${script}`);
}

// A side-bar button by its name or, for the icon buttons, its title.
async function clickSide(label: string) {
  await app.session.execute(
    `const label = arguments[0];
     [...document.querySelectorAll('nav.side button')].find((b) => b.title === label || b.textContent.trim() === label).click();`,
    label,
  );
}

beforeAll(async () => {
  app = await openAppWindow('vistrel-about-');
  await until('return document.querySelector("main h1") ? true : null');
});

afterAll(async () => {
  await app?.close();
});

describe('About', () => {
  it("shows the core's version and, without an update key, no check", async () => {
    await clickSide('About VISTREL');
    expect(await until<string>('return document.querySelector(".about-version")?.textContent ?? null')).toBe(
      'Version 1.0.0 · US only',
    );
    expect(
      await until<string>(
        'const s = document.querySelector(".about-update")?.textContent; return s ? s : null',
      ),
    ).toBe("Updates aren't set up in this build.");
    const buttons = await app.session.execute<string[]>(
      'return [...document.querySelectorAll("main button")].map((b) => b.textContent)',
    );
    expect(buttons).not.toContain('Check for updates');
    expect(buttons).toEqual(expect.arrayContaining(['Run setup again', 'Settings']));
  });
});

describe('set-up guide box', () => {
  it('starts open on Set-up and closed on Settings, and remembers a change after a reload', async () => {
    const summary = 'return document.querySelector("details.howto summary")?.textContent ?? null';
    await clickSide('Settings');
    expect(await until<string>(summary)).toBe('How to set this up · 8 steps');

    await app.session.click(await app.session.findElement('details.howto summary'));
    expect(await until<string>(summary)).toBe('How to set this up');
    await app.session.refresh();
    await until('return document.querySelector("main h1") ? true : null');
    await clickSide('Settings');
    expect(await until<string>(summary)).toBe('How to set this up');

    await clickSide('Setup');
    expect(await until<string>(summary)).toBe('How to set this up');
    expect(await app.session.execute('return document.querySelectorAll("details.howto ol li").length')).toBe(8);
  });
});
