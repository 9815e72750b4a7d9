// Values of this build that are not the user's: the default mail provider's servers and the
// sample hosting folder shown before the user enters their own.

export const DEFAULT_SMTP_HOST = 'smtp.hostinger.com';
export const DEFAULT_IMAP_HOST = 'imap.hostinger.com';

// "yourdomain.com" stands for the user's own domain until they enter it.
export const SAMPLE_SFTP_BASE_PATH = 'domains/yourdomain.com/public_html/photo-review';
