// The one date form of the Backups and Sync pages.

const FORMAT = new Intl.DateTimeFormat('en-US', {
  weekday: 'short',
  month: 'short',
  day: 'numeric',
  hour: 'numeric',
  minute: '2-digit',
});

// "Fri, Mar 7, 9:05 AM" from an ISO time or milliseconds; a text that is no date shows as it is.
export function whenText(at: string | number): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? String(at) : FORMAT.format(d);
}
