// Whatever three computers do to their leads (add, edit, delete, find the same place under
// different keys), to gallery photos (merged column by column; a removal beats a heart), to a
// gallery's removed photos (a set) and to installments (paid on one computer, moved on another),
// with clocks apart and files arriving in any order, once the passes have run until nothing moves
// all three hold the same synced rows, with nothing pending and no echo set.

import fc from 'fast-check';
import { afterAll, describe, expect, it, vi } from 'vitest';
import { newFolder, removeFolders } from '../../tests/js/page';
import { Cloud, type Delivery, type Device, closeDevices, openDevice, quiesce } from '../../tests/js/syncDevices';

// One fixed seed (the test command's), so a failure shows again on the next run.
const SEED = (() => {
  const n = Number(process.env.VISTREL_PROPERTY_SEED);
  return process.env.VISTREL_PROPERTY_SEED?.trim() && Number.isSafeInteger(n) ? n : 20261215;
})();
fc.configureGlobal({ seed: SEED, numRuns: 12 });

// Three databases and dozens of passes a case.
vi.setConfig({ testTimeout: 60_000 });

afterAll(() => {
  closeDevices();
  removeFolders();
});

const HOUR = 3_600_000;
const NAMES = ['a', 'b', 'c'] as const;

const op = fc.oneof(
  fc.record({ kind: fc.constant('add' as const), on: fc.nat(2), lead: fc.nat(3) }),
  fc.record({ kind: fc.constant('edit' as const), on: fc.nat(2), lead: fc.nat(5), name: fc.string({ maxLength: 6 }) }),
  fc.record({ kind: fc.constant('delete' as const), on: fc.nat(2), lead: fc.nat(5) }),
  // Twins are deleted more often than chance would: a merge's survivor gone is the hard case.
  fc.record({ kind: fc.constant('delete' as const), on: fc.nat(2), lead: fc.constantFrom(4, 5) }),
  // The same place found on this computer under a key of its own.
  fc.record({ kind: fc.constant('twin' as const), on: fc.nat(2), place: fc.nat(1) }),
  fc.record({ kind: fc.constant('draft' as const), on: fc.nat(2), lead: fc.nat(5) }),
  // Gallery photos, merged column by column: a heart on one computer, an upload or a move on another.
  fc.record({ kind: fc.constant('photo' as const), on: fc.nat(2), photo: fc.nat(2) }),
  fc.record({
    kind: fc.constant('photoEdit' as const),
    on: fc.nat(2),
    photo: fc.nat(2),
    set: fc.constantFrom('favorites = favorites + 1', 'uploaded = 1 - uploaded', 'sort = sort + 1', 'file_name = file_name || $2'),
  }),
  fc.record({ kind: fc.constant('photoDelete' as const), on: fc.nat(2), photo: fc.nat(2) }),
  // A photo taken out of the gallery (its id kept for its files' removal), and the ids forgotten
  // once their files are gone.
  fc.record({ kind: fc.constant('photoRemove' as const), on: fc.nat(2), photo: fc.nat(2) }),
  fc.record({ kind: fc.constant('forgetRemoved' as const), on: fc.nat(2) }),
  // Installments: made, paid by card (the main computer's check) and moved to another due date.
  fc.record({ kind: fc.constant('installment' as const), on: fc.nat(2), part: fc.nat(1) }),
  fc.record({ kind: fc.constant('pay' as const), on: fc.nat(2), part: fc.nat(1) }),
  fc.record({ kind: fc.constant('moveDue' as const), on: fc.nat(2), part: fc.nat(1), days: fc.nat(60) }),
  fc.record({ kind: fc.constant('pass' as const), on: fc.nat(2), compact: fc.boolean() }),
  fc.record({ kind: fc.constant('deliver' as const), on: fc.nat(2), how: fc.constantFrom('order', 'reversed', 'late', 'truncated') }),
);

type Op = typeof op extends fc.Arbitrary<infer O> ? O : never;

const DELIVERIES: Record<string, Delivery> = {
  order: {},
  reversed: { order: (u) => [...u].reverse() },
  late: { hold: (p) => p.includes('seg-') || p.endsWith('snapshot.json') },
  truncated: { truncate: (p) => p.includes('seg-') },
};

// Keys the operations touch: l0…l3 made by "add", tA0, tB1… made by "twin".
const leadKey = (n: number, on: number) => (n < 4 ? `l${n}` : `t${NAMES[on]}${n - 4}`);

async function perform(devices: Device[], cloud: Cloud, o: Op, step: number): Promise<void> {
  const d = devices[o.on] as Device;
  const at = new Date(Date.UTC(2026, 11, 1) + step).toISOString();
  switch (o.kind) {
    case 'add':
      return d.run('INSERT OR IGNORE INTO leads (id, name, created_at, updated_at) VALUES ($1, $2, $3, $3)', [`l${o.lead}`, `new ${step}`, at]);
    case 'edit':
      return d.run('UPDATE leads SET name = $1, updated_at = $2 WHERE id = $3', [o.name, at, leadKey(o.lead, o.on)]);
    case 'delete':
      return d.run('DELETE FROM leads WHERE id = $1', [leadKey(o.lead, o.on)]);
    case 'twin':
      return d.run(
        'INSERT OR IGNORE INTO leads (id, place_id, name, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)',
        [`t${d.name}${o.place}`, `place-${o.place}`, `twin ${step}`, at],
      );
    case 'draft':
      return d.run(
        "INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, created_at) VALUES ($1, $2, 's', 'b', 's', 'b', $3)",
        [`d${step}${d.name}`, leadKey(o.lead, o.on), at],
      );
    case 'photo':
      return d.run(
        "INSERT OR IGNORE INTO gallery_photos (id, gallery_id, file_name, local_path) VALUES ($1, 'g', $1, '')",
        [`p${o.photo}`],
      );
    case 'photoEdit':
      return d.run(`UPDATE gallery_photos SET ${o.set} WHERE id = $1`, [`p${o.photo}`, String(step)]);
    case 'photoDelete':
      return d.run('DELETE FROM gallery_photos WHERE id = $1', [`p${o.photo}`]);
    case 'photoRemove':
      await d.run("INSERT OR IGNORE INTO galleries (id, project_id, slug, title, created_at) VALUES ('g', 'p', 'g', 'G', 'x')");
      await d.run(
        `UPDATE galleries SET removed_photos = (SELECT json_group_array(value) FROM (
           SELECT value FROM json_each(CASE WHEN json_valid(removed_photos) THEN removed_photos ELSE '[]' END)
           UNION SELECT $1)) WHERE id = 'g'`,
        [`p${o.photo}`],
      );
      return d.run('DELETE FROM gallery_photos WHERE id = $1', [`p${o.photo}`]);
    case 'forgetRemoved':
      return d.run("UPDATE galleries SET removed_photos = '[]' WHERE id = 'g'");
    case 'installment':
      return d.run(
        "INSERT OR IGNORE INTO installments (id, invoice_id, label, amount_cents, due_date) VALUES ($1, 'inv', 'Part', 50000, '2027-01-01')",
        [`i${o.part}`],
      );
    case 'pay':
      return d.run("UPDATE installments SET status = 'paid', paid_cents = amount_cents, paid_at = $2, method = 'card' WHERE id = $1", [
        `i${o.part}`,
        at,
      ]);
    case 'moveDue':
      return d.run("UPDATE installments SET due_date = date('2027-01-01', $2) WHERE id = $1", [`i${o.part}`, `+${o.days} days`]);
    case 'pass':
      await d.pass(o.compact ? { compactAfter: 2 } : {});
      return;
    case 'deliver':
      return cloud.deliver(d.name, DELIVERIES[o.how]);
  }
}

describe('three computers, any edits, any delivery', () => {
  it('end equal, with nothing pending and no echo set, and no payment lost', async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.array(op, { minLength: 5, maxLength: 40 }),
        fc.tuple(...NAMES.map(() => fc.constantFrom(-HOUR, -1_000, 0, 7, HOUR))),
        async (ops, offsets) => {
          const cloud = new Cloud(newFolder());
          const devices: Device[] = [];
          for (const [i, name] of NAMES.entries()) {
            devices.push(await openDevice(name, cloud.view(name), { offset: offsets[i] as number }));
          }
          for (const d of devices) await d.pass();
          for (const [step, o] of ops.entries()) await perform(devices, cloud, o, step);
          // Nothing unpays or removes an installment: a payment made anywhere stays.
          const paid = new Set<string>();
          for (const d of devices) {
            for (const { id } of await d.db.select<{ id: string }>("SELECT id FROM installments WHERE status = 'paid'")) paid.add(id);
          }
          await quiesce(devices, async () => {
            for (const name of NAMES) await cloud.deliver(name);
          });
          const first = await (devices[0] as Device).dump();
          for (const d of devices) {
            expect(await d.dump()).toEqual(first);
            expect(await d.db.select('SELECT tbl, pk FROM _sync_changes')).toEqual([]);
            expect(await d.db.select('SELECT tbl, pk FROM _sync_row WHERE echo <> 0')).toEqual([]);
            expect(await d.db.select("SELECT tbl, pk, col FROM _sync_col WHERE dev = ''")).toEqual([]);
            const stillPaid = await d.db.select<{ id: string }>("SELECT id FROM installments WHERE status = 'paid' ORDER BY id");
            expect(stillPaid.map((r) => r.id)).toEqual([...paid].sort());
          }
        },
      ),
    );
  });
});
