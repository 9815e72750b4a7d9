// The default of every setting. A key missing here is not a setting: the store ignores stored rows of
// unknown keys. Values must survive JSON as they are (each is stored as JSON text), so no undefined,
// NaN, dates or functions. Nothing here is `as const`: `typeof DEFAULTS` is the settings object's type,
// so texts must stay `string` and lists must say what they hold.

import { DEFAULT_IMAP_HOST, DEFAULT_SMTP_HOST, SAMPLE_SFTP_BASE_PATH } from './config';

const FALLBACK_TIME_ZONE = 'America/Phoenix';

/** The IANA zone the runtime reports, or "America/Phoenix" when it reports none or fails. */
export function systemTimeZone(): string {
  try {
    // An engine without time-zone data may give undefined or an empty text.
    return Intl.DateTimeFormat().resolvedOptions().timeZone || FALLBACK_TIME_ZONE;
  } catch {
    return FALLBACK_TIME_ZONE;
  }
}

// One entry per weekday, 0 = Sunday; each entry is its own object so a day can be edited alone.
const weekdaysNineToFive = () =>
  Array.from({ length: 7 }, (_, day) => ({ day, on: day >= 1 && day <= 5, start: '09:00', end: '17:00' }));

export const DEFAULTS = {
  // The AI client
  aiProvider: 'claude',
  claudeModel: 'claude-sonnet-5-5',
  openaiModel: 'gpt-6.1-sol',
  openaiFastModel: 'gpt-6-luna',
  geminiModel: 'gemini-3.1-pro-preview',
  geminiFastModel: 'gemini-3.5-flash-lite',
  claudeMonthlyCapUsd: 25,
  priceInputPerMTok: 2,
  priceOutputPerMTok: 10,
  priceWebSearchPer1k: 10,

  // Set-up and the app root
  setupDone: {} as Record<string, boolean>,
  setupDismissed: false,

  // Look
  theme: {} as Record<string, unknown>,
  themeSeeded: false,

  // Notifications
  notifyEnabled: true,
  notifyReplies: true,
  notifyClients: true,
  notifyViews: true,
  notifyOther: false,
  notifyWhenFocused: false,
  notifyBadge: true,

  // Lead finder
  homeLabel: '',
  homeLat: null as number | null,
  homeLng: null as number | null,
  homeState: '',
  radiusKm: 40,
  industries: ['restaurants', 'hospitality', 'venues'],
  customIndustries: [] as string[],
  signals: ['few-reviews', 'no-website'],
  customSignals: [] as string[],
  useHunter: false,
  useGooglePlaces: false,
  usptoLookbackDays: 7,
  signalMaxPerSearch: 8,
  registryLookbackDays: 14,
  registryMaxPerSearch: 25,
  eventMaxPerSearch: 25,
  skipBigPromoters: true,
  scheduleHour: 7,
  minLeadScore: 0,
  weightGap: 1,
  weightStage: 1,
  weightDistance: 1,
  weightsTunedAt: '',

  // Mailbox and sending
  providerId: 'hostinger',
  smtpHost: DEFAULT_SMTP_HOST,
  smtpPort: 465,
  smtpSecurity: 'ssl',
  smtpUsername: '',
  fromName: '',
  fromEmail: '',
  replyTo: '',
  dailySendCap: 30,
  postalAddress: '',
  dkimSelector: '',
  signature: '',
  signatureHtml: '',
  emailStyle: 'personal',
  plainFirstPitch: true,
  brandColor: '#d6006f',
  logoUrl: '',

  // Voice and pitch writing
  voiceUrls: [] as string[],
  voiceBio: '',
  voiceServices: '',
  voiceStyle: '',
  styleUrls: [] as string[],
  experience: [] as unknown[],
  gear: [] as unknown[],
  galleryIndex: [] as unknown[],
  galleryScanAt: '',
  voiceSamples: '',
  voiceProfile: '',
  voiceInstagram: '',
  voiceInstagramAt: '',

  // Inbox, follow-ups, newsletter and digest
  imapHost: DEFAULT_IMAP_HOST,
  imapPort: 993,
  imapUsername: '',
  inboxCheckMinutes: 15,
  inboxLastUid: 0,
  inboxUidValidity: 0,
  inboxLastCheck: '',
  followUps: 2,
  followUpDays: [3, 5],
  replyMentionPrice: true,
  newsletterProvider: 'emailoctopus',
  newsletterListId: '',
  newsletterFormUrl: '',
  newsletterPitch: 'Short notes on photos that sell a small business, about once a month. No sales pitches.',
  newsletterLastSync: '',
  digestOn: false,
  digestHour: 7,
  digestTo: '',
  digestSkipQuiet: true,
  digestLastAt: '',
  // When the last digest went out: the next one covers what happened after it.
  digestSentAt: '',

  // Hosting, snapshots, briefs, tracking and the inquiry form
  hostProvider: 'hostinger',
  hostProtocol: 'sftp',
  sftpHost: '',
  sftpPort: 65002,
  sftpUsername: '',
  sftpBasePath: SAMPLE_SFTP_BASE_PATH,
  snapshotBaseUrl: '',
  snapshotBrandName: '',
  snapshotAccent: '#d6006f',
  snapshotFontCss: '',
  snapshotFontFamily: '',
  brandyUrl: '',
  brandyBudgetOptions: ['Under $750', '$750 to $1,500', '$1,500 to $3,500', '$3,500 or more'],
  answersLogOffset: 0,
  answersLastCheck: '',
  trackerVersion: 0,
  viewsLogOffset: 0,
  viewsLastCheck: '',
  inquiryTitle: '',
  inquiryIntro: '',
  inquiryKinds: [] as unknown[],
  webhookToken: '',
  inquiryPublished: '',
  inquiryPrint: '',
  inquirySeen: [] as unknown[],
  cloudflareZoneId: '',
  orphansSwept: false,

  // Client site and studio jobs
  businessName: '',
  studioBasePath: '',
  studioBaseUrl: '',
  studioPhpVersion: 0,
  studioLookVersion: 0,
  studioLogOffset: 0,
  studioLastCheck: '',
  studioLastError: '',
  // The counts of posts the client pages turned away, by kind, as last shown.
  studioRefusedSeen: {} as Record<string, number>,

  // Client work: money, proposals and contracts
  invoicePrefix: 'VT-',
  nextInvoiceNumber: 1001,
  taxRate: 0,
  depositPct: 30,
  balanceDaysBefore: 7,
  paymentNote: '',
  // Pay links whose switch-off failed, tried again until Stripe confirms, or with a payment still
  // clearing on them: {linkId, installmentId, off, sessionId, keyEntry (the keyring entry of the
  // earlier key that made it), and for a removed project clientId, label, number, title}.
  payLinksToClose: [] as unknown[],
  // The key mode ("live" or "test") the stored pay links were made in.
  stripeLinksMode: '',
  countersignName: '',
  autoCountersign: true,
  proposalDaysValid: 14,
  // The pricing assistant's inputs; money in US dollars, percentages as 0–100.
  pricing: {
    level: 'established',
    years: 5,
    takeHomeGoal: 75000,
    billableHoursPerYear: 1000,
    taxPct: 30,
    cardFeePct: 2.9,
    cardFeeFlat: 0.3,
    vehicleMode: 'irs',
    irsRate: 0.76,
    mpg: 30,
    wearPerMile: 0.12,
    gasCache: null as unknown,
    freeMiles: 30,
    driveTimePct: 50,
    overnightAfterHours: 3,
    lodgingFallback: 113,
    mealsFallback: 68,
    adminHours: 1.5,
    roundTo: 25,
    overhead: [
      { name: 'Camera and lens replacement', monthly: 250 },
      { name: 'Insurance (liability and gear)', monthly: 60 },
      { name: 'Software (Adobe, Lightroom, backups)', monthly: 70 },
      { name: 'Website, hosting and email', monthly: 40 },
      { name: 'Phone and internet (business share)', monthly: 60 },
      { name: 'Marketing and portfolio', monthly: 100 },
      { name: 'Accounting, bank and licenses', monthly: 50 },
      { name: 'Education and workshops', monthly: 30 },
    ],
    // Editing hours per shooting hour, by kind of work; `default` covers the rest.
    editRatio: {
      default: 2,
      events: 1.5,
      concerts: 1.5,
      nightlife: 1.25,
      sports: 1.25,
      portraits: 2,
      influencers: 2,
      fashion: 3,
      brands: 2.5,
      food: 2.5,
      realestate: 1.25,
      landscape: 3,
      boudoir: 2.5,
      cosplay: 2,
    } as Record<string, number>,
  },

  // Client work: calendars and bookings
  calendarProvider: 'none',
  googleClientId: '',
  googleCalendarId: 'primary',
  appleCalendarName: '',
  appleBusyCalendars: [] as unknown[],
  availability: weekdaysNineToFive(),
  bookingNoticeHours: 24,
  bookingDaysAhead: 45,
  callTypeChecked: false,
  callUrl: '',
  callPhone: true,
  slotsWaysKey: '',
  videoZoom: '',
  videoMeet: '',
  videoFaceTime: '',
  slotStepMin: 30,
  timezone: systemTimeZone(),
  slotsPublishedAt: '',
  reviewUrl: '',
  // The triggers whose built-in rule was added after the first rules. It syncs, so the rules are
  // seeded once for the business: a computer that becomes main never brings back a deleted one.
  automationsAdded: [] as string[],
  // When the timed mail came to be keyed by the day on the studio's clock (ISO), set by the first
  // run that keys it so. A mail queued since is never taken for one an older build keyed by the
  // UTC day. It syncs, as the outbox does.
  dayKeysSince: '',

  // Galleries
  galleriesFolder: '',
  galleryKeepDays: 60,
  watermark: {
    kind: 'text',
    text: '',
    logo: '',
    white: true,
    opacity: 0.3,
    layout: 'tile',
    angle: 30,
    spacing: 1,
  },

  // Backup and sync
  backupEnabled: true,
  backupFolder: '',
  backupLast: '',
  backupError: '',
  backupTried: '',
  syncEnabled: false,
  syncFolder: '',
  syncLast: '',
  syncError: '',
  syncMain: true,
};

export type Defaults = typeof DEFAULTS;
