// A client's mail that asks to move their session to a clear new time: the time on the studio's
// clock, whether the calendar is free then, and the move that mails them the new invite. The
// bookings live a layer up, so both go through the inbox's hooks.

import { useEffect, useState } from 'react';
import { ConfirmButton } from '../core/kit';
import { useBusy } from '../core/toast';
import { useSettings } from '../core/useSettings';
import { knownZone, momentText } from '../core/zones';
import { INBOX_HOOKS } from './hooks';
import { type Reply, setReplyHandled } from './replies';

export const MOVED_TEXT = 'Moved. Your calendar is updated and they have the new invite.';

export function ReplyBookingMove({ r, onChange }: { r: Pick<Reply, 'id' | 'bookingId' | 'moveTo'>; onChange: () => void }) {
  const busy = useBusy();
  const [settings] = useSettings();
  // Unknown (null) until the calendar answers, and when it can't be read: neither line shows then.
  const [clash, setClash] = useState<boolean | null>(null);

  useEffect(() => {
    setClash(null);
    let live = true;
    INBOX_HOOKS.moveClashes(r.bookingId, r.moveTo).then(
      (clashes) => live && setClash(clashes),
      (e: unknown) => console.warn('move clash check', e),
    );
    return () => {
      live = false;
    };
  }, [r.bookingId, r.moveTo]);

  // The time is shown on the studio's clock, so it waits for the settings.
  if (!settings) return null;
  const move = () =>
    void busy
      .run(
        'move-booking',
        async () => {
          await INBOX_HOOKS.rescheduleBooking(r.bookingId, r.moveTo);
          await setReplyHandled(r.id, true);
        },
        MOVED_TEXT,
      )
      .then(onChange);

  return (
    <div className="rp-event rp-move">
      <div className="actions">
        <ConfirmButton
          className="primary"
          label={busy.busy ? 'Moving and emailing them…' : `Move it to ${momentText(r.moveTo, knownZone(settings.timezone))}`}
          confirmLabel="Click again to move it and email them"
          disabled={busy.busy !== null}
          onConfirm={move}
        />
        {clash === true && <span className="rp-clash">Something else is on your calendar then.</span>}
        {clash === false && <span className="rp-free">That time is free.</span>}
      </div>
    </div>
  );
}
