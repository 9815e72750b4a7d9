// A stand-in for the hosting behind the core's hosting commands, answering as the core does: it
// holds files by their paths under the command's base folder, and some of them the host won't
// remove. A removal tries every named file, then fails with the first refusal in the core's words;
// a file that isn't there is nothing to remove.

type Args = Record<string, unknown>;

const REFUSAL = 'Permission denied';
export const UNREACHABLE = "Couldn't reach ssh.example.net on port 65002: Connection timed out";

// The core's joining of a base folder and a path under it.
const joined = (base: string, path: string) => {
  const b = base.replace(/\/+$/, '');
  const rel = path.replace(/^\/+/, '');
  return b ? `${b}/${rel}` : rel;
};
const skipped = (name: string) => !name.trim() || name.includes('..');

export class Host {
  // Path → what was written there: a page's text, or the local file an upload sent.
  readonly files = new Map<string, string>();
  // Paths whose removal the host refuses, as a file its user can't remove.
  readonly refused = new Set<string>();

  has(path: string): boolean {
    return this.files.has(path);
  }

  hold(...paths: string[]): void {
    for (const path of paths) this.files.set(path, '');
  }

  upload(a: Args): number {
    return this.write((a.files as { local: string; remote: string }[]).map((f) => [f.remote, f.local]));
  }

  publish(a: Args): number {
    return this.write((a.files as { path: string; base64: string }[]).map((f) => [f.path, Buffer.from(f.base64, 'base64').toString('utf8')]));
  }

  removeFiles(a: Args): number {
    const base = (a.config as { basePath: string }).basePath;
    let removed = 0;
    let failure: string | null = null;
    for (const name of a.files as string[]) {
      if (skipped(name)) continue;
      if (this.refused.has(name)) failure ??= `Couldn't remove ${joined(base, name)}: ${REFUSAL}`;
      else if (this.files.delete(name)) removed++;
    }
    if (failure) throw failure;
    return removed;
  }

  private write(files: [string, string][]): number {
    for (const [path, text] of files) this.files.set(path, text);
    return files.length;
  }
}
