// The Set-up screen as a new user works it, and the stand-in geocoder its home step asks: shared
// by the set-up test and the season.

import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { nominatimResult } from '../js/mapStub';
import { type Session, screenDriver } from './webdriver';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const END = '\uE010';
const BACKSPACE = '\uE003';
const ENTER = '\uE007';

// The place every search of the stand-in geocoder finds.
export const HOME_LABEL = 'Portland, Cumberland County, Maine';

// OpenStreetMap's geocoder on loopback: every search finds Portland, Maine.
export async function startGeocoder(asked: string[]): Promise<{ server: Server; port: number }> {
  const server = createServer((req, res) => {
    req.resume();
    const url = new URL(req.url ?? '/', 'http://geocoder');
    asked.push(url.searchParams.get('q') ?? '');
    const found = url.pathname === '/search';
    res.writeHead(found ? 200 : 404, { 'content-type': 'application/json', connection: 'close' });
    res.end(
      JSON.stringify(
        found
          ? [
              nominatimResult({
                display: `${HOME_LABEL}, United States`,
                lat: '43.6610277',
                lon: '-70.2548596',
                address: { city: 'Portland', county: 'Cumberland County', state: 'Maine', 'ISO3166-2-lvl4': 'US-ME' },
              }),
            ]
          : { error: 'not found' },
      ),
    );
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return { server, port: (server.address() as AddressInfo).port };
}

// The page as a user reaches it: elements found by what they say, waited for as a screen loads.
export function setupPage(session: Session) {
  const { find, textOf, waitFor, field: fieldIn } = screenDriver(session);
  // A control of the open card by its label's own text.
  const field = (label: string) => fieldIn('.settings-card', label);
  // Types over what the field holds, as keys: to its end, a backspace for each character, the text.
  const type = async (label: string, text: string) => {
    const el = await field(label);
    const length = await session.execute<number>('return arguments[0].value.length', { [ELEMENT]: el });
    await session.sendKeys(el, END + BACKSPACE.repeat(length) + text);
  };
  // Picks a choice of a drop-down by its text, with the pointer.
  const choose = async (label: string, choice: string) => {
    const option = await session.execute<Record<string, string> | null>(
      `const l = [...document.querySelectorAll('.settings-card label.field')]
         .find((f) => f.querySelector('.field-label')?.firstChild?.textContent.trim() === arguments[0]);
       return [...(l?.querySelectorAll('option') ?? [])].find((o) => o.textContent.trim() === arguments[1]) ?? null;`,
      label,
      choice,
    );
    if (!option?.[ELEMENT]) throw new Error(`no choice "${choice}" in "${label}"`);
    await session.click(option[ELEMENT]);
  };
  // Picks a drop-down's choice by its value, with the pointer.
  const chooseValue = async (label: string, value: string) => {
    const option = await session.execute<Record<string, string> | null>(
      `const l = [...document.querySelectorAll('.settings-card label.field')]
         .find((f) => f.querySelector('.field-label')?.firstChild?.textContent.trim() === arguments[0]);
       return [...(l?.querySelectorAll('option') ?? [])].find((o) => o.value === arguments[1]) ?? null;`,
      label,
      value,
    );
    if (!option?.[ELEMENT]) throw new Error(`no choice "${value}" in "${label}"`);
    await session.click(option[ELEMENT]);
  };
  // The Set-up screen's main button: its text and whether it can be pressed.
  const mainButton = () =>
    session.execute<{ text: string; disabled: boolean }>(
      `const b = document.querySelector('.setup .page-head button.primary');
       return { text: b?.textContent.trim() ?? '', disabled: !!b?.disabled };`,
    );
  // Each step in the list, with whether its dot holds the check mark.
  const steps = () =>
    session.execute<{ label: string; done: boolean }[]>(
      `return [...document.querySelectorAll('.setup .settings-list button')].map((b) => ({
         label: b.querySelector('span:last-child').textContent.trim(),
         done: !!b.querySelector('.setup-dot.done'),
       }));`,
    );
  const done = async () => (await steps()).filter((s) => s.done).map((s) => s.label);
  const cardTitle = async () => (await textOf('.settings-card h2'))[0] ?? '';
  // Step 3 filled for the SMTP peer over STARTTLS, up to the test mail's button being pressed.
  const fillMailbox = async (from: string) => {
    await waitFor('step 3', async () => (await cardTitle()) === '3. Sending mailbox');
    await type('SMTP server', 'localhost');
    await type('Port', '10587');
    await choose('Security', 'STARTTLS (587)');
    await type('Username', 'vtest');
    await session.sendKeys(await field('Password'), 'vtest-pw' + ENTER);
    await waitFor('the password saved', async () =>
      /^Saved .*\. Paste to replace\.$/.test(
        await session.execute<string>(`return document.querySelector('.settings-card input[type="password"]')?.placeholder ?? ''`),
      ),
    );
    await type('From name', 'Arlo Reyes');
    await type('From email', from);
    await session.click(await find('.settings-card button', 'Send test email to myself'));
  };
  return {
    find,
    textOf,
    waitFor,
    field,
    type,
    choose,
    chooseValue,
    mainButton,
    steps,
    done,
    cardTitle,
    fillMailbox,
    click: async (selector: string, text: string | null) => session.click(await find(selector, text)),
  };
}
