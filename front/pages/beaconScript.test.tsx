// The beacon of a published Snapshot page, run in a DOM on fake timers.

import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { trackerScript } from './tracker';

let state: DocumentVisibilityState = 'visible';
let sent: string[] = [];
// The listeners each test's page adds, taken off after it: all tests share one document.
let added: [string, EventListenerOrEventListenerObject][] = [];
const addEventListener = document.addEventListener.bind(document);

function setVisibility(next: DocumentVisibilityState): void {
  state = next;
  document.dispatchEvent(new Event('visibilitychange'));
}

// Runs the script element's code as the page would, at the page's own address.
function runBeacon(slug: string, address = '/ann-lee-4f2a/'): void {
  history.replaceState(null, '', address);
  const html = trackerScript(slug);
  new Function(html.slice('<script>'.length, -'</script>'.length))();
}

// The kind and seconds of each hit, with its address checked.
const hits = () =>
  sent.map((u) => {
    const url = new URL(u, 'https://photos.test/s/ann-lee-4f2a/');
    expect(url.pathname).toBe('/s/_vistrel/t.php');
    expect(url.searchParams.get('r')).toMatch(/^[0-9a-z]+$/);
    return [url.searchParams.get('s'), url.searchParams.get('e'), url.searchParams.get('t')];
  });

beforeEach(() => {
  vi.useFakeTimers();
  state = 'visible';
  sent = [];
  added = [];
  vi.spyOn(document, 'addEventListener').mockImplementation((type: string, listener: EventListenerOrEventListenerObject) => {
    added.push([type, listener]);
    addEventListener(type, listener);
  });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  Object.defineProperty(navigator, 'sendBeacon', {
    configurable: true,
    value: (u: string) => {
      sent.push(u);
      return true;
    },
  });
});

afterEach(() => {
  for (const [type, listener] of added) document.removeEventListener(type, listener);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

it('counts an open after 2.5 s on view and reports the reading time at each hide', () => {
  runBeacon('ann&lee');
  vi.advanceTimersByTime(2499);
  expect(sent).toEqual([]);
  vi.advanceTimersByTime(1);
  vi.advanceTimersByTime(10_000);
  setVisibility('hidden');
  vi.advanceTimersByTime(60_000);
  setVisibility('visible');
  vi.advanceTimersByTime(3_400);
  setVisibility('hidden');
  expect(hits()).toEqual([
    ['ann&lee', 'open', null],
    ['ann&lee', 'ping', '13'],
    ['ann&lee', 'ping', '3'],
  ]);
});

it('sends nothing for a page closed within 2.5 s, and a ping of 0 seconds carries no t', () => {
  runBeacon('s1');
  vi.advanceTimersByTime(1_000);
  setVisibility('hidden');
  vi.advanceTimersByTime(5_000);
  expect(sent).toEqual([]);
  setVisibility('visible');
  vi.advanceTimersByTime(2_500);
  setVisibility('hidden');
  setVisibility('visible');
  vi.advanceTimersByTime(200);
  setVisibility('hidden');
  expect(hits()).toEqual([
    ['s1', 'open', null],
    ['s1', 'ping', '3'],
    ['s1', 'ping', null],
  ]);
});

it('counts a page opened in a background tab once it has been shown for 2.5 s', () => {
  state = 'hidden';
  runBeacon('s1');
  vi.advanceTimersByTime(60_000);
  expect(sent).toEqual([]);
  setVisibility('visible');
  vi.advanceTimersByTime(2_000);
  expect(sent).toEqual([]);
  vi.advanceTimersByTime(500);
  vi.advanceTimersByTime(4_000);
  setVisibility('hidden');
  // The reading time runs from when it was shown, not from when it was opened.
  expect(hits()).toEqual([
    ['s1', 'open', null],
    ['s1', 'ping', '7'],
  ]);
});

it("sends nothing on the photographer's own look", () => {
  runBeacon('s1', '/ann-lee-4f2a/?x=2&me=1');
  vi.advanceTimersByTime(5_000);
  setVisibility('hidden');
  expect(sent).toEqual([]);
});

it('loads the hit as an image when the beacon call refuses or throws', () => {
  const images: string[] = [];
  const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  Object.defineProperty(HTMLImageElement.prototype, 'src', { configurable: true, set: (v: string) => images.push(v), get: () => '' });
  try {
    Object.defineProperty(navigator, 'sendBeacon', { configurable: true, value: () => false });
    runBeacon('s1');
    vi.advanceTimersByTime(2_500);
    Object.defineProperty(navigator, 'sendBeacon', {
      configurable: true,
      value: () => {
        throw new TypeError('refused');
      },
    });
    vi.advanceTimersByTime(1_000);
    setVisibility('hidden');
    expect(images.map((u) => new URL(u, 'https://x.test/s/a/').searchParams.get('e'))).toEqual(['open', 'ping']);
  } finally {
    if (src) Object.defineProperty(HTMLImageElement.prototype, 'src', src);
  }
});

it('keeps a slug from ending its script element', () => {
  const html = trackerScript('</script><b>');
  expect(html.indexOf('</script>')).toBe(html.length - '</script>'.length);
});
