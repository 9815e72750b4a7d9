import { describe, expect, it, vi } from 'vitest';
import { GEOCODER_PATH, nominatimResult, sentQ, useMapStub } from '../../../tests/js/mapStub';
import type { AddLeadForm } from './addLead';
import { type LinkFill, emptyFill } from './leadLink';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onMapStub(await original<object>()));

const stub = useMapStub();

async function adder() {
  const add = await import('./addLead');
  const store = await import('../store/store');
  return { ...add, store };
}

async function form(patch: Partial<AddLeadForm> = {}, event: Partial<AddLeadForm['event']> = {}): Promise<AddLeadForm> {
  const { emptyAddLeadForm } = await import('./addLead');
  const empty = emptyAddLeadForm();
  return { ...empty, ...patch, event: { ...empty.event, ...event } };
}

describe('addLeadByHand', () => {
  it.each([
    { name: 'no name', patch: { name: '  ' }, text: 'Give the lead a name.' },
    { name: 'an event without a date', patch: { name: 'Harbor Lights', kind: 'event' as const }, text: "Add the event's date." },
  ])('refuses $name', async ({ patch, text }) => {
    const { addLeadByHand } = await adder();
    await expect(addLeadByHand(await form(patch))).rejects.toThrow(text);
  });

  it('says which do-not-contact entry blocks the lead', async () => {
    const { addLeadByHand, store } = await adder();
    await store.suppress('oakroom.com', 'domain', 'Asked not to be contacted');
    await expect(addLeadByHand(await form({ name: 'Oak Room', website: 'oakroom.com' }))).rejects.toThrow(
      "Not added: oakroom.com (Asked not to be contacted) is on your do-not-contact list. Remove it there first if that's a mistake.",
    );
    expect(await store.listLeads()).toEqual([]);
  });

  it('saves a new business with its own contact source, a secure website and the Instagram profile', async () => {
    const { addLeadByHand, store } = await adder();
    const { lead, isNew } = await addLeadByHand(
      await form({
        name: ' Oak Room ',
        category: 'Restaurants, cafes and bars',
        website: 'oakroom.com',
        email: ' Hello@OakRoom.com ',
        contactName: 'Jo Park',
        instagram: '@oakroombar',
        notes: '  Met at the market.  ',
        socials: { facebook: 'https://www.facebook.com/oakroom' },
      }),
    );
    expect(isNew).toBe(true);
    expect(await store.getLead(lead.id)).toMatchObject({
      placeId: expect.stringMatching(/^manual-/),
      name: 'Oak Room',
      website: 'https://oakroom.com',
      domain: 'oakroom.com',
      email: 'hello@oakroom.com',
      contactName: 'Jo Park',
      contactSource: 'Added by hand',
      industry: 'Restaurants, cafes and bars',
      notes: 'Met at the market.',
      socials: { facebook: 'https://www.facebook.com/oakroom', instagram: 'https://www.instagram.com/oakroombar' },
      distanceKm: null,
    });
    // Without an e-mail there is no contact source.
    const bare = await addLeadByHand(await form({ name: 'Fern Studio' }));
    expect((await store.getLead(bare.lead.id))?.contactSource).toBe('');
  });

  it("merges a business whose website domain is an existing lead's, filling only what it lacks", async () => {
    const { addLeadByHand, store } = await adder();
    const { lead: existing } = await store.upsertFromPlace(
      { id: 'g1', displayName: { text: 'The Oak Room' }, websiteUri: 'https://www.oakroom.com/', nationalPhoneNumber: '' },
      { contactName: 'Sam Lee' },
    );
    const { lead, isNew } = await addLeadByHand(
      await form({
        name: 'Oak Room Bar',
        website: 'https://oakroom.com/menu',
        email: 'bookings@oakroom.com',
        phone: '207-555-0100',
        contactName: 'Jo Park',
        notes: 'Ask about the patio.',
      }),
    );
    expect(isNew).toBe(false);
    expect(lead.id).toBe(existing?.id);
    expect(await store.listLeads()).toHaveLength(1);
    expect(await store.getLead(lead.id)).toMatchObject({
      name: 'The Oak Room',
      website: 'https://www.oakroom.com/',
      email: 'bookings@oakroom.com',
      phone: '207-555-0100',
      contactName: 'Sam Lee',
      notes: 'Ask about the patio.',
    });
  });

  it('saves an event at its venue, of the category\'s kind, with the distance from home', async () => {
    const { addLeadByHand, store } = await adder();
    await stub.page.settings.saveSettings({ homeLat: 43.66, homeLng: -70.26 });
    stub.map.reply(GEOCODER_PATH, { json: [nominatimResult({ display: 'Pier 9, Bayview, Maine', lat: '43.66', lon: '-70.16' })] });
    const { lead } = await addLeadByHand(
      await form(
        { kind: 'event', name: 'Harbor Lights Night', category: 'Festivals and fairs' },
        { start: '2027-06-12', venue: 'Pier 9', organizer: 'Harbor Arts Council', url: 'harborarts.org/lights', recurring: true },
      ),
    );
    expect(sentQ(stub.map.requests[0]!)).toBe('Pier 9');
    const saved = await store.getLead(lead.id);
    expect(saved).toMatchObject({
      address: 'Pier 9',
      lat: 43.66,
      lng: -70.16,
      industry: 'Festivals and fairs',
      event: {
        start: '2027-06-12',
        end: null,
        type: 'festivals',
        venue: 'Pier 9',
        organizer: 'Harbor Arts Council',
        url: 'https://harborarts.org/lights',
        source: 'manual',
        pastPhotosUrl: null,
        recurring: true,
      },
    });
    expect(saved?.distanceKm).toBeCloseTo(8.05, 1);
  });
});

const fill = (patch: Partial<LinkFill> = {}): LinkFill => ({ ...emptyFill(), ...patch });

describe('a link fill into the form', () => {
  const LINK = 'https://lunabakery.com/';

  it('fills only empty fields, counts each, and says where they came from', async () => {
    const { mergeLinkFill, fillMessage } = await adder();
    const f = fill({
      kind: 'business',
      name: 'Luna Bakery',
      category: 'Festivals and fairs',
      website: LINK,
      phone: '631-555-0199',
      socials: { instagram: 'https://www.instagram.com/lunabakery/', facebook: 'https://www.facebook.com/luna' },
      description: 'A bakery.',
      how: ["the page's business details", 'Claude'],
    });
    const { form: merged, count } = mergeLinkFill(await form({ phone: '000', socials: { facebook: 'https://www.facebook.com/mine' } }), f, {
      link: LINK,
      kindChosen: false,
    });
    // name, website, Instagram and the notes; the phone was typed and the category is an event's.
    expect(count).toBe(4);
    expect(merged).toMatchObject({
      kind: 'business',
      name: 'Luna Bakery',
      category: '',
      website: LINK,
      phone: '000',
      instagram: 'https://www.instagram.com/lunabakery/',
      socials: { facebook: 'https://www.facebook.com/mine', instagram: 'https://www.instagram.com/lunabakery' },
      notes: `A bakery.\nFrom ${LINK}`,
    });
    expect(fillMessage(count, f)).toBe(
      "Filled 4 fields from the page's business details and Claude. Check them before saving; no contact email turned up.",
    );
    expect(fillMessage(1, fill({ email: 'a@b.co', how: ['the listing', 'the page itself', 'Claude'] }))).toBe(
      'Filled 1 field from the listing, the page itself and Claude. Check them before saving.',
    );
    expect(fillMessage(0, f)).toBe("Couldn't find anything new on that page.");
  });

  it('keeps the kind of a form with a typed name, and takes an event for an empty one', async () => {
    const { mergeLinkFill } = await adder();
    const event = fill({
      kind: 'event',
      name: 'Harbor Lights Night',
      category: 'Festivals and fairs',
      event: { start: '2027-06-12', end: '', venue: 'Pier 9', organizer: 'Harbor Arts', url: LINK, recurring: true },
    });
    const typed = mergeLinkFill(await form({ name: 'Harbor Arts Council' }), event, { link: LINK, kindChosen: false });
    expect(typed.form).toMatchObject({ kind: 'business', name: 'Harbor Arts Council', category: '' });

    const empty = mergeLinkFill(await form(), event, { link: LINK, kindChosen: false });
    expect(empty.form).toMatchObject({
      kind: 'event',
      name: 'Harbor Lights Night',
      category: 'Festivals and fairs',
      notes: `From ${LINK}`,
      event: { start: '2027-06-12', venue: 'Pier 9', organizer: 'Harbor Arts', url: LINK, recurring: true, type: 'festivals' },
    });
    // kind, name, category, start, venue, organizer, url; a bare "From" line is no find.
    expect(empty.count).toBe(7);
  });
});
