// Lead research: a lead's website, its contact channels, the audit that scores it, and batches of audits. What the rest of the app may use of it.

export * from './audit';
export * from './batches';
export * from './contact';
