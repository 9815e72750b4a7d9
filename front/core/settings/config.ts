// Values of this build that are not the user's: the outside services' addresses, the mail
// providers' servers and the sample hosting folder and page address used before the user enters their own.

export interface MailServers {
  smtpHost: string;
  imapHost: string;
  // The domain the provider asks senders to include in their SPF record; '' when it has none.
  spfInclude: string;
}

// The default provider's servers also fill the mailbox settings of a new profile.
const HOSTINGER: MailServers = {
  smtpHost: 'smtp.hostinger.com',
  imapHost: 'imap.hostinger.com',
  spfInclude: '_spf.mail.hostinger.com',
};

// By mail provider id. "custom" has no servers: the user enters their own.
export const MAIL_SERVERS: Readonly<Record<string, MailServers>> = {
  hostinger: HOSTINGER,
  google: { smtpHost: 'smtp.gmail.com', imapHost: 'imap.gmail.com', spfInclude: '_spf.google.com' },
  microsoft: { smtpHost: 'smtp.office365.com', imapHost: 'outlook.office365.com', spfInclude: 'spf.protection.outlook.com' },
  zoho: { smtpHost: 'smtp.zoho.com', imapHost: 'imap.zoho.com', spfInclude: 'zoho.com' },
  fastmail: { smtpHost: 'smtp.fastmail.com', imapHost: 'imap.fastmail.com', spfInclude: 'spf.messagingengine.com' },
  godaddy: { smtpHost: 'smtpout.secureserver.net', imapHost: 'imap.secureserver.net', spfInclude: 'secureserver.net' },
  icloud: { smtpHost: 'smtp.mail.me.com', imapHost: 'imap.mail.me.com', spfInclude: 'icloud.com' },
  yahoo: { smtpHost: 'smtp.mail.yahoo.com', imapHost: 'imap.mail.yahoo.com', spfInclude: '' },
  custom: { smtpHost: '', imapHost: '', spfInclude: '' },
};

export const DEFAULT_SMTP_HOST = HOSTINGER.smtpHost;
export const DEFAULT_IMAP_HOST = HOSTINGER.imapHost;

// "yourdomain.com" stands for the user's own domain until they enter it.
export const SAMPLE_SFTP_BASE_PATH = 'domains/yourdomain.com/public_html/photo-review';

// Where the design test e-mail's sample link points while the user has no public address for
// their pages yet.
export const SAMPLE_SNAPSHOT_BASE_URL = 'https://yourdomain.com/photo-review';

// The AI providers' API hosts; requests add the providers' fixed paths.
export const AI_API_BASE = {
  claude: 'https://api.anthropic.com',
  openai: 'https://api.openai.com',
  gemini: 'https://generativelanguage.googleapis.com',
} as const;

// Claude's message batches (half-price audits) live under AI_API_BASE.claude at this path.
export const CLAUDE_BATCHES_PATH = '/v1/messages/batches';

// The public DNS-over-HTTPS resolver whose JSON interface reads the sending domain's TXT records.
export const DOH_BASE = 'https://cloudflare-dns.com';

// Google PageSpeed Insights v5: the run endpoint, queried with url, strategy and category.
export const PAGESPEED_API_BASE = 'https://www.googleapis.com/pagespeedonline/v5/runPagespeed';

// Hunter's domain search, queried with domain, limit and api_key.
export const HUNTER_API_BASE = 'https://api.hunter.io/v2/domain-search';

// Cloudflare's API, version 4; requests add "/user/tokens/verify", "/zones?name=" and
// "/zones/{id}/purge_cache".
export const CLOUDFLARE_API_BASE = 'https://api.cloudflare.com/client/v4';

// Stripe's REST interface, version 1; requests add "/prices", "/payment_links",
// "/checkout/sessions" and "/account".
export const STRIPE_API_BASE = 'https://api.stripe.com/v1';

// Google's places service: text search adds ":searchText", place details a slash and the id.
export const PLACES_API_BASE = 'https://places.googleapis.com/v1/places';

// Google's OAuth 2.0 endpoints for installed apps: the consent page the browser opens, and the
// token endpoint that exchanges a code or a refresh token.
export const GOOGLE_AUTH_URL = 'https://accounts.google.com/o/oauth2/v2/auth';
export const GOOGLE_TOKEN_URL = 'https://oauth2.googleapis.com/token';

// Google Calendar's REST interface, version 3; requests add "/users/me/calendarList",
// "/freeBusy" and "/calendars/{id}/events".
export const GOOGLE_CALENDAR_API_BASE = 'https://www.googleapis.com/calendar/v3';

// OpenStreetMap's public query interpreters, the main one first; tried in this order.
export const OVERPASS_MIRRORS: readonly string[] = [
  'https://overpass-api.de/api/interpreter',
  'https://overpass.kumi.systems/api/interpreter',
  'https://overpass.private.coffee/api/interpreter',
  'https://maps.mail.ru/osm/tools/overpass/api/interpreter',
];

// OpenStreetMap's geocoder; requests add "/search".
export const GEOCODER_BASE = 'https://nominatim.openstreetmap.org';

// The public OSRM routing server; requests add "/route/v1/driving/" and the two points.
export const OSRM_BASE = 'https://router.project-osrm.org';

// A map element's page: this, the element type, a slash and its id.
export const OSM_ELEMENT_BASE = 'https://www.openstreetmap.org/';

// The open-data portals (Socrata) read for new business filings and licences and for New York
// City's event permits, by feed id; a query adds "/resource/", the dataset id and ".json", and a
// dataset's page is "/d/" and its id.
export const OPEN_DATA_HOSTS: Readonly<Record<string, string>> = {
  co: 'https://data.colorado.gov',
  ny: 'https://data.ny.gov',
  ct: 'https://data.ct.gov',
  or: 'https://data.oregon.gov',
  pa: 'https://data.pa.gov',
  mesa: 'https://data.mesaaz.gov',
  chicago: 'https://data.cityofchicago.org',
  la: 'https://data.lacity.org',
  seattle: 'https://data.seattle.gov',
  nola: 'https://data.nola.gov',
  norfolk: 'https://data.norfolk.gov',
  nyc: 'https://data.cityofnewyork.us',
};

// ---- the product's own site ----

export const PRODUCT_SITE = 'https://vistrel.app';
export const SUPPORT_URL = `${PRODUCT_SITE}/support`;
export const PRIVACY_URL = `${PRODUCT_SITE}/privacy`;
export const TERMS_URL = `${PRODUCT_SITE}/terms`;

// ---- event listing services ----
// Each request adds the service's own path and query.

// Ticketmaster's Discovery API; events at "/events.json".
export const TICKETMASTER_API_BASE = 'https://app.ticketmaster.com/discovery/v2';
// An event's page on Ticketmaster: this and the event's id.
export const TICKETMASTER_EVENT_BASE = 'https://www.ticketmaster.com/event/';

// SeatGeek's platform interface; events at "/events".
export const SEATGEEK_API_BASE = 'https://api.seatgeek.com/2';

// RunSignup's REST interface; races at "/races".
export const RUNSIGNUP_API_BASE = 'https://runsignup.com/rest';

// The National Park Service's data interface; events at "/events".
export const NPS_API_BASE = 'https://developer.nps.gov/api/v1';
// The key the park service publishes for trying its interface: shared by everyone, so tightly rate-limited.
export const NPS_DEMO_KEY = 'DEMO_KEY';
// An event's page at the park service: this and the event's id.
export const NPS_EVENT_BASE = 'https://www.nps.gov/planyourvisit/event-details.htm?id=';

// SerpApi; Google Events at "/search.json" with engine=google_events.
export const SERPAPI_BASE = 'https://serpapi.com';

// Eventbrite's site: city listings under "/d/", event pages as found in them.
export const EVENTBRITE_BASE = 'https://www.eventbrite.com';

// ---- newsletter services ----
// The photographer's own list, read with his key; each request adds the service's path and query.
export const NEWSLETTER_API_BASE = {
  emailoctopus: 'https://api.emailoctopus.com',
  // {dc} is the data centre a Mailchimp key names after its last hyphen.
  mailchimp: 'https://{dc}.api.mailchimp.com/3.0',
  kit: 'https://api.kit.com/v4',
  mailerlite: 'https://connect.mailerlite.com/api',
  flodesk: 'https://api.flodesk.com/v1',
} as const;

// ---- the lead map ----

// OpenStreetMap's standard raster tiles; a tile is "/", zoom, "/", x, "/", y and ".png".
export const TILE_BASE = 'https://tile.openstreetmap.org';
// The contact link the tile requests' user agent carries, as the tile service's usage policy asks.
export const TILE_CONTACT_URL = `${PRODUCT_SITE}/contact`;

// ---- where the set-up guides send people ----
// The providers' own consoles, where keys, billing and switches live.

export const CONSOLES = {
  anthropic: 'https://console.anthropic.com',
  anthropicKeys: 'https://console.anthropic.com/settings/keys',
  anthropicBilling: 'https://console.anthropic.com/settings/billing',
  openai: 'https://platform.openai.com',
  openaiKeys: 'https://platform.openai.com/api-keys',
  openaiBilling: 'https://platform.openai.com/settings/organization/billing/overview',
  gemini: 'https://aistudio.google.com',
  geminiKeys: 'https://aistudio.google.com/apikey',
  googleAppPasswords: 'https://myaccount.google.com/apppasswords',
  gmailImap: 'https://mail.google.com/mail/u/0/#settings/fwdandpop',
  instagramDownload: 'https://accountscenter.instagram.com/info_and_permissions/dyi/',
  hostinger: 'https://www.hostinger.com',
  pagespeedKey: 'https://developers.google.com/speed/docs/insights/v5/get-started',
  googleCloud: 'https://console.cloud.google.com',
  googleCredentials: 'https://console.cloud.google.com/apis/credentials',
  googleConsent: 'https://console.cloud.google.com/apis/credentials/consent',
  placesApi: 'https://console.cloud.google.com/apis/library/places.googleapis.com',
  calendarApi: 'https://console.cloud.google.com/apis/library/calendar-json.googleapis.com',
  ticketmaster: 'https://developer.ticketmaster.com',
  seatgeek: 'https://seatgeek.com/account/develop',
  serpapiKey: 'https://serpapi.com/manage-api-key',
  nps: 'https://www.nps.gov/subjects/developer/get-started.htm',
  uspto: 'https://data.uspto.gov/myodp',
  hunterKeys: 'https://hunter.io/api-keys',
  stripeKeys: 'https://dashboard.stripe.com/apikeys',
  stripeTestKeys: 'https://dashboard.stripe.com/test/apikeys',
  cloudflareTokens: 'https://dash.cloudflare.com/profile/api-tokens',
  googleFonts: 'https://fonts.google.com',
  googleBusiness: 'https://business.google.com',
} as const;
