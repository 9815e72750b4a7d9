// Puts a section into docs/performance.md in place of the one whose heading starts the same, or
// at the end where there is none yet.
import { readFileSync, writeFileSync } from 'node:fs';

export function replaceSection(doc, heading, section) {
  const text = readFileSync(doc, 'utf8');
  const start = text.indexOf(`\n${heading}`);
  if (start < 0) {
    writeFileSync(doc, `${text.replace(/\n*$/, '\n')}\n${section}`);
  } else {
    const next = text.indexOf('\n## ', start + 1);
    writeFileSync(doc, text.slice(0, start + 1) + section + (next < 0 ? '' : text.slice(next)));
  }
  console.log(section);
}
