// A loopback stand-in for the Claude, OpenAI and Gemini APIs at once (their paths do not clash).
// It records every request and answers by path: with the replies a test queued for that path,
// in order, else with a short success in the provider's documented shape.

import { type IncomingHttpHeaders, type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, vi } from 'vitest';
import { type Page, usePage } from './page';

export interface StubRequest {
  method: string;
  // With the query, as sent (so encoded characters stay encoded).
  path: string;
  headers: IncomingHttpHeaders;
  // The parsed JSON body; undefined when there is none.
  body: unknown;
}

export interface StubReply {
  status?: number;
  headers?: Record<string, string>;
  // Sent as JSON; `raw` is sent as it is instead.
  json?: unknown;
  raw?: string;
}

export interface AiStub {
  url: string;
  requests: StubRequest[];
  // Queues replies for requests whose path (without the query) is `path`.
  reply(path: string, ...replies: StubReply[]): void;
  // Forgets the recorded requests and any replies not yet used.
  reset(): void;
  close(): Promise<void>;
}

export const claudeMessage = (text = 'ready', extra: Record<string, unknown> = {}) => ({
  id: 'msg_01',
  type: 'message',
  role: 'assistant',
  model: 'claude-sonnet-5-5',
  content: [{ type: 'text', text }],
  stop_reason: 'end_turn',
  usage: { input_tokens: 10, output_tokens: 5 },
  ...extra,
});

export const openaiResponse = (text = 'ready', extra: Record<string, unknown> = {}) => ({
  id: 'resp_01',
  object: 'response',
  status: 'completed',
  incomplete_details: null,
  output: [
    { id: 'msg_01', type: 'message', role: 'assistant', content: [{ type: 'output_text', text, annotations: [] }] },
  ],
  usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15 },
  ...extra,
});

export const geminiResponse = (text = 'ready', extra: Record<string, unknown> = {}) => ({
  candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason: 'STOP', index: 0 }],
  usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 },
  ...extra,
});

function defaultReply(method: string, path: string): StubReply {
  if (method === 'POST' && path === '/v1/messages') return { json: claudeMessage() };
  if (method === 'POST' && path === '/v1/responses') return { json: openaiResponse() };
  if (method === 'POST' && /^\/v1beta\/models\/[^/]+:generateContent$/.test(path)) return { json: geminiResponse() };
  if (method === 'GET' && path === '/v1/models') return { json: { object: 'list', data: [] } };
  if (method === 'GET' && path === '/v1beta/models') return { json: { models: [] } };
  return { status: 404, json: { error: { message: `No route ${method} ${path}` } } };
}

export async function startAiStub(): Promise<AiStub> {
  const requests: StubRequest[] = [];
  const queued = new Map<string, StubReply[]>();

  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString();
      const path = req.url ?? '/';
      const method = req.method ?? 'GET';
      requests.push({ method, path, headers: req.headers, body: text ? JSON.parse(text) : undefined });
      const route = path.split('?')[0] ?? path;
      const reply = queued.get(route)?.shift() ?? defaultReply(method, route);
      const body = reply.raw ?? JSON.stringify(reply.json ?? {});
      res.writeHead(reply.status ?? 200, {
        'content-type': reply.raw === undefined ? 'application/json' : 'text/html',
        // No idle connections: their keep-alive timer would run on a test's fake clock.
        connection: 'close',
        ...reply.headers,
      });
      res.end(body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));

  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    requests,
    reply(path, ...replies) {
      queued.set(path, [...(queued.get(path) ?? []), ...replies]);
    },
    reset() {
      requests.length = 0;
      queued.clear();
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// Runs call on a fake clock, letting each wait of a second or more pass as soon as the client
// starts it, and returns the call's promise once settled with those waits in order. Shorter
// timers are Node's own HTTP housekeeping; the clock carries them along.
export async function onFakeClock<T>(call: () => Promise<T>): Promise<{ outcome: Promise<T>; waits: number[] }> {
  vi.useFakeTimers({ toFake: ['setTimeout'] });
  const timers = vi.spyOn(globalThis, 'setTimeout');
  const waits: number[] = [];
  let settled = false;
  const outcome = call();
  outcome.then(
    () => (settled = true),
    () => (settled = true),
  );
  const deadline = performance.now() + 10_000;
  try {
    for (let seen = 0; !settled; ) {
      if (performance.now() > deadline) throw new Error('The call did not finish.');
      const started = timers.mock.calls.slice(seen).map((c) => c[1] ?? 0);
      seen += started.length;
      for (const ms of started.filter((ms) => ms >= 1000)) {
        waits.push(ms);
        await vi.advanceTimersByTimeAsync(ms);
      }
      await new Promise((resolve) => setImmediate(resolve));
    }
  } finally {
    timers.mockRestore();
    vi.useRealTimers();
  }
  return { outcome, waits };
}

// The stub's address, shared by every copy of this module: a page's module reset makes new copies,
// while the mocked config module that reads it outlives them.
const hosts: { url: string } = ((globalThis as Record<symbol, unknown>)[Symbol.for('vistrel.aiStub')] ??= { url: '' }) as {
  url: string;
};

// The config module with every AI host on the stub, read when a request is built. For
//   vi.mock('./config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original()));
export function onStub<T extends object>(config: T): T {
  const base = {
    get claude() {
      return hosts.url;
    },
    get openai() {
      return hosts.url;
    },
    get gemini() {
      return hosts.url;
    },
  };
  return { ...config, AI_API_BASE: base };
}

// Starts the stub for a test file and gives each test a fresh page; read them in the tests.
export function useAiStub(): { readonly ai: AiStub; readonly page: Page } {
  let ai: AiStub;
  const pages = usePage();
  beforeAll(async () => {
    ai = await startAiStub();
    hosts.url = ai.url;
  });
  afterAll(() => ai.close());
  beforeEach(() => ai.reset());
  return {
    get ai() {
      return ai;
    },
    get page() {
      return pages.page;
    },
  };
}
