// The core's commands, by name: what each takes and what it resolves to. Keep in step with the
// command table in src/lib/commands.cpp (tests/js/commands.test.ts compares the two).

// The connection to the photographer's hosting; the password comes from the keyring.
export interface SftpConfig {
  host: string;
  port: number;
  username: string;
  basePath: string;
  // "ftp" or "ftps"; anything else is SFTP.
  protocol?: string | null;
  // The server key fingerprint the user accepted after it changed.
  trustKey?: string | null;
}

// A file's size, and its text from the offset on (at most 8 MiB).
export interface ReadResult {
  size: number;
  text: string;
}

// Payload of "upload-progress".
export interface UploadProgress {
  job: string;
  done: number;
  total: number;
}

// The photographer's mailbox for sending; the password comes from the keyring.
export interface SmtpConfig {
  host: string;
  port: number;
  // "starttls" upgrades a plain connection; anything else is TLS from the first byte.
  security: string;
  username: string;
  fromName: string;
  fromEmail: string;
}

interface OutgoingAttachment {
  filename: string;
  // The whole Content-Type value, parameters included.
  contentType: string;
  base64: string;
}

// One message for one recipient. An empty text or list counts as absent.
export interface OutgoingEmail {
  to: string;
  subject: string;
  text: string;
  html?: string | null;
  replyTo?: string | null;
  // The raw List-Unsubscribe value.
  listUnsubscribe?: string | null;
  // Angle brackets included; the core makes none of its own.
  messageId?: string | null;
  inReplyTo?: string | null;
  // Ids separated by blanks.
  references?: string | null;
  attachments?: OutgoingAttachment[] | null;
}

// The photographer's mailbox for reading, always over TLS; the password comes from the keyring.
export interface ImapConfig {
  host: string;
  port: number;
  username: string;
}

// What the front end knows, so the core keeps only mail that may concern it.
export interface Known {
  emails: string[];
  domains: string[];
  messageIds: string[];
}

export interface Person {
  email: string;
  name: string;
}

export interface InboxMessage {
  uid: number;
  // Without angle brackets, case kept; "uid-{uidValidity}-{uid}" when the message has none.
  messageId: string;
  fromEmail: string;
  fromName: string;
  subject: string;
  // RFC 3339, or '' when missing or unreadable.
  date: string;
  // In-Reply-To then References, lower-cased and without angle brackets.
  inReplyTo: string[];
  autoSubmitted: boolean;
  isBounce: boolean;
  // The first text body, at most 8000 characters.
  text: string;
  // The message source, for bounces only.
  raw: string;
  // To, then Cc.
  others: Person[];
}

// Answer of imap_fetch; the caller keeps uidValidity and lastUid for the next call.
export interface InboxResult {
  uidValidity: number;
  lastUid: number;
  scanned: number;
  messages: InboxMessage[];
}

// One of the photographer's own texts from his Instagram download; at is Unix seconds, 0 when unknown.
export interface InstaItem {
  text: string;
  at: number;
}

// Answer of read_instagram_export: each list newest first, each text once, at most 600.
export interface InstaText {
  username: string;
  captions: InstaItem[];
  // His comments on his own posts.
  replies: InstaItem[];
  // His comments on other people's posts.
  comments: InstaItem[];
  files: number;
}

// Answer of oauth_loopback: what the provider sent back, and the port it was sent to.
interface OAuthResult {
  code: string | null;
  state: string | null;
  error: string | null;
  port: number;
}

// A calendar of the desktop's calendar store, by its name (names are the key).
interface DesktopCalendar {
  name: string;
  writable: boolean;
}

// A busy stretch from the desktop's calendar store; allDay for a date-only entry.
interface DesktopBusy {
  start: string;
  end: string;
  allDay: boolean;
}

// What apple_calendar takes; times are ISO instants.
export type DesktopCalendarArgs =
  | { action: 'list' }
  | { action: 'busy'; from: string; to: string; calendars: string[] }
  | { action: 'add'; calendar: string; title: string; start: string; end: string; location?: string | null; notes?: string | null }
  | { action: 'remove'; calendar: string; id: string };

// The proof watermark's design.
export interface WatermarkSpec {
  // "logo" draws the logo; anything else the text.
  kind: string;
  text: string;
  logo: string;
  white: boolean;
  opacity: number;
  // "center" draws one mark; anything else tiles.
  layout: string;
  angle?: number | null;
  spacing?: number | null;
}

// One trademark application kept by uspto_trademarks_day, fields in this order.
export interface Trademark {
  serial: string;
  // YYYYMMDD
  filingDate: string;
  // Empty for a design-only mark.
  mark: string;
  drawingCode: string;
  owner: string;
  // "01" is an individual.
  entityType: string;
  address: string;
  city: string;
  // Upper-cased.
  state: string;
  postcode: string;
  // Nice classes, three digits each, without repeats.
  classes: string[];
  // The first goods-and-services statement, at most 300 characters.
  goods: string;
}

// A photo in a folder on this computer, as list_images finds it.
export interface ImageFile {
  path: string;
  name: string;
  bytes: number;
  // Milliseconds since 1970; 0 when unknown.
  modified: number;
}

// One photo for resize_images; key names its copies.
export interface ResizeJob {
  src: string;
  key: string;
}

// The copies of one photo, in the job folder; width and height are the large copy's.
export interface Resized {
  key: string;
  large: string;
  thumb: string;
  full: string | null;
  width: number;
  height: number;
}

// One photo for zip_photos, and its name in the archive (".jpg" added when missing).
interface ZipItem {
  src: string;
  name: string;
}

interface ZipResult {
  path: string;
  bytes: number;
}

// One file of an export: its name (letters, digits, blanks, "-", "_" and ".") and whole text.
interface ExportFile {
  name: string;
  content: string;
}

// A copy in the backup folder, as backup_list finds it.
export interface BackupFile {
  name: string;
  path: string;
  bytes: number;
  // Milliseconds since 1970.
  modified: number;
}

export interface Commands {
  secret_get: { args: { key: string }; result: string | null };
  secret_set: { args: { key: string; value: string }; result: null };
  secret_delete: { args: { key: string }; result: null };
  sftp_upload: { args: { config: SftpConfig; job: string; files: { local: string; remote: string; replace?: boolean }[] }; result: number };
  sftp_publish: { args: { config: SftpConfig; files: { path: string; base64: string }[] }; result: number };
  sftp_read: { args: { config: SftpConfig; path: string; offset: number }; result: ReadResult };
  sftp_read_many: { args: { config: SftpConfig; reads: { path: string; offset: number }[] }; result: ReadResult[] };
  sftp_remove_files: { args: { config: SftpConfig; files: string[] }; result: number };
  sftp_list_dirs: { args: { config: SftpConfig; folder: string }; result: string[] };
  sftp_delete: { args: { config: SftpConfig; folders: string[] }; result: number };
  sftp_test: { args: { config: SftpConfig }; result: string };
  smtp_send: { args: { config: SmtpConfig; email: OutgoingEmail }; result: string };
  smtp_test: { args: { config: SmtpConfig }; result: string };
  imap_test: { args: { config: ImapConfig }; result: string };
  imap_fetch: {
    args: { config: ImapConfig; sinceUid: number; uidValidity: number; sinceDate: string; known: Known };
    result: InboxResult;
  };
  imap_search_from: { args: { config: ImapConfig; addresses: string[]; sinceDate: string }; result: InboxMessage[] };
  // A null config stops the watcher.
  imap_watch: { args: { config: ImapConfig | null }; result: null };
  // day YYMMDD, since YYYYMMDD; null when the portal has no file for that day.
  uspto_trademarks_day: { args: { day: string; state: string; since: string }; result: Trademark[] | null };
  // path: a ZIP file or the folder it was unpacked into.
  read_instagram_export: { args: { path: string }; result: InstaText };
  // null when the chooser was cancelled.
  pick_zip: { args: { prompt: string }; result: string | null };
  // url holds "{port}" (or "%7Bport%7D") where the port goes; the wait is kept within 30 to 900 seconds.
  oauth_loopback: { args: { url: string; timeoutSecs: number }; result: OAuthResult };
  // The desktop's calendar store; the result follows the action: list DesktopCalendar[], busy
  // DesktopBusy[], add {id} (the new event's UID), remove {removed}. Gives up after 30 seconds.
  apple_calendar: {
    args: { args: DesktopCalendarArgs };
    result: DesktopCalendar[] | DesktopBusy[] | { id: string } | { removed: number };
  };
  // A "data:image/jpeg;base64," preview; a null src draws on a plain backdrop.
  watermark_preview: { args: { spec: WatermarkSpec; src: string | null }; result: string };
  list_images: { args: { dir: string }; result: ImageFile[] };
  // Progress: "resize-progress" with UploadProgress.
  resize_images: {
    args: {
      job: string;
      items: ResizeJob[];
      largePx: number;
      thumbPx: number;
      full: boolean;
      watermark?: WatermarkSpec | null;
    };
    result: Resized[];
  };
  clear_resized: { args: { job: string }; result: null };
  // Progress: "zip-progress" with UploadProgress.
  zip_photos: { args: { job: string; items: ZipItem[]; fileName: string }; result: ZipResult };
  make_dir: { args: { path: string }; result: string };
  save_file: { args: { path: string; base64: string }; result: string };
  // null when the chooser was cancelled.
  pick_folder: { args: { prompt: string }; result: string | null };
  // The chosen logo as "data:image/png;base64,…" (or image/jpeg): the watermark setting carries it.
  pick_watermark_logo: { args: Record<string, never>; result: string | null };
  // Files of the shared sync folder `root` ("~/" allowed); paths are relative, plain names only.
  // Each fails while `root` itself isn't there. sync_list leaves out names starting with "." or
  // ending in ".tmp"; a missing folder under `root` lists empty.
  sync_list: { args: { root: string; dir: string }; result: string[] };
  // One chunk of the file from `offset` (0 when omitted): `data` in Base64, at most 4 MiB of bytes
  // ending on a whole UTF-8 character, empty at the end; `size` the file's; `stamp` this version
  // of the file, another when it was replaced or changed since. null when the file doesn't exist.
  sync_read: {
    args: { root: string; path: string; offset?: number };
    result: { data: string; size: number; stamp: string } | null;
  };
  sync_write: { args: { root: string; path: string; text: string }; result: null };
  // A missing file counts as removed.
  sync_remove: { args: { root: string; path: string }; result: null };
  sync_computer_name: { args: Record<string, never>; result: string };
  // With its "~/" unexpanded.
  sync_default_folder: { args: Record<string, never>; result: string };
  // A new folder in Downloads named after `folder` (" 2", " 3"… when taken); answers its path.
  save_export: { args: { folder: string; files: ExportFile[] }; result: string };
  // "backup-in-progress.db" in the database folder, any old one removed: the tmp of backup_store.
  backup_tmp_path: { args: Record<string, never>; result: string };
  // Copies the live database into tmp itself, puts it in folder ("~/" allowed) as "VISTREL backup
  // {name}.db" and keeps the newest max(keep, 1). unique: never replace a file of that name (" 2",
  // " 3"… added); spare: a path never pruned. Answers the stored file's path.
  backup_store: {
    args: { tmp: string; folder: string; name: string; keep: number; unique?: boolean | null; spare?: string | null };
    result: string;
  };
  // Newest first; a missing folder has none.
  backup_list: { args: { folder: string }; result: BackupFile[] };
  // With its "~/" unexpanded.
  backup_default_folder: { args: Record<string, never>; result: string };
  // Close the page's database first; relaunch after it answers.
  restore_db: { args: { file: string }; result: null };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];
