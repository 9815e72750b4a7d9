// The Find screen's rules that need no screen: the radius field, choosing photography genres,
// the warnings, the cost line, the filing coverage line and the texts of the search and saved
// searches boxes.

import { INDUSTRIES, LEAD_CATEGORIES, NICHES, SIGNALS } from '../../core/settings/catalogs';
import { plural } from '../../core/lib/words';
import type { SubmitOutcome } from '../research';
import { EVENT_DEFAULTS, EVENT_SOURCES, EVENT_TYPES, type EventOptions } from '../events';
import { type FilingFeed, filingsCoverage } from './filings';
import { KM_TO_MILES } from '../shared/geocode';
import type { SavedSearch, SavedSearchRun } from './savedSearches';
import { type SearchInput, type SearchPlan, estimatePlacesCalls, searchPlan } from './search';

// ---- radius ----

const DEFAULT_MILES = 30;
const MAX_MILES = 150;

// The radius a typed mile value stands for: empty, zero or not a number counts as 30 miles, and
// anything else is held between 1 and 150.
export function radiusKmOf(typed: string): number {
  const miles = Number(typed.trim());
  if (!typed.trim() || !Number.isFinite(miles) || miles <= 0) return DEFAULT_MILES / KM_TO_MILES;
  return Math.min(MAX_MILES, Math.max(1, miles)) / KM_TO_MILES;
}

// Whole miles, as the form and the summaries show a radius.
export function milesOf(radiusKm: number): number {
  return Math.round(radiusKm * KM_TO_MILES);
}

// ---- the form's input ----

export const PER_QUERY_CHOICES = [10, 20, 40, 60] as const;
export const WEEKS_CHOICES = [4, 8, 12, 26, 52] as const;

export const weeksLabel = (weeks: number) => (weeks === 52 ? 'next year' : `next ${weeks} weeks`);

// Every event option present: a saved input may hold only some.
export function eventOptions(input: SearchInput): EventOptions {
  return { ...EVENT_DEFAULTS, ...input.events };
}

// A saved input laid over the form's defaults, so one saved before a field existed still loads.
export function loadedInput(saved: SearchInput, defaults: SearchInput): SearchInput {
  const merged = { ...defaults, ...saved, events: { ...defaults.events, ...saved.events } };
  // Older inputs name industries instead of categories: the plan reads them as they were saved.
  if (!saved.categories) delete merged.categories;
  return merged;
}

// "places", "events" or "places + events" after a category's label.
export function categoryKind(category: { industry?: string; event?: string }): string {
  if (category.industry && category.event) return 'places + events';
  return category.event ? 'events' : 'places';
}

const union = (list: readonly string[], more: readonly string[]) => [...list, ...more.filter((x) => !list.includes(x))];

// Choosing a genre adds its categories, extra industries and extra event kinds; un-choosing it
// removes those that no other chosen genre brings as well.
export function toggleGenre(input: SearchInput, id: string): SearchInput {
  const niche = NICHES.find((n) => n.id === id);
  if (!niche) return input;
  const genres = input.genres ?? [];
  const events = eventOptions(input);
  if (!genres.includes(id)) {
    return {
      ...input,
      genres: [...genres, id],
      categories: union(input.categories ?? [], niche.categories),
      customIndustries: union(input.customIndustries, niche.extraIndustries),
      events: { ...input.events, customTypes: union(events.customTypes, niche.extraEvents) },
    };
  }
  const others = NICHES.filter((n) => n.id !== id && genres.includes(n.id));
  const kept = (mine: readonly string[], pick: (n: (typeof NICHES)[number]) => readonly string[]) => {
    const still = new Set(others.flatMap(pick));
    return (x: string) => !mine.includes(x) || still.has(x);
  };
  return {
    ...input,
    genres: genres.filter((g) => g !== id),
    categories: (input.categories ?? []).filter(kept(niche.categories, (n) => n.categories)),
    customIndustries: input.customIndustries.filter(kept(niche.extraIndustries, (n) => n.extraIndustries)),
    events: { ...input.events, customTypes: events.customTypes.filter(kept(niche.extraEvents, (n) => n.extraEvents)) },
  };
}

const filled = (list: readonly string[] | undefined) => (list ?? []).map((t) => t.trim()).filter(Boolean);

// Businesses are wanted, events too, but nothing chosen searches businesses.
export function noPlacesPicked(input: SearchInput): boolean {
  const plan = searchPlan(input);
  return plan.findPlaces && plan.findEvents && !plan.industries.length && !filled(input.customIndustries).length;
}

// Events are wanted but no kind of event is chosen, typed or pasted as a calendar page.
export function noEventsPicked(input: SearchInput): boolean {
  const plan = searchPlan(input);
  const events = eventOptions(input);
  const calendars = events.sources.includes('calendar') && filled(events.calendarUrls).length > 0;
  return plan.findEvents && !plan.eventKinds.length && !filled(events.customTypes).length && !calendars;
}

export const NO_PLACES_WARNING = 'Nothing picked has businesses to search; only the event listings will run.';
export const NO_EVENTS_WARNING = [
  'Nothing picked has events yet. Pick one marked ',
  '"events"',
  ', type your own below, or paste a calendar page.',
].join('');

// ---- cost line ----

const CENTS_EACH = 5;

const searchesCost = (n: number, word: string, each: number) =>
  `${plural(n, word, `${word}es`)}, about ${n * each}¢ of Claude usage.`;

// The sentences of the cost line that apply to the input. `placesAllowed`: the places service
// is on and has its key, so map searches also ask Google.
export function costSentences(input: SearchInput, placesAllowed: boolean): string[] {
  const plan = searchPlan(input);
  const out: string[] = [];
  if (plan.findEvents) {
    const events = eventOptions(input);
    const on = (source: string) => events.sources.includes(source);
    const kinds = plan.eventKinds.length;
    const web = kinds + filled(events.customTypes).length;
    if (on('web') && web) out.push(searchesCost(web, 'event search', CENTS_EACH));
    if (on('platforms') && events.platforms.length) {
      out.push(searchesCost(events.platforms.length, 'listing-site search', CENTS_EACH));
    }
    if (on('eventbrite') || on('venues')) out.push('Eventbrite listings and venue calendars are free.');
    if (on('google') && kinds) out.push(`Google Events uses about ${kinds * 2} SerpApi searches.`);
    if (['ticketmaster', 'seatgeek', 'runsignup', 'nps'].some(on)) {
      out.push('Ticketmaster, SeatGeek, RunSignup and park events are free.');
    }
    if (on('permits')) out.push('Permits are free in NYC, about 5¢ elsewhere.');
    const pages = filled(events.calendarUrls).length;
    if (on('calendar') && pages) {
      out.push(`${plural(pages, 'calendar page')}, about ${pages}¢ of Claude usage at most.`);
    }
  }
  if (plan.findPlaces) {
    if (input.mapSearch) {
      const calls = placesAllowed ? estimatePlacesCalls(input) : 0;
      out.push(calls ? `Map search is free; Google adds about ${plural(calls, 'call')}.` : 'Map search is free.');
    }
    const webSignals =
      input.signals.filter((id) => SIGNALS.find((s) => s.id === id)?.kind === 'web').length + filled(input.customSignals).length;
    if (webSignals) out.push(searchesCost(webSignals, 'signal search', CENTS_EACH));
    if (input.signals.includes('trademark')) out.push('Trademarks are free.');
    if (input.signals.includes('registration')) out.push('Business filings are free.');
  }
  return out;
}

export const costLine = (input: SearchInput, placesAllowed: boolean) => costSentences(input, placesAllowed).join(' ');

// ---- filing coverage ----

function coveredNow(): string {
  const { states, cities } = filingsCoverage();
  return `${states.join(', ')} statewide, plus ${cities.join(', ')}.`;
}

// Which public filing feeds a search reaches. `reaching`: the feeds around home, or null when
// the search is not around home (an area is typed, or no home is set).
export function coverageLine(reaching: readonly FilingFeed[] | null): string {
  if (!reaching) return `Free filing feeds cover ${coveredNow()} The search uses whichever ones reach your area.`;
  if (reaching.length) return `Around home this checks: ${reaching.map((f) => f.label).join(', ')}`;
  return `No free feed reaches your home area yet. Covered now: ${coveredNow()}`;
}

// ---- the search box ----

// "businesses and events", "events" or "businesses": what the search looked for.
function foundWord(plan: Pick<SearchPlan, 'findPlaces' | 'findEvents'>): string {
  if (plan.findPlaces && plan.findEvents) return 'businesses and events';
  return plan.findEvents ? 'events' : 'businesses';
}

export function countsSentence(found: number, added: number, plan: Pick<SearchPlan, 'findPlaces' | 'findEvents'>): string {
  const already = found - added;
  const saved = already > 0 ? ` (${already} were already saved)` : '';
  return `${found} ${foundWord(plan)} matched, ${added} new to your list${saved}.`;
}

export function halfPriceMessage(outcome: SubmitOutcome): string {
  if (outcome.queued > 0) {
    return `${outcome.queued} sent to Claude at half price. Results usually arrive within an hour; the app picks them up on its own.`;
  }
  return `Finished ${outcome.finished} without needing Claude.`;
}

// ---- saved searches ----

// A source's label up to its first aside: "Venue calendars", "Ticketmaster".
const shortSource = (label: string) => label.split(/[:,(]/)[0]!.trim();

const labelOf = (list: readonly { id: string; label: string }[], id: string) => list.find((x) => x.id === id)?.label ?? id;

// One line on what a saved search looks for, where and how far.
export function searchSummary(input: SearchInput): string {
  const plan = searchPlan(input);
  const events = eventOptions(input);
  const parts: string[] = [];
  const genres = (input.genres ?? []).map((id) => labelOf(NICHES, id));
  if (genres.length) parts.push(genres.join(' + '));

  const kinds = [plan.findPlaces && 'businesses', plan.findEvents && 'events'].filter(Boolean).join(' + ');
  const chosen = input.categories
    ? input.categories.map((id) => labelOf(LEAD_CATEGORIES, id))
    : [...plan.industries.map((id) => labelOf(INDUSTRIES, id)), ...plan.eventKinds.map((id) => labelOf(EVENT_TYPES, id))];
  const custom = [...(plan.findPlaces ? filled(input.customIndustries) : []), ...(plan.findEvents ? filled(events.customTypes) : [])];
  const what = [...chosen, ...custom].join(', ');
  if (kinds) parts.push(what ? `${kinds}: ${what}` : kinds);

  const signals = [
    ...(plan.findPlaces ? [...input.signals.map((id) => labelOf(SIGNALS, id)), ...filled(input.customSignals)] : []),
    ...(plan.findEvents ? events.sources.map((id) => shortSource(labelOf(EVENT_SOURCES, id))) : []),
  ];
  if (signals.length) parts.push(`signals: ${signals.join(', ')}`);

  parts.push(input.area?.trim() || 'around home');
  parts.push(`${milesOf(input.radiusKm)} miles`);
  return parts.join(' · ');
}

// "Dec 14".
const monthDay = (d: Date) => d.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });

// "Mon 7 AM".
function weekdayHour(d: Date): string {
  const weekday = d.toLocaleDateString('en-US', { weekday: 'short' });
  return `${weekday} ${d.toLocaleTimeString('en-US', { hour: 'numeric' })}`;
}

const dateOf = (iso: string | null) => {
  const d = iso ? new Date(iso) : null;
  return d && !Number.isNaN(d.getTime()) ? d : null;
};

// "Last run Dec 14, 3 new · next Mon 7 AM", "Not run yet".
export function runLine(search: Pick<SavedSearch, 'lastRunAt' | 'lastAdded' | 'nextRunAt'>): string {
  const last = dateOf(search.lastRunAt);
  const next = dateOf(search.nextRunAt);
  let line = last ? `Last run ${monthDay(last)}${search.lastAdded != null ? `, ${search.lastAdded} new` : ''}` : 'Not run yet';
  if (next) line += ` · next ${weekdayHour(next)}`;
  return line;
}

// A run that failed outright is an error; notes of a run that partly failed are a warning.
export const noteTone = (note: string) => (note.startsWith('Failed') ? 'error' : 'warn');

// The toast after "Run now", and its tone.
export function runNowMessage(run: SavedSearchRun): { message: string; tone?: 'error' } {
  if (run.error) return { message: `Failed: ${run.error}`, tone: 'error' };
  const queued = run.queued > 0 ? `, ${run.queued} sent for half-price audits` : '';
  const counted = `${plural(run.added, 'new lead')}${queued}.`;
  return { message: run.note ? `${run.note} ${counted}` : counted };
}
