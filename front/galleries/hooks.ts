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
}

export const GALLERY_HOOKS: GalleryHooks = {};
