// The event a job that ran in the background sends when it ends; the app root shows its message
// as a toast and a desktop notification.

export const JOB_DONE_EVENT = 'vl-job-done';

export function announceJobDone(message: string, tone?: 'error'): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(JOB_DONE_EVENT, { detail: tone ? { message, tone } : { message } }));
}
