// The brief page's own script, run in a browser-like document: the shown set, the answers it
// posts, what it keeps on the device, and what a visitor sees after sending or failing to.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEFAULTS, type Settings } from '../core/settings/settings';
import type { Audit, Lead } from '../leads/shared/types';
import { briefHtml } from './brief';

const SLUG = 'k3m9x2p7q4r8s5t6v2w3';
const KEY = `vistrel-q-${SLUG}`;

const AUDIT: Audit = {
  stage: 'pre-launch',
  findings: [
    { check: 'hero', severity: 'high', observation: 'A dark hallway first.', evidence: '', confidence: 1, pitchable: true },
    { check: 'quality', severity: 'low', observation: 'Soft focus.', evidence: '', confidence: 1, pitchable: true },
  ],
  quickWin: '',
  summary: '',
  shootIdea: '',
  shotIdeas: [],
  ownerName: null,
  auditedAt: '2026-12-01T10:00:00.000Z',
};

const LEAD = {
  id: 'lead-1',
  name: 'Salt & Ember',
  stage: 'pre-launch',
  audit: AUDIT,
  event: null,
  snapshotSlug: SLUG,
  snapshotUrl: `https://snap.example/${SLUG}/`,
} as Lead;

const HTML = briefHtml(LEAD, { ...DEFAULTS, fromName: 'Sam Rivera' } as Settings);

type Answer = { ok: boolean; status?: number } | Error;

// The page's body in this test's document with `stored` in its storage, and its script run as the
// page would run it, with fetch answering `answer`.
function open(answer: Answer = { ok: true, status: 200 }, stored: Record<string, string> = {}) {
  localStorage.clear();
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  const fetch = vi.fn(async (_url: string, _init: RequestInit) => {
    if (answer instanceof Error) throw answer;
    return answer;
  });
  vi.stubGlobal('fetch', fetch);
  const scrollTo = vi.spyOn(window, 'scrollTo').mockImplementation(() => {});
  const parsed = new DOMParser().parseFromString(HTML, 'text/html');
  document.body.innerHTML = parsed.body.innerHTML;
  new Function([...parsed.querySelectorAll('script:not([type])')].at(-1)?.textContent ?? '')();

  const el = <T extends HTMLElement = HTMLElement>(selector: string): T => {
    const found = document.querySelector<T>(selector);
    if (!found) throw new Error(`No ${selector}`);
    return found;
  };
  const type = (selector: string, text: string) => {
    const field = el<HTMLInputElement>(selector);
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const choose = (name: string, value: string) => {
    const box = el<HTMLInputElement>(`input[name="${name}"][value="${value}"]`);
    box.checked = true;
    box.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const submit = () => el('form').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  const shown = () =>
    [...document.querySelectorAll<HTMLElement>('.set')].filter((e) => !e.hidden).map((e) => e.getAttribute('data-set'));
  const posted = () => JSON.parse(String(fetch.mock.calls[0]?.[1]?.body));
  return { el, type, choose, submit, shown, fetch, scrollTo, posted };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('the brief page script', () => {
  it('switches sets by the age answer and sends only the shown set, in the answers shape', async () => {
    const page = open();
    expect(page.shown()).toEqual(['new']);
    page.type('#q-new-0', 'Opening in May');
    page.choose('age', '2 to 5 years');
    expect(page.shown()).toEqual(['existing']);
    page.choose('age', 'Not open yet');
    expect(page.shown()).toEqual(['new']);
    page.choose('age', '2 to 5 years');

    page.type('#q-existing-0', '  The room at night \n');
    page.type('#competitors', '  @saltandember  ');
    page.choose('team', 'Me and the team');
    page.choose('finding-0', "That's on purpose");
    page.type('#note-0', ' We like it dark. ');
    page.choose('help', 'Food, drink or product');
    page.choose('help', 'Not sure yet');
    page.choose('timing', 'In the next month');
    page.choose('budget', '$750 to $1,500');
    page.type('#name', ' Maya ');
    page.type('#email', ' maya@salt.example ');
    page.type('#phone', '');
    page.submit();

    expect(page.el<HTMLButtonElement>('button.send').disabled).toBe(true);
    expect(page.el('button.send').textContent).toBe('Sending…');
    await vi.waitFor(() => expect(page.el('#thanks').hidden).toBe(false));

    const [url, init] = page.fetch.mock.calls[0] ?? [];
    expect(url).toBe('../../_vistrel/a.php');
    expect(init?.method).toBe('POST');
    expect(init?.headers).toEqual({ 'Content-Type': 'text/plain;charset=UTF-8' });
    const body = page.posted();
    expect(Object.keys(body)).toEqual(['s', 'website', 'a']);
    expect(body.s).toBe(SLUG);
    expect(body.website).toBe('');
    expect(body.a).toStrictEqual({
      kind: 'existing',
      age: '2 to 5 years',
      team: 'Me and the team',
      timing: 'In the next month',
      budget: '$750 to $1,500',
      competitors: '@saltandember',
      name: 'Maya',
      email: 'maya@salt.example',
      phone: '',
      findings: [
        { check: 'hero', observation: 'A dark hallway first.', reaction: "That's on purpose", note: 'We like it dark.' },
        { check: 'quality', observation: 'Soft focus.', reaction: '', note: '' },
      ],
      answers: [
        { q: 'When someone finds Salt & Ember online for the first time, what should they see before anything else?', a: '  The room at night \n' },
        { q: "What do customers love about Salt & Ember that your photos don't show yet?", a: '' },
        { q: 'Where will the photos live?', a: '' },
        { q: "What's changed since your current photos were taken?", a: '' },
        { q: 'Pick three words for how the photos should feel.', a: '' },
        { q: 'Is there anything that should never be in a photo of Salt & Ember?', a: '' },
      ],
      help: ['Food, drink or product', 'Not sure yet'],
    });

    expect(page.el('form').hidden).toBe(true);
    expect(localStorage.getItem(`${KEY}-sent`)).toBe('1');
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(page.scrollTo).toHaveBeenCalledWith(0, 0);
  });

  it('sends the stage set with no age chosen', async () => {
    const page = open();
    page.submit();
    await vi.waitFor(() => expect(page.fetch).toHaveBeenCalled());
    expect(page.posted().a.kind).toBe('new');
    expect(page.posted().a.answers[0].q).toBe('When do you open, and when would you need photos in hand?');
  });

  it('keeps the answers on the device, but not the honeypot, and brings them back', () => {
    const first = open();
    first.choose('age', '5 years or more');
    first.type('#q-existing-2', 'Instagram');
    first.type('#website', 'bot text');
    const saved = JSON.parse(localStorage.getItem(KEY) ?? 'null') as unknown[];
    expect(saved).toHaveLength(document.querySelectorAll('form input, form textarea').length - 1);
    expect(saved).not.toContain('bot text');

    const again = open(undefined, { [KEY]: JSON.stringify(saved) });
    expect(again.el<HTMLInputElement>('input[name=age][value="5 years or more"]').checked).toBe(true);
    expect(again.el<HTMLTextAreaElement>('#q-existing-2').value).toBe('Instagram');
    expect(again.el<HTMLInputElement>('#website').value).toBe('');
    expect(again.shown()).toEqual(['existing']);
  });

  it('shows the thanks block at once to a visitor who already sent the brief', () => {
    const page = open(undefined, { [`${KEY}-sent`]: '1' });
    expect(page.el('#thanks').hidden).toBe(false);
    expect(page.el('#thanks h1').textContent).toBe('Got it. Thank you.');
    expect(page.el('form').hidden).toBe(true);
  });

  it.each([
    { name: 'the inbox refuses a filled honeypot', answer: { ok: false, status: 400 }, trap: 'https://spam.example' },
    { name: 'the network fails', answer: new TypeError('Failed to fetch'), trap: '' },
  ])('shows the error line and keeps the answers when $name', async ({ answer, trap }) => {
    const page = open(answer);
    page.type('#name', 'Maya');
    page.type('#website', trap);
    page.submit();
    await vi.waitFor(() => expect(page.el('#err').hidden).toBe(false));
    expect(page.posted().website).toBe(trap);
    expect(page.el<HTMLButtonElement>('button.send').disabled).toBe(false);
    expect(page.el('button.send').textContent).toBe('Send my brief');
    expect(page.el('#thanks').hidden).toBe(true);
    expect(page.el<HTMLInputElement>('#name').value).toBe('Maya');
    expect(localStorage.getItem(`${KEY}-sent`)).toBeNull();
    expect(localStorage.getItem(KEY)).toContain('Maya');
  });
});
