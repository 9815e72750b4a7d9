// The client portal: one page per project with everything the client has to see or do. What the rest of the app may use of it.

export * from './portal';
