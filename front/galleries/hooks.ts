// What the galleries ask of the sync between computers, a layer above: which computer this is and
// what the others are called, so the work that needs a gallery's photo files runs where they are.
// The app's top floor connects each handler at start-up (front/app/hooks.ts). Not connected: no
// sync, so this is the only computer.

interface GalleryHooks {
  // This database's sync device id; null before sync first ran here.
  thisComputer?(): Promise<string | null>;
  // The name another computer of the synced set goes by, as the Sync page lists it; null when the
  // shared folder doesn't know it.
  computerName?(device: string): Promise<string | null>;
  // That computer as the shared folder lists it now, or the one its database went on as after a
  // restore there: its name, its last pass (`seen`, ISO) and whether it is this one. null when the
  // folder lists it no longer; undefined when this computer can't tell (sync off, folder away).
  computerSeen?(device: string): Promise<{ name: string; seen: string; me: boolean } | null | undefined>;
}

export const GALLERY_HOOKS: GalleryHooks = {};
