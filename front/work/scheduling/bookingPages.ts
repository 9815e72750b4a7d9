// The booking pages of the clients site, one per session type, in "book/{slug}/" beside its
// slots.json. A call or meeting type offers the open start times of slots.json, grouped by the
// visitor's own calendar days; a shoot type takes any date and time, entered as wall-clock time
// where the photographer works, and only lists the days already busy. Both post the studio
// event "book".
//
// The shoot page converts its wall-clock times with the kit below and the zones module's wall
// clock and date texts, handed to it as arguments so that the page can carry their very text: the
// app and the page read times one way.

import { escapeHtml } from '../../core/lib/html';
import type { Settings } from '../../core/settings/settings';
import { themeOf } from '../../core/settings/theme';
import { trimmedText } from '../../core/lib/values';
import { type WallClock, clockText, dayText, knownZone, wallClock } from '../../core/lib/zones';
import { clientPageShell, inboxPhpPath, postScript, simpleMarkdown } from '../../pages/clientSite';
import { zoneName } from '../../pages/inquiryForm';
import { scriptJson } from '../../pages/pageParts';

// What the pages read of a session type.
export interface BookingType {
  id: string;
  name: string;
  slug: string;
  durationMin: number;
  bufferMin: number;
  location: string;
  description: string;
  public: boolean;
  active: boolean;
  kind: 'shoot' | 'meeting';
}

export type CallWay = 'phone' | 'zoom' | 'meet' | 'facetime';

export const WAY_NAMES: Record<CallWay, string> = { phone: 'Phone', zoom: 'Zoom', meet: 'Google Meet', facetime: 'FaceTime' };

type WaySettings = Pick<Settings, 'callPhone' | 'videoZoom' | 'videoMeet' | 'videoFaceTime'>;

// Phone when it is on, then each video service with a link, in that order.
export function callWays(s: WaySettings): CallWay[] {
  const ways: CallWay[] = s.callPhone ? ['phone'] : [];
  if (trimmedText(s.videoZoom)) ways.push('zoom');
  if (trimmedText(s.videoMeet)) ways.push('meet');
  if (trimmedText(s.videoFaceTime)) ways.push('facetime');
  return ways;
}

// The ways a visitor chooses between: none when a single video service is all there is (its
// link is the type's location then), phone alone still asks for a number.
export function pageWays(s: WaySettings): CallWay[] {
  const ways = callWays(s);
  return ways.length >= 2 || (ways.length === 1 && ways[0] === 'phone') ? ways : [];
}

// " · Phone, Zoom or Google Meet".
export function waysLabel(ways: readonly CallWay[]): string {
  const names = ways.map((w) => WAY_NAMES[w]);
  if (!names.length) return '';
  const last = names.pop();
  return ` · ${names.length ? `${names.join(', ')} or ${last}` : last}`;
}

const BOOK_TEXTS = {
  loading: 'Loading open times…',
  pick: 'Pick a time',
  pickNew: 'Pick a new time',
  privateCall: 'Use the booking link on your project page to pick a time.',
  noSlots: "No open times right now. Reply to my email and we'll find one.",
  loadFailed: "Couldn't load open times. Refresh to try again.",
  missing: 'Pick a time and add your name and email.',
  noWay: "Pick how you'd like to talk.",
  noPhone: 'Add the number I should call.',
  book: 'Book this time',
  booking: 'Booking…',
  callSent: "You'll get a confirmation email with a calendar invite once it's locked in, usually within a few minutes.",
  failed: "That didn't go through. Check your connection and try again.",
  privateShoot: 'Use the booking link on your project page to request a date.',
  noTimes: 'Pick a date, a start time and an end time.',
  endFirst: 'The end has to come after the start.',
  tooLong: "For anything longer than two weeks, reply to my email and we'll plan it together.",
  tooSoon: "That's too soon for me to book online. Reply to my email instead.",
  noName: 'Add your name and email.',
  request: 'Request this time',
  sending: 'Sending…',
  shootSent: "I'll check my calendar and confirm by email with a calendar invite.",
} as const;

// ---- the shoot page's kit ----

interface ShootFields {
  // "YYYY-MM-DD" and "HH:MM" as the date and time inputs give them.
  date: string;
  start: string;
  end: string;
  multi: boolean;
  last: string;
}

interface ShootSpan {
  start: number;
  end: number;
  // The last local date the span reaches.
  endDate: string;
  // One day whose end is at or before its start: the end is the next morning.
  afterMidnight: boolean;
  // Calendar dates from the first to the last, both counted.
  days: number;
}

interface ShootKit {
  zoned(date: string, time: string, zone: string): number;
  dayOf(at: number, zone: string): string;
  addDays(date: string, n: number): string;
  span(f: ShootFields, zone: string): ShootSpan | null;
  summary(s: ShootSpan, zone: string): string;
  dayText(date: string): string;
  touched(s: ShootSpan, busy: readonly string[], zone: string): string;
}

type DateText = (at: Date, zone: string) => string;

// Plain old JavaScript inside: no spreads, optional chaining or other syntax the bundler would
// turn into helpers outside the function's text.
function kitWith(wall: WallClock, timeText: DateText, weekdayText: DateText): ShootKit {
  const DAY = 86400000;

  // The instant of "HH:MM" on "YYYY-MM-DD" in the zone; NaN when either is unreadable.
  function zoned(date: string, time: string, zone: string): number {
    const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date));
    const t = /^(\d{1,2}):(\d{2})/.exec(String(time));
    if (!d || !t) return NaN;
    return wall.zoned(Number(d[1]), Number(d[2]), Number(d[3]), t[1] + ':' + t[2], zone);
  }

  function pad(n: number): string {
    return (n < 10 ? '0' : '') + n;
  }

  function dayOf(at: number, zone: string): string {
    return wall.dayOf(at, zone);
  }

  function addDays(date: string, n: number): string {
    const d = date.split('-');
    const at = new Date(Date.UTC(Number(d[0]), Number(d[1]) - 1, Number(d[2]) + n));
    return at.getUTCFullYear() + '-' + pad(at.getUTCMonth() + 1) + '-' + pad(at.getUTCDate());
  }

  function span(f: ShootFields, zone: string): ShootSpan | null {
    if (!f.date || !f.start || !f.end) return null;
    // Ticked without a last day: one day, as the website form reads it.
    const several = f.multi && !!f.last;
    const start = zoned(f.date, f.start, zone);
    let endDate = several ? f.last : f.date;
    let end = zoned(endDate, f.end, zone);
    if (isNaN(start) || isNaN(end)) return null;
    let afterMidnight = false;
    if (!several && end <= start) {
      endDate = addDays(f.date, 1);
      end = zoned(endDate, f.end, zone);
      afterMidnight = true;
    }
    const first = Date.UTC(Number(f.date.slice(0, 4)), Number(f.date.slice(5, 7)) - 1, Number(f.date.slice(8, 10)));
    const lastDay = Date.UTC(Number(endDate.slice(0, 4)), Number(endDate.slice(5, 7)) - 1, Number(endDate.slice(8, 10)));
    return { start: start, end: end, endDate: endDate, afterMidnight: afterMidnight, days: Math.round((lastDay - first) / DAY) + 1 };
  }

  // "Sat, Jun 14" of a "YYYY-MM-DD".
  function dayText(date: string): string {
    const d = date.split('-');
    return weekdayText(new Date(Date.UTC(Number(d[0]), Number(d[1]) - 1, Number(d[2]), 12)), 'UTC');
  }

  function clock(at: number, zone: string): string {
    return timeText(new Date(at), zone);
  }

  // "Sat, Jun 14, 10:00 PM to 3:00 AM (after midnight) · 5 hours". The length is counted in real
  // time, so a night across a clock change reads as the hours actually worked.
  function summary(s: ShootSpan, zone: string): string {
    const startDate = dayOf(s.start, zone);
    const endDate = dayOf(s.end, zone);
    let text = dayText(startDate) + ', ' + clock(s.start, zone) + ' to ';
    if (endDate !== startDate && !s.afterMidnight) text += dayText(endDate) + ', ';
    text += clock(s.end, zone) + (s.afterMidnight ? ' (after midnight)' : '');
    if (s.days > 1 && !s.afterMidnight) return text + ' · ' + s.days + ' days';
    const hours = Math.round((s.end - s.start) / 360000) / 10;
    return text + ' · ' + hours + (hours === 1 ? ' hour' : ' hours');
  }

  // The first busy date the span reaches, or ''. An end at midnight does not reach the next day.
  function touched(s: ShootSpan, busy: readonly string[], zone: string): string {
    const last = dayOf(Math.max(s.start, s.end - 1), zone);
    let date = dayOf(s.start, zone);
    for (let i = 0; i < 400 && date <= last; i++) {
      if (busy.indexOf(date) >= 0) return date;
      date = addDays(date, 1);
    }
    return '';
  }

  return { zoned: zoned, dayOf: dayOf, addDays: addDays, span: span, summary: summary, dayText: dayText, touched: touched };
}

export function shootKit(): ShootKit {
  return kitWith(wallClock(), clockText, dayText);
}

const SHOOT_KIT = `var shoot = (${kitWith.toString()})((${wallClock.toString()})(), ${clockText.toString()}, ${dayText.toString()});`;

// ---- what both pages share ----

function pageCss(s: Settings): string {
  const radius = themeOf(s).btnRadius ?? 8;
  return [
    '[hidden]{display:none!important}',
    '.choices{display:flex;flex-wrap:wrap;gap:8px;margin:0 0 14px}',
    `.choice{padding:8px 14px;border:1px solid var(--line);border-radius:${radius}px;background:var(--card);color:var(--ink);font:inherit;cursor:pointer}`,
    '.choice[aria-pressed=true]{background:var(--accent);border-color:var(--accent);color:var(--on-accent)}',
    '.grid2{display:grid;grid-template-columns:1fr 1fr;gap:12px}',
    '@media (max-width:520px){.grid2{grid-template-columns:1fr}}',
    'input[type=time]{width:100%;padding:10px 12px;border:1px solid var(--line);border-radius:8px;background:var(--card);color:var(--ink);font:inherit}',
    'label.check{display:flex;gap:8px;align-items:center;font-weight:400}',
    '.ways{border:0;padding:0;margin:14px 0 0}',
    '.ways legend{font-weight:600;padding:0}',
    'label.way{display:flex;gap:8px;align-items:center;font-weight:400;margin:6px 0}',
    '.summary{font-weight:600}',
    '.warn{color:var(--accent)}',
    '.done{padding:18px 20px;border:1px solid var(--accent);border-radius:var(--radius);background:var(--card)}',
  ].join('\n');
}

// Query parameters, the visitor's zone, the client's name and e-mail from the project's me.json,
// and the messages: plain old JavaScript for any browser.
const PAGE_TOOLS = `var $ = function (id) { return document.getElementById(id); };
function arg(name) {
  var m = new RegExp("[?&]" + name + "=([^&#]*)").exec(location.search);
  if (!m) return "";
  try { return decodeURIComponent(m[1].replace(/\\+/g, " ")); } catch (e) { return ""; }
}
function visitorZone() {
  try { return Intl.DateTimeFormat().resolvedOptions().timeZone || ""; } catch (e) { return ""; }
}
function fresh(path) {
  return fetch(path + "?t=" + Date.now(), { cache: "no-store" }).then(function (r) {
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r.json();
  });
}
function prefill(p) {
  if (!/^[A-Za-z0-9]{8,40}$/.test(p)) return;
  fresh("../../" + p + "/me.json").then(function (me) {
    if (!me) return;
    if (!$("name").value && typeof me.name === "string") $("name").value = me.name;
    if (!$("email").value && typeof me.email === "string") $("email").value = me.email;
  }, function () {});
}
function say(box, lines) {
  box.textContent = "";
  lines.forEach(function (line, i) {
    var p = document.createElement("p");
    if (i === 0 && lines.length > 1) { var b = document.createElement("strong"); b.textContent = line; p.appendChild(b); }
    else p.textContent = line;
    box.appendChild(p);
  });
}
var EMAIL = /^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$/;
var T = ${scriptJson(BOOK_TEXTS)};`;

const honeypot =
  '<div class="hp" aria-hidden="true"><label for="website">Website</label><input type="text" id="website" name="website" tabindex="-1" autocomplete="off"></div>';

const field = (id: string, label: string, control: string) => `<label for="${id}">${escapeHtml(label)}</label>${control}`;

function pageData(s: Settings, type: BookingType) {
  return {
    slug: type.slug,
    inbox: inboxPhpPath(2),
    tz: knownZone(s.timezone),
    mustHaveProject: !type.public,
    dur: Number(type.durationMin) || 60,
  };
}

const descriptionHtml = (type: BookingType) => (trimmedText(type.description) ? simpleMarkdown(type.description) : '');

// ---- a call or meeting ----

function waysChooser(ways: readonly CallWay[]): string {
  if (!ways.length) return '';
  const phone = field('phone', 'Number I should call', '<input type="tel" id="phone" maxlength="40" autocomplete="tel">');
  if (ways.length === 1) return `<p>This is a phone call.</p><div id="phone-row">${phone}</div>`;
  const radios = ways
    .map((w) => `<label class="way"><input type="radio" name="way" value="${w}"> ${escapeHtml(WAY_NAMES[w])}</label>`)
    .join('');
  return [
    '<fieldset class="ways" id="ways">',
    '<legend>How should we talk?</legend>',
    radios,
    ways.includes('phone') ? `<div id="phone-row" hidden>${phone}</div>` : '',
    ways.includes('facetime') ? '<p class="muted">FaceTime works in a browser on Android and Windows too.</p>' : '',
    '</fieldset>',
  ].join('');
}

// The open times, run as soon as their box is parsed: the buttons go in before the rest of the
// page is read, so they are laid out with it rather than after it. What the form's script needs
// of them (the time picked, the visitor's zone) it finds in `pick`.
const CALL_TIMES_SCRIPT = `var pick = { chosen: null, zone: "" };
(function () {
  // The visitor's zone is read after the times show: the engine's time zone data loads on the
  // first ask, and the buttons need none of it.
  var p = arg("p"), r = arg("r");
  function showZone() {
    var line = $("zone");
    pick.zone = pick.zone || visitorZone();
    // Gone once a request was sent.
    if (!line) return;
    if (pick.zone) line.textContent = "Times are shown in your time zone (" + pick.zone.replace(/_/g, " ") + ").";
    line.hidden = !pick.zone;
  }
  var box = $("slots"), key = "b" + D.slug;
  if (r) $("pick-h").textContent = T.pickNew;
  // The form's script says this page is private.
  if (D.mustHaveProject && !p && !r) return;
  function requested() {
    try { var v = JSON.parse(localStorage.getItem(key) || "[]"); return Array.isArray(v) ? v : []; } catch (e) { return []; }
  }
  pick.remember = function (start) {
    try { var v = requested(); v.push(start); localStorage.setItem(key, JSON.stringify(v.slice(-50))); } catch (e) {}
  };
  function dayKey(d) { return d.getFullYear() + "-" + (d.getMonth() + 1) + "-" + d.getDate(); }
  // The labels from the local date's own fields: the engine's date formatters cost more to set up
  // than the whole list takes to show.
  var DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
  var MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
  function clock(d) {
    var h = d.getHours(), m = d.getMinutes();
    return ((h + 11) % 12 + 1) + ":" + (m < 10 ? "0" : "") + m + (h < 12 ? " AM" : " PM");
  }
  function dayShort(d) { return DAYS[d.getDay()].slice(0, 3) + ", " + MONTHS[d.getMonth()].slice(0, 3) + " " + d.getDate(); }
  function dayLong(d) { return DAYS[d.getDay()] + ", " + MONTHS[d.getMonth()] + " " + d.getDate(); }
  function button(text, on) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "choice";
    b.textContent = text;
    b.setAttribute("aria-pressed", on ? "true" : "false");
    return b;
  }
  // What is on screen: the rows, the day buttons by day, the day the visitor picked and the times
  // drawn. A later list keeps the buttons of the days it still offers and the visitor's day (else
  // shows its first), and draws anew only what changed, so a fresh list never moves a button out
  // from under the pointer.
  var view = null;
  function show(list) {
    var now = Date.now(), asked = requested().map(function (s) { return Date.parse(s); });
    // Each start read once, not again in every comparison of the sort.
    var slots = (list && Array.isArray(list.slots) ? list.slots : []).map(function (s) {
      return { start: s, t: typeof s === "string" ? Date.parse(s) : NaN };
    }).filter(function (x) {
      return x.t > now && asked.indexOf(x.t) < 0;
    }).sort(function (a, b) { return a.t - b.t; });
    // A time picked that is no longer offered is picked no more.
    if (pick.chosen && !slots.some(function (x) { return x.start === pick.chosen.start; })) {
      pick.chosen = null;
      if ($("book")) $("book").hidden = true;
      if ($("chosen")) $("chosen").textContent = "";
    }
    if (!slots.length) { view = null; say(box, [T.noSlots]); return; }
    setTimeout(showZone, 0);
    // In order, a time before the next local midnight is on the day before it: the engine's
    // local date is worked out once a day, not for each of hundreds of times.
    var days = [], last = null, next = -Infinity;
    slots.forEach(function (x) {
      if (x.t >= next) {
        var d = new Date(x.t), key = dayKey(d);
        next = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
        if (!last || last.key !== key) days.push(last = { key: key, at: d, slots: [] });
      }
      last.slots.push(x);
    });
    if (!view) {
      box.textContent = "";
      view = { dayRow: document.createElement("div"), timeRow: document.createElement("div"), buttons: {}, picked: "", drawn: "" };
      view.dayRow.className = view.timeRow.className = "choices";
      view.dayRow.id = "days";
      view.timeRow.id = "times";
      box.appendChild(view.dayRow);
      box.appendChild(view.timeRow);
    }
    var buttons = {}, row = view.dayRow, selected = days[0];
    days.forEach(function (day, i) {
      var b = view.buttons[day.key];
      if (!b) {
        b = button(dayShort(day.at), false);
        b.addEventListener("click", function () { view.picked = b.day.key; select(b.day); });
      }
      b.day = day;
      buttons[day.key] = b;
      if (day.key === view.picked) selected = day;
      if (row.children[i] !== b) row.insertBefore(b, row.children[i] || null);
    });
    while (row.children.length > days.length) row.removeChild(row.lastChild);
    view.buttons = buttons;
    select(selected);
  }
  function select(day) {
    [].forEach.call(view.dayRow.children, function (x) { x.setAttribute("aria-pressed", x.day === day ? "true" : "false"); });
    var drawn = day.key + " " + day.slots.map(function (x) { return x.start; }).join(" ");
    if (drawn === view.drawn) return;
    view.drawn = drawn;
    var timeRow = view.timeRow;
    timeRow.textContent = "";
    day.slots.forEach(function (x) {
      var s = x.start, d = new Date(x.t), b = button(clock(d), pick.chosen && pick.chosen.start === s);
      b.addEventListener("click", function () {
        view.picked = day.key;
        pick.chosen = { start: s, day: dayLong(d), time: clock(d) };
        [].forEach.call(timeRow.children, function (x) { x.setAttribute("aria-pressed", x === b ? "true" : "false"); });
        $("chosen").textContent = pick.chosen.day + " at " + pick.chosen.time;
        $("book").hidden = false;
        $("err").textContent = "";
      });
      timeRow.appendChild(b);
    });
  }
  // The open times the page was published with show at once; slots.json, read fresh, replaces
  // them only when a later publication wrote it (a page served from a cache, a booking since).
  var shown = "";
  function showList(list) {
    var generated = String(list && list.generated || "");
    if (shown && generated === shown) return;
    shown = generated || "-";
    show(list);
  }
  function fetched(list) { list.then(showList, function () { if (!shown) say(box, [T.loadFailed]); }); }
  // With the list built in, asking for slots.json waits until the buttons are in: starting a
  // request takes the page some milliseconds.
  if (D.slots) {
    showList(D.slots);
    setTimeout(function () { fetched(fresh("slots.json")); }, 0);
  } else fetched(window.SLOTS || fresh("slots.json"));
})();`;

const CALL_SCRIPT = `(function () {
  var p = arg("p"), l = arg("l"), r = arg("r"), k = arg("k");
  var form = $("book"), err = $("err"), go = $("go");
  if (D.mustHaveProject && !p && !r) {
    form.parentNode.removeChild(form);
    say($("pick"), [T.privateCall]);
    return;
  }
  prefill(p);
  var radios = form.querySelectorAll("input[name=way]");
  [].forEach.call(radios, function (x) {
    x.addEventListener("change", function () {
      var checked = form.querySelector("input[name=way]:checked");
      if ($("phone-row")) $("phone-row").hidden = !checked || checked.value !== "phone";
    });
  });
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    if (go.disabled) return;
    var name = $("name").value.trim(), email = $("email").value.trim(), way = "", phone = "";
    if (!pick.chosen || !name || !EMAIL.test(email)) { err.textContent = T.missing; return; }
    if (D.ways.length === 1) way = D.ways[0];
    else if (D.ways.length) {
      var checked = form.querySelector("input[name=way]:checked");
      if (!checked) { err.textContent = T.noWay; return; }
      way = checked.value;
    }
    if (way === "phone") {
      phone = $("phone").value.trim().slice(0, 40);
      if ((phone.match(/[0-9]/g) || []).length < 7) { err.textContent = T.noPhone; return; }
    }
    err.textContent = "";
    go.disabled = true;
    go.textContent = T.booking;
    var slot = pick.chosen;
    vl(D.inbox, D.slug, "book", { start: slot.start, name: name, email: email, notes: $("notes").value.trim().slice(0, 1500),
      p: p, l: l, r: r, k: k, tz: pick.zone || visitorZone(), way: way, phone: phone }).then(function () {
      pick.remember(slot.start);
      form.parentNode.removeChild(form);
      $("pick").className = "done";
      say($("pick"), ["Request sent for " + slot.day + " at " + slot.time + ".", T.callSent]);
    }, function () {
      go.disabled = false;
      go.textContent = T.book;
      err.textContent = T.failed;
    });
  });
})();`;

// Without the list built in, asked for in the head, so it arrives while the page is still parsed
// rather than after; a private type's page asks only when it was opened from a project link or
// for a move.
const earlySlots = (open: boolean) => `<script>var SLOTS = ${open ? 'true' : '/[?&][pr]=[^&#]/.test(location.search)'}
  ? fetch("slots.json?t=" + Date.now(), { cache: "no-store" }).then(function (r) {
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r.json();
  })
  : null;
if (SLOTS) SLOTS.catch(function () {});</script>`;

// What a call type's slots.json holds: when it was made, and the open starts (ISO instants).
interface SlotList {
  generated: string;
  slots: string[];
}

// The page of a call or meeting type; `slots`, the list published beside it, is built in so the
// times show without waiting for slots.json.
export function bookingPage(s: Settings, type: BookingType, slots?: SlotList): string {
  const ways = pageWays(s);
  const minutes = Number(type.durationMin) || 60;
  const location = trimmedText(type.location);
  const line = ways.length ? waysLabel(ways) : location ? ` · ${location}` : '';
  const data = { ...pageData(s, type), ways, ...(slots ? { slots } : {}) };
  const body = [
    `<h1>${escapeHtml(type.name)}</h1>`,
    `<p class="muted">${escapeHtml(`${minutes} minutes${line}`)}</p>`,
    descriptionHtml(type),
    '<section id="pick">',
    `<h2 id="pick-h">${escapeHtml(BOOK_TEXTS.pick)}</h2>`,
    '<p class="muted" id="zone" hidden></p>',
    `<div id="slots" aria-live="polite"><p class="muted">${escapeHtml(BOOK_TEXTS.loading)}</p></div>`,
    // Its data and code, JSON from scriptJson and constant text, hold no "</script".
    `<script>${[`var D = ${scriptJson(data)};`, PAGE_TOOLS, CALL_TIMES_SCRIPT].join('\n')}</script>`,
    '</section>',
    '<form id="book" class="card" novalidate hidden>',
    '<h3 id="chosen"></h3>',
    field('name', 'Your name', '<input type="text" id="name" maxlength="120" autocomplete="name">'),
    field('email', 'Email', '<input type="email" id="email" maxlength="160" autocomplete="email">'),
    waysChooser(ways),
    field('notes', 'Anything I should know? (optional)', '<textarea id="notes" maxlength="1500"></textarea>'),
    honeypot,
    '<p class="err" id="err" role="alert"></p>',
    `<button class="btn" type="submit" id="go">${escapeHtml(BOOK_TEXTS.book)}</button>`,
    '</form>',
  ]
    .filter(Boolean)
    .join('\n');
  return clientPageShell(s, {
    title: type.name,
    body,
    extraHead: `<style>\n${pageCss(s)}\n</style>${slots ? '' : `\n${earlySlots(type.public)}`}`,
    script: [postScript, CALL_SCRIPT].join('\n'),
  });
}

// ---- a shoot ----

const SHOOT_SCRIPT = `(function () {
  var p = arg("p"), zone = visitorZone();
  var box = $("request"), form = $("req"), err = $("err"), go = $("go"), busy = [];
  if (D.mustHaveProject && !p) { say(box, [T.privateShoot]); return; }
  prefill(p);
  var notice = (Number(D.notice) || 0) * 3600000;
  var min = shoot.dayOf(Date.now() + notice, D.tz);
  $("date").min = min;
  $("last").min = min;
  function fields() {
    return { date: $("date").value, start: $("start").value, end: $("end").value, multi: $("multi").checked, last: $("last").value };
  }
  function update() {
    $("last-row").hidden = !$("multi").checked;
    if ($("date").value) $("last").min = $("date").value > min ? $("date").value : min;
    var s = shoot.span(fields(), D.tz), ok = s && s.end > s.start;
    $("summary").textContent = ok ? shoot.summary(s, D.tz) : "";
    var hit = ok ? shoot.touched(s, busy, D.tz) : "";
    $("warn").textContent = hit ? "I may already have something on " + shoot.dayText(hit) + ". Send it anyway and I'll let you know." : "";
  }
  // A start with no end yet gets the session's usual length.
  $("start").addEventListener("change", function () {
    var t = /^(\\d{1,2}):(\\d{2})/.exec($("start").value);
    if (!t || $("end").value) return;
    var m = (Number(t[1]) * 60 + Number(t[2]) + (Number(D.dur) || 60)) % 1440;
    $("end").value = (m < 600 ? "0" : "") + Math.floor(m / 60) + ":" + (m % 60 < 10 ? "0" : "") + (m % 60);
  });
  ["date", "start", "end", "multi", "last"].forEach(function (id) {
    $(id).addEventListener("change", update);
    $(id).addEventListener("input", update);
  });
  fresh("slots.json").then(function (list) {
    // Sent already: the form has gone.
    if (!$("req")) return;
    busy = (list && Array.isArray(list.busyDays) ? list.busyDays : []).filter(function (d) { return typeof d === "string" && /^\\d{4}-\\d{2}-\\d{2}$/.test(d); }).sort();
    if (busy.length) $("busy").textContent = "Dates I'm already booked: " + busy.slice(0, 24).map(shoot.dayText).join(" \\u00b7 ") + (busy.length > 24 ? " and more" : "");
    update();
  }, function () {});
  update();
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    if (go.disabled) return;
    var s = shoot.span(fields(), D.tz), name = $("name").value.trim(), email = $("email").value.trim();
    var problem = !s ? T.noTimes
      : s.end <= s.start ? T.endFirst
      : s.end - s.start > 14 * 86400000 ? T.tooLong
      : s.start < Date.now() + notice ? T.tooSoon
      : !name || !EMAIL.test(email) ? T.noName : "";
    if (problem) { err.textContent = problem; return; }
    err.textContent = "";
    go.disabled = true;
    go.textContent = T.sending;
    var summary = shoot.summary(s, D.tz);
    vl(D.inbox, D.slug, "book", { start: new Date(s.start).toISOString(), end: new Date(s.end).toISOString(), name: name, email: email,
      notes: $("notes").value.trim().slice(0, 1500), p: p, tz: zone }).then(function () {
      box.className = "done";
      say(box, ["Request sent for " + summary + ".", T.shootSent]);
    }, function () {
      go.disabled = false;
      go.textContent = T.request;
      err.textContent = T.failed;
    });
  });
})();`;

// The page of a shoot type.
export function shootPage(s: Settings, type: BookingType): string {
  const data = { ...pageData(s, type), notice: Math.max(0, Number(s.bookingNoticeHours) || 0) };
  const body = [
    `<h1>${escapeHtml(type.name)}</h1>`,
    `<p class="muted">${escapeHtml(trimmedText(type.location) || 'On location')} · late nights and multi-day events are fine</p>`,
    descriptionHtml(type),
    '<div id="request">',
    '<form id="req" class="card" novalidate>',
    '<h2>When is it?</h2>',
    `<p class="muted">Times are in ${escapeHtml(zoneName(data.tz))}, where the event is.</p>`,
    field('date', 'Date', '<input type="date" id="date">'),
    `<div class="grid2"><div>${field('start', 'Starts', '<input type="time" id="start">')}</div><div>${field(
      'end',
      'Ends',
      '<input type="time" id="end">',
    )}</div></div>`,
    '<label class="check"><input type="checkbox" id="multi"> It runs more than one day</label>',
    `<div id="last-row" hidden>${field('last', 'Last day', '<input type="date" id="last">')}</div>`,
    '<p class="muted">Going past midnight? Just pick the end time; it counts as the next morning.</p>',
    '<p class="summary" id="summary" aria-live="polite"></p>',
    '<p class="muted" id="busy"></p>',
    '<p class="warn" id="warn"></p>',
    field('name', 'Your name', '<input type="text" id="name" maxlength="120" autocomplete="name">'),
    field('email', 'Email', '<input type="email" id="email" maxlength="160" autocomplete="email">'),
    field('notes', "What's the event, and anything I should know? (optional)", '<textarea id="notes" maxlength="1500"></textarea>'),
    honeypot,
    '<p class="err" id="err" role="alert"></p>',
    `<button class="btn" type="submit" id="go">${escapeHtml(BOOK_TEXTS.request)}</button>`,
    '</form>',
    '</div>',
  ]
    .filter(Boolean)
    .join('\n');
  return clientPageShell(s, {
    title: type.name,
    body,
    extraHead: `<style>\n${pageCss(s)}\n</style>`,
    script: [`var D = ${scriptJson(data)};`, SHOOT_KIT, postScript, PAGE_TOOLS, SHOOT_SCRIPT].join('\n'),
  });
}
