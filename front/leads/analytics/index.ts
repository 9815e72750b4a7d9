// The analytics: outcome records, the archive that keeps them and the purge. What the rest of the app may use of it.

export * from './analytics';
