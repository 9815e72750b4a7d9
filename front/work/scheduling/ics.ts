// The iCalendar invitation mailed with a booking. Every value that came from a booking page (the
// booker's name, e-mail, notes) is written so that no reader can take part of it for a property or
// parameter of its own: text is escaped, parameters quoted, and addresses must be one plain address.

import type { Settings } from '../../core/settings/settings';
import { plainEmail, trimmedText } from '../../core/lib/values';
import { locationLink } from './sessions';

// The fields of a booking the invitation reads.
export interface IcsBooking {
  id: string;
  title: string;
  start: string;
  end: string;
  sequence: number;
  name: string;
  email: string;
  notes: string;
  location: string;
}

export type IcsSettings = Pick<Settings, 'businessName' | 'fromName' | 'fromEmail'>;

const CRLF = '\r\n';
const FIRST_LINE = 74;
const NEXT_LINE = 73;

// Line breaks of every kind, including the Unicode ones some readers split lines on.
const LINE_BREAKS = /\r\n|[\r\n\v\f\u0085\u2028\u2029]/g;
// Control characters, tab aside: none may stand in an iCalendar value.
const CONTROLS = /[\u0000-\u0008\u000a-\u001f\u007f-\u009f]/g;
// A high surrogate without its low one, or a low one without its high one.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

// A TEXT value: backslash, semicolon and comma escaped, line breaks as "\n", controls dropped.
function icsText(value: string): string {
  return value
    .replace(/[\\;,]/g, (c) => `\\${c}`)
    .replace(LINE_BREAKS, '\\n')
    .replace(CONTROLS, '');
}

// A parameter value has no escapes: DQUOTE and controls cannot be written at all, so they go
// (a line break becomes a blank, to keep the words apart), and a value holding ";", ":" or ","
// is quoted so it cannot end the parameter or the name.
function icsParam(value: string): string {
  const clean = value.replace(LINE_BREAKS, ' ').replace(CONTROLS, '').replace(/"/g, '').trim();
  return /[;:,]/.test(clean) ? `"${clean}"` : clean;
}

// An instant in the basic UTC form: 20260315T140000Z.
function icsTime(instant: string | number): string {
  const at = new Date(instant);
  if (Number.isNaN(at.getTime())) throw new RangeError(`Not a time: ${String(instant)}`);
  return at.toISOString().replace(/\.\d{3}Z$/, 'Z').replace(/[-:]/g, '');
}

// A long line as a first piece of 74 characters and continuations of a blank and 73. A cut that
// would fall between the two halves of a surrogate pair comes one character earlier; a lone half
// (which no encoder can write) becomes U+FFFD first.
function foldLine(text: string): string {
  const line = text.replace(LONE_SURROGATE, '\ufffd');
  if (line.length <= FIRST_LINE) return line;
  const pieces: string[] = [];
  let from = 0;
  let width = FIRST_LINE;
  while (line.length - from > width) {
    let to = from + width;
    const unit = line.charCodeAt(to - 1);
    if (unit >= 0xd800 && unit <= 0xdbff) to--;
    pieces.push(line.slice(from, to));
    from = to;
    width = NEXT_LINE;
  }
  pieces.push(line.slice(from));
  return pieces.join(`${CRLF} `);
}

// A web address as a URI value: the parser's own form, with anything unprintable percent-encoded.
function uriOf(link: string): string {
  try {
    return link ? new URL(link).href : '';
  } catch {
    return '';
  }
}

export function icsFor(booking: IcsBooking, settings: IcsSettings, at: number = Date.now()): string {
  const business = trimmedText(settings.businessName) || trimmedText(settings.fromName);
  const title = trimmedText(booking.title);
  const location = trimmedText(booking.location);
  const notes = trimmedText(booking.notes);
  const email = plainEmail(booking.email);
  const sender = plainEmail(settings.fromEmail);
  const url = uriOf(locationLink(location));
  const sequence = Math.max(0, Math.trunc(Number(booking.sequence) || 0));
  const organizerName = icsParam(business);
  const attendeeName = icsParam(trimmedText(booking.name)) || icsParam(email);

  const lines = [
    'BEGIN:VCALENDAR',
    'VERSION:2.0',
    'PRODID:-//VISTREL//Bookings//EN',
    'METHOD:REQUEST',
    'BEGIN:VEVENT',
    `UID:${icsText(`${booking.id}@vistrel`)}`,
    `SEQUENCE:${sequence}`,
    `DTSTAMP:${icsTime(at)}`,
    `DTSTART:${icsTime(booking.start)}`,
    `DTEND:${icsTime(booking.end)}`,
    `SUMMARY:${icsText(business ? `${title} with ${business}`.trim() : title)}`,
    location && `LOCATION:${icsText(location)}`,
    url && `URL:${url}`,
    notes && `DESCRIPTION:${icsText(notes)}`,
    sender && `ORGANIZER${organizerName ? `;CN=${organizerName}` : ''}:mailto:${sender}`,
    email && `ATTENDEE${attendeeName ? `;CN=${attendeeName}` : ''};ROLE=REQ-PARTICIPANT;RSVP=FALSE:mailto:${email}`,
    'STATUS:CONFIRMED',
    'END:VEVENT',
    'END:VCALENDAR',
  ];
  return lines
    .filter((line) => line)
    .map(foldLine)
    .join(CRLF);
}
