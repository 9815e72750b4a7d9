// What the inbox asks of client work above it: a client's mail asks to move their session, and
// the reply's card checks the new time against the calendar and moves the booking. The app's top
// floor connects each handler at start-up (front/app/hooks.ts), so no inbox module imports a
// higher layer.

import { unconnected } from '../leads/shared/hooks';

interface InboxHooks {
  // Whether the booking, moved to `newStart` (ISO) with its length kept, would meet something
  // else on the calendar; throws when the calendar can't be read.
  moveClashes(bookingId: string, newStart: string): Promise<boolean>;
  // Moves the booking to `newStart` (ISO): the calendar entry follows and the client is mailed the
  // updated invitation. The calendar is checked again first: onto something else, or when it
  // can't be read, nothing moves and the answer says which, unless `anyway` (he saw it and
  // confirmed). Null once moved.
  rescheduleBooking(bookingId: string, newStart: string, anyway: boolean): Promise<'clash' | 'unchecked' | null>;
}

export const INBOX_HOOKS: InboxHooks = {
  moveClashes: unconnected('Checking the calendar'),
  rescheduleBooking: unconnected('Moving a booking'),
};
