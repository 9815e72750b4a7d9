// Proposals and contracts: the proposal page, the signed contract and its PDF. What the rest of the app may use of it.

export * from './contracts';
export * from './proposalPage';
export * from './proposals';
