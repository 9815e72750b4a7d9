// What outreach asks of the subsystems above it: the approval queue, and drafting a lead already
// pitched, redraft a follow-up, which the inbox's follow-ups write. The app's top floor connects
// each handler at start-up (front/app/hooks.ts), so no outreach module imports a higher layer.

import { unconnected } from '../leads/shared/hooks';

interface OutreachHooks {
  // Drafts the lead's next follow-up again, replacing the one waiting; answers the new draft's id,
  // or null when none was written (the lead is gone, or an e-mail went out meanwhile).
  regenerateFollowUp(leadId: string): Promise<string | null>;
}

export const OUTREACH_HOOKS: OutreachHooks = {
  regenerateFollowUp: unconnected('Redrafting a follow-up'),
};
