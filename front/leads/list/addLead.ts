// A lead added by hand: the Add-a-lead form, the merge of a link's fill into it, and the save,
// which goes through the lead store like any other source so an existing lead gets what is new.

import { LEAD_CATEGORIES } from '../../core/settings/catalogs';
import { uid } from '../../core/data/db';
import { loadSettings } from '../../core/settings/settings';
import { distanceKm, geocodeCached } from '../shared/geocode';
import type { LinkEvent, LinkFill, LinkKind } from './leadLink';
import { webAddress } from '../shared/platforms';
import { mergeSocials, normalizeSocial } from '../shared/social';
import { type Lead, type LeadEvent, type LeadPatch, type Place, type PlaceMeta, domainOf, updateLead, upsertFromPlace } from '../store';
import type { Socials } from '../shared/types';

interface AddLeadEvent extends LinkEvent {
  // An event kind id, or '' for the category's.
  type: string;
}

export interface AddLeadForm {
  kind: LinkKind;
  name: string;
  // A LEAD_CATEGORIES label, or ''.
  category: string;
  website: string;
  email: string;
  contactName: string;
  phone: string;
  address: string;
  instagram: string;
  notes: string;
  socials: Socials;
  event: AddLeadEvent;
}

export function emptyAddLeadForm(): AddLeadForm {
  return {
    kind: 'business',
    name: '',
    category: '',
    website: '',
    email: '',
    contactName: '',
    phone: '',
    address: '',
    instagram: '',
    notes: '',
    socials: {},
    event: { start: '', end: '', venue: '', organizer: '', url: '', recurring: false, type: '' },
  };
}

// The category labels a kind may take: those with an event kind for events, with an industry
// for businesses.
export function categoryLabels(kind: LinkKind): string[] {
  return LEAD_CATEGORIES.filter((c) => (kind === 'event' ? 'event' in c : 'industry' in c)).map((c) => c.label);
}

function categoryEventKind(label: string): string {
  const c = LEAD_CATEGORIES.find((x) => x.label === label);
  return c && 'event' in c ? c.event : '';
}

// ---- a link's fill into the form ----

interface FormFill {
  form: AddLeadForm;
  // How many empty fields the fill set.
  count: number;
}

// Fills only the form's empty fields. The kind comes from the link unless the user chose one or
// already typed a name (which was for the kind then shown).
export function mergeLinkFill(
  form: AddLeadForm,
  fill: LinkFill,
  { link, kindChosen }: { link: string; kindChosen: boolean },
): FormFill {
  const next: AddLeadForm = { ...form, socials: { ...form.socials }, event: { ...form.event } };
  let count = 0;
  const take = <K extends 'name' | 'website' | 'email' | 'phone' | 'address' | 'contactName' | 'instagram'>(
    key: K,
    value: string,
  ) => {
    if (next[key].trim() || !value) return;
    next[key] = value;
    count++;
  };

  if (fill.kind && !kindChosen && !form.name.trim() && fill.kind !== form.kind) {
    next.kind = fill.kind;
    count++;
  }
  take('name', fill.name);
  if (!next.category && fill.category && categoryLabels(next.kind).includes(fill.category)) {
    next.category = fill.category;
    count++;
  }
  take('website', fill.website);
  take('email', fill.email);
  take('phone', fill.phone);
  take('address', fill.address);
  take('contactName', fill.contactName);
  take('instagram', fill.socials.instagram ?? '');
  next.socials = mergeSocials(next.socials, fill.socials);
  if (!next.notes.trim()) {
    if (fill.description) {
      next.notes = `${fill.description}\nFrom ${link}`;
      count++;
    } else {
      next.notes = `From ${link}`;
    }
  }
  if (fill.event) {
    const e = next.event;
    for (const key of ['start', 'end', 'venue', 'organizer', 'url'] as const) {
      if (!e[key].trim() && fill.event[key]) {
        e[key] = fill.event[key];
        count++;
      }
    }
    if (fill.event.recurring) e.recurring = true;
  }
  if (next.kind === 'event' && !next.event.type) next.event.type = categoryEventKind(next.category);
  return { form: next, count };
}

// "a", "a and b", "a, b and c".
function joinAnd(items: readonly string[]): string {
  return items.length < 2 ? (items[0] ?? '') : `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}

export function fillMessage(count: number, fill: LinkFill): string {
  if (!count) return "Couldn't find anything new on that page.";
  const noEmail = fill.email ? '' : '; no contact email turned up';
  return `Filled ${count} field${count === 1 ? '' : 's'} from ${joinAnd(fill.how)}. Check them before saving${noEmail}.`;
}

// ---- the save ----

// The form's profiles, each in its canonical form, with the Instagram field's.
function socialsOf(socials: Socials, instagram: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [kind, url] of Object.entries(mergeSocials({}, socials))) if (url) out[kind] = url;
  if (instagram) out.instagram = instagram;
  return out;
}

interface AddedLead {
  lead: Lead;
  isNew: boolean;
}

export async function addLeadByHand(form: AddLeadForm): Promise<AddedLead> {
  const name = form.name.trim();
  const isEvent = form.kind === 'event';
  if (!name) throw new Error('Give the lead a name.');
  if (isEvent && !form.event.start.trim()) throw new Error("Add the event's date.");

  const address = form.address.trim();
  const venue = form.event.venue.trim();
  const where = address || (isEvent ? venue : '');
  const position = where ? await geocodeCached({ text: where }).catch(() => null) : null;
  const website = webAddress(form.website);
  const instagram = normalizeSocial('instagram', form.instagram);
  const email = form.email.trim().toLowerCase();
  const phone = form.phone.trim();
  const contactName = form.contactName.trim();
  const category = form.category.trim();

  let event: LeadEvent | undefined;
  if (isEvent) {
    const e = form.event;
    event = {
      start: e.start.trim(),
      end: e.end.trim() || null,
      type: e.type || categoryEventKind(category) || 'custom',
      venue,
      organizer: e.organizer.trim(),
      url: webAddress(e.url),
      source: 'manual',
      pastPhotosUrl: null,
      recurring: e.recurring,
    };
  }

  const place: Place = {
    id: `manual-${uid()}`,
    displayName: { text: name },
    formattedAddress: where,
    nationalPhoneNumber: phone,
    email,
    socials: socialsOf(form.socials, instagram),
  };
  if (position) place.location = { latitude: position.lat, longitude: position.lng };
  if (website) place.websiteUri = website;
  if (event) place.event = event;

  const { homeLat, homeLng } = await loadSettings();
  const notes = form.notes.trim();
  const meta: PlaceMeta = {
    industry: category,
    distanceKm: position && homeLat != null && homeLng != null ? distanceKm({ lat: homeLat, lng: homeLng }, position) : null,
    contactName,
  };
  if (notes) meta.note = notes;

  const result = await upsertFromPlace(place, meta);
  if (result.blocked) {
    throw new Error(`Not added: ${result.blocked} is on your do-not-contact list. Remove it there first if that's a mistake.`);
  }
  const lead = result.lead;
  if (!lead) throw new Error(`${name} couldn't be saved.`);

  if (result.isNew) {
    const contactSource = email ? 'Added by hand' : '';
    if (lead.contactSource !== contactSource) await updateLead(lead.id, { contactSource });
    return { lead: { ...lead, contactSource }, isNew: true };
  }

  const patch: LeadPatch = {};
  if (!lead.email && email) patch.email = email;
  if (!lead.contactName && contactName) patch.contactName = contactName;
  if (!lead.phone && phone) patch.phone = phone;
  if (!lead.website && website) patch.website = website;
  if (!lead.domain && domainOf(website)) patch.domain = domainOf(website);
  if (!Object.keys(patch).length) return { lead, isNew: false };
  await updateLead(lead.id, patch);
  return { lead: { ...lead, ...patch }, isNew: false };
}
