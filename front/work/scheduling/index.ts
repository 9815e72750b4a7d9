// Scheduling: session types, bookings, the booking pages, the calendars they sync with, and the timed e-mails that follow a booking. What the rest of the app may use of it.

export * from './bookingPages';
export * from './bookings';
export * from './sessions';
export * from './timed';
