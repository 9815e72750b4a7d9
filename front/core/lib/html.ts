// Text written into the HTML that leaves the app: the published pages and the e-mails. Every such
// text came from outside at some point (a lead's name, an AI's observation, a setting), so it is
// escaped for element text and for attribute values in either kind of quotes.

const HTML_ESCAPES: Readonly<Record<string, string>> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c] ?? c);
}
