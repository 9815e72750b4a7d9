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

type TagGroup = 'signal' | 'gap' | 'stage' | 'distance' | 'industry' | 'custom';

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
  facts?: StoredFacts | null;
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

// What the lists, the map and Today read of a lead: the audit only as a flag, so 20,000 leads
// load without parsing their reviews.
export interface LeadSummary
  extends Pick<
    Lead,
    | 'id'
    | 'placeId'
    | 'name'
    | 'address'
    | 'lat'
    | 'lng'
    | 'industry'
    | 'distanceKm'
    | 'status'
    | 'score'
    | 'tags'
    | 'email'
    | 'contactName'
    | 'snapshotSlug'
    | 'createdAt'
    | 'sentAt'
    | 'event'
    | 'shows'
  > {
  audited: boolean;
}

type DraftStatus = 'pending' | 'approved' | 'sent' | 'rejected' | string;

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

// ---- Site facts: what the lead's own web page shows, measured before the AI reviews it ----

export interface PhotoFacts {
  // Candidate photos on the page, at most 40.
  imageCount: number;
  stockSources: string[];
  // Downloaded and measured with a long side of at least 300 px.
  measuredCount: number;
  // Measured photos with a long side under 1000 px.
  lowResCount: number;
  maxLongSide: number | null;
  cameraFileNames: string[];
  missingAlt: number;
  hasGallery: boolean;
  // Photos on the lead's map listing, and of those the ones the business posted; null when not checked.
  listingPhotoCount: number | null;
  listingOwnerPhotoCount: number | null;
}

export interface SiteFacts {
  requestedUrl: string;
  finalUrl: string | null;
  reachable: boolean;
  https: boolean;
  status: number | null;
  platform: string | null;
  hasFavicon: boolean;
  copyrightYear: number | null;
  logoIsSvg: boolean | null;
  logoFound: boolean;
  fontFamilies: string[];
  colorCount: number;
  socials: Socials;
  emails: string[];
  title: string;
  metaDescription: string;
  mobileScore: number | null;
  desktopScore: number | null;
  photos: PhotoFacts;
  // Not stored with the audit: the page as text (7000 characters at most) and the pictures.
  text: string;
  screenshotDesktop: string | null;
  screenshotMobile: string | null;
  sampleImages: string[];
}

// The facts as the audit stores them.
export type StoredFacts = Omit<SiteFacts, 'text' | 'screenshotDesktop' | 'screenshotMobile' | 'sampleImages'>;

// ---- Lead searches ----

// Where a search looks, as its steps receive it.
export interface SearchContext {
  areaLabel: string;
  lat: number;
  lng: number;
  // Two-letter state of the area, else the home state; '' when unknown.
  state: string;
  radiusKm: number;
  // Industry ids of the plan (INDUSTRIES), and the user's own industries as typed.
  industries: string[];
  customIndustries: string[];
  // The run's own: given to each upsert, so the run knows the leads it made.
  onNewLead?: (leadId: string) => void;
}

// What one search step found and added, and an optional line for the report.
export interface DiscoveryResult {
  found: number;
  added: number;
  note?: string;
}

// The address to pitch and where it came from: Website, Hunter, "Web: " and the page, Web search,
// or '' when none was found.
export interface ContactAnswer {
  email: string;
  name: string;
  source: string;
}
