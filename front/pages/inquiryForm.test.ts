import { afterEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../tests/js/clientSite';
import { usePage } from '../../tests/js/page';
import { DEFAULTS, type Settings } from '../core/settings/settings';
import { PAGE_HOOKS } from './hooks';
import {
  DEFAULT_INQUIRY_KINDS,
  INQUIRY_NOT_READY,
  formPrint,
  inquiryEmbedScript,
  inquiryFormHtml,
  inquiryPageHtml,
} from './inquiryForm';

type Args = Record<string, unknown>;
interface Published {
  path: string;
  text: string;
}
let published: Published[][] = [];
// Set to make the next sftp_publish wait until it is called.
let hold: { release: () => void } | null = null;
let running = 0;
let mostAtOnce = 0;

const current = usePage({
  commands: {
    sftp_publish: async (a: Args) => {
      running++;
      mostAtOnce = Math.max(mostAtOnce, running);
      try {
        const files = (a.files as { path: string; base64: string }[]).map((f) => ({
          path: f.path,
          text: Buffer.from(f.base64, 'base64').toString('utf8'),
        }));
        published.push(files);
        if (hold) await new Promise<void>((release) => (hold = { release }));
        return files.length;
      } finally {
        running--;
      }
    },
  },
});

const READY = CLIENT_SITE_READY;
const settings = (patch: Partial<Settings> = {}) => ({ ...DEFAULTS, ...READY, ...patch }) as Settings;

afterEach(() => {
  published = [];
  hold = null;
  running = 0;
  mostAtOnce = 0;
  delete PAGE_HOOKS.callAddress;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('formPrint', () => {
  // The same hash in 64-bit integers, wrapped by hand.
  const reference = (text: string) => {
    let h = 5381n;
    for (let i = 0; i < text.length; i++) h = (h * 33n + BigInt(text.charCodeAt(i))) % 2n ** 32n;
    return `${text.length}:${h.toString(36)}`;
  };

  it.each([
    ['', '0:45h'],
    ['a', `1:${(5381 * 33 + 97).toString(36)}`],
    ['📷', reference('📷')],
    ['x'.repeat(5000), reference('x'.repeat(5000))],
    ['<html lang="en">…</html>\n'.repeat(40), reference('<html lang="en">…</html>\n'.repeat(40))],
  ])('%# is the length and the wrapped hash in base 36', (text, print) => {
    expect(formPrint(text)).toBe(print);
    expect(print.startsWith(`${text.length}:`)).toBe(true);
  });

  it('tells apart texts of one length', () => {
    expect(formPrint('ab')).not.toBe(formPrint('ba'));
  });
});

const values = (html: string, name: string) => [...html.matchAll(new RegExp(`name="${name}" value="([^"]*)"`, 'g'))].map((m) => m[1]);

describe('the form', () => {
  it.each([
    { name: 'the default list', kinds: [], offered: DEFAULT_INQUIRY_KINDS },
    { name: "the photographer's order", kinds: ['brands', 'events'], offered: ['brands', 'events'] },
    { name: 'unknown ids and repeats dropped', kinds: ['nope', 'food', 7, 'food', 'boudoir'], offered: ['food', 'boudoir'] },
    { name: 'only unknown ids', kinds: ['nope'], offered: [] },
  ])('offers $name, then "Something else"', ({ kinds, offered }) => {
    const { body } = inquiryFormHtml(settings({ inquiryKinds: kinds }), null);
    expect(values(body, 'kind')).toEqual([...offered, 'other']);
    expect(body).toContain('<span>Something else</span>');
  });

  it('offers the uses, has the honeypot, and turns browser checks off', () => {
    const { body } = inquiryFormHtml(settings(), null);
    expect(values(body, 'use')).toEqual([
      'Social media',
      'Website',
      'Press and promotion',
      'Sponsors and partners',
      'Prints or an album',
      'Something else',
    ]);
    expect(body).toMatch(/<div class="hp"[^>]*><label>Website <input type="text" id="website"/);
    expect(body).toMatch(/<form [^>]*novalidate>/);
    expect(body).toContain('>Send request</button>');
  });

  it.each([
    {
      name: 'trimmed choices between the fixed ends',
      budgets: [' Under $750 ', '', '$750 & up'],
      options: ['<option value="">I\'d rather not say</option>', '<option>Under $750</option>', '<option>$750 &amp; up</option>', '<option>Not sure yet</option>'],
    },
    { name: 'no question without choices', budgets: ['  '], options: [] },
  ])('budget: $name', ({ budgets, options }) => {
    const { body } = inquiryFormHtml(settings({ brandyBudgetOptions: budgets }), null);
    expect(body.match(/<option[^>]*>[^<]*<\/option>/g) ?? []).toEqual(options);
  });

  it.each([
    { zone: 'America/New_York', shown: 'Eastern Time' },
    { zone: 'Not/A_Zone', shown: 'Not/A Zone' },
  ])('names the zone $zone as "$shown"', ({ zone, shown }) => {
    const { body } = inquiryFormHtml(settings({ timezone: zone }), null);
    expect(body).toContain(`Times are in ${shown}. Going past midnight? Just pick the end time.`);
  });

  it('defaults the heading and intro when they are blank', () => {
    const form = inquiryFormHtml(settings({ inquiryTitle: '  ', inquiryIntro: '' }), null);
    expect(form.title).toBe('Book a shoot');
    expect(form.body).toContain(
      "<h1>Book a shoot</h1><p class=\"muted\">Tell me what you&#39;re planning. Late nights and multi-day events are fine. I&#39;ll get back to you within a day.</p>",
    );
  });
});

describe('texts from the settings', () => {
  const HOSTILE = settings({
    inquiryTitle: '<img src=x onerror=alert(1)> */ alert(2) /*',
    inquiryIntro: '</script><script>alert(3)</script>',
    businessName: 'Rock & <b>Roll</b>',
    brandyBudgetOptions: ['<i>big</i>'],
    snapshotFontCss: 'https://fonts.example/css?family=A"B',
  });

  it('are escaped in the page, and the footer names the business', () => {
    const page = inquiryPageHtml(HOSTILE, 'https://mysite.com/clients/book/call-ab12/?x="1"');
    expect(page).not.toMatch(/<img src=x|<b>Roll|<i>big|<script>alert/);
    expect(page).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(page).toContain('What you send here goes only to Rock &amp; &lt;b&gt;Roll&lt;/b&gt;.');
    expect(page).toContain('<meta name="robots" content="noindex">');
    // The call address reaches the script as JSON that cannot end the element.
    expect(page).toContain('"call":"https://mysite.com/clients/book/call-ab12/?x=\\"1\\""');
    expect(page.match(/<script>/g)).toHaveLength(1);
  });

  it.each([
    { name: 'fromName', patch: { fromName: 'Sam Rivera' }, who: 'Sam Rivera' },
    { name: 'nobody', patch: {}, who: 'me' },
  ])('footer falls back to $name', ({ patch, who }) => {
    expect(inquiryPageHtml(settings(patch), null)).toContain(`What you send here goes only to ${who}.`);
  });

  it('reach embed.js as JSON without "<", and the script still parses', () => {
    const script = inquiryEmbedScript(HOSTILE, null);
    expect(script.split('\n')[0]).toBe('/* <img src=x onerror=alert(1)> * / alert(2) /*: booking form from VISTREL */');
    const markup = /root\.innerHTML = (".*");$/m.exec(script)![1]!;
    expect(markup).not.toContain('<');
    const html = JSON.parse(markup) as string;
    expect(html).toContain('<h1>&lt;img src=x onerror=alert(1)&gt; */ alert(2) /*</h1>');
    expect(html).toContain('<option>&lt;i&gt;big&lt;/i&gt;</option>');
    expect(() => new Function(script)).not.toThrow();
    expect(/[^\x00-\x7f]/.test(script)).toBe(false);
  });

  it('embed.js carries the shell restyled for a shadow root', () => {
    const script = inquiryEmbedScript(settings({ snapshotFontCss: 'https://fonts.example/a.css' }), null);
    const html = JSON.parse(/root\.innerHTML = (".*");$/m.exec(script)![1]!) as string;
    expect(html.startsWith('<style>:host{display:block}\n')).toBe(true);
    expect(html).toContain('<div class="vl-body embed"><main><div class="intro">');
    expect(html).toMatch(/<\/form><\/main><\/div>$/);
    expect(html).not.toMatch(/:root|(?<!vl-)body[{.]/);
    expect(html).toContain(".vl-body{margin:0;");
    expect(html).toContain('.vl-body.embed header,.vl-body.embed footer,.vl-body.embed .intro{display:none}');
    expect(script).toContain('var font = "https://fonts.example/a.css";');
  });
});

describe('the page script', () => {
  const script = inquiryFormHtml(settings(), null).script;
  const { zonedTime, inquirySpan } = new Function(`${script}\nreturn { zonedTime, inquirySpan };`)() as {
    zonedTime: (date: string, time: string, zone: string) => string;
    inquirySpan: (v: Record<string, unknown>, zone: string) => { start: string | null; end: string | null; allDay: boolean } | null;
  };

  it.each([
    // Just after the spring change: the first offset taken is still the winter one.
    ['2026-03-08', '03:30', 'America/New_York', '2026-03-08T07:30:00.000Z'],
    ['2026-03-08', '01:30', 'America/New_York', '2026-03-08T06:30:00.000Z'],
    ['2026-11-01', '00:30', 'America/New_York', '2026-11-01T04:30:00.000Z'],
    ['2026-11-01', '03:00', 'America/New_York', '2026-11-01T08:00:00.000Z'],
    // East of Greenwich the first guess errs the other way.
    ['2026-03-29', '01:30', 'Europe/Berlin', '2026-03-29T00:30:00.000Z'],
    ['2026-03-29', '03:30', 'Europe/Berlin', '2026-03-29T01:30:00.000Z'],
    ['2026-06-01', '', 'America/Phoenix', '2026-06-01T19:00:00.000Z'],
    ['2026-12-31', '23:45', 'Asia/Kolkata', '2026-12-31T18:15:00.000Z'],
  ])('zonedTime(%s %s in %s) is %s', (date, time, zone, instant) => {
    expect(zonedTime(date, time, zone)).toBe(instant);
  });

  const NY = 'America/New_York';
  it.each([
    { name: 'date not set', v: { unset: true, date: '2026-06-05', start: '20:00' }, span: { start: null, end: null, allDay: false } },
    { name: 'no date', v: { date: '', start: '20:00', end: '23:00' }, span: null },
    { name: 'date only: noon, all day', v: { date: '2026-06-05' }, span: { start: '2026-06-05T16:00:00.000Z', end: null, allDay: true } },
    { name: 'no end time', v: { date: '2026-06-05', start: '20:00' }, span: { start: '2026-06-06T00:00:00.000Z', end: null, allDay: false } },
    { name: 'an end without a start', v: { date: '2026-06-05', end: '23:00' }, span: { start: '2026-06-05T16:00:00.000Z', end: null, allDay: true } },
    { name: '22:00 to 02:00 ends the next day', v: { date: '2026-06-05', start: '22:00', end: '02:00' }, span: { start: '2026-06-06T02:00:00.000Z', end: '2026-06-06T06:00:00.000Z', allDay: false } },
    { name: 'an end equal to the start is the next day', v: { date: '2026-06-30', start: '10:00', end: '10:00' }, span: { start: '2026-06-30T14:00:00.000Z', end: '2026-07-01T14:00:00.000Z', allDay: false } },
    { name: 'past midnight into the spring change', v: { date: '2026-03-07', start: '22:00', end: '03:30' }, span: { start: '2026-03-08T03:00:00.000Z', end: '2026-03-08T07:30:00.000Z', allDay: false } },
    { name: 'several days end on the last day', v: { date: '2026-06-05', start: '20:00', end: '02:00', multi: true, last: '2026-06-07' }, span: { start: '2026-06-06T00:00:00.000Z', end: '2026-06-07T06:00:00.000Z', allDay: false } },
    { name: 'a last day before the date stays before', v: { date: '2026-06-05', start: '20:00', end: '22:00', multi: true, last: '2026-06-04' }, span: { start: '2026-06-06T00:00:00.000Z', end: '2026-06-05T02:00:00.000Z', allDay: false } },
    { name: 'several days without a last day is one day', v: { date: '2026-06-05', start: '22:00', end: '01:00', multi: true, last: '' }, span: { start: '2026-06-06T02:00:00.000Z', end: '2026-06-06T05:00:00.000Z', allDay: false } },
  ])('span: $name', ({ v, span }) => {
    expect(inquirySpan(v, NY)).toEqual(span);
  });
});

describe('publishing', () => {
  const save = (patch: Partial<Settings>) => current.page.settings.saveSettings(patch);
  const stored = () => current.page.settings.reloadSettings();
  const paths = () => published.map((files) => files.map((f) => f.path));

  it('refuses without a ready clients site and publishes nothing', async () => {
    await save({ ...READY, snapshotBaseUrl: '' });
    const { publishInquiryForm } = await import('./inquiryForm');
    await expect(publishInquiryForm()).rejects.toThrow(INQUIRY_NOT_READY);
    expect(published).toEqual([]);
    expect((await stored()).inquiryPublished).toBe('');
  });

  it('publishes the page and embed.js, records the print, and keeps the first publish time', async () => {
    await save({ ...READY, fromName: 'Sam Rivera' });
    const { publishInquiryForm } = await import('./inquiryForm');
    const { PAGE_HOOKS: hooks } = await import('./hooks');
    hooks.callAddress = async (s) => `${s.snapshotBaseUrl}book/call/`;
    expect(await publishInquiryForm()).toBe('https://mysite.com/clients/inquire/');
    expect(paths()).toEqual([['inquire/embed.js', 'inquire/index.html']]);
    const [script, page] = published[0]!.map((f) => f.text) as [string, string];
    expect(page).toContain('"call":"https://mysite.com/photo-review/book/call/"');
    expect(page).toContain('"post":"https://mysite.com/clients/_studio/c.php"');
    expect(script).toContain('"call":"https://mysite.com/photo-review/book/call/"');
    const first = await stored();
    expect(first.inquiryPrint).toBe(formPrint(page + script));
    expect(Date.parse(first.inquiryPublished)).not.toBeNaN();

    await save({ inquiryTitle: 'Book me' });
    await publishInquiryForm();
    const second = await stored();
    expect(second.inquiryPublished).toBe(first.inquiryPublished);
    expect(second.inquiryPrint).toBe(formPrint(published[1]!.map((f) => f.text).reverse().join('')));
    expect(second.inquiryPrint).not.toBe(first.inquiryPrint);
  });
});

describe('scheduleInquiryRefresh', () => {
  const save = (patch: Partial<Settings>) => current.page.settings.saveSettings(patch);

  // A published form, as publishInquiryForm leaves it; answers the module.
  async function publishedForm() {
    await save(READY);
    const form = await import('./inquiryForm');
    await form.publishInquiryForm();
    published = [];
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    return form;
  }

  it('waits 4 s after the last call, then publishes a changed form once', async () => {
    const { scheduleInquiryRefresh } = await publishedForm();
    await save({ inquiryTitle: 'Book a night out' });
    scheduleInquiryRefresh();
    await vi.advanceTimersByTimeAsync(3_000);
    scheduleInquiryRefresh();
    await vi.advanceTimersByTimeAsync(3_999);
    expect(published).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(published).toHaveLength(1));
    expect(published[0]![1]!.text).toContain('<h1>Book a night out</h1>');
    await vi.waitFor(async () =>
      expect((await current.page.settings.reloadSettings()).inquiryPrint).toBe(formPrint(published[0]!.map((f) => f.text).reverse().join(''))),
    );
  });

  it.each([
    { name: 'an unchanged form after an unrelated save', patch: { studioLastCheck: '2026-12-01T00:00:00Z' }, published: true },
    { name: 'a form never published', patch: { inquiryTitle: 'New' }, published: false },
    { name: 'a clients site no longer ready', patch: { inquiryTitle: 'New', sftpHost: '' }, published: true },
  ])('leaves alone $name', async ({ patch, published: wasPublished }) => {
    const { scheduleInquiryRefresh } = wasPublished
      ? await publishedForm()
      : await (async () => {
          await save(READY);
          vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
          return import('./inquiryForm');
        })();
    await save(patch as Partial<Settings>);
    const before = (await current.page.settings.reloadSettings()).inquiryPrint;
    scheduleInquiryRefresh();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(published).toEqual([]);
    expect((await current.page.settings.reloadSettings()).inquiryPrint).toBe(before);
  });

  it('runs one refresh at a time: a call during one comes round after it', async () => {
    const { scheduleInquiryRefresh } = await publishedForm();
    await save({ inquiryTitle: 'First' });
    hold = { release: () => {} };
    scheduleInquiryRefresh();
    await vi.advanceTimersByTimeAsync(4_000);
    await vi.waitFor(() => expect(published).toHaveLength(1));

    await save({ inquiryTitle: 'Second' });
    scheduleInquiryRefresh();
    await vi.advanceTimersByTimeAsync(12_000);
    expect(published).toHaveLength(1);

    const waiting = hold!;
    hold = null;
    waiting.release();
    await vi.advanceTimersByTimeAsync(4_000);
    await vi.waitFor(() => expect(published).toHaveLength(2));
    expect(published[1]![1]!.text).toContain('<h1>Second</h1>');
    expect(mostAtOnce).toBe(1);
  });

  it('watchInquiryForm follows settings saves and session-type changes until stopped', async () => {
    const form = await publishedForm();
    vi.stubGlobal('window', new EventTarget());
    let call: string | null = null;
    (await import('./hooks')).PAGE_HOOKS.callAddress = async () => call;
    const stop = form.watchInquiryForm();
    try {
      await save({ inquiryIntro: 'Tell me everything.' });
      await vi.advanceTimersByTimeAsync(4_000);
      await vi.waitFor(() => expect(published).toHaveLength(1));

      call = 'https://mysite.com/clients/book/call-ab12/';
      window.dispatchEvent(new Event('studio:session-types-changed'));
      await vi.advanceTimersByTimeAsync(4_000);
      await vi.waitFor(() => expect(published).toHaveLength(2));
      expect(published[1]![1]!.text).toContain('"call":"https://mysite.com/clients/book/call-ab12/"');
      // Let the refresh's own save of the print come round and find nothing new.
      await vi.advanceTimersByTimeAsync(8_000);
      expect(published).toHaveLength(2);
    } finally {
      stop();
    }
    await save({ inquiryIntro: 'After the stop.' });
    window.dispatchEvent(new Event('studio:session-types-changed'));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(published).toHaveLength(2);
  });

  it('swallows a failed publish, logging it', async () => {
    const { scheduleInquiryRefresh } = await publishedForm();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { transport } = current.page;
    const invoke = transport.invoke.bind(transport);
    transport.invoke = (name, args) => (name === 'sftp_publish' ? Promise.reject('Connection refused.') : invoke(name, args));
    await save({ inquiryTitle: 'Changed' });
    scheduleInquiryRefresh();
    await vi.advanceTimersByTimeAsync(4_000);
    await vi.waitFor(() => expect(logged).toHaveBeenCalledWith('website form refresh', expect.anything()));
    logged.mockRestore();
  });
});
