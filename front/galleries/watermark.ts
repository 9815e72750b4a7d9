// The proof watermark as the settings describe it: the default text, the design the core draws
// (its key order is part of the proof signature, so it is fixed here), and the editor's preview.

import type { WatermarkSpec } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import { db } from '../core/data/db';
import { DEFAULTS, type Settings } from '../core/settings/settings';

export type Watermark = Settings['watermark'];

type NameSettings = Pick<Settings, 'businessName' | 'snapshotBrandName' | 'fromName'>;

// "PROOF · " and the first name the photographer gave, in capitals; "PROOF" without one. A name
// of blanks counts as none.
export function defaultWatermarkText(s: NameSettings): string {
  const name = [s.businessName, s.snapshotBrandName, s.fromName].map((n) => (n ?? '').trim()).find((n) => n) ?? '';
  return `PROOF · ${name.toUpperCase()}`.replace(/ · $/, '');
}

// The stored design over the defaults, so a design saved by an older version gains the new keys.
export function editedWatermark(s: Pick<Settings, 'watermark'>): Watermark {
  const stored: unknown = s.watermark;
  return { ...DEFAULTS.watermark, ...(stored && typeof stored === 'object' ? stored : {}) };
}

export function watermarkSpec(s: NameSettings & Pick<Settings, 'watermark'>): WatermarkSpec {
  const w = editedWatermark(s);
  return {
    kind: w.kind === 'logo' && w.logo ? 'logo' : 'text',
    text: (w.text ?? '').trim() || defaultWatermarkText(s),
    logo: w.logo,
    white: w.white,
    opacity: w.opacity,
    layout: w.layout,
    angle: w.angle,
    spacing: w.spacing,
  };
}

// The local file of the gallery photo added last, or null when there is none.
async function latestPhotoPath(): Promise<string | null> {
  const rows = await (await db()).select<{ local_path: string | null }>(
    'SELECT local_path FROM gallery_photos ORDER BY rowid DESC LIMIT 1',
  );
  return rows[0]?.local_path || null;
}

// The preview as a data URL: on the photographer's latest photo, or on the core's plain backdrop
// when there is none or it can't be drawn (moved, deleted, unreadable). Rejects with the core's
// text when even the backdrop fails.
export async function previewWatermark(design: WatermarkSpec): Promise<string> {
  const src = await latestPhotoPath().catch(() => null);
  if (src) {
    try {
      return await invoke('watermark_preview', { spec: design, src });
    } catch {
      // The backdrop below.
    }
  }
  return invoke('watermark_preview', { spec: design, src: null });
}

// Opens the chooser; the logo as a data URL of its bytes (so the setting brings it to every
// computer that makes proofs), or null when nothing was chosen.
export function chooseWatermarkLogo(): Promise<string | null> {
  return invoke('pick_watermark_logo');
}
