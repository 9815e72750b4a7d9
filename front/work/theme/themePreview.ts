// The Theme screen's sample pages: each kind built by the very builder that makes the live page,
// around fictional content, so what the preview shows is what clients get. Also the colour-scheme
// switch the preview needs: the pages follow the visitor's device, the preview follows a toggle.

import type { Settings } from '../../core/settings/settings';
import type { Theme } from '../../core/settings/theme';
import { trimmedText } from '../../core/lib/values';
import type { Lead } from '../../leads/shared/types';
import { composeClientEmail } from '../../outreach/compose';
import { briefHtml } from '../../pages/brief';
import { snapshotHtml } from '../../pages/snapshot';
import { type BookingType, bookingPage } from '../scheduling';
import { proposalPageHtml } from '../proposals';

type ThemePreviewKind = 'snapshot' | 'client' | 'brief' | 'booking' | 'email';

export const THEME_PREVIEWS: readonly { id: ThemePreviewKind; label: string }[] = [
  { id: 'snapshot', label: 'Snapshot' },
  { id: 'client', label: 'Proposal and client pages' },
  { id: 'brief', label: 'Lead brief' },
  { id: 'booking', label: 'Booking page' },
  { id: 'email', label: 'Client email' },
];

// ---- the samples ----

const DAY_MS = 86_400_000;

function sampleLead(now: number): Lead {
  const at = new Date(now).toISOString();
  return {
    id: 'sample',
    placeId: null,
    name: 'Saffron Lane Kitchen',
    address: '',
    lat: null,
    lng: null,
    phone: '',
    website: '',
    domain: '',
    rating: null,
    reviewCount: null,
    priceLevel: '',
    types: ['restaurant'],
    mapsUrl: '',
    industry: 'restaurant',
    distanceKm: null,
    stage: 'established',
    status: 'audited',
    score: 0,
    tags: [],
    email: '',
    contactName: '',
    contactSource: '',
    audit: {
      stage: 'established',
      findings: [
        {
          check: 'hero',
          severity: 'high',
          observation:
            'The first photo on the home page is a dim shot of an empty dining room, so the food you are known for is nowhere in sight.',
          evidence: '',
          confidence: 0.9,
          pitchable: true,
        },
        {
          check: 'social',
          severity: 'medium',
          observation: 'Recent posts mix phone snaps under warm kitchen light with bright stock images, and the feed reads as two places.',
          evidence: '',
          confidence: 0.8,
          pitchable: true,
        },
      ],
      quickWin: 'Swap the home page photo for your best plate shot near the window at lunch; daylight alone lifts it.',
      summary:
        'The cooking looks generous and seasonal, but the photos undersell it: dark rooms, mixed light, and few close views of the dishes people come for.',
      shootIdea: 'A two-hour lunch-service shoot: five signature plates in window light, the open kitchen at work, and the room filling up.',
      shotIdeas: [
        'The wood-fired flatbread coming out of the oven',
        'Hands passing plates across the pass',
        'The corner table by the window, set for two',
      ],
      ownerName: null,
      auditedAt: at,
    },
    snapshotSlug: '',
    snapshotUrl: '',
    notes: '',
    createdAt: at,
    updatedAt: at,
    sentAt: null,
    socials: {},
    event: null,
    shows: [],
    whyMe: '',
    pitchGallery: '',
    audienceRead: null,
  };
}

const CONTRACT = `# Photography agreement

The photographer will cover the wedding with the **{{package}}** package{{addons_line}}. {{package_details}}

The total is {{total}}. A retainer of {{deposit}} is due when you sign; the balance of {{balance}} is due two weeks before the date.

- Photos arrive in a private online gallery within four weeks.
- You may print and share them for personal use.`;

// Shown after the packages: the pills and the secondary button that other client pages use.
const INCLUDED_CARD = [
  '<div class="card"><h3>In both packages</h3>',
  '<p><span class="pill high">Sneak peek in 48 hours</span> <span class="pill">Online gallery</span> ',
  '<span class="pill">Print release</span> <span class="pill">Timeline planning call</span></p>',
  '<div class="row"><span class="muted">Questions before you choose?</span><a class="btn ghost" href="#">Ask me first</a></div>',
  '</div>',
].join('');

function clientSample(s: Settings, now: number): string {
  const html = proposalPageHtml(s, {
    proposal: {
      slug: 'sample',
      intro: 'Thanks for telling me about your day. Here are two ways I can cover it: pick the one that fits, add anything extra, and sign below.',
      offer: {
        packages: [
          {
            id: 'half',
            name: 'Half day',
            description: 'Getting ready, the ceremony and portraits.',
            deliverables: '300 edited photos',
            priceCents: 240_000,
          },
          {
            id: 'full',
            name: 'Full day',
            description: 'From getting ready to the first dance.',
            deliverables: '600 edited photos and a second shooter',
            priceCents: 380_000,
          },
        ],
        addons: [{ id: 'engagement', name: 'Engagement session', description: 'An hour somewhere you love.', priceCents: 45_000 }],
      },
      contractText: CONTRACT,
      taxRate: 0,
      depositPct: 30,
      balanceDaysBefore: 7,
      expiresAt: new Date(now + 14 * DAY_MS).toISOString(),
    },
    project: { title: 'Orchard wedding' },
    client: { name: 'Jordan Avery', email: 'jordan@example.com' },
    portalUrl: '',
  });
  const at = html.indexOf('<h2>Summary</h2>');
  return at < 0 ? html : `${html.slice(0, at)}${INCLUDED_CARD}\n${html.slice(at)}`;
}

const CONSULTATION: BookingType = {
  id: 'sample',
  name: 'Consultation call',
  slug: 'consultation-call',
  durationMin: 30,
  bufferMin: 0,
  location: '',
  description: 'A short call about your date, what you need the photos for and what it would cost.',
  public: true,
  active: true,
  kind: 'meeting',
};

const SLOT_TIMES: readonly [number, number][] = [
  [10, 0],
  [11, 30],
  [14, 0],
  [16, 30],
];

// The next four weekdays after today, a few times each, on the computer's own clock (the frame
// shows them in that zone too).
function sampleSlots(now: number): { generated: string; slots: string[] } {
  const today = new Date(now);
  const slots: string[] = [];
  for (let ahead = 1, days = 0; days < 4; ahead++) {
    const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() + ahead);
    if (day.getDay() === 0 || day.getDay() === 6) continue;
    days++;
    for (const [h, m] of SLOT_TIMES) {
      slots.push(new Date(day.getFullYear(), day.getMonth(), day.getDate(), h, m).toISOString());
    }
  }
  return { generated: today.toISOString(), slots };
}

function emailSample(s: Settings): string {
  const first = trimmedText(s.fromName).split(/\s+/)[0] || 'Sam';
  const body = [
    'Hi Jordan,',
    'Thank you for choosing me for your wedding. Your signed agreement and retainer receipt are on your project page: https://example.com/orchard-wedding/',
    "I'll be in touch a month before the day to plan the timeline together.",
    first,
  ].join('\n\n');
  return composeClientEmail(body, s).html;
}

// The sample page of a kind in the given settings; an unknown kind gives the client page. `now`
// dates the samples (the booking page drops times already past).
export function themePreviewHtml(kind: string, s: Settings, now: number = Date.now()): string {
  switch (kind) {
    case 'snapshot':
      return snapshotHtml(sampleLead(now), s, false, '#');
    case 'brief':
      return briefHtml(sampleLead(now), s);
    case 'booking':
      return bookingPage(s, CONSULTATION, sampleSlots(now));
    case 'email':
      return emailSample(s);
    default:
      return clientSample(s, now);
  }
}

// ---- the suggestion on top ----

// What the preview takes of a site-matched suggestion.
interface PreviewSuggestion {
  theme: Theme;
  accent: string;
  fontFamily: string;
  fontCss: string;
}

// The settings with a pending suggestion laid over: its theme keys over `theme`, its accent and
// font replacing the settings' own when it has them.
export function previewSettings(s: Settings, suggestion: PreviewSuggestion | null): Settings {
  if (!suggestion) return s;
  const own = typeof s.theme === 'object' && s.theme !== null ? s.theme : {};
  const over = (value: string, fallback: string) => (trimmedText(value) ? value : fallback);
  return {
    ...s,
    theme: { ...own, ...suggestion.theme },
    snapshotAccent: over(suggestion.accent, s.snapshotAccent),
    snapshotFontFamily: over(suggestion.fontFamily, s.snapshotFontFamily),
    snapshotFontCss: over(suggestion.fontCss, s.snapshotFontCss),
  };
}
