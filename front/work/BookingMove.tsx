// The inline move control of a booking, on the Calendar page and the project's Sessions card: a
// new date and time on the studio's clock, checked against the calendar as they are typed, and
// the move that sends the client the updated invitation.

import { useEffect, useState } from 'react';
import { errorText } from '../core/errors';
import { tzOffsetMinutes, zoned } from '../core/zones';
import { BOOKINGS_CHANGED, type Booking, moveClashes, rescheduleBooking } from './bookings';
import { SESSION_TYPES_CHANGED } from './sessions';

export const CLASH_TEXT = 'Something else is on your calendar then.';
const MOVE_TIP = 'Moves your calendar entry and emails them the updated invite';

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIME = /^([01]?\d|2[0-3]):([0-5]\d)$/;

// The date and time inputs' values ("YYYY-MM-DD", "HH:MM") of an instant on the zone's clock.
export function wallClock(iso: string, zone: string): { date: string; time: string } {
  const at = Date.parse(iso);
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
  const [clash, setClash] = useState(false);
  const [moving, setMoving] = useState(false);
  const [error, setError] = useState('');

  const target = open ? typedInstant(date, time, zone) : null;

  // Each new time is checked afresh; an answer for an earlier one is dropped. A calendar that
  // can't be read says nothing here: the move itself re-checks and reports.
  useEffect(() => {
    setClash(false);
    if (!target) return;
    let live = true;
    moveClashes(booking.id, target).then(
      (clashes) => live && setClash(clashes),
      (e: unknown) => console.warn('move clash check', e),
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
    setOpen(true);
  };

  const move = async () => {
    if (!target) return;
    setMoving(true);
    setError('');
    try {
      await rescheduleBooking(booking.id, target);
      setOpen(false);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setMoving(false);
    }
  };

  if (!open) {
    return (
      <button type="button" onClick={start}>
        Move
      </button>
    );
  }
  return (
    <span className="bk-move" role="group" aria-label="Move">
      <input type="date" aria-label="New date" value={date} onChange={(e) => setDate(e.target.value)} />
      <input type="time" aria-label="New time" value={time} onChange={(e) => setTime(e.target.value)} />
      <button type="button" className="primary" title={MOVE_TIP} disabled={!target || moving} onClick={() => void move()}>
        {moving ? 'Moving…' : 'Move and email them'}
      </button>
      <button type="button" disabled={moving} onClick={() => setOpen(false)}>
        Cancel
      </button>
      {clash && <span className="bk-warn">{CLASH_TEXT}</span>}
      {error && (
        <span className="bk-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
