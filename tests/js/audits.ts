import type { Finding } from '../../front/leads/shared/types';

// A finding of a site audit as the AI writes one: the dark first photo, pitchable, unless `extra`
// says otherwise.
export const finding = (extra: Partial<Finding> = {}): Finding => ({
  check: 'hero',
  severity: 'high',
  observation: 'The first photo is a dark, blurry dining room.',
  evidence: 'hero image 640 px wide',
  confidence: 0.9,
  pitchable: true,
  ...extra,
});
