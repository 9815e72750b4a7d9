// The inline move control of a booking, on the Calendar page and the project's Sessions card: a
// new date and time on the studio's clock, checked against the calendar as they are typed and
// again at the move, and the move that sends the client the updated invitation (an invitation
// that didn't go out says so beside it).

import { useEffect, useState } from 'react';
import { errorText } from '../../core/lib/errors';
import { ConfirmButton } from '../../core/ui/kit';
import { instantOf, tzOffsetMinutes, zoned } from '../../core/lib/zones';
import { BOOKINGS_CHANGED, type Booking, type MoveHold, moveClashes, rescheduleBooking } from './bookings';
import { SESSION_TYPES_CHANGED } from './sessions';

const CLASH_TEXT = 'Something else is on your calendar then.';
const UNCHECKED_TEXT = "Your calendar couldn't be checked, so something else may be on it then.";
const MOVE_ANYWAY_TEXT = 'Click again to move it anyway';
const MOVE_TIP = 'Moves your calendar entry and emails them the updated invite';
const movedUnsentText = (reason: string): string => `Moved, but the new invite didn't go out: ${reason}`;

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIME = /^([01]?\d|2[0-3]):([0-5]\d)$/;

// The date and time inputs' values ("YYYY-MM-DD", "HH:MM") of a stored moment on the zone's
// clock; empty for a day without a time.
export function wallClock(stored: string, zone: string): { date: string; time: string } {
  const at = instantOf(stored, zone);
  if (Number.isNaN(at)) return { date: '', time: '' };
  const wall = new Date(at + tzOffsetMinutes(at, zone) * 60_000).toISOString();
  return { date: wall.slice(0, 10), time: wall.slice(11, 16) };
}

// The instant (ISO, UTC) of a date and time typed on the zone's clock; null until they form one.
export function typedInstant(date: string, time: string, zone: string): string | null {
  const d = DATE.exec(date.trim());
  if (!d || !TIME.test(time.trim())) return null;
  const [y, m, day] = [Number(d[1]), Number(d[2]), Number(d[3])];
  // Date.UTC would roll February 30 into March.
  const check = new Date(Date.UTC(y, m - 1, day));
  if (check.getUTCMonth() !== m - 1 || check.getUTCDate() !== day) return null;
  return new Date(zoned(y, m, day, time.trim(), zone)).toISOString();
}

// Calls `reload` whenever a booking or a session type changes anywhere in the app.
export function useBookingChanges(reload: () => void): void {
  useEffect(() => {
    window.addEventListener(BOOKINGS_CHANGED, reload);
    window.addEventListener(SESSION_TYPES_CHANGED, reload);
    return () => {
      window.removeEventListener(BOOKINGS_CHANGED, reload);
      window.removeEventListener(SESSION_TYPES_CHANGED, reload);
    };
  }, [reload]);
}

export function BookingMove({ booking, zone }: { booking: Pick<Booking, 'id' | 'start'>; zone: string }) {
  const [open, setOpen] = useState(false);
  const [date, setDate] = useState('');
  const [time, setTime] = useState('');
  // What the calendar says of the typed time (null: free, or not known yet).
  const [hold, setHold] = useState<MoveHold | null>(null);
  const [moving, setMoving] = useState(false);
  const [error, setError] = useState('');
  // The server's reason when the last move's invitation didn't go out.
  const [unsent, setUnsent] = useState('');

  const target = open ? typedInstant(date, time, zone) : null;

  // Each new time is checked afresh; an answer for an earlier one is dropped.
  useEffect(() => {
    setHold(null);
    if (!target) return;
    let live = true;
    moveClashes(booking.id, target).then(
      (clashes) => live && setHold(clashes ? 'clash' : null),
      (e: unknown) => {
        console.warn('move clash check', e);
        if (live) setHold('unchecked');
      },
    );
    return () => {
      live = false;
    };
  }, [booking.id, target]);

  const start = () => {
    const wall = wallClock(booking.start, zone);
    setDate(wall.date);
    setTime(wall.time);
    setError('');
    setUnsent('');
    setOpen(true);
  };

  // The move checks the calendar again; past a clash or an unread calendar only once he has seen
  // it and clicked again.
  const move = async (anyway: boolean) => {
    if (!target) return;
    setMoving(true);
    setError('');
    try {
      const outcome = await rescheduleBooking(booking.id, target, true, undefined, anyway);
      if (outcome === 'clash' || outcome === 'unchecked') return setHold(outcome);
      setOpen(false);
      if (typeof outcome === 'object' && outcome.status === 'failed') setUnsent(outcome.error);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setMoving(false);
    }
  };

  if (!open) {
    return (
      <>
        <button type="button" onClick={start}>
          Move
        </button>
        {unsent && (
          <span className="bk-error" role="alert">
            {movedUnsentText(unsent)}
          </span>
        )}
      </>
    );
  }
  const label = moving ? 'Moving…' : 'Move and email them';
  return (
    <span className="bk-move" role="group" aria-label="Move">
      <input type="date" aria-label="New date" value={date} onChange={(e) => setDate(e.target.value)} />
      <input type="time" aria-label="New time" value={time} onChange={(e) => setTime(e.target.value)} />
      {hold ? (
        <span title={MOVE_TIP}>
          <ConfirmButton className="primary" disabled={!target || moving} label={label} confirmLabel={MOVE_ANYWAY_TEXT} onConfirm={() => void move(true)} />
        </span>
      ) : (
        <button type="button" className="primary" title={MOVE_TIP} disabled={!target || moving} onClick={() => void move(false)}>
          {label}
        </button>
      )}
      <button type="button" disabled={moving} onClick={() => setOpen(false)}>
        Cancel
      </button>
      {hold && <span className="bk-warn">{hold === 'clash' ? CLASH_TEXT : UNCHECKED_TEXT}</span>}
      {error && (
        <span className="bk-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
