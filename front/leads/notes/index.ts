// A lead's notes and people: what the photographer logged, and the contacts found or entered. What the rest of the app may use of it.

export * from './contacts';
export * from './notes';
