// The lead store: the leads, their scores and the do-not-contact list. What the rest of the app may use of it.

export * from './scoring';
export * from './store';
