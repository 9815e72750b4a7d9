// The photographer's kit as the settings keep it, and the private block of it that AI requests
// plan with (the audit's shot ideas, the pitch).

import type { Settings } from './settings';

export const GEAR_KINDS = [
  { id: 'body', label: 'Camera body' },
  { id: 'lens', label: 'Lens' },
  { id: 'lighting', label: 'Lighting' },
  { id: 'drone', label: 'Drone' },
  { id: 'support', label: 'Gimbal, tripod or rig' },
  { id: 'other', label: 'Other' },
] as const;

export type GearKind = (typeof GEAR_KINDS)[number]['id'];

export interface GearEntry {
  id: string;
  kind: GearKind;
  name: string;
  source: 'photos' | 'you';
  // Photos seen with it, for entries read from photos.
  shots?: number;
}

// The stored list is JSON that older versions or hand edits may have bent out of shape.
export function gearList(settings: Settings): GearEntry[] {
  const list: unknown = settings.gear;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (e): e is GearEntry => typeof e === 'object' && e !== null && typeof (e as GearEntry).name === 'string',
  );
}

const LIGHT_NOTE = 'no lighting kit listed, so plan for available light';
const DRONE_NOTE = 'no drone';
const KIT_CLOSE =
  'Use it to keep shot ideas and coverage to what this kit can really do (focal lengths, low light, lighting, aerials, a backup body). Never name gear, brands, models, lenses, focal lengths or apertures in anything written for a client or prospect.';

export function namedGear(settings: Settings): GearEntry[] {
  return gearList(settings).filter((e) => e.name.trim() !== '');
}

// The private kit block of an AI request; empty without gear.
export function gearForPrompt(settings: Settings): string {
  const gear = namedGear(settings);
  if (!gear.length) return '';
  const kindOf = (e: GearEntry): GearKind => (GEAR_KINDS.some((k) => k.id === e.kind) ? e.kind : 'other');
  const lines = ["SENDER'S KIT (private, for planning only):"];
  for (const kind of GEAR_KINDS) {
    const names = gear.filter((e) => kindOf(e) === kind.id).map((e) => e.name.trim());
    if (names.length) lines.push(`- ${kind.label}: ${names.join('; ')}`);
  }
  const has = (kind: GearKind) => gear.some((e) => kindOf(e) === kind);
  const missing = [...(has('lighting') ? [] : [LIGHT_NOTE]), ...(has('drone') ? [] : [DRONE_NOTE])];
  if (missing.length) lines.push(`- ${missing.join('; ')}`);
  lines.push(KIT_CLOSE);
  return lines.join('\n');
}
