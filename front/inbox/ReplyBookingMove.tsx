// A client's mail that asks to move their session to a clear new time: the time on the studio's
// clock, whether the calendar is free then (asked again at the move), and the move that mails
// them the new invite, with what became of that mail. A time that has passed is not offered. The
// bookings live a layer up, so all of it goes through the inbox's hooks.

import { useEffect, useState } from 'react';
import { ConfirmButton } from '../core/ui/kit';
import { useLatestRead } from '../core/ui/latestRead';
import { useBusy, useToast } from '../core/ui/toast';
import { useSettings } from '../core/settings/useSettings';
import { knownZone, momentText } from '../core/lib/zones';
import { INBOX_HOOKS, type MoveMail } from './hooks';
import { type Reply, setReplyHandled } from './replies';

const MOVED_TEXT = 'Moved. Your calendar is updated and they have the new invite.';
const WAITING_TEXT = 'Moved. Your calendar is updated; the new invite is waiting in your outbox for you to send.';
const RULE_OFF_TEXT = 'Moved. Your calendar is updated. No email went to them, as the "Session moved" email is off.';
const NO_MAIL_TEXT = 'Moved. Your calendar is updated. No email went to them.';
const SAME_TEXT = "It's already at that time, so nothing moved.";
const movedUnsentText = (reason: string): string => `Moved, but the new invite didn't go out: ${reason}`;
const unsentText = (reason: string): string => `The new invite didn't go out: ${reason}`;
const passedText = (time: string): string => `They asked for ${time}, which has passed. Reply to find another time.`;

// What he is told once it moved, from what became of the invitation.
function movedText(mail: MoveMail): string {
  if (mail.status === 'sent') return MOVED_TEXT;
  if (mail.status === 'pending') return WAITING_TEXT;
  if (mail.status === 'failed') return movedUnsentText(mail.error);
  if (mail.status === 'off') return RULE_OFF_TEXT;
  return NO_MAIL_TEXT;
}

const hasPassed = (at: string): boolean => Date.parse(at) <= Date.now();

type Check = 'free' | 'clash' | 'unchecked';

export function ReplyBookingMove({ r, onChange }: { r: Pick<Reply, 'id' | 'bookingId' | 'moveTo'>; onChange: () => void }) {
  const busy = useBusy();
  const toast = useToast();
  const [settings] = useSettings();
  // Unknown (null) until the calendar answers; the move's own check can change it.
  const [check, setCheck] = useState<Check | null>(null);
  // Set when the time passed while the card was open; a card drawn later sees it by itself.
  const [passed, setPassed] = useState(false);

  useEffect(() => {
    setCheck(null);
    if (hasPassed(r.moveTo)) return;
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
  const when = momentText(r.moveTo, knownZone(settings.timezone));
  if (passed || hasPassed(r.moveTo)) {
    return (
      <div className="rp-event rp-move">
        <p className="rp-passed">{passedText(when)}</p>
      </div>
    );
  }
  // Confirmed while a clash or an unread calendar shows, it moves past them; otherwise the move
  // checks again and stops at either. The reply is done once the booking moved.
  const held = check === 'clash' || check === 'unchecked';
  const move = () => {
    if (hasPassed(r.moveTo)) return setPassed(true);
    void busy
      .run('move-booking', async () => {
        const outcome = await INBOX_HOOKS.rescheduleBooking(r.bookingId, r.moveTo, held);
        if (outcome === 'clash' || outcome === 'unchecked') {
          setCheck(outcome);
          return false;
        }
        if (outcome === 'same') {
          toast(SAME_TEXT);
          return false;
        }
        await setReplyHandled(r.id, true);
        toast(movedText(outcome), outcome.status === 'failed' ? 'error' : undefined);
        return true;
      })
      .then((moved) => moved !== false && onChange());
  };

  return (
    <div className="rp-event rp-move">
      <div className="actions">
        <ConfirmButton
          className="primary"
          label={busy.busy ? 'Moving and emailing them…' : `Move it to ${when}`}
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

// On a handled reply: an invitation of its move that didn't go out, with the server's reason,
// until it goes (it waits among the project's client emails to be sent again).
export function ReplyMoveMail({ r }: { r: Pick<Reply, 'bookingId' | 'moveTo'> }) {
  const startRead = useLatestRead();
  const [reason, setReason] = useState<string | null>(null);

  useEffect(() => {
    const current = startRead();
    INBOX_HOOKS.moveMail(r.bookingId, r.moveTo).then(
      (mail) => current() && setReason(mail?.status === 'failed' ? mail.error : null),
      (e: unknown) => console.warn('move invitation', e),
    );
  }, [startRead, r.bookingId, r.moveTo]);

  if (reason === null) return null;
  return (
    <div className="rp-event rp-move">
      <p className="rp-clash">{unsentText(reason)}</p>
    </div>
  );
}
