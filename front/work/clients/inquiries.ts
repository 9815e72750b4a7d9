// Website inquiries: requests from the studio's own form and from Elementor Pro form webhooks
// arrive as "inquire" studio events and become a client, a project in "inquiry" and the
// automation's thank-you mail.

import { NICHES } from '../../core/settings/catalogs';
import { db, now, uid } from '../../core/data/db';
import { sha256Hex } from '../../core/lib/hash';
import { loadSettings, updateSettings } from '../../core/settings/settings';
import { blockText, charsText, lineText } from '../../core/lib/values';
import { dateInZone, knownZone, midnightInZone, momentText, spanLabel, zoned } from '../../core/lib/zones';
import { onStudioEvent, type StudioEvent } from '../../pages/clientSite';
import { createClient, findClientByEmail, PROJECT_CREATED_TEXT } from './clients';
import type { ProjectRow } from '../shared/db';
import { WORK_HOOKS } from '../shared/hooks';
import { insertProjectWithActivity, type NewActivity, selectInquiryProjectFor } from './inquiriesDb';
import { fireTrigger } from '../mail';

interface Inquiry {
  ref: string;
  source: 'form' | 'elementor';
  formName: string;
  name: string;
  email: string;
  phone: string;
  kinds: string[];
  uses: string[];
  title: string;
  start: string | null;
  end: string | null;
  allDay: boolean;
  where: string;
  budget: string;
  heard: string;
  notes: string;
  extra: string[];
}

// Kept handled refs; older ones are covered by the "(request …)" rows.
const SEEN_KEPT = 1000;
const MAX_SPAN_MS = 14 * 86_400_000;
const CLASH_WINDOW_MS = 4 * 3_600_000;
const LIST_MAX = 8;
const CAPS = { ref: 20, name: 120, email: 160, phone: 40, title: 160, time: 40, where: 240, budget: 80, heard: 160, notes: 3000 };
const EXTRA_LABEL_MAX = 80;
const EXTRA_VALUE_MAX = 1000;

const ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const REF_SHAPE = /^[A-Za-z0-9_-]{1,20}$/;

// Form builders send their own keys beside the fields (the simple shape).
const ELEMENTOR_META_KEYS = [
  'date',
  'time',
  'page url',
  'user agent',
  'remote ip',
  'powered by',
  'form_id',
  'form_name',
  'referer_title',
  'queried_id',
] as const;

const INQUIRY_RECEIVED = 'inquiry_received';
const DATE_NOT_SET = 'date not set';
const CLASH_TEXT = ' Your calendar already has something then.';

function inquiryKindLabel(id: string): string {
  if (id === 'other') return 'Something else';
  return NICHES.find((n) => n.id === id)?.label ?? id;
}


function list(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.map((v) => lineText(v, CAPS.title)).filter(Boolean).slice(0, LIST_MAX);
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

// A ref of the event itself: two posts in one second differ by their payload.
async function madeRef(prefix: string, at: string, payload: unknown): Promise<string> {
  return prefix + (await sha256Hex(`${at}\n${JSON.stringify(payload ?? null)}`)).slice(0, 18);
}

// ---- the studio's own form ----

export async function formInquiry(data: unknown, at: string): Promise<Inquiry> {
  const d = isObject(data) ? data : {};
  const id = typeof d.id === 'string' ? d.id.trim() : '';
  return {
    ref: REF_SHAPE.test(id) ? id : await madeRef('fm', at, d),
    source: 'form',
    formName: '',
    name: lineText(d.name, CAPS.name),
    email: lineText(d.email, CAPS.email),
    phone: lineText(d.phone, CAPS.phone),
    kinds: list(d.kinds),
    uses: list(d.uses),
    title: lineText(d.title, CAPS.title),
    start: lineText(d.start, CAPS.time) || null,
    end: lineText(d.end, CAPS.time) || null,
    allDay: d.allDay === true,
    where: lineText(d.where, CAPS.where),
    budget: lineText(d.budget, CAPS.budget),
    heard: lineText(d.heard, CAPS.heard),
    notes: blockText(d.notes, CAPS.notes),
    extra: [],
  };
}

// ---- Elementor Pro webhooks ----

interface Field {
  key: string;
  label: string;
  value: string;
  used: boolean;
}

function fieldValue(v: unknown): string {
  if (Array.isArray(v)) return v.map(fieldValue).filter(Boolean).join(', ');
  if (typeof v === 'string') return v.trim();
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

function collectFields(payload: Record<string, unknown>): { fields: Field[]; formName: string } {
  const fields: Field[] = [];
  if (isObject(payload.fields)) {
    // "Advanced Data": field id to {title, value, raw_value, …}.
    for (const [id, raw] of Object.entries(payload.fields)) {
      if (!isObject(raw)) continue;
      const value = fieldValue(raw.value) || fieldValue(raw.raw_value);
      if (!value) continue;
      const title = fieldValue(raw.title);
      fields.push({ key: `${id} ${title}`.toLowerCase(), label: title || id, value, used: false });
    }
    const form = isObject(payload.form) ? payload.form : {};
    return { fields, formName: fieldValue(form.name) };
  }
  const meta = new Set<string>(ELEMENTOR_META_KEYS);
  let formName = '';
  for (const [label, raw] of Object.entries(payload)) {
    const key = label.trim().toLowerCase();
    if (key === 'form_name') formName = fieldValue(raw);
    const value = fieldValue(raw);
    if (!value || meta.has(key)) continue;
    fields.push({ key, label: label.trim(), value, used: false });
  }
  return { fields, formName };
}

// year-month-day first, then month/day/year, then whatever the platform reads ("June 14, 2027"):
// the day the text names, which the platform takes as midnight on this computer's clock, so its
// date is read on that clock. In UTC it is the day before east of Greenwich.
function readDate(text: string): [number, number, number] | null {
  const iso = /(\d{4})-(\d{1,2})-(\d{1,2})/.exec(text);
  const us = iso ? null : /(\d{1,2})\/(\d{1,2})\/(\d{4})/.exec(text);
  let ymd: [number, number, number] | null = null;
  if (iso) ymd = [Number(iso[1]), Number(iso[2]), Number(iso[3])];
  else if (us) ymd = [Number(us[3]), Number(us[1]), Number(us[2])];
  else {
    const ms = Date.parse(text);
    if (Number.isFinite(ms)) {
      const d = new Date(ms);
      ymd = [d.getFullYear(), d.getMonth() + 1, d.getDate()];
    }
  }
  if (!ymd) return null;
  const [y, m, day] = ymd;
  const check = new Date(Date.UTC(y, m - 1, day));
  return check.getUTCFullYear() === y && check.getUTCMonth() === m - 1 && check.getUTCDate() === day ? ymd : null;
}

// "7:30 pm" → "19:30"; "9:05" → "09:05".
function readTime(text: string): string | null {
  const m = /(\d{1,2}):(\d{2})\s*([ap])?/i.exec(text);
  if (!m) return null;
  let h = Number(m[1]);
  const min = Number(m[2]);
  if (min > 59) return null;
  if (m[3]) {
    if (h < 1 || h > 12) return null;
    h = (h % 12) + (m[3].toLowerCase() === 'p' ? 12 : 0);
  } else if (h > 23) return null;
  return `${String(h).padStart(2, '0')}:${String(min).padStart(2, '0')}`;
}

const at = (ymd: [number, number, number], hhmm: string, zone: string): number => zoned(ymd[0], ymd[1], ymd[2], hhmm, zone);

function nextDay([y, m, d]: [number, number, number]): [number, number, number] {
  const t = new Date(Date.UTC(y, m - 1, d + 1));
  return [t.getUTCFullYear(), t.getUTCMonth() + 1, t.getUTCDate()];
}

function kindIds(text: string): string[] {
  const ids: string[] = [];
  for (const part of text.split(',').map((p) => p.trim().toLowerCase()).filter(Boolean)) {
    const found = NICHES.find((n) => n.label.toLowerCase().includes(part) || part.includes(n.id.toLowerCase()));
    const id = found ? found.id : 'other';
    if (!ids.includes(id)) ids.push(id);
  }
  return ids.slice(0, LIST_MAX);
}

export async function elementorInquiry(payload: unknown, eventAt: string, timeZone: string): Promise<Inquiry> {
  const p = isObject(payload) ? payload : {};
  const zone = knownZone(timeZone);
  const { fields, formName } = collectFields(p);
  const take = (pattern: RegExp, exclude?: RegExp): string => {
    const f = fields.find((x) => !x.used && pattern.test(x.key) && !exclude?.test(x.key));
    if (!f) return '';
    f.used = true;
    return f.value;
  };

  let email = take(/e-?mail/i);
  if (!email) {
    const f = fields.find((x) => !x.used && ADDRESS.test(x.value));
    if (f) {
      f.used = true;
      email = f.value;
    }
  }
  const first = take(/first|fname|given/i);
  // "Last updated" is no surname.
  const last = take(/last|lname|surname|family/i, /update/i);
  let name = [first, last].filter(Boolean).join(' ');
  if (!name) name = take(/name/i, /business|company|event|venue|brand|organi/i);
  // "tel" alone: "Tell us more" is the message.
  const phone = take(/phone|\btel\b|mobile|cell/i);
  const endDateText = take(/(end|last|to)[ _-]?(date|day)/i);
  const dateText = take(/date|day|when/i, /update/i);
  const endTimeText = take(/(end|finish|until)[ _-]?time|time[ _-]?(end|out)/i);
  const startTimeText = take(/time|start/i);
  const where = take(/where|location|venue|address|city/i);
  const budget = take(/budget|price|spend/i);
  const heard = take(/hear|found|referr|source/i);
  const kindText = take(/type|kind|genre|service|shoot|photograph|category|interest/i);
  const title = take(/event|business|company|brand|organi|project[ _-]?name/i);
  const usesText = take(/\buses?\b|purpose|photos for/i);
  const message = take(/message|note|detail|describe|tell|comment|about|project/i);

  const kinds = kindIds(kindText);
  const date = dateText ? readDate(dateText) : null;
  const startTime = startTimeText ? readTime(startTimeText) : null;
  const endTime = endTimeText ? readTime(endTimeText) : null;
  let start: string | null = null;
  let end: string | null = null;
  if (date) {
    const startMs = at(date, startTime ?? '12:00', zone);
    start = new Date(startMs).toISOString();
    if (startTime && endTime) {
      const endDate = (endDateText && readDate(endDateText)) || date;
      const sameDate = endDate.join('-') === date.join('-');
      let endMs = at(endDate, endTime, zone);
      if (sameDate && endMs <= startMs) endMs = at(nextDay(date), endTime, zone);
      end = new Date(endMs).toISOString();
    }
  }
  const notes = [kinds.includes('other') ? `They asked about: ${kindText}` : '', message].filter(Boolean).join('\n');
  return {
    ref: await madeRef('el', eventAt, payload),
    source: 'elementor',
    formName: lineText(formName, CAPS.title),
    name: lineText(name, CAPS.name),
    email: lineText(email, CAPS.email),
    phone: lineText(phone, CAPS.phone),
    kinds,
    uses: usesText.split(',').map((u) => lineText(u, CAPS.title)).filter(Boolean).slice(0, LIST_MAX),
    title: lineText(title, CAPS.title),
    start,
    end,
    allDay: !!date && !startTime,
    where: lineText(where, CAPS.where),
    budget: lineText(budget, CAPS.budget),
    heard: lineText(heard, CAPS.heard),
    notes: blockText(notes, CAPS.notes),
    extra: fields.filter((f) => !f.used).map((f) => `${lineText(f.label, EXTRA_LABEL_MAX)}: ${lineText(f.value, EXTRA_VALUE_MAX)}`),
  };
}

// ---- filing ----

const instant = (text: string | null): number | null => {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : null;
};

const fixed = (text: string): string => text.replace(/[\u202f\u00a0]/g, ' ');

function dayLabel(ms: number, zone: string, weekday: boolean): string {
  return fixed(
    new Date(ms).toLocaleDateString('en-US', {
      ...(weekday ? { weekday: 'short' as const } : {}),
      month: 'short',
      day: 'numeric',
      year: 'numeric',
      timeZone: zone,
    }),
  );
}

async function rememberSeen(ref: string): Promise<void> {
  await updateSettings((s) => {
    const seen = (Array.isArray(s.inquirySeen) ? s.inquirySeen : []).filter((r) => typeof r === 'string' && r !== ref);
    return { inquirySeen: [...seen, ref].slice(-SEEN_KEPT) };
  });
}

// The busy spans in the window, as "Sat, Mar 14, 7:00 PM to 9:00 PM" texts; none when the
// calendar is not connected or can't be read.
async function clashes(startMs: number, endMs: number, allDay: boolean, zone: string): Promise<string[]> {
  const lookUp = WORK_HOOKS.busyTimes;
  if (!lookUp) return [];
  try {
    const busy = await lookUp(new Date(startMs).toISOString(), new Date(endMs).toISOString(), allDay);
    const spans: string[] = [];
    for (const b of busy) {
      const from = instant(b.start);
      const to = instant(b.end);
      if (from === null || to === null) continue;
      const span = `${momentText(from, zone)} to ${momentText(to, zone)}`;
      if (!spans.includes(span)) spans.push(span);
    }
    return spans.slice(0, 3);
  } catch (e) {
    console.warn('Reading the calendar for a new request failed:', e);
    return [];
  }
}

// One thank-you per address a day, however many times the form is sent.
async function thankVisitor(projectId: string, key: string): Promise<void> {
  try {
    await fireTrigger(INQUIRY_RECEIVED, { projectId }, { key });
  } catch (err) {
    console.warn('The new request automation failed:', err);
  }
}

export async function handleInquiry(e: StudioEvent): Promise<string | undefined> {
  const s = await loadSettings();
  const zone = knownZone(s.timezone);
  const data = isObject(e.d) ? e.d : {};
  const inq = isObject(data.elementor) ? await elementorInquiry(data.elementor, e.at, zone) : await formInquiry(data, e.at);

  const email = charsText(inq.email.toLowerCase(), CAPS.email);
  if (!ADDRESS.test(email)) return undefined;
  const name = lineText(inq.name || email.split('@')[0], CAPS.name);

  const seen = Array.isArray(s.inquirySeen) ? s.inquirySeen : [];
  if (seen.includes(inq.ref)) return undefined;
  const tag = `(request ${inq.ref})`;
  const eventMs = instant(e.at) ?? Date.now();
  const thankYouKey = `${email}:${dateInZone(eventMs, zone)}`;
  const filed = await selectInquiryProjectFor(await db(), tag);
  if (e.replay || filed) {
    // Filed by a run that stopped before it was remembered: its thank-you may not have been
    // queued yet, and the key keeps it to one.
    if (filed) await thankVisitor(filed, thankYouKey);
    await rememberSeen(inq.ref);
    return undefined;
  }

  const startMs = instant(inq.start);
  let endMs = instant(inq.end);
  if (startMs === null || endMs === null || endMs <= startMs || endMs - startMs > MAX_SPAN_MS) endMs = null;
  const allDay = startMs !== null && inq.allDay;
  const when =
    startMs === null ? DATE_NOT_SET : endMs !== null ? spanLabel(startMs, endMs, zone) : dayLabel(startMs, zone, true);

  const client = (await findClientByEmail(email)) ?? (await createClient({ name, email, phone: inq.phone, company: '' }));

  const via =
    inq.source === 'elementor'
      ? `your website${inq.formName ? ` (${inq.formName} form)` : ''}`
      : "your website's booking form";
  const noteLines = [
    `Request from ${via}, ${dayLabel(eventMs, zone, false)}.`,
    inq.kinds.length ? `What: ${inq.kinds.map(inquiryKindLabel).join(', ')}` : '',
    startMs !== null || inq.source === 'form' ? `When: ${when}${allDay ? ' (no times given)' : ''}` : '',
    inq.where ? `Where: ${inq.where}` : '',
    inq.uses.length ? `Photos for: ${inq.uses.join(', ')}` : '',
    inq.budget ? `Budget: ${inq.budget}` : '',
    inq.phone ? `Phone: ${inq.phone}` : '',
    inq.heard ? `Found you through: ${inq.heard}` : '',
    ...inq.extra,
  ].filter(Boolean);
  const notes = noteLines.join('\n') + (inq.notes ? `\n\n${inq.notes}` : '');
  const firstKind = inq.kinds[0];
  const title = charsText(
    inq.title || (firstKind ? `${inquiryKindLabel(firstKind)}: ${name}` : `Inquiry from ${name}`),
    CAPS.title,
  );

  // The calendar first: a quit while it answers must not leave a project behind without the
  // row that marks its request as filed.
  let clash = '';
  const activity: NewActivity[] = [{ id: uid(), kind: 'created', text: PROJECT_CREATED_TEXT }];
  if (startMs !== null) {
    const windowStart = allDay ? midnightInZone(startMs, zone) : startMs;
    const windowEnd = allDay ? windowStart + 86_400_000 : (endMs ?? startMs + CLASH_WINDOW_MS);
    const spans = await clashes(windowStart, windowEnd, allDay, zone);
    if (spans.length) {
      clash = CLASH_TEXT;
      activity.push({ id: uid(), kind: 'clash', text: `Calendar clash: you already have something ${spans.join('; ')}.` });
    }
  }
  activity.push({
    id: uid(),
    kind: 'inquiry',
    text: `${name} sent a request from ${via}${startMs !== null ? ` for ${when}` : ''}.${clash} ${tag}`,
  });

  const stamp = now();
  const project: ProjectRow = {
    id: uid(),
    client_id: client.id,
    lead_id: null,
    title,
    genre: inq.kinds.find((k) => k !== 'other') ?? '',
    status: 'inquiry',
    shoot_start: startMs === null ? null : allDay ? dateInZone(startMs, zone) : new Date(startMs).toISOString(),
    shoot_end: endMs === null ? null : new Date(endMs).toISOString(),
    location: inq.where,
    notes,
    slug: uid(20),
    portal_url: '',
    created_at: stamp,
    updated_at: stamp,
  };
  await insertProjectWithActivity(await db(), project, activity);
  // Remembered once the thank-you is queued, so a quit in between queues it on the next read.
  await thankVisitor(project.id, thankYouKey);
  await rememberSeen(inq.ref);
  return `New request from ${name}: ${title}${startMs !== null ? `, ${when}` : ''}.${clash}`;
}

onStudioEvent('inquire', handleInquiry);
