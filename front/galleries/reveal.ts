// Photo folders on this computer for the screens: the file manager's reveal and the folder chooser.

import { invoke } from '../../framework/js/index';
import { revealItemInDir } from '../../framework/js/opener';
import { isMac } from '../core/ui/platform';

// The reveal button's label in the desktop's own words.
export const REVEAL_LABEL = isMac ? 'Show in Finder' : 'Show in file manager';

// Shows the item selected in its folder; fails when nothing is there any more.
export function revealInFolder(path: string): Promise<void> {
  return revealItemInDir(path);
}

// The folder the user picks, without trailing slashes ("/" stays itself); null when none.
export async function chooseFolder(prompt: string): Promise<string | null> {
  const picked = await invoke('pick_folder', { prompt });
  return picked ? picked.replace(/(.)\/+$/, '$1') : null;
}

// Makes the folder when it is missing ("~" expanded) and shows it.
export async function revealMadeFolder(path: string): Promise<void> {
  await revealInFolder(await invoke('make_dir', { path }));
}
