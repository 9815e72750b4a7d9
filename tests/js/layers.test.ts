// The import rules catch what they are there for: a small tree with one import of each kind,
// checked with the project's own rule file.
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const TREE = fileURLToPath(new URL('../fixtures/layers', import.meta.url));

interface Violation {
  rule: { name: string };
  from: string;
  to: string;
}

function violations(): string[] {
  const out = execFileSync(
    `${ROOT}node_modules/.bin/depcruise`,
    ['front', '--config', `${ROOT}.dependency-cruiser.cjs`, '--output-type', 'json'],
    { cwd: TREE, encoding: 'utf8' },
  );
  const found = (JSON.parse(out) as { summary: { violations: Violation[] } }).summary.violations;
  return found.map((v) => `${v.rule.name}: ${v.from} > ${v.to}`).sort();
}

describe('the import rules', () => {
  it("stop a feature, another subsystem and shared/ at a feature's insides, and let the index and its cards through", () => {
    expect(violations()).toEqual([
      'feature-through-index: front/leads/alpha/insides.ts > front/leads/beta/lookup.ts',
      'shared-imports-no-feature: front/leads/shared/format.ts > front/leads/beta/index.ts',
      'subsystem-through-index: front/inbox/reader.ts > front/leads/beta/lookup.ts',
    ]);
  }, 60_000);
});
