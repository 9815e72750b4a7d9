// Money: invoices, payments entered by hand, card payments through Stripe payment links, and the invoice page. What the rest of the app may use of it.

export * from './invoicePage';
export * from './invoices';
export * from './payLinks';
