// The lead record and what it carries, as the lead store reads them from `leads` rows.

export const LEAD_STATUSES = [
  'new',
  'audited',
  'drafted',
  'approved',
  'sent',
  'replied',
  'brandy',
  'call',
  'client',
  'closed',
] as const;

export type LeadStatus = (typeof LEAD_STATUSES)[number];

export type Stage = 'pre-launch' | 'new' | 'rebrand' | 'established';

export type Severity = 'none' | 'low' | 'medium' | 'high';

export type TagGroup = 'signal' | 'gap' | 'stage' | 'distance' | 'industry' | 'custom';

export interface LeadTag {
  group: TagGroup;
  value: string;
  // A signal that earns the trigger bonus in scoring.
  trigger?: boolean;
  // Gap tags only.
  severity?: Exclude<Severity, 'none'>;
}

export interface LeadEvent {
  // "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM", local.
  start: string;
  end: string | null;
  // An event kind id, or custom.
  type: string;
  venue: string;
  organizer: string;
  // The listing page.
  url: string;
  source: string;
  pastPhotosUrl: string | null;
  recurring: boolean;
}

// One event held at a venue lead.
export interface Show {
  leadId: string;
  name: string;
  start: string;
  url: string;
}

export interface Finding {
  check: string;
  severity: Severity;
  observation: string;
  evidence: string;
  confidence: number;
  pitchable: boolean;
}

export interface AudienceOfAudit {
  reader: string;
  readerCares: string;
  crowd: string;
  crowdValues: string;
  tone: string;
  confidence: number;
}

export interface Audit {
  stage: Stage | string;
  findings: Finding[];
  quickWin: string;
  summary: string;
  shootIdea: string;
  shotIdeas: string[];
  ownerName: string | null;
  audience?: AudienceOfAudit;
  // The site facts the review was made from, without page text and pictures.
  facts?: Record<string, unknown> | null;
  auditedAt: string;
}

// The pitch drafter's reading of who will read the pitch.
export interface AudienceRead {
  reader: string;
  readerCares: string;
  demographics: string[];
  psychographics: string[];
  tone: string;
  confidence: number;
  at: string;
}

// Kind of social profile → its canonical address.
export type Socials = Partial<Record<string, string>>;

export interface Lead {
  id: string;
  placeId: string | null;
  name: string;
  address: string;
  lat: number | null;
  lng: number | null;
  phone: string;
  website: string;
  domain: string;
  rating: number | null;
  reviewCount: number | null;
  priceLevel: string;
  types: string[];
  mapsUrl: string;
  industry: string;
  distanceKm: number | null;
  stage: Stage | null;
  status: LeadStatus;
  score: number;
  tags: LeadTag[];
  email: string;
  contactName: string;
  contactSource: string;
  audit: Audit | null;
  snapshotSlug: string;
  snapshotUrl: string;
  notes: string;
  createdAt: string;
  updatedAt: string;
  sentAt: string | null;
  socials: Socials;
  event: LeadEvent | null;
  shows: Show[];
  whyMe: string;
  pitchGallery: string;
  audienceRead: AudienceRead | null;
}

export type DraftStatus = 'pending' | 'approved' | 'sent' | 'rejected' | string;

export interface Draft {
  id: string;
  leadId: string;
  subject: string;
  body: string;
  originalSubject: string;
  originalBody: string;
  status: DraftStatus;
  error: string;
  // 0 for the first pitch, then each follow-up.
  step: number;
  reader: string;
  createdAt: string;
  sentAt: string | null;
}
