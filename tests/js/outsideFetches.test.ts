// @vitest-environment jsdom
// Pages are read with DOMParser, as in the app's web view.
//
// Every fetch of an address that came from outside (a pasted link, a page's links, a lead's site
// and photos, the pages about the photographer) asks the HTTP bridge for public addresses only and
// caps the body. The transport here records what each request asked for and answers one small
// page; everything else (SQL, settings) runs on the page's real Node transport.

import { describe, expect, it } from 'vitest';
import type { WireRequest, WireResponse } from '../../framework/js/http';
import type { Lead } from '../../front/leads/shared/types';
import { usePage } from './page';

const pages = usePage();

async function recordFetches(html: string): Promise<WireRequest[]> {
  const { setTransport } = await import('../../framework/js/transport');
  const real = pages.page.transport;
  const fetches: WireRequest[] = [];
  setTransport({
    invoke: async (name, args) => {
      if (name !== 'plugin:http|fetch') return real.invoke(name, args);
      const wire = args as unknown as WireRequest;
      fetches.push(wire);
      const answer: WireResponse = {
        status: 200,
        statusText: 'OK',
        url: wire.url,
        headers: [['content-type', 'text/html; charset=utf-8']],
        body: Buffer.from(html).toString('base64'),
      };
      return answer;
    },
    listen: (event, handler) => real.listen(event, handler),
  });
  return fetches;
}

const WEEK_MS = 7 * 86_400_000;
const window = () => ({ from: new Date(), to: new Date(Date.now() + 8 * WEEK_MS) });

// Each entry point that fetches outside addresses, a page that leads it to every fetch it makes,
// the host those fetches go to (service bases and his own galleries aside), and how many at least.
const CASES: {
  name: string;
  html: string;
  host: string;
  least: number;
  run: () => Promise<unknown>;
}[] = [
  {
    name: 'a pasted lead link, then its contact and about pages',
    html: '<title>Quay Frames</title><p>No e-mail here.</p>',
    host: 'quay.example',
    least: 4,
    run: async () => (await import('../../front/leads/list/leadLink')).leadFromLink({ link: 'quay.example' }),
  },
  {
    name: 'a calendar page fetch',
    html: '',
    host: 'cal.example',
    least: 1,
    run: async () => (await import('../../front/leads/events/calendars')).fetchPage('https://cal.example/events'),
  },
  {
    name: 'a calendar JSON fetch',
    html: '{}',
    host: 'cal.example',
    least: 1,
    run: async () => (await import('../../front/leads/events/calendars')).fetchJson('https://cal.example/api'),
  },
  {
    name: "a calendar page, its WordPress and Localist interfaces and its linked feed (venues' and event pages')",
    html: '<p>wp-content localist</p><a href="https://cal.example/all.ics">Subscribe</a>',
    host: 'cal.example',
    least: 4,
    run: async () => (await import('../../front/leads/events/calendars')).readCalendarPage('https://cal.example/events', window()),
  },
  {
    name: 'a page about the photographer',
    html: '<p>Sam Reed</p>',
    host: 'press.example',
    least: 1,
    run: async () => (await import('../../front/outreach/voice')).fetchVoicePage('press.example/sam'),
  },
  {
    name: "a lead's site, its contact page and its photos",
    html: '<img src="/photos/dining-room.jpg" alt="Dining room">',
    host: 'bistro.example',
    least: 3,
    run: async () =>
      (await import('../../front/leads/research/siteFacts')).collectSiteFacts('https://bistro.example/', {
        name: 'Bistro',
        placeId: null,
      } as unknown as Lead),
  },
  {
    name: 'a photo off his galleries, for its thumbnail',
    html: '',
    host: 'cdn.example',
    least: 1,
    run: async () => (await import('../../front/outreach/gear')).photoThumb('https://cdn.example/a.jpg'),
  },
  {
    name: "the start of the photos his galleries show from other hosts, for the gear they name",
    html: '<img src="https://cdn.example/wedding-1.jpg">',
    host: 'cdn.example',
    least: 1,
    run: async () => {
      await pages.page.settings.saveSettings({ styleUrls: ['https://my-gallery.example/weddings'] });
      return (await import('../../front/outreach/gear')).gearFromPhotos();
    },
  },
];

describe('fetches of outside addresses', () => {
  it.each(CASES)('$name: public addresses only, body capped', async ({ html, host, least, run }) => {
    const fetches = await recordFetches(html);
    await run().catch(() => null);
    const outside = fetches.filter((f) => new URL(f.url).host === host);
    expect(outside.length).toBeGreaterThanOrEqual(least);
    for (const f of outside) {
      expect({ url: f.url, publicOnly: f.publicOnly }).toEqual({ url: f.url, publicOnly: true });
      expect(f.maxBytes, f.url).toBeGreaterThan(0);
    }
  });
});
