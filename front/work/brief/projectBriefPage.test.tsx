// The shoot brief's page: what it says to whom, text from the project kept inert, and its own
// script run in a browser-like document (the draft kept on the device, the post, "Sending…",
// what the client sees after it went through or failed).

import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEFAULTS, type Settings } from '../../core/settings/settings';
import { briefPageHtml } from './projectBriefPage';

const SLUG = 'k3m9x2p7q4r8s5t6v2w3';
const KEY = `brief${SLUG}`;
const SETTINGS = { ...DEFAULTS, businessName: 'Harbor Light', fromEmail: 'arlo@harborlight.photo' } as Settings;
const PROJECT = { title: 'Lin launch', slug: SLUG };

const bodyText = (html: string) => new DOMParser().parseFromString(html, 'text/html').body.textContent ?? '';

describe('briefPageHtml', () => {
  it.each([
    { name: '  maya   lin ', sent: false, greeting: 'Hi maya. A few questions so I can plan', again: false },
    { name: '', sent: false, greeting: 'A few questions so I can plan', again: false },
    { name: 'Jo', sent: true, greeting: 'Hi Jo. A few questions', again: true },
  ])('greets $name (sent before: $sent)', ({ name, sent, greeting, again }) => {
    const doc = new DOMParser().parseFromString(briefPageHtml(SETTINGS, PROJECT, name, sent), 'text/html');
    const intro = [...doc.querySelectorAll('p')].map((p) => p.textContent ?? '').find((t) => t.includes('A few questions')) ?? '';
    expect(intro.startsWith(greeting)).toBe(true);
    expect(intro.endsWith(" You've already sent this once. Sending it again replaces your earlier answers.")).toBe(again);
    expect(doc.title).toBe('Shoot brief: Lin launch · Harbor Light');
  });

  it('lays out every question in order with its hint, rows or boxes, and a way back', () => {
    const doc = new DOMParser().parseFromString(briefPageHtml(SETTINGS, PROJECT, 'Maya', false), 'text/html');
    const form = doc.getElementById('brief')!;
    const fields = [...form.querySelectorAll('input:not([type=checkbox]), textarea')].map((f) =>
      f.tagName === 'TEXTAREA' ? `${f.id}:${f.getAttribute('rows')}` : f.id,
    );
    expect(fields).toEqual(['q-contact', 'q-schedule:5', 'q-people:3', 'q-musts:4', 'q-avoid:2', 'q-logistics:3', 'q-deadline', 'q-extra:3', 'website']);
    expect([...form.querySelectorAll<HTMLInputElement>('input[name=uses]')].map((b) => b.value)).toHaveLength(7);
    expect(form.querySelector('legend')?.textContent).toBe('Where will the photos go?');
    expect(form.querySelector('label[for=q-extra] + textarea')).not.toBeNull();
    expect(form.querySelector('label[for=q-contact] + .hint')?.textContent).toBe('A name and a cell number for the day.');
    expect(doc.querySelector('a[href="../"]')?.textContent).toBe('Back to your project page');
  });

  it('keeps text from the project and the settings inert', () => {
    const evil = '</script><img src=x onerror="alert(1)">"\'&';
    const html = briefPageHtml({ ...SETTINGS, businessName: evil } as Settings, { title: evil, slug: `${SLUG}</script>` }, evil, false);
    const doc = new DOMParser().parseFromString(html, 'text/html');
    expect(doc.querySelectorAll('img')).toHaveLength(0);
    expect(doc.querySelectorAll('script')).toHaveLength(1);
    expect(bodyText(html)).toContain(`Hi ${evil.split(/\s+/)[0]}.`);
    const script = doc.querySelector('script')?.textContent ?? '';
    expect(script).toContain('"inbox":"../../_studio/c.php"');
    expect(script).toContain(`"slug":"${SLUG}\\u003c/script\\u003e"`);
  });
});

type Answer = { ok: boolean; status: number } | Error;

// The page's body in this document with `stored` on the device, its script run as the browser
// would, and fetch answering when `answer` is called.
function open(stored: Record<string, string> = {}, name = 'Maya Lin') {
  localStorage.clear();
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  let answer: (a: Answer) => void = () => {};
  const fetch = vi.fn(
    (_url: string, _init: RequestInit) =>
      new Promise((resolve, reject) => {
        answer = (a) => (a instanceof Error ? reject(a) : resolve(a));
      }),
  );
  vi.stubGlobal('fetch', fetch);
  const parsed = new DOMParser().parseFromString(briefPageHtml(SETTINGS, PROJECT, name, false), 'text/html');
  document.body.innerHTML = parsed.body.innerHTML;
  new Function(parsed.querySelector('script')?.textContent ?? '')();

  const el = <T extends HTMLElement = HTMLElement>(selector: string): T => document.querySelector<T>(selector)!;
  const type = (id: string, text: string) => {
    const field = el<HTMLInputElement>(`#q-${id}`);
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const tick = (value: string) => {
    const box = el<HTMLInputElement>(`input[name=uses][value="${value}"]`);
    box.checked = !box.checked;
    box.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const submit = () => el('#brief').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { el, type, tick, submit, fetch, settle, answer: (a: Answer) => answer(a) };
}

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('the page script', () => {
  it('keeps a draft on the device and fills it in again when the page is opened again', () => {
    const first = open();
    first.type('schedule', '5pm doors\n');
    first.tick('Website');
    first.tick('Print');
    first.tick('Print');
    expect(JSON.parse(localStorage.getItem(KEY) ?? '{}')).toMatchObject({ schedule: '5pm doors\n', uses: ['Website'] });

    const again = open({ [KEY]: localStorage.getItem(KEY)! });
    expect(again.el<HTMLTextAreaElement>('#q-schedule').value).toBe('5pm doors\n');
    expect([...document.querySelectorAll<HTMLInputElement>('input[name=uses]:checked')].map((b) => b.value)).toEqual(['Website']);
  });

  it.each([
    { what: 'a damaged draft', draft: '{not json' },
    { what: 'a draft of the wrong shape', draft: '{"schedule":7,"uses":"Website"}' },
  ])('opens blank over $what', ({ draft }) => {
    const page = open({ [KEY]: draft });
    expect(page.el<HTMLTextAreaElement>('#q-schedule').value).toBe('');
    expect(document.querySelectorAll('input[name=uses]:checked')).toHaveLength(0);
  });

  it('posts the answers, trimmed and cut, shows "Sending…", then the thanks with the draft gone', async () => {
    const page = open();
    page.type('contact', '  Jo Park  ');
    page.type('extra', `${'x'.repeat(2999)}😀 and more`);
    page.tick('Ads');
    page.tick('Website');
    page.submit();

    const go = page.el<HTMLButtonElement>('#go');
    expect(go.textContent).toBe('Sending…');
    expect(go.disabled).toBe(true);
    page.submit();
    expect(page.fetch).toHaveBeenCalledTimes(1);
    const [url, init] = page.fetch.mock.calls[0]!;
    expect(url).toBe('../../_studio/c.php');
    const posted = JSON.parse(String(init.body));
    expect(posted).toMatchObject({ s: SLUG, k: 'brief', website: '' });
    expect(posted.d).toEqual({
      contact: 'Jo Park',
      schedule: '',
      people: '',
      musts: '',
      uses: ['Website', 'Ads'],
      avoid: '',
      logistics: '',
      deadline: '',
      extra: `${'x'.repeat(2999)}😀`,
    });

    page.answer({ ok: true, status: 200 });
    await page.settle();
    expect(page.el('#brief').hidden).toBe(true);
    expect(page.el('#done').hidden).toBe(false);
    expect(page.el('#done').textContent).toBe("Got it, thank you.I'll read it before the shoot and get back to you if anything needs settling.");
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it.each([
    { what: 'a refused post', answer: { ok: false, status: 500 } },
    { what: 'no connection', answer: new TypeError('Failed to fetch') },
  ])('after $what offers "Send" again and keeps the draft', async ({ answer }) => {
    const page = open();
    page.type('contact', 'Jo');
    page.submit();
    page.answer(answer);
    await page.settle();
    const go = page.el<HTMLButtonElement>('#go');
    expect([go.textContent, go.disabled]).toEqual(['Send', false]);
    expect(page.el('#err').textContent).toBe("That didn't go through. Check your connection and try again.");
    expect(page.el('#brief').hidden).toBe(false);
    expect(JSON.parse(localStorage.getItem(KEY) ?? '{}')).toMatchObject({ contact: 'Jo' });
  });
});
