// The database schema, brought up to date at every opening (there is no stored schema version).
//
// Columns added after a table first shipped are never in its CREATE statement: every database,
// new or old, gets them from the ALTER and upgrade steps, whose failure on an existing column is
// expected and ignored. So column order differs between databases; never read by position.

// Settings, AI usage, leads and their research, outreach, replies and page tracking.
export const CORE_CREATE: readonly string[] = [
  `CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS leads (
    id TEXT PRIMARY KEY,
    place_id TEXT UNIQUE,
    name TEXT NOT NULL,
    address TEXT DEFAULT '',
    lat REAL,
    lng REAL,
    phone TEXT DEFAULT '',
    website TEXT DEFAULT '',
    domain TEXT DEFAULT '',
    rating REAL,
    review_count INTEGER DEFAULT 0,
    price_level TEXT DEFAULT '',
    types TEXT DEFAULT '[]',
    maps_url TEXT DEFAULT '',
    industry TEXT DEFAULT '',
    distance_km REAL,
    stage TEXT,
    status TEXT DEFAULT 'new',
    score INTEGER DEFAULT 0,
    tags TEXT DEFAULT '[]',
    email TEXT DEFAULT '',
    contact_name TEXT DEFAULT '',
    contact_source TEXT DEFAULT '',
    audit TEXT,
    snapshot_slug TEXT DEFAULT '',
    snapshot_url TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    sent_at TEXT
  )`,
  'CREATE INDEX IF NOT EXISTS leads_domain ON leads (domain)',
  'CREATE INDEX IF NOT EXISTS leads_status ON leads (status)',
  `CREATE TABLE IF NOT EXISTS drafts (
    id TEXT PRIMARY KEY,
    lead_id TEXT NOT NULL,
    subject TEXT NOT NULL,
    body TEXT NOT NULL,
    original_subject TEXT NOT NULL,
    original_body TEXT NOT NULL,
    status TEXT DEFAULT 'pending',
    error TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    sent_at TEXT
  )`,
  `CREATE TABLE IF NOT EXISTS sends (
    id TEXT PRIMARY KEY,
    lead_id TEXT NOT NULL,
    to_email TEXT NOT NULL,
    subject TEXT NOT NULL,
    sent_at TEXT NOT NULL,
    result TEXT DEFAULT ''
  )`,
  `CREATE TABLE IF NOT EXISTS replies (
    id TEXT PRIMARY KEY,
    lead_id TEXT,
    message_id TEXT UNIQUE,
    from_email TEXT DEFAULT '',
    from_name TEXT DEFAULT '',
    subject TEXT DEFAULT '',
    received_at TEXT,
    body TEXT DEFAULT '',
    kind TEXT NOT NULL,
    summary TEXT DEFAULT '',
    next_step TEXT DEFAULT '',
    handled INTEGER DEFAULT 0,
    created_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS snapshot_views (
    slug TEXT PRIMARY KEY,
    opens INTEGER DEFAULT 0,
    seconds INTEGER DEFAULT 0,
    first_at TEXT,
    last_at TEXT
  )`,
  `CREATE TABLE IF NOT EXISTS brandy_answers (
    id TEXT PRIMARY KEY,
    lead_id TEXT NOT NULL,
    submitted_at TEXT NOT NULL,
    data TEXT NOT NULL,
    read TEXT
  )`,
  // Rows are never deleted; AUTOINCREMENT also keeps an id from ever being handed out twice.
  `CREATE TABLE IF NOT EXISTS lead_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    data TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS batch_jobs (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    created_at TEXT NOT NULL,
    total INTEGER DEFAULT 0,
    status TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS batch_items (
    id TEXT PRIMARY KEY,
    batch_id TEXT NOT NULL,
    lead_id TEXT NOT NULL,
    facts TEXT NOT NULL,
    emails TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS search_runs (
    id TEXT PRIMARY KEY,
    search_id TEXT,
    at TEXT NOT NULL,
    found INTEGER DEFAULT 0,
    added INTEGER DEFAULT 0
  )`,
  `CREATE TABLE IF NOT EXISTS suppression (
    value TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    reason TEXT DEFAULT '',
    created_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS usage (
    id TEXT PRIMARY KEY,
    at TEXT NOT NULL,
    kind TEXT NOT NULL,
    model TEXT DEFAULT '',
    input_tokens INTEGER DEFAULT 0,
    output_tokens INTEGER DEFAULT 0,
    web_searches INTEGER DEFAULT 0,
    cost_usd REAL DEFAULT 0
  )`,
  `CREATE TABLE IF NOT EXISTS voice_edits (
    id TEXT PRIMARY KEY,
    before_text TEXT NOT NULL,
    after_text TEXT NOT NULL,
    created_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS geocache (
    q TEXT PRIMARY KEY,
    lat REAL,
    lng REAL,
    created_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS uspto_days (
    key TEXT PRIMARY KEY,
    found INTEGER DEFAULT 0,
    done_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS searches (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    query TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_run_at TEXT
  )`,
  `CREATE TABLE IF NOT EXISTS lead_contacts (
    id TEXT PRIMARY KEY,
    lead_id TEXT NOT NULL,
    name TEXT DEFAULT '',
    role TEXT DEFAULT '',
    email TEXT DEFAULT '',
    phone TEXT DEFAULT '',
    source TEXT DEFAULT '',
    created_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS lead_notes (
    id TEXT PRIMARY KEY,
    lead_id TEXT,
    project_id TEXT,
    kind TEXT DEFAULT 'call',
    at TEXT NOT NULL,
    body TEXT NOT NULL,
    summary TEXT DEFAULT '',
    parsed TEXT DEFAULT '{}',
    applied TEXT DEFAULT '',
    created_at TEXT NOT NULL
  )`,
  // Lines of the studio log already handled, by the id each line carries (its generation, a dot
  // and a random part; "h" and a hash for a line written before lines had ids), with the log's
  // generation they were read from and when. Synced, so a line is handled once on any computer.
  `CREATE TABLE IF NOT EXISTS studio_handled (
    id TEXT PRIMARY KEY,
    gen TEXT NOT NULL,
    at TEXT NOT NULL
  )`,
  // Page folders of removed leads and projects that the hosting couldn't take down (out of reach,
  // or refusing), by site ("snapshots" or "clients"), id = site + ":" + folder. The studio jobs
  // take them down at their next run that reaches the host. Synced, a row a folder, so the main
  // computer takes down what another computer's removal left, and no two removals drop each other's.
  `CREATE TABLE IF NOT EXISTS pages_to_take_down (
    id TEXT PRIMARY KEY,
    site TEXT NOT NULL,
    folder TEXT NOT NULL,
    listed_at TEXT NOT NULL
  )`,
];

// Clients, projects, proposals, contracts, invoices, payments, bookings, galleries, client
// e-mail and the project history.
export const BUSINESS_CREATE: readonly string[] = [
  `CREATE TABLE IF NOT EXISTS clients (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    email TEXT DEFAULT '',
    phone TEXT DEFAULT '',
    company TEXT DEFAULT '',
    address TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    lead_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    client_id TEXT NOT NULL,
    lead_id TEXT,
    title TEXT NOT NULL,
    genre TEXT DEFAULT '',
    status TEXT DEFAULT 'inquiry',
    shoot_start TEXT,
    shoot_end TEXT,
    location TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    slug TEXT NOT NULL,
    portal_url TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS services (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL DEFAULT 'package',
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    price_cents INTEGER NOT NULL DEFAULT 0,
    hours REAL,
    deliverables TEXT DEFAULT '',
    genre TEXT DEFAULT '',
    contract_id TEXT,
    active INTEGER DEFAULT 1,
    sort INTEGER DEFAULT 0,
    created_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS contract_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    genre TEXT DEFAULT '',
    body TEXT NOT NULL,
    builtin INTEGER DEFAULT 0,
    updated_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS proposals (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    slug TEXT NOT NULL,
    status TEXT DEFAULT 'draft',
    intro TEXT DEFAULT '',
    offer TEXT NOT NULL DEFAULT '{}',
    contract_template_id TEXT,
    deposit_pct REAL DEFAULT 30,
    balance_days_before INTEGER DEFAULT 7,
    tax_rate REAL DEFAULT 0,
    expires_at TEXT,
    accepted TEXT,
    contract_text TEXT DEFAULT '',
    contract_hash TEXT DEFAULT '',
    url TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    sent_at TEXT,
    viewed_at TEXT,
    accepted_at TEXT
  )`,
  `CREATE TABLE IF NOT EXISTS signatures (
    id TEXT PRIMARY KEY,
    proposal_id TEXT NOT NULL,
    signer TEXT NOT NULL,
    name TEXT NOT NULL,
    email TEXT DEFAULT '',
    signed_at TEXT NOT NULL,
    ip TEXT DEFAULT '',
    user_agent TEXT DEFAULT '',
    doc_hash TEXT NOT NULL,
    consent TEXT DEFAULT ''
  )`,
  `CREATE TABLE IF NOT EXISTS invoices (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    number TEXT NOT NULL,
    status TEXT DEFAULT 'draft',
    items TEXT NOT NULL DEFAULT '[]',
    tax_rate REAL DEFAULT 0,
    subtotal_cents INTEGER DEFAULT 0,
    tax_cents INTEGER DEFAULT 0,
    total_cents INTEGER DEFAULT 0,
    notes TEXT DEFAULT '',
    slug TEXT NOT NULL,
    url TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    sent_at TEXT
  )`,
  `CREATE TABLE IF NOT EXISTS installments (
    id TEXT PRIMARY KEY,
    invoice_id TEXT NOT NULL,
    label TEXT NOT NULL,
    amount_cents INTEGER NOT NULL,
    due_date TEXT,
    status TEXT DEFAULT 'due',
    method TEXT DEFAULT '',
    paid_at TEXT,
    paid_cents INTEGER DEFAULT 0,
    stripe_price_id TEXT DEFAULT '',
    stripe_link_id TEXT DEFAULT '',
    stripe_link_url TEXT DEFAULT '',
    stripe_session_id TEXT DEFAULT '',
    sort INTEGER DEFAULT 0
  )`,
  `CREATE TABLE IF NOT EXISTS session_types (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    duration_min INTEGER NOT NULL DEFAULT 60,
    buffer_min INTEGER DEFAULT 30,
    location TEXT DEFAULT '',
    description TEXT DEFAULT '',
    public INTEGER DEFAULT 0,
    active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS bookings (
    id TEXT PRIMARY KEY,
    project_id TEXT,
    client_id TEXT,
    session_type_id TEXT,
    title TEXT DEFAULT '',
    start TEXT NOT NULL,
    end TEXT NOT NULL,
    status TEXT DEFAULT 'confirmed',
    name TEXT DEFAULT '',
    email TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    location TEXT DEFAULT '',
    calendar TEXT DEFAULT '',
    calendar_event_id TEXT DEFAULT '',
    source TEXT DEFAULT 'manual',
    created_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS galleries (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    slug TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT DEFAULT 'draft',
    downloads TEXT DEFAULT 'web',
    message TEXT DEFAULT '',
    expires_at TEXT,
    url TEXT DEFAULT '',
    source_folder TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    published_at TEXT
  )`,
  `CREATE TABLE IF NOT EXISTS gallery_photos (
    id TEXT PRIMARY KEY,
    gallery_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    local_path TEXT NOT NULL,
    width INTEGER,
    height INTEGER,
    uploaded INTEGER DEFAULT 0,
    favorites INTEGER DEFAULT 0,
    sort INTEGER DEFAULT 0
  )`,
  `CREATE TABLE IF NOT EXISTS email_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    subject TEXT NOT NULL,
    body TEXT NOT NULL,
    updated_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS automations (
    id TEXT PRIMARY KEY,
    trigger TEXT NOT NULL,
    offset_days INTEGER DEFAULT 0,
    template_id TEXT NOT NULL,
    mode TEXT DEFAULT 'auto',
    enabled INTEGER DEFAULT 1,
    sort INTEGER DEFAULT 0
  )`,
  `CREATE TABLE IF NOT EXISTS outbox (
    id TEXT PRIMARY KEY,
    project_id TEXT,
    client_id TEXT,
    automation_id TEXT,
    dedupe TEXT UNIQUE,
    to_email TEXT NOT NULL,
    subject TEXT NOT NULL,
    body TEXT NOT NULL,
    attach_ics TEXT DEFAULT '',
    status TEXT DEFAULT 'pending',
    error TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    sent_at TEXT
  )`,
  `CREATE TABLE IF NOT EXISTS price_quotes (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    label TEXT DEFAULT '',
    service_id TEXT,
    project_id TEXT,
    input TEXT NOT NULL,
    result TEXT NOT NULL,
    cost_usd REAL DEFAULT 0
  )`,
  `CREATE TABLE IF NOT EXISTS activity (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    at TEXT NOT NULL,
    kind TEXT NOT NULL,
    text TEXT NOT NULL
  )`,
  'CREATE INDEX IF NOT EXISTS projects_client ON projects (client_id)',
  'CREATE INDEX IF NOT EXISTS proposals_project ON proposals (project_id)',
  'CREATE INDEX IF NOT EXISTS invoices_project ON invoices (project_id)',
  'CREATE INDEX IF NOT EXISTS installments_invoice ON installments (invoice_id)',
  'CREATE INDEX IF NOT EXISTS bookings_start ON bookings (start)',
  'CREATE INDEX IF NOT EXISTS photos_gallery ON gallery_photos (gallery_id)',
  'CREATE INDEX IF NOT EXISTS activity_project ON activity (project_id, at)',
  'CREATE INDEX IF NOT EXISTS outbox_status ON outbox (status)',
  // The client mail an instant rule owes for an event, written in the event's own transaction for
  // each rule of its trigger that was on then; keyed by the outbox row's dedupe. The timed rules'
  // pass queues one that a stop left without its row. Synced, so the main computer makes up for
  // another computer's stop.
  `CREATE TABLE IF NOT EXISTS mail_intents (
    dedupe TEXT PRIMARY KEY,
    automation_id TEXT NOT NULL,
    trigger TEXT NOT NULL,
    event_key TEXT NOT NULL,
    project_id TEXT NOT NULL,
    installment_id TEXT,
    booking_id TEXT,
    amount_cents INTEGER,
    created_at TEXT NOT NULL
  )`,
  // Pay links on their way off, one row a link: a switch-off Stripe hasn't confirmed, a transfer
  // still clearing on a link that is off, a link an earlier key made. Read again at every payment
  // check until done with; a row each so two computers' edits never drop each other's.
  `CREATE TABLE IF NOT EXISTS pay_links_to_close (
    link_id TEXT PRIMARY KEY,
    installment_id TEXT NOT NULL DEFAULT '',
    noted INTEGER DEFAULT 0,
    off INTEGER DEFAULT 0,
    session_id TEXT DEFAULT '',
    key_entry TEXT DEFAULT '',
    client_id TEXT DEFAULT '',
    label TEXT DEFAULT '',
    number TEXT DEFAULT '',
    title TEXT DEFAULT '',
    listed_at TEXT NOT NULL
  )`,
  `CREATE TABLE IF NOT EXISTS project_briefs (
    project_id TEXT PRIMARY KEY,
    data TEXT NOT NULL,
    plan TEXT DEFAULT '',
    submitted_at TEXT NOT NULL
  )`,
];

// Run after BUSINESS_CREATE, each on its own.
export const BUSINESS_UPGRADES: readonly string[] = [
  'ALTER TABLE bookings ADD COLUMN sequence INTEGER DEFAULT 0',
  'ALTER TABLE galleries ADD COLUMN unlock_pending INTEGER DEFAULT 0',
  "ALTER TABLE bookings ADD COLUMN token TEXT DEFAULT ''",
  // Bookings made before tokens existed get one; a no-op once every booking has one.
  "UPDATE bookings SET token = lower(hex(randomblob(8))) WHERE token IS NULL OR token = ''",
  "ALTER TABLE session_types ADD COLUMN kind TEXT DEFAULT 'meeting'",
  "ALTER TABLE galleries ADD COLUMN lock TEXT DEFAULT 'auto'",
  "ALTER TABLE galleries ADD COLUMN variant TEXT DEFAULT ''",
  "ALTER TABLE galleries ADD COLUMN zip TEXT DEFAULT ''",
  "ALTER TABLE gallery_photos ADD COLUMN src_sig TEXT DEFAULT ''",
  'ALTER TABLE services ADD COLUMN session_type_id TEXT',
  // Edits saved on a sent proposal (JSON), in force only once it is sent again.
  'ALTER TABLE proposals ADD COLUMN pending TEXT',
  // The id of the invoice a signature owes, chosen with the acceptance: the invoice follows in a
  // write of its own, and one a quit cut off is made at the next start under that id, once.
  'ALTER TABLE proposals ADD COLUMN invoice_id TEXT',
  // Chosen when a send claims the row, so a resend is the same message to the client's server.
  "ALTER TABLE outbox ADD COLUMN message_id TEXT DEFAULT ''",
  // When the current send began: rows left sending long after it were cut off mid-send.
  'ALTER TABLE outbox ADD COLUMN sending_at TEXT',
  // The zone a client picked a booking's time in, so its mails give the time as they chose it.
  "ALTER TABLE bookings ADD COLUMN client_tz TEXT DEFAULT ''",
  // Ids (a JSON list) of photos taken out of a gallery whose files its next publish removes.
  "ALTER TABLE galleries ADD COLUMN removed_photos TEXT DEFAULT ''",
  // Money that came in through Stripe on top of an installment's payment (a pay link paid just
  // before it was switched off, or after its invoice was voided), and that checkout's id: the
  // photographer refunds it.
  'ALTER TABLE installments ADD COLUMN extra_cents INTEGER DEFAULT 0',
  "ALTER TABLE installments ADD COLUMN extra_session_id TEXT DEFAULT ''",
  // The sync device id of the computer whose folder holds the gallery's photos ('' when made
  // before sync first ran there): the work that needs the files runs on that computer.
  "ALTER TABLE galleries ADD COLUMN home TEXT DEFAULT ''",
  // A random key in the names of the gallery's full-size files and zip, which nothing on its page
  // derives ('' until its first clean upload; galleries sent before it have the plain names).
  "ALTER TABLE galleries ADD COLUMN file_key TEXT DEFAULT ''",
  // The visitor ids whose heart a photo's count holds (a JSON list): a visitor takes back only its own.
  "ALTER TABLE gallery_photos ADD COLUMN hearted_by TEXT DEFAULT ''",
];

// Run after BUSINESS_UPGRADES, each on its own.
export const CORE_ALTERS: readonly string[] = [
  "ALTER TABLE leads ADD COLUMN socials TEXT DEFAULT '{}'",
  "ALTER TABLE sends ADD COLUMN message_id TEXT DEFAULT ''",
  'ALTER TABLE replies ADD COLUMN answered_at TEXT',
  "ALTER TABLE replies ADD COLUMN draft_subject TEXT DEFAULT ''",
  "ALTER TABLE replies ADD COLUMN draft_body TEXT DEFAULT ''",
  'ALTER TABLE replies ADD COLUMN project_id TEXT',
  'ALTER TABLE replies ADD COLUMN booking_id TEXT',
  "ALTER TABLE replies ADD COLUMN move_to TEXT DEFAULT ''",
  'ALTER TABLE searches ADD COLUMN saved INTEGER DEFAULT 0',
  "ALTER TABLE searches ADD COLUMN schedule TEXT DEFAULT 'off'",
  'ALTER TABLE searches ADD COLUMN auto_audit INTEGER DEFAULT 0',
  'ALTER TABLE searches ADD COLUMN next_run_at TEXT',
  "ALTER TABLE searches ADD COLUMN last_note TEXT DEFAULT ''",
  'ALTER TABLE leads ADD COLUMN event TEXT',
  'ALTER TABLE drafts ADD COLUMN step INTEGER DEFAULT 0',
  "ALTER TABLE leads ADD COLUMN shows TEXT DEFAULT '[]'",
  "ALTER TABLE leads ADD COLUMN why_me TEXT DEFAULT ''",
  "ALTER TABLE drafts ADD COLUMN grade TEXT DEFAULT ''",
  "ALTER TABLE drafts ADD COLUMN grade_notes TEXT DEFAULT ''",
  "ALTER TABLE leads ADD COLUMN pitch_gallery TEXT DEFAULT ''",
  "ALTER TABLE drafts ADD COLUMN reader TEXT DEFAULT ''",
  "ALTER TABLE leads ADD COLUMN audience_read TEXT DEFAULT ''",
  "ALTER TABLE replies ADD COLUMN people TEXT DEFAULT '[]'",
  "ALTER TABLE replies ADD COLUMN event_change TEXT DEFAULT ''",
  // The Message-ID a draft is sent under, chosen when sending starts, so a resend after an
  // interruption is the same message to the recipient's server.
  "ALTER TABLE drafts ADD COLUMN message_id TEXT DEFAULT ''",
  // An answer's send in progress ('sending', with answered_at as its claim) or cut off by the app
  // stopping ('interrupted': it may have gone out).
  "ALTER TABLE replies ADD COLUMN answer_state TEXT DEFAULT ''",
  // The call invite after a shoot brief, as JSON: the brief it follows, when it was taken for
  // sending, whether it is sending, sent or was cut off, and its Message-ID. On the lead, so it syncs.
  "ALTER TABLE leads ADD COLUMN call_invite TEXT DEFAULT ''",
  // The Message-ID of a reply's answer, chosen at its first attempt, so sending it again after a
  // failure or a cut-off send is the same message to the recipient.
  "ALTER TABLE replies ADD COLUMN answer_message_id TEXT DEFAULT ''",
  // When the settings store saved the row ('' for the first-run seed, which no one chose; NULL
  // when saved before this column or by other code): a computer's first sync dates its settings
  // by it, so a look or setting made before joining beats only what is older.
  'ALTER TABLE settings ADD COLUMN updated_at TEXT',
  // A name an unsubscribe listed: a JSON list of what the businesses that asked share with their
  // own leads (site, phone, street, organiser, venue), so the name stands for them only. NULL:
  // the name alone, as one typed by hand.
  'ALTER TABLE suppression ADD COLUMN ties TEXT',
];

// Run last: some index columns come from the ALTER steps.
export const CORE_INDEXES: readonly string[] = [
  'CREATE INDEX IF NOT EXISTS drafts_lead ON drafts (lead_id)',
  'CREATE INDEX IF NOT EXISTS drafts_status ON drafts (status)',
  // The newest sent pitches, which every draft reads for the phrases it must not repeat.
  'CREATE INDEX IF NOT EXISTS drafts_sent ON drafts (status, sent_at)',
  'CREATE INDEX IF NOT EXISTS sends_lead ON sends (lead_id)',
  'CREATE INDEX IF NOT EXISTS sends_at ON sends (sent_at)',
  'CREATE INDEX IF NOT EXISTS replies_lead ON replies (lead_id)',
  'CREATE INDEX IF NOT EXISTS replies_handled ON replies (handled)',
  'CREATE INDEX IF NOT EXISTS answers_lead ON brandy_answers (lead_id)',
  'CREATE INDEX IF NOT EXISTS usage_at ON usage (at)',
  'CREATE INDEX IF NOT EXISTS runs_search ON search_runs (search_id, at)',
  'CREATE INDEX IF NOT EXISTS batch_items_batch ON batch_items (batch_id)',
  'CREATE INDEX IF NOT EXISTS leads_slug ON leads (snapshot_slug)',
  'CREATE INDEX IF NOT EXISTS contacts_lead ON lead_contacts (lead_id)',
  'CREATE INDEX IF NOT EXISTS contacts_email ON lead_contacts (email)',
  'CREATE INDEX IF NOT EXISTS notes_lead ON lead_notes (lead_id)',
];
