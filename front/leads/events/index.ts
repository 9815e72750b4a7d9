// Events and venues: the events a lead holds, the venues they happen at, and the calendar readers that find them. What the rest of the app may use of it.

export * from './calendars';
export * from './events';
export * from './venues';
