// Contract templates: the four starters, the photographer's own, and the first of the two fills
// (everything that doesn't depend on the client's choice; the proposal page fills the rest).

import { db, now, uid } from '../../core/data/db';
import type { Settings } from '../../core/settings/settings';
import { knownZone } from '../../core/lib/zones';
import { type Client, type Project, getClient } from '../clients';
import * as sql from './contractsDb';
import { addDays, monthDay, shootDay } from '../money';

export interface ContractTemplate {
  id: string;
  name: string;
  // A niche id, or empty for any shoot.
  genre: string;
  // Markdown with {{token}} fill-ins.
  body: string;
  builtin: boolean;
  updatedAt: string;
}

// The fill-ins a contract may use. The first stage fills the ones that don't depend on the
// client's choice; package, package_details, addons_line, total, deposit and balance wait for it.
export const CONTRACT_TOKENS = [
  'business',
  'client_name',
  'client_company_line',
  'project',
  'shoot_date',
  'location',
  'package',
  'package_details',
  'addons_line',
  'total',
  'deposit',
  'balance',
  'balance_due',
  'state',
] as const;

export type ContractToken = (typeof CONTRACT_TOKENS)[number];

// ---- the starters ----

const OPENING_PARTIES = 'This agreement is between **{{business}}** ("I", "me") and **{{client_name}}**{{client_company_line}} ("you")';

const FEES = `## Fees and payment

The fee for the work is {{total}}, which includes {{package}}{{addons_line}}. A non-refundable retainer of {{deposit}} is due when you sign; it holds the date and covers the time spent preparing for it. The balance of {{balance}} is due by {{balance_due}}. Payments can be made by card or bank transfer through the payment links on your project page.

Sales tax, if any, is shown on the invoice. Late balances may delay delivery of the finished images.`;

const CHANGES = `## Changes and cancellation

- **Moving the date.** You can move the date once, free of charge, to any date I have open within 12 months of the original one. Your retainer carries over to the new date.
- **If you cancel.** The retainer isn't refunded, since it held a date I turned other work away for. If you cancel within 7 days of the shoot, the full fee is due.
- **If I cancel.** If I have to cancel, you get a full refund of everything you've paid, or, if you'd rather, a replacement photographer you approve.
- **Things neither of us controls.** If illness, severe weather, an emergency or anything else outside both our control stops the shoot, we'll first try to find a new date. If we can't, my liability is limited to refunding the payments you've made.`;

const LIMITS = `## Limits

I take great care with your images and keep backups, but if images are lost or damaged, my liability is limited to refunding the fees for the work affected. I'm not responsible for shots I couldn't take because of venue rules, the timing of the day, the weather, or guests who decline to be photographed.`;

const THE_REST = `## The rest

This is our whole agreement, and it replaces anything we discussed before. Any change to it needs to be in writing and agreed by both of us. It's governed by the laws of the State of {{state}}. If a court finds any part of it unenforceable, the rest still stands. Signing electronically has the same effect as signing on paper.`;

const SHARED_CLOSE = [CHANGES, LIMITS, THE_REST].join('\n\n');

const EVENT = `# Event photography agreement

${OPENING_PARTIES} for photographs of **{{project}}** on **{{shoot_date}}** at **{{location}}**.

## What I'll do

I'll photograph your event with the package you chose, {{package}}. {{package_details}}

Please send me the schedule and a shot list at least 7 days before the event, so I know the moments and the people that matter most to you. I'll work from them on the day. If you'd like me to stay longer than planned, I'll ask you first, and the extra time is billed at my current hourly rate.

## What you'll do

- Make sure I can get into the venue and the areas I need to photograph.
- Name one person on site who can make decisions and point out the people I should find.
- For coverage longer than 6 hours, give me a meal and a short break.
- Let your guests know the event is being photographed.

## Delivery

You'll get an online gallery of edited images within 21 days of the event. If your package includes social-ready selects, a first set of those comes within 48 hours. I don't deliver unedited files or outtakes.

${FEES}

## Using the photos

I keep the copyright in all the images. You get an unlimited, non-exclusive licence to use them to promote your organisation, in print and online, for as long as you like. Sponsors may use images of their own participation, as long as they credit me. Reselling the images, or using them in paid advertising for another party, needs my written permission first. I may show the images in my portfolio and on my own channels, unless you tell me the event is confidential.

${SHARED_CLOSE}
`;

const PORTRAIT = `# Portrait session agreement

${OPENING_PARTIES} for a portrait session on **{{shoot_date}}** at **{{location}}**.

## The session

Your session is {{package}}. {{package_details}}

The session starts at the time we agreed. If you arrive late, the time we lose comes out of the session, so it may end early. A few days before, I'll send you a short guide on what to wear and how to prepare.

## Delivery

After the session you'll pick your favourites from a private proofing gallery. Your finished images come within 10 business days of your selection. My retouching is natural: skin, stray hairs and small distractions. Body reshaping and composites (combining several photos into one) cost extra, and I'll quote them if you ask.

${FEES}

## Using the photos

I keep the copyright in the images. You get a personal, non-exclusive licence to use them however you like for yourself, including your professional profiles, your website and press about you. Selling the images, or using them in paid advertising, needs my written permission first. I may show the images in my portfolio and on my own channels, unless you tell me in writing that you'd rather I didn't.

${SHARED_CLOSE}
`;

const COMMERCIAL = `# Commercial photography agreement

${OPENING_PARTIES} for photographs for **{{project}}**, made on **{{shoot_date}}** at **{{location}}**.

## Scope

The work is {{package}}. {{package_details}}

Before the shoot we'll agree a shot list, and that list is what I'll photograph. Extra shoot days, locations, props, stylists, models or permits aren't included; I'll quote them separately before we book them.

## Delivery

I'll deliver the edited images in web and print sizes through a private online gallery within 10 business days of the shoot. If you ask within 14 days of delivery, I'll make one round of reasonable revisions to the edits.

${FEES}

## License

I keep the copyright in the images. Once the fee is paid in full, you get a non-exclusive licence to use them for your own business, in any medium, including paid advertising, for as long as you own the business. The licence can't be transferred to anyone else, and the images can't be resold or offered as stock. If you need exclusive use or a full buyout, ask me and I'll quote it. I may show the images in my portfolio once you've published them.

${SHARED_CLOSE}
`;

const RELEASE = `# Model release

This release is between **{{business}}** ("I", "me") and **{{client_name}}**{{client_company_line}} ("you"). You give me permission to use the photographs I take of you on **{{shoot_date}}** at **{{location}}** for **{{project}}**.

## What you agree to

- I may use, publish and reproduce these images in any medium, in print and online, without any further payment to you beyond {{total}}.
- You don't own the images, and you don't have the right to approve how they're used or edited.
- I won't use the images in a way that is defamatory, and I won't use them to suggest that you personally endorse a product, service or cause without your further written consent.
- You're 18 or older and free to sign this release in your own name.

## The rest

This release is governed by the laws of the State of {{state}}. Your electronic signature is as valid as a signature on paper.
`;

interface BuiltinContract {
  id: string;
  name: string;
  genre: string;
  body: string;
}

export const BUILTIN_CONTRACTS: readonly BuiltinContract[] = [
  { id: 'builtin-event', name: 'Event photography', genre: 'events', body: EVENT },
  { id: 'builtin-portrait', name: 'Portrait and headshot session', genre: 'portraits', body: PORTRAIT },
  { id: 'builtin-commercial', name: 'Commercial photography (brands, products, food, spaces)', genre: 'brands', body: COMMERCIAL },
  { id: 'builtin-release', name: 'Model release', genre: 'fashion', body: RELEASE },
];

const builtinOf = (id: string): BuiltinContract | undefined => BUILTIN_CONTRACTS.find((b) => b.id === id);

// ---- states ----

export const US_STATES: Readonly<Record<string, string>> = {
  AL: 'Alabama',
  AK: 'Alaska',
  AZ: 'Arizona',
  AR: 'Arkansas',
  CA: 'California',
  CO: 'Colorado',
  CT: 'Connecticut',
  DE: 'Delaware',
  DC: 'the District of Columbia',
  FL: 'Florida',
  GA: 'Georgia',
  HI: 'Hawaii',
  ID: 'Idaho',
  IL: 'Illinois',
  IN: 'Indiana',
  IA: 'Iowa',
  KS: 'Kansas',
  KY: 'Kentucky',
  LA: 'Louisiana',
  ME: 'Maine',
  MD: 'Maryland',
  MA: 'Massachusetts',
  MI: 'Michigan',
  MN: 'Minnesota',
  MS: 'Mississippi',
  MO: 'Missouri',
  MT: 'Montana',
  NE: 'Nebraska',
  NV: 'Nevada',
  NH: 'New Hampshire',
  NJ: 'New Jersey',
  NM: 'New Mexico',
  NY: 'New York',
  NC: 'North Carolina',
  ND: 'North Dakota',
  OH: 'Ohio',
  OK: 'Oklahoma',
  OR: 'Oregon',
  PA: 'Pennsylvania',
  RI: 'Rhode Island',
  SC: 'South Carolina',
  SD: 'South Dakota',
  TN: 'Tennessee',
  TX: 'Texas',
  UT: 'Utah',
  VT: 'Vermont',
  VA: 'Virginia',
  WA: 'Washington',
  WV: 'West Virginia',
  WI: 'Wisconsin',
  WY: 'Wyoming',
};

// The state whose law governs the contracts: the name of a postal code, else what was typed.
export function stateName(homeState: string | null | undefined): string {
  const typed = String(homeState ?? '').trim();
  if (!typed) return 'Arizona';
  const code = typed.toUpperCase();
  return Object.prototype.hasOwnProperty.call(US_STATES, code) ? (US_STATES[code] as string) : typed;
}

// ---- templates ----

function rowToTemplate(row: sql.ContractTemplateRow): ContractTemplate {
  return {
    id: row.id,
    name: row.name ?? '',
    genre: row.genre ?? '',
    body: row.body ?? '',
    builtin: !!row.builtin,
    updatedAt: row.updated_at,
  };
}

const builtinRow = (b: BuiltinContract): sql.ContractTemplateRow => ({
  id: b.id,
  name: b.name,
  genre: b.genre,
  body: b.body,
  builtin: 1,
  updated_at: now(),
});

// Puts back any starter that is missing; one that is there, edited or not, is left alone.
export async function seedContractTemplates(): Promise<void> {
  const handle = await db();
  for (const b of BUILTIN_CONTRACTS) await sql.insertContractTemplateIfAbsent(handle, builtinRow(b));
}

export async function contractTemplates(): Promise<ContractTemplate[]> {
  await seedContractTemplates();
  return (await sql.selectContractTemplates(await db())).map(rowToTemplate);
}

export async function getContractTemplate(id: string): Promise<ContractTemplate | null> {
  const row = await sql.selectContractTemplate(await db(), id);
  return row ? rowToTemplate(row) : null;
}

interface ContractTemplateInput {
  id?: string | null;
  name: string;
  genre: string;
  body: string;
}

// Updates the template with that id, else adds one of the photographer's own; answers its id.
export async function saveContractTemplate(input: ContractTemplateInput): Promise<string> {
  const name = input.name.trim();
  if (!name) throw new Error('Give the contract a name.');
  if (!input.body.trim()) throw new Error('The contract has no text yet.');
  const fields = { name, genre: input.genre.trim(), body: input.body, updatedAt: now() };
  // An edited starter stays a starter even when its row went missing meanwhile.
  if (input.id && builtinOf(input.id)) await seedContractTemplates();
  const handle = await db();
  if (input.id && (await sql.updateContractTemplate(handle, input.id, fields))) return input.id;
  const id = uid();
  await sql.insertContractTemplateIfAbsent(handle, {
    id,
    name: fields.name,
    genre: fields.genre,
    body: fields.body,
    builtin: 0,
    updated_at: fields.updatedAt,
  });
  return id;
}

// A built-in template is never deleted.
export async function deleteContractTemplate(id: string): Promise<void> {
  await sql.deleteOwnContractTemplate(await db(), id);
}

// A starter's own name and wording back; any other template is left as it is.
export async function resetContractTemplate(id: string): Promise<void> {
  const builtin = builtinOf(id);
  if (builtin) await sql.restoreContractTemplate(await db(), builtinRow(builtin));
}

// ---- the first fill ----

const TOKEN = /\{\{([a-z_]+)\}\}/g;

// Replaces each {{token}} named by an own key of `values`; any other stays as written. The
// replacer is a function, so "$&" or "$1" in a value lands as it is.
export function fillKnownTokens(text: string, values: Readonly<Record<string, string>>): string {
  return text.replace(TOKEN, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

// What the first fill needs of a proposal.
interface ProposalForContract {
  contractTemplateId: string | null;
  balanceDaysBefore: number;
}

type ProjectForContract = Pick<Project, 'title' | 'shootStart' | 'location' | 'clientId'>;

type SettingsForContract = Pick<
  Settings,
  'businessName' | 'snapshotBrandName' | 'fromName' | 'homeState' | 'timezone'
>;

// "Saturday, June 14, 2027" of a "YYYY-MM-DD", the day as written.
const LONG_DAY = new Intl.DateTimeFormat('en-US', {
  weekday: 'long',
  month: 'long',
  day: 'numeric',
  year: 'numeric',
  timeZone: 'UTC',
});

function longDay(day: string): string {
  const [y, m, d] = day.split('-').map(Number);
  return LONG_DAY.format(Date.UTC(y ?? 0, (m ?? 1) - 1, d ?? 1));
}

const DEFAULT_BALANCE_DAYS = 7;

function daysBefore(value: unknown): number {
  const n = Number(value);
  return Number.isFinite(n) ? Math.trunc(n) : DEFAULT_BALANCE_DAYS;
}

const firstOf = (...values: (string | null | undefined)[]): string => {
  for (const v of values) {
    const t = (v ?? '').trim();
    if (t) return t;
  }
  return '';
};

// The fill-ins known before the client chooses.
function contractBaseValues(
  proposal: ProposalForContract,
  project: ProjectForContract,
  client: Pick<Client, 'name' | 'company'> | null,
  settings: SettingsForContract,
): Record<string, string> {
  const clientName = firstOf(client?.name);
  const company = firstOf(client?.company);
  const shoot = shootDay(project.shootStart, knownZone(settings.timezone));
  return {
    business: firstOf(settings.businessName, settings.snapshotBrandName, settings.fromName) || 'the photographer',
    client_name: clientName || 'the client',
    client_company_line: company && company.toLowerCase() !== clientName.toLowerCase() ? ` of ${company}` : '',
    project: project.title,
    shoot_date: shoot ? longDay(shoot) : 'a date we agree in writing',
    location: firstOf(project.location) || 'a location we agree in writing',
    balance_due: shoot ? monthDay(addDays(shoot, -daysBefore(proposal.balanceDaysBefore)), true) : '14 days after you sign',
    state: stateName(settings.homeState),
  };
}

// The proposal's contract with everything but the client's choice filled in.
export async function fillContractBase(
  proposal: ProposalForContract,
  project: ProjectForContract,
  settings: SettingsForContract,
): Promise<string> {
  const template = proposal.contractTemplateId ? await getContractTemplate(proposal.contractTemplateId) : null;
  if (!template) throw new Error('Pick a contract for this proposal.');
  const client = await getClient(project.clientId);
  return fillKnownTokens(template.body, contractBaseValues(proposal, project, client, settings));
}
