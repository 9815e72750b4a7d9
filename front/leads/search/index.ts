// The lead finder: one search over every source, saved searches that run on their own, and the sources' settings. What the rest of the app may use of it.

export * from './savedSearches';
