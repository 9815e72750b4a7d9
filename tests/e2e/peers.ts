// The peers that scripts/test starts, as the end-to-end tests find them: by the variables it sets.

/**
 * The values of the named variables, or null when any is not set: what needs them is skipped
 * then (`it.skipIf`), and the warning says which are missing.
 */
export function peerEnv<K extends string>(...names: K[]): Record<K, string> | null {
  const missing = names.filter((name) => !process.env[name]);
  if (missing.length > 0) {
    console.warn(`${missing.join(', ')} not set: skipping what needs the peers that scripts/test starts`);
    return null;
  }
  return Object.fromEntries(names.map((name) => [name, process.env[name]!])) as Record<K, string>;
}
