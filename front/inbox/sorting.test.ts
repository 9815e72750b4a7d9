// An unsubscribe by reply on real SQLite: what it lists, what it removes and what the analytics
// keep of the lead it removes.

import { expect, it } from 'vitest';
import { message } from '../../tests/js/eml';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';

const pages = usePage();

const FOUND = '2026-02-01T00:00:00.000Z';
const SENT = '2026-03-01T17:00:00.000Z';
const WHEN = '2026-03-10T09:00:00.000Z';
const MIC = 'Open Mic Night';

async function addLead(id: string, fields: Row = {}): Promise<void> {
  await insertRow(await pages.page.db.db(), 'leads', { id, name: MIC, status: 'new', created_at: FOUND, updated_at: FOUND, ...fields });
}

const event = (venue: string) => JSON.stringify({ start: '2026-03-14T20:00', end: null, type: 'music', venue, organizer: '', url: '', source: 'web' });

it("an unsubscribe by reply removes that business's leads, keeps other businesses of its name, and its pitch still counts", async () => {
  const handle = await pages.page.db.db();
  await addLead('bar', { status: 'sent', sent_at: SENT, email: 'owner@bluebar.example', domain: 'bluebar.example', event: event('The Blue Bar') });
  await insertRow(handle, 'sends', { id: 's1', lead_id: 'bar', to_email: 'owner@bluebar.example', subject: 'Photos', sent_at: SENT });
  await insertRow(handle, 'suppression', { value: 'openmicnight', kind: 'name', reason: 'Pitched 2026-03-01', created_at: SENT });
  await addLead('barNextWeek', { event: event('Blue Bar') });
  await addLead('library', { event: event('Springfield Library') });
  await insertRow(handle, 'drafts', { id: 'd1', lead_id: 'library', subject: 's', body: 'b', original_subject: 's', original_body: 'b', created_at: FOUND });
  const { headline, leadHistory } = await import('../leads/analytics/analytics');
  const before = headline(await leadHistory(0), 0);

  const { applyReplyKind, replyStatement } = await import('./sorting');
  const m = message({ fromEmail: 'owner@bluebar.example', subject: 'Re: Photos', text: 'Please unsubscribe me.' });
  const filed = replyStatement({ leadId: 'bar', m, kind: 'unsubscribe', summary: '', nextStep: '', handled: true, fromEmail: m.fromEmail, body: m.text, eventChange: null, receivedAt: WHEN });
  await applyReplyKind('bar', 'unsubscribe', 'Owner@BlueBar.example', WHEN, [filed]);

  const left = await handle.select<{ id: string }>('SELECT id FROM leads ORDER BY id');
  expect(left.map((l) => l.id)).toEqual(['library']);
  expect(await handle.select('SELECT id, status FROM drafts')).toEqual([{ id: 'd1', status: 'pending' }]);
  // Found and pitched as before, and the reply counts: the record archived carries it.
  const records = await leadHistory(0);
  expect(headline(records, 0)).toMatchObject({ found: before.found - 1, pitched: before.pitched, replied: 1 });
  expect(records.filter((r) => r.sent)).toMatchObject([{ sent: true, replied: true, unsubscribed: true }]);
  const { upsertFromPlace } = await import('../leads/store');
  const night = (venue: string) => ({
    id: `event:${venue}`,
    displayName: { text: MIC },
    event: { start: '2026-03-21T20:00', end: null, type: 'music', venue, organizer: '', url: '', source: 'web', pastPhotosUrl: null, recurring: false },
  });
  expect(await upsertFromPlace(night('The Blue Bar'))).toMatchObject({ lead: null, blocked: 'openmicnight (Unsubscribed by reply 2026-03-10)' });
  expect(await upsertFromPlace(night('Springfield Library'))).toMatchObject({ isNew: true });
});
