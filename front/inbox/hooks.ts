// What the inbox asks of client work above it: a client's mail asks to move their session, and
// the reply's card checks the new time against the calendar, moves the booking and tells what
// became of the updated invitation. The app's top floor connects each handler at start-up
// (front/app/hooks.ts), so no inbox module imports a higher layer.

import { unconnected } from '../leads/shared/hooks';

// What became of a move's updated invitation: its outbox row's status and, when it failed, the
// server's reason; 'off' when no "Session moved" email is on, 'none' when nothing was written.
export interface MoveMail {
  status: 'pending' | 'sending' | 'sent' | 'failed' | 'skipped' | 'bounced' | 'off' | 'none';
  error: string;
}

interface InboxHooks {
  // Whether the booking, moved to `newStart` (ISO) with its length kept, would meet something
  // else on the calendar; throws when the calendar can't be read.
  moveClashes(bookingId: string, newStart: string): Promise<boolean>;
  // Moves the booking to `newStart` (ISO): the calendar entry follows and the client is mailed the
  // updated invitation. The calendar is checked again first: onto something else, or when it
  // can't be read, nothing moves and the answer says which, unless `anyway` (he saw it and
  // confirmed). 'same' when it is at that time already; once moved, what became of the mail.
  // Throws when the time has passed.
  rescheduleBooking(bookingId: string, newStart: string, anyway: boolean): Promise<'clash' | 'unchecked' | 'same' | MoveMail>;
  // What became of the invitation of the booking's move to `start`, while it is still there from
  // that move; null otherwise.
  moveMail(bookingId: string, start: string): Promise<MoveMail | null>;
}

export const INBOX_HOOKS: InboxHooks = {
  moveClashes: unconnected('Checking the calendar'),
  rescheduleBooking: unconnected('Moving a booking'),
  moveMail: unconnected("Checking a move's invitation"),
};
