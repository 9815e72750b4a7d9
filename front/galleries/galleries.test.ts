import { describe, expect, it } from 'vitest';
import { usePage } from '../../tests/js/page';
import { insertRow } from '../../tests/js/rows';
import { cleanFolderName, galleriesRoot } from './galleries';

describe('cleanFolderName', () => {
  it.each([
    { text: ' A/B: C? ', name: 'A-B- C-' },
    { text: 'A<>|*?"B', name: 'A-B' },
    { text: 'C:\\Users\\sam', name: 'C-Users-sam' },
    { text: '  Summer \t  Fair\n(2) ', name: 'Summer Fair (2)' },
    { text: 'Bell\u0007 and\u001b esc', name: 'Bell- and- esc' },
    // Never a hidden folder, nor one that climbs out of its parent.
    { text: '.hidden.', name: 'hidden' },
    { text: '../etc', name: '-etc' },
    { text: '..', name: 'Untitled' },
    { text: '...', name: 'Untitled' },
    { text: ' \t ', name: 'Untitled' },
    { text: '', name: 'Untitled' },
    { text: 'x'.repeat(100), name: 'x'.repeat(80) },
    // The cut keeps whole characters and leaves no blank or dot at the end.
    { text: `${'x'.repeat(79)}😀😀`, name: `${'x'.repeat(79)}😀` },
    { text: `${'x'.repeat(78)}. tail`, name: 'x'.repeat(78) },
  ])('$text', ({ text, name }) => {
    expect(cleanFolderName(text)).toBe(name);
  });
});

describe('galleriesRoot', () => {
  it.each([
    { galleriesFolder: '', root: '~/Pictures/VISTREL' },
    { galleriesFolder: '   ', root: '~/Pictures/VISTREL' },
    { galleriesFolder: '/srv/photos///', root: '/srv/photos' },
    { galleriesFolder: '~/Shoots/', root: '~/Shoots' },
  ])('"$galleriesFolder" gives $root', ({ galleriesFolder, root }) => {
    expect(galleriesRoot({ galleriesFolder })).toBe(root);
  });
});

describe('projectFolder', () => {
  const made: string[] = [];
  const pages = usePage({
    commands: {
      // As the core does: "~" is the home folder, and a relative path is refused.
      make_dir: ({ path }) => {
        made.push(String(path));
        if (!/^[~/]/.test(String(path))) throw new Error("That folder path isn't complete.");
        return String(path).replace(/^~/, '/home/sam');
      },
    },
  });
  const AT = '2026-03-01T00:00:00.000Z';

  async function project(clientName: string | null, galleriesFolder: string): Promise<void> {
    made.length = 0;
    const db = await pages.page.db.db();
    if (clientName !== null) await insertRow(db, 'clients', { id: 'c1', name: clientName, created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Summer Fair', slug: 'sf', created_at: AT, updated_at: AT });
    await pages.page.settings.saveSettings({ galleriesFolder });
  }

  it.each([
    { name: 'a client without a name', client: '', root: '', asked: '~/Pictures/VISTREL/Client/Summer Fair', path: '/home/sam/Pictures/VISTREL/Client/Summer Fair' },
    { name: 'a client since removed', client: null, root: '/srv/photos/', asked: '/srv/photos/Client/Summer Fair', path: '/srv/photos/Client/Summer Fair' },
    { name: 'a named client', client: 'Maya / Lin', root: '~/Shoots', asked: '~/Shoots/Maya - Lin/Summer Fair', path: '/home/sam/Shoots/Maya - Lin/Summer Fair' },
  ])('makes root / client / project for $name', async ({ client, root, asked, path }) => {
    await project(client, root);
    const { projectFolder } = await import('./galleries');
    expect(await projectFolder('p1')).toBe(path);
    expect(made).toEqual([asked]);
  });

  it("passes on the core's refusal of a relative root", async () => {
    await project('Maya Lin', 'Photos');
    const { projectFolder } = await import('./galleries');
    await expect(projectFolder('p1')).rejects.toThrow("That folder path isn't complete.");
  });

  it('makes nothing for a project that is gone', async () => {
    await project('Maya Lin', '');
    const { projectFolder } = await import('./galleries');
    await expect(projectFolder('gone')).rejects.toThrow('Project not found.');
    expect(made).toEqual([]);
  });
});
