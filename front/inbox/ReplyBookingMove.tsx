// A client's mail that asks to move their session to a clear new time: the time on the studio's
// clock, whether the calendar is free then (asked again at the move), and the move that mails
// them the new invite. The bookings live a layer up, so both go through the inbox's hooks.

import { useEffect, useState } from 'react';
import { ConfirmButton } from '../core/ui/kit';
import { useBusy, useToast } from '../core/ui/toast';
import { useSettings } from '../core/settings/useSettings';
import { knownZone, momentText } from '../core/lib/zones';
import { INBOX_HOOKS } from './hooks';
import { type Reply, setReplyHandled } from './replies';

const MOVED_TEXT = 'Moved. Your calendar is updated and they have the new invite.';

type Check = 'free' | 'clash' | 'unchecked';

export function ReplyBookingMove({ r, onChange }: { r: Pick<Reply, 'id' | 'bookingId' | 'moveTo'>; onChange: () => void }) {
  const busy = useBusy();
  const toast = useToast();
  const [settings] = useSettings();
  // Unknown (null) until the calendar answers; the move's own check can change it.
  const [check, setCheck] = useState<Check | null>(null);

  useEffect(() => {
    setCheck(null);
    let live = true;
    INBOX_HOOKS.moveClashes(r.bookingId, r.moveTo).then(
      (clashes) => live && setCheck(clashes ? 'clash' : 'free'),
      (e: unknown) => {
        console.warn('move clash check', e);
        if (live) setCheck('unchecked');
      },
    );
    return () => {
      live = false;
    };
  }, [r.bookingId, r.moveTo]);

  // The time is shown on the studio's clock, so it waits for the settings.
  if (!settings) return null;
  // Confirmed while a clash or an unread calendar shows, it moves past them; otherwise the move
  // checks again and stops at either.
  const held = check === 'clash' || check === 'unchecked';
  const move = () =>
    void busy
      .run('move-booking', async () => {
        const hold = await INBOX_HOOKS.rescheduleBooking(r.bookingId, r.moveTo, held);
        if (hold) {
          setCheck(hold);
          return false;
        }
        await setReplyHandled(r.id, true);
        toast(MOVED_TEXT);
        return true;
      })
      .then((moved) => moved !== false && onChange());

  return (
    <div className="rp-event rp-move">
      <div className="actions">
        <ConfirmButton
          className="primary"
          label={busy.busy ? 'Moving and emailing them…' : `Move it to ${momentText(r.moveTo, knownZone(settings.timezone))}`}
          confirmLabel={held ? 'Click again to move it anyway' : 'Click again to move it and email them'}
          disabled={busy.busy !== null}
          onConfirm={move}
        />
        {check === 'clash' && <span className="rp-clash">Something else is on your calendar then.</span>}
        {check === 'unchecked' && <span className="rp-clash">Your calendar couldn't be checked, so something else may be on it then.</span>}
        {check === 'free' && <span className="rp-free">That time is free.</span>}
      </div>
    </div>
  );
}
