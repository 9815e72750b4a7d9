import { describe, expect, it } from 'vitest';
import {
  CLAUDE_MODELS,
  INDUSTRIES,
  LEAD_CATEGORIES,
  MAIL_PROVIDERS,
  NICHES,
  SEND_CAP_CHOICES,
  SIGNALS,
  industry,
  mailProvider,
  niche,
  providerChoice,
} from './catalogs';
import { MAIL_SERVERS } from './config';
import { DEFAULTS } from './defaults';

const ids = (list: readonly { id: string }[]) => list.map((entry) => entry.id);

// What the mailbox settings hold after each patch is saved in turn.
const afterChoosing = (...providerIds: string[]) =>
  providerIds.reduce<Record<string, unknown>>((s, id) => ({ ...s, ...providerChoice(id) }), { ...DEFAULTS });

describe('choosing a mail provider', () => {
  it('Microsoft fills in its servers with STARTTLS on 587; Custom afterwards changes only the provider id', () => {
    const microsoft = afterChoosing('microsoft');
    expect(microsoft).toMatchObject({
      providerId: 'microsoft',
      smtpHost: MAIL_SERVERS.microsoft?.smtpHost,
      smtpPort: 587,
      smtpSecurity: 'starttls',
      imapHost: MAIL_SERVERS.microsoft?.imapHost,
      imapPort: 993,
    });
    expect(afterChoosing('microsoft', 'custom')).toEqual({ ...microsoft, providerId: 'custom' });
  });

  it('every provider but Custom fills all five server settings, with hosts', () => {
    for (const { id } of MAIL_PROVIDERS.filter((p) => p.id !== 'custom')) {
      const patch = providerChoice(id);
      expect(Object.keys(patch).sort(), id).toEqual(
        ['imapHost', 'imapPort', 'providerId', 'smtpHost', 'smtpPort', 'smtpSecurity'],
      );
      expect(patch.smtpHost && patch.imapHost, id).toBeTruthy();
    }
  });

  it('an unknown id changes nothing', () => {
    expect(providerChoice('aol')).toEqual({});
    expect(providerChoice('')).toEqual({});
  });

  it.each([
    { security: 'starttls', port: 587, providers: ['microsoft', 'icloud'] },
    { security: 'ssl', port: 465, providers: ['hostinger', 'google', 'zoho', 'fastmail', 'godaddy', 'yahoo', 'custom'] },
  ])('$security on port $port is used by exactly $providers', ({ security, port, providers }) => {
    const using = MAIL_PROVIDERS.filter((p) => p.smtpSecurity === security);
    expect(ids(using)).toEqual(providers);
    expect(using.every((p) => p.smtpPort === port)).toBe(true);
  });

  it('IMAP is always on 993', () => {
    expect(new Set(MAIL_PROVIDERS.map((p) => p.imapPort))).toEqual(new Set([993]));
  });
});

describe('niches', () => {
  it('boudoir has no lead categories, so its extra industries are its whole search', () => {
    const boudoir = niche('boudoir');
    expect(boudoir?.categories).toEqual([]);
    expect(boudoir?.extraEvents).toEqual([]);
    expect(boudoir?.extraIndustries.length).toBeGreaterThan(0);
    // Every other niche reaches the lead finder through at least one category.
    expect(ids(NICHES.filter((n) => n.categories.length === 0))).toEqual(['boudoir']);
  });
});

describe('the catalogs hang together', () => {
  it('references resolve, defaults are catalog values and ids are unique', () => {
    const industryIds = ids(INDUSTRIES);
    const categoryIds = ids(LEAD_CATEGORIES);

    for (const category of LEAD_CATEGORIES) {
      if ('industry' in category) expect(industryIds, category.id).toContain(category.industry);
      // A category that names neither searches nothing.
      expect('industry' in category || 'event' in category, category.id).toBe(true);
    }
    for (const n of NICHES) {
      for (const c of n.categories) expect(categoryIds, n.id).toContain(c);
    }

    for (const id of DEFAULTS.industries) expect(industryIds).toContain(id);
    for (const id of DEFAULTS.signals) expect(ids(SIGNALS)).toContain(id);
    expect(ids(CLAUDE_MODELS)).toContain(DEFAULTS.claudeModel);
    expect(SEND_CAP_CHOICES).toContain(DEFAULTS.dailySendCap);

    // A new profile's mailbox settings are those of choosing its default provider.
    expect(DEFAULTS.providerId).toBe('hostinger');
    expect(DEFAULTS).toMatchObject(providerChoice(DEFAULTS.providerId));

    // Hosts are taken from the configuration, not typed twice.
    for (const p of MAIL_PROVIDERS) {
      const { smtpHost, imapHost, spfInclude } = p;
      expect({ smtpHost, imapHost, spfInclude }, p.id).toEqual(MAIL_SERVERS[p.id]);
    }

    for (const list of [MAIL_PROVIDERS, INDUSTRIES, SIGNALS, CLAUDE_MODELS, LEAD_CATEGORIES, NICHES]) {
      expect(new Set(ids(list)).size).toBe(list.length);
    }
    expect(new Set(SEND_CAP_CHOICES).size).toBe(SEND_CAP_CHOICES.length);
  });

  it.each([
    { name: 'mail provider', find: mailProvider, known: 'google' },
    { name: 'industry', find: industry, known: 'views' },
    { name: 'niche', find: niche, known: 'cosplay' },
  ])('looking up a $name finds it by id and gives undefined for an unknown id', ({ find, known }) => {
    expect(find(known)?.id).toBe(known);
    expect(find('no-such-id')).toBeUndefined();
  });
});
