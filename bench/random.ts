// Deterministic generators for the benchmarks' fixtures: the same sequence in every engine and run.

// mulberry32: small and fast.
export function random(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const pick = <T>(rnd: () => number, xs: readonly T[]): T => xs[Math.floor(rnd() * xs.length)]!;

export const DAY = 86_400_000;
export const iso = (ms: number) => new Date(ms).toISOString();
/** The UTC day of `ms`, as YYYY-MM-DD. */
export const isoDay = (ms: number) => iso(ms).slice(0, 10);

// For generated clients and their projects.
export const FIRST_NAMES = ['Maya', 'Ravi', 'Ana', 'Jon', 'Lee', 'Sam', 'Noor', 'Eli', 'Kai', 'Ivy', 'Omar', 'Tess'];
export const LAST_NAMES = ['Lin', 'Shah', 'Ortiz', 'Berg', 'Okafor', 'Kim', 'Novak', 'Reyes', 'Hale', 'Moreau'];
export const SHOOT_KINDS = ['wedding', 'headshots', 'brand day', 'family session', 'gala', 'product shoot', 'engagement'];

/** A reviewed bakery's audit as the store keeps it, around the findings a bench gives it. */
export const bakeryAudit = (findings: object[]) => ({
  stage: 'established',
  findings,
  quickWin: 'Retake the counter shot by the window.',
  summary: 'The site is clear, but its photos undersell the room and the food.',
  shootIdea: 'A morning at the counter, 20 images, for the site.',
  shotIdeas: ['Loaves at dawn', 'The counter', 'Hands at work'],
  ownerName: null,
  auditedAt: '2026-12-01T10:00:00.000Z',
});

interface Installment {
  id: string;
  invoiceId: string;
  label: string;
  amountCents: number;
  due: string | null;
  status: string;
  method: string;
  paidAt: string | null;
  paidCents: number;
  sort: number;
}

/**
 * Invoices of one to four installments until there are `count` installments, made over the 400
 * days before `now`: about a third paid over the last year (`method()` says how), a few void, the
 * rest owed (`owed(roll)` their status and due day, roll at 0.37 or over). Each invoice goes to
 * `invoice(i, created)`, then each of its installments to `installment`.
 */
export function eachInstallment(
  rnd: () => number,
  count: number,
  now: number,
  to: {
    invoice(i: number, created: number): void;
    method(): string;
    owed(roll: number): { status: string; due: string | null };
    installment(x: Installment): void;
  },
): void {
  let n = 0;
  for (let i = 0; n < count; i++) {
    const steps = Math.min(count - n, 1 + Math.floor(rnd() * 4));
    to.invoice(i, now - rnd() * 400 * DAY);
    for (let s = 0; s < steps; s++, n++) {
      const amountCents = (1 + Math.floor(rnd() * 40)) * 5000 + (rnd() < 0.2 ? Math.floor(rnd() * 100) : 0);
      const label = steps === 1 ? 'Payment' : s === 0 ? 'Retainer' : s === steps - 1 ? 'Balance' : `Payment ${s + 1}`;
      const row = { id: `n${n}`, invoiceId: `i${i}`, label, amountCents, method: '', paidAt: null, paidCents: 0, sort: s };
      const roll = rnd();
      if (roll < 0.34) {
        const at = now - rnd() * 360 * DAY;
        const method = to.method();
        to.installment({ ...row, due: isoDay(at), status: 'paid', method, paidAt: iso(at), paidCents: rnd() < 0.5 ? amountCents : 0 });
      } else if (roll < 0.37) {
        to.installment({ ...row, due: isoDay(now), status: 'void' });
      } else {
        to.installment({ ...row, ...to.owed(roll) });
      }
    }
  }
}
