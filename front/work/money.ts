// Amounts of money as the photographer and the client read them. Everything is stored in whole
// cents; only the text shown or mailed is in dollars.

const WHOLE = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', minimumFractionDigits: 0, maximumFractionDigits: 0 });
const EXACT = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: 2 });

// "$1,200" for whole dollars, "$1,200.50" otherwise.
export function formatMoney(cents: number): string {
  const c = Math.round(Number(cents));
  if (!Number.isFinite(c)) return WHOLE.format(0);
  return c % 100 === 0 ? WHOLE.format(c / 100) : EXACT.format(c / 100);
}
