// The money rules in whole cents, and what a project's invoices add up to on real SQLite.

import { describe, expect, it } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { centsFromText, depositSplit, formatMoney, lineCents, tax, totals } from './money';

describe('formatMoney', () => {
  it.each([
    [100, '$1'],
    [150, '$1.50'],
    [120_000, '$1,200'],
    [120_050, '$1,200.50'],
    [123_456_789, '$1,234,567.89'],
    [0, '$0'],
    [-2500, '-$25'],
    [99.6, '$1'],
  ])('%s cents: %s', (cents, text) => {
    expect(formatMoney(cents)).toBe(text);
  });
});

describe('centsFromText', () => {
  it.each([
    ['$1,250.5', 125_050],
    ['1.005', 101],
    ['1.004', 100],
    ['0.285', 29],
    ['19.99', 1999],
    ['1.', 100],
    ['.5', 50],
    ['1.2.3', 0],
    ['', 0],
    ['.', 0],
    ['free', 0],
    ['-20', 2000],
    // Past what a number holds exactly.
    ['90071992547409.93', 0],
    ['90071992547409.91', 9_007_199_254_740_991],
    ['12345678901234567890', 0],
  ])('%j → %i', (text, cents) => {
    expect(centsFromText(text)).toBe(cents);
  });
});

describe('line amounts, tax and totals', () => {
  it.each([
    [1, 1999, 1999],
    [3, 333, 999],
    [1.5, 12_345, 18_518],
    [0.1, 5, 1],
    [1.005, 100, 101],
    [2, 0, 0],
  ])('%s × %i cents = %i', (qty, unit, cents) => {
    expect(lineCents(qty, unit)).toBe(cents);
  });

  it.each([
    [1999, 8.875, 177],
    [10_000, 8.875, 888],
    [200, 2.5, 5],
    [1000, 0, 0],
    [1000, 7.25, 73],
    [1, 50, 1],
  ])('tax on %i cents at %s %% is %i', (subtotal, rate, cents) => {
    expect(tax(subtotal, rate)).toBe(cents);
  });

  it('adds the rounded lines, then the tax', () => {
    expect(totals([{ qty: 1.5, unitCents: 12_345 }, { qty: 3, unitCents: 333 }], 8.875)).toEqual({
      subtotal: 19_517,
      tax: 1732,
      total: 21_249,
    });
    expect(totals([], 10)).toEqual({ subtotal: 0, tax: 0, total: 0 });
  });
});

describe('depositSplit', () => {
  it.each([
    [123_456, 30, 37_000, 86_456],
    [123_456, 100, 123_456, 0],
    [123_456, 150, 123_456, 0],
    [123_456, 0, 0, 123_456],
    [123_456, -5, 0, 123_456],
    // Rounded to whole dollars, but never more than the total.
    [199, 99, 199, 0],
    [1000, 33.3, 300, 700],
    [5050, 50, 2500, 2550],
  ])('%i cents at %s %%: %i now, %i later', (total, percent, deposit, balance) => {
    expect(depositSplit(total, percent)).toEqual({ deposit, balance });
  });
});

describe('projectPayments', () => {
  const current = usePage();

  // A paid retainer stays paid when its invoice is voided to be reissued: money that came in counts.
  it('counts what is owed and paid, leaving out what void invoices and installments no longer ask', async () => {
    const handle = await current.page.db.db();
    const at = '2026-03-01T00:00:00.000Z';
    for (const [id, status] of [['I1', 'sent'], ['I2', 'void'], ['I3', null]] as const) {
      await insertRow(handle, 'invoices', { id, project_id: 'P1', number: id, slug: id, status, created_at: at });
    }
    await insertRow(handle, 'invoices', { id: 'I4', project_id: 'P2', number: 'I4', slug: 'I4', created_at: at });
    const rows: [string, string, number, string | null, number][] = [
      ['N1', 'I1', 30_000, 'paid', 30_000],
      ['N2', 'I1', 70_000, 'due', 0],
      ['N3', 'I2', 50_000, 'paid', 50_000],
      ['N4', 'I3', 10_000, 'paid', 0],
      ['N5', 'I3', 5_000, 'void', 0],
      ['N6', 'I3', 2_000, null, 0],
      ['N7', 'I4', 99_000, 'due', 0],
      ['N8', 'I2', 20_000, 'void', 0],
      // A transfer still clearing on the void invoice has not come in.
      ['N9', 'I2', 40_000, 'processing', 0],
    ];
    for (const [id, invoice, amount, status, paid] of rows) {
      await insertRow(handle, 'installments', { id, invoice_id: invoice, label: id, amount_cents: amount, status, paid_cents: paid });
    }
    // Loaded after the page, so it reads the page's database.
    const { projectPayments } = await import('./money');
    expect(await projectPayments('P1')).toEqual({ total: 162_000, paid: 90_000, due: 72_000 });
    expect(await projectPayments('none')).toEqual({ total: 0, paid: 0, due: 0 });
  });
});
