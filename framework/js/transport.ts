// The one path from the front end to the core. In the app the core injects `window.vistrel`;
// tests install the Node transport with setTransport.

export interface Transport {
  // Resolves to the JSON result; rejects with the bare error text (a string, not an Error).
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  // Returns the function that stops this handler.
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  // Injected by the core before any page script runs.
  var vistrel: Transport | undefined;
}

let installed: Transport | null = null;

// Pass null to go back to the web view's transport.
export function setTransport(t: Transport | null): void {
  installed = t;
}

export function transport(): Transport {
  if (installed) return installed;
  // Looked up at each use: the core's object must win over anything cached at import time.
  const injected = globalThis.vistrel;
  if (injected) return injected;
  throw new Error('No connection to the core: this page is not running inside VISTREL.');
}

// The core's own text for a name it does not know; the Node transport answers the same.
export function unknownCommand(name: string): string {
  return `unknown command ${name}`;
}

// The text to show for anything a call or a logic function threw.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message || String(e);
  // An error-like object from elsewhere (a library's own error shape).
  if (e !== null && typeof e === 'object' && 'message' in e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Every call settles exactly once, and a failure before the call reaches the core (no
// transport, arguments the web view cannot send) still rejects with a bare text.
export function send(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return new Promise((resolve, reject) => {
    try {
      transport().invoke(name, args).then(resolve, reject);
    } catch (e) {
      reject(errorText(e));
    }
  });
}
