import { describe, expect, it } from 'vitest';
import { type Guide, MAC_GUIDES, platformWording } from './guides';

// Every page's guide: its step titles, its "You're set when" (the exact text, true when written
// freely, null when there is none) and how many trouble items it has.
const TABLE: [id: string, titles: string, done: string | true | null, trouble: number][] = [
  ['claude', 'Pick an AI company; Make a developer account; Add credit; Create a key; Paste it here and click Save; Pick a model; Set a monthly cap; Click Test key', true, 5],
  ['home', 'Type where you work from; Click Find; Set the local radius; Click Save', true, 1],
  ['sending', 'Pick your email provider; Use an address at your own domain; Enter the username and password; Fill in From name and From email; Reply-to (optional); Set a daily cap; Choose your follow-ups; Click Test connection', 'Test connection says it logged in.', 3],
  ['domain', 'Add your business postal address; Enter your DKIM selector; Click Check my domain; Add anything missing at your DNS host; Wait, then check again', 'SPF, DKIM and DMARC all show a check.', 3],
  ['inbox', 'Check the IMAP server; Username and password; For Gmail, make sure IMAP is on; Pick a backup check; Click Test connection', "Test connection succeeds, and the Replies page says it's watching your inbox.", 2],
  ['voice', 'Add your pages; Write a short bio; List your services; Paste how you talk (this one matters most); Bring in Instagram (optional); Build your voice profile; Add one gallery link; Build How you shoot; Check your gear; Add your experience', 'The voice profile and How you shoot boxes are filled in, and a sample pitch in the Approval queue sounds like you.', 1],
  ['targets', 'Tick the industries you want to shoot for; Add custom industries; Choose your default signals; Set results per signal search; Set the trademark lookback; Add custom signals (optional); Click Save', 'Find leads offers your industries and signals as its starting picks.', 0],
  ['hosting', 'Pick your web host; Turn on SSH or SFTP at your host; Fill in host, username and password; Enter the public URL of the folder; Click Test login; Click Publish a test page; Click Set up view tracking; Leave the brief link blank', 'Test login works and the test page opens in your browser.', 5],
  ['integrations', 'PageSpeed key (free, recommended); Google Places key (optional); Ticketmaster (free); SeatGeek, SerpApi and National Park Service (optional); USPTO (free, for trademark signals); Hunter (optional, paid); Click Save', 'Each key you added shows as saved. Test Google key passes if you added Places.', 0],
  ['automation', 'Pick a time for the digest; Choose where it goes; Decide about quiet days; Set the hour for scheduled searches; Click Save', "Tomorrow morning's digest lands in your inbox.", 1],
  ['backups', 'Choose a folder in Dropbox (or iCloud Drive); Click Save; Restoring', true, 1],
  ['notifications', 'Turn on Send Mac notifications; Pick which ones you want; Click Send a test notification', true, 1],
  ['theme', 'Start with Design with AI (optional); Set your brand; Add your fonts; Adjust what you like; Click Save', 'The preview looks right in light and dark, and a live Snapshot matches after saving.', 2],
  ['scoring', 'Leave the defaults to start; Adjust after a few weeks; Set a minimum score (optional); Click Save', null, 0],
  ['design', 'Pick a style; Add your signature; Check the preview; Click Save', null, 0],
  ['newsletter', 'Pick your newsletter service; Turn on double opt-in; Copy a hosted form link; Add the list ID if asked; Write what they get; Add an API key; Click Test connection, then Sync now', "Test connection says it's connected to your list.", 2],
  ['dnc', 'Add current clients and friends; Remove only with care', null, 0],
  ['business', 'Fill in your business and signer names; Set your payment terms; Set invoice numbering; Connect Stripe; Point client pages at your site; Add Cloudflare (only if your site uses it)', 'Test Stripe names your account, and Set up client pages says the pages are ready.', 2],
  ['webform', 'Set up hosting first; Write the heading and intro line; Choose what people can pick; Put it on your site; Or just link to it; Connect your existing Elementor Pro forms (optional)', 'A test request from your site shows up on the Clients page within a minute.', 1],
  ['services', 'Make two or three packages; Not sure what to charge?; Add a few add-ons; Attach a contract (optional); Click Save', 'Your packages appear when you start a proposal.', 0],
  ['pricing', 'Tell it about you; List your monthly overhead; Choose how driving is costed; Set editing time and card fees; Set the proof watermark; Click Save', null, 0],
  ['contracts', 'Read the default contract; Change what you need; Need one for a new kind of job?; Have a lawyer read your main one', null, 1],
  ['scheduling', 'Pick your calendar; Google only: make an OAuth client; Choose the calendars; Set office hours; Set notice and range; Check the time zone; Add the ways people can talk; Click Save and refresh open times; Review your session types', 'Your booking page shows open times that match your calendar.', 2],
  ['galleries', "Choose a galleries folder; Export from Lightroom straight into the project's folder; Choose how long galleries stay up; Add your review link (optional); Click Save", null, 0],
  ['clientemails', 'Choose Send or Ask first for each; Edit any template; Read each one once', null, 0],
];

const LINUX = { isMac: false, isLinux: true };

// Every text of a guide, in one list.
const textsOf = (g: Guide) => [g.why, ...g.steps.flatMap((s) => [s.t, s.d ?? '']), g.done ?? '', ...(g.trouble ?? [])];

describe('the guide table', () => {
  it('has one guide per page, with each page\'s steps, set-when line and trouble items', () => {
    expect(Object.keys(MAC_GUIDES).sort()).toEqual(TABLE.map(([id]) => id).sort());
    for (const [id, titles, done, trouble] of TABLE) {
      const g = MAC_GUIDES[id] as Guide;
      expect({ id, titles: g.steps.map((s) => s.t).join('; ') }).toEqual({ id, titles });
      if (typeof done === 'string') expect(g.done).toBe(done);
      else expect({ id, done: g.done !== undefined }).toEqual({ id, done: done === true });
      expect({ id, trouble: g.trouble?.length ?? 0 }).toEqual({ id, trouble });
      expect(g.why.length).toBeGreaterThan(40);
    }
  });

  it('links only to https addresses, written [label](address)', () => {
    for (const text of Object.values(MAC_GUIDES).flatMap(textsOf)) {
      // Anything that looks like a link must be a whole https link.
      for (const m of text.matchAll(/\]\(([^)]*)\)/g)) expect(m[1]).toMatch(/^https:\/\/[^\s)]+$/);
      expect(text).not.toMatch(/<[a-z]/i);
    }
  });
});

describe('platformWording', () => {
  it.each([
    { name: 'the secret store with its owner', mac: "Kept in your Mac's Keychain.", linux: "Kept in your computer's keyring." },
    { name: 'the system', mac: 'macOS asks first.', linux: 'Linux asks first.' },
    { name: 'the secret store alone', mac: 'It goes into the Keychain.', linux: 'It goes into the keyring.' },
    {
      name: 'the notification settings',
      mac: 'Allow it in System Settings → Notifications.',
      linux: "Allow it in your desktop's notification settings.",
    },
    // Before the word rule, which would make it "Send computer notifications".
    { name: 'the notification switch', mac: 'Turn on Send Mac notifications', linux: 'Turn on Send desktop notifications' },
    { name: 'the machine', mac: 'Off this Mac, on any Mac.', linux: 'Off this computer, on any computer.' },
    { name: 'only the whole word', mac: 'An iMac or a MacBook.', linux: 'An iMac or a MacBook.' },
    { name: 'the synced folder', mac: 'Dropbox (or iCloud Drive)', linux: 'Dropbox (or another synced folder)' },
  ])('Linux: $name', ({ mac, linux }) => {
    const one: Guide = { why: mac, steps: [{ t: mac, d: mac }], done: mac, trouble: [mac, mac] };
    expect(platformWording({ one }, LINUX)).toEqual({
      one: { why: linux, steps: [{ t: linux, d: linux }], done: linux, trouble: [linux, linux] },
    });
  });

  it('leaves a Mac table as written, and words the other desktop the Windows way', () => {
    const one: Guide = { why: "Your Mac's Keychain, Send Mac notifications", steps: [{ t: 'Click Save' }] };
    expect(platformWording({ one }, { isMac: true, isLinux: false })).toEqual({ one });
    expect(platformWording({ one }, { isMac: false, isLinux: false }).one?.why).toBe(
      "Your PC's Credential Manager, Send notifications",
    );
  });

  it('leaves no Mac wording anywhere in the guides on Linux', () => {
    const linux = platformWording(MAC_GUIDES, LINUX);
    for (const text of Object.values(linux).flatMap(textsOf)) {
      expect(text).not.toMatch(/\bMacs?\b|Keychain|macOS|iCloud Drive|System Settings|Finder|Apple Calendar|Calendar app/);
    }
    expect(linux.scheduling?.trouble?.[1]).toBe(
      "Busy times still show as open: check which calendars count as busy, then click Save and refresh open times. All-day entries in this computer's calendar aren't counted, so block those hours by hand.",
    );
    expect(linux.backups?.steps[0]?.t).toBe('Choose a folder in Dropbox (or another synced folder)');
    expect(linux.notifications?.steps[0]?.t).toBe('Turn on Send desktop notifications');
  });
});
