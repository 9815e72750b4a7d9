// Galleries and the folders on this computer that hold a project's photos and papers.

import { invoke } from '../../framework/js/index';
import { loadSettings, type Settings } from '../core/settings';
import { PROJECT_NOT_FOUND_TEXT, getClient, getProject } from '../work/clients';

// Where every project's folder goes: the chosen folder, else ~/Pictures/VISTREL.
export function galleriesRoot(settings: Pick<Settings, 'galleriesFolder'>): string {
  return (String(settings.galleriesFolder ?? '').trim() || '~/Pictures/VISTREL').replace(/\/+$/, '');
}

// A client's name or a title as one folder name that every desktop file system takes: no path
// separators or reserved characters, no control characters, no leading or trailing dots or blanks
// (so never "." or ".."), at most 80 characters.
export function cleanFolderName(text: string): string {
  const cut = (s: string) => s.replace(/^[\s.]+|[\s.]+$/g, '');
  const name = cut(
    String(text ?? '')
      .replace(/[/\\:*?"<>|\u0000-\u0008\u000e-\u001f\u007f]+/g, '-')
      .replace(/\s+/g, ' '),
  );
  // Cut by characters, not UTF-16 units, and trimmed again so the cut leaves no blank at the end.
  return cut(Array.from(name).slice(0, 80).join('')) || 'Untitled';
}

// Makes the project's folder (root / client / project) and answers its path, with "~" expanded.
export async function projectFolder(projectId: string): Promise<string> {
  const project = await getProject(projectId);
  if (!project) throw new Error(PROJECT_NOT_FOUND_TEXT);
  const client = project.clientId ? await getClient(project.clientId) : null;
  const root = galleriesRoot(await loadSettings());
  const path = `${root}/${cleanFolderName(client?.name || 'Client')}/${cleanFolderName(project.title)}`;
  return invoke('make_dir', { path });
}
