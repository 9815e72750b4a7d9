// Reading a web service's JSON answer: the object it sent, or its own error message, else our
// text for the status.

function errorMessage(body: unknown): string | undefined {
  if (typeof body !== 'object' || body === null || !('error' in body)) return undefined;
  const error = body.error;
  if (typeof error !== 'object' || error === null || !('message' in error)) return undefined;
  return typeof error.message === 'string' && error.message ? error.message : undefined;
}

// The answer's JSON object, typed as the service documents it (readers still check the fields
// they rely on). Read as text first: a proxy's error page is HTML, and its status says more than
// a parse error would.
export async function readAnswer<T extends object>(
  res: Response,
  texts: { failed: (status: number) => string; unreadable: string },
): Promise<T> {
  const raw = await res.text();
  let body: unknown;
  try {
    body = JSON.parse(raw);
  } catch {
    body = undefined;
  }
  if (!res.ok) throw new Error(errorMessage(body) ?? texts.failed(res.status));
  if (typeof body !== 'object' || body === null || Array.isArray(body)) throw new Error(texts.unreadable);
  return body as T;
}
