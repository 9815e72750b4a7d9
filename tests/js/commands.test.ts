// The front end's Commands type and the core's command table must name the same commands.

import { readFileSync } from 'node:fs';
import ts from 'typescript';
import { expect, it } from 'vitest';

const root = new URL('../../', import.meta.url);

function coreCommands(): string[] {
  const table = readFileSync(new URL('src/lib/commands.cpp', root), 'utf8');
  return [...table.matchAll(/\{\s*"([a-z_]+)",\s*kind::/g)].map((m) => m[1] ?? '');
}

function typedCommands(): string[] {
  const path = new URL('framework/js/commands.ts', root);
  const file = ts.createSourceFile(path.pathname, readFileSync(path, 'utf8'), ts.ScriptTarget.Latest);
  const decl = file.statements.find(
    (s): s is ts.InterfaceDeclaration => ts.isInterfaceDeclaration(s) && s.name.text === 'Commands',
  );
  return (decl?.members ?? []).map((m) => (m.name && ts.isIdentifier(m.name) ? m.name.text : ''));
}

it('lists every command of the core table, each once', () => {
  const core = coreCommands();
  const typed = typedCommands();
  expect(core.length).toBeGreaterThan(0);
  expect(new Set(core).size).toBe(core.length);
  expect([...typed].sort()).toEqual([...core].sort());
});
