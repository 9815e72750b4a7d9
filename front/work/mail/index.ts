// Client e-mail: the templates, the approval queue and the sending of what waits. What the rest of the app may use of it.

export * from './automationsDb';
export * from './outbox';
export * from './templates';
