// Clients and their projects. What the rest of the app may use of it.

export * from './clients';
