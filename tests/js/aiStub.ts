// A loopback stand-in for the Claude, OpenAI and Gemini APIs at once (their paths do not clash).
// It records every request and answers by path: with the replies a test queued for that path,
// in order, else with a short success in the provider's documented shape. Claude's message
// batches keep their requests: a batch has ended by its first read, and its results answer each
// request with a short success, one JSON object per line.

import { type IncomingHttpHeaders, type Server, createServer } from 'node:http';
import { beforeEach, vi } from 'vitest';
import { closeServer, enqueue, listenOnLoopback, onTheWire, sharedState, stepUntilSettled, watchTheWire } from './loopback';
import { type Page, type PageOptions, usePage, useStub } from './page';

interface StubRequest {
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
  // Sent as JSON Lines, one entry a line (a string entry as it is); wins over json and raw.
  jsonl?: unknown[];
  // Milliseconds to wait before answering.
  delayMs?: number;
  // Answered once this settles: holds a request on the wire until the test lets it go.
  until?: Promise<unknown>;
}

export interface AiStub {
  url: string;
  requests: StubRequest[];
  // The most requests in flight at once since the last reset.
  readonly peak: number;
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

// One line of a batch's results.
export const batchLine = (customId: string, result: Record<string, unknown>) => ({ custom_id: customId, result });
export const succeeded = (message: unknown = claudeMessage()) => ({ type: 'succeeded', message });
export const errored = (message = 'Overloaded') => ({
  type: 'errored',
  error: { type: 'error', error: { type: 'overloaded_error', message } },
});

const BATCHES = '/v1/messages/batches';
const BATCH_PATH = /^\/v1\/messages\/batches\/([^/]+)(\/results|\/cancel)?$/;

// A message batch in the documented shape.
function batchObject(id: string, status: string, count: number, resultsUrl: string | null) {
  return {
    id,
    type: 'message_batch',
    processing_status: status,
    request_counts: {
      processing: status === 'ended' ? 0 : count,
      succeeded: status === 'ended' ? count : 0,
      errored: 0,
      canceled: 0,
      expired: 0,
    },
    created_at: '2026-01-01T00:00:00Z',
    ended_at: status === 'ended' ? '2026-01-01T00:30:00Z' : null,
    expires_at: '2026-01-02T00:00:00Z',
    cancel_initiated_at: null,
    results_url: resultsUrl,
  };
}

interface StubBatch {
  customIds: string[];
}

function batchReply(
  method: string,
  path: string,
  batches: Map<string, StubBatch>,
  body: unknown,
  base: string,
): StubReply | null {
  if (method === 'POST' && path === BATCHES) {
    const requests = (body as { requests?: { custom_id?: string }[] } | undefined)?.requests ?? [];
    const id = `msgbatch_${String(batches.size + 1).padStart(4, '0')}`;
    batches.set(id, { customIds: requests.map((r) => r.custom_id ?? '') });
    return { json: batchObject(id, 'in_progress', requests.length, null) };
  }
  const m = BATCH_PATH.exec(path);
  if (!m) return null;
  const id = decodeURIComponent(m[1] ?? '');
  const batch = batches.get(id);
  if (!batch) return { status: 404, json: { type: 'error', error: { type: 'not_found_error', message: 'Batch not found' } } };
  const count = batch.customIds.length;
  if (method === 'GET' && !m[2]) {
    return { json: batchObject(id, 'ended', count, `${base}${BATCHES}/${encodeURIComponent(id)}/results`) };
  }
  if (method === 'GET' && m[2] === '/results') return { jsonl: batch.customIds.map((c) => batchLine(c, succeeded())) };
  if (method === 'POST' && m[2] === '/cancel') return { json: batchObject(id, 'canceling', count, null) };
  return null;
}

// A \u escape of one half of a surrogate pair without its other half (an escaped backslash
// before the "u" is text, not an escape).
const LONE_SURROGATE_ESCAPE =
  /(?<=(?:^|[^\\])(?:\\\\)*)(?:\\u[dD][89abAB][0-9a-fA-F]{2}(?!\\u[dD][c-fC-F][0-9a-fA-F]{2})|(?<!\\u[dD][89abAB][0-9a-fA-F]{2})\\u[dD][c-fC-F][0-9a-fA-F]{2})/;

// Claude's parser refuses a body holding half a character, as the service answers it.
function refusedBody(method: string, path: string, text: string): StubReply | null {
  if (method !== 'POST' || !path.startsWith('/v1/messages')) return null;
  const at = LONE_SURROGATE_ESCAPE.exec(text)?.index;
  if (at === undefined) return null;
  const message = `The request body is not valid JSON: no low surrogate in string: line 1 column ${at + 1} (char ${at})`;
  return { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message } } };
}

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
  const batches = new Map<string, StubBatch>();
  let active = 0;
  let peak = 0;
  let url = '';

  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString();
      const path = req.url ?? '/';
      const method = req.method ?? 'GET';
      const body = text ? JSON.parse(text) : undefined;
      requests.push({ method, path, headers: req.headers, body });
      active++;
      peak = Math.max(peak, active);
      const route = path.split('?')[0] ?? path;
      const reply =
        refusedBody(method, route, text) ??
        queued.get(route)?.shift() ??
        batchReply(method, route, batches, body, url) ??
        defaultReply(method, route);
      const send = () => {
        active--;
        const jsonl = reply.jsonl?.map((l) => (typeof l === 'string' ? l : JSON.stringify(l))).join('\n');
        const type = jsonl !== undefined ? 'application/x-jsonl' : reply.raw === undefined ? 'application/json' : 'text/html';
        res.writeHead(reply.status ?? 200, {
          'content-type': type,
          // No idle connections: their keep-alive timer would run on a test's fake clock.
          connection: 'close',
          ...reply.headers,
        });
        res.end(jsonl ?? reply.raw ?? JSON.stringify(reply.json ?? {}));
      };
      if (reply.until) void reply.until.then(send, send);
      else if (reply.delayMs) setTimeout(send, reply.delayMs);
      else send();
    });
  });
  url = await listenOnLoopback(server);

  return {
    url,
    requests,
    get peak() {
      return peak;
    },
    reply(path, ...replies) {
      enqueue(queued, path, replies);
    },
    reset() {
      requests.length = 0;
      queued.clear();
      batches.clear();
      peak = 0;
    },
    close: () => closeServer(server),
  };
}

// Runs call on a fake clock, letting each wait of a second or more pass as soon as the client
// starts it, and returns the call's promise once settled with those waits in order. Shorter
// timers are Node's own HTTP housekeeping; the clock carries them along. Timers started while a
// request is on the wire are the transport's own limits, not waits.
export async function onFakeClock<T>(call: () => Promise<T>): Promise<{ outcome: Promise<T>; waits: number[] }> {
  vi.useFakeTimers({ toFake: ['setTimeout'] });
  const fakeSet = globalThis.setTimeout;
  const started: number[] = [];
  const timers = vi.spyOn(globalThis, 'setTimeout').mockImplementation(((fn: () => void, ms = 0, ...args: unknown[]) => {
    if (ms >= 1000 && onTheWire.size === 0) started.push(ms);
    return fakeSet(fn, ms, ...args);
  }) as typeof setTimeout);
  const unwatch = watchTheWire();
  const waits: number[] = [];
  try {
    const { outcome } = await stepUntilSettled(call, async () => {
      for (const ms of started.splice(0)) {
        waits.push(ms);
        await vi.advanceTimersByTimeAsync(ms);
      }
      await new Promise((resolve) => setImmediate(resolve));
    });
    return { outcome, waits };
  } finally {
    unwatch();
    timers.mockRestore();
    vi.useRealTimers();
  }
}

const hosts = sharedState('aiStub', { url: '' });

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

// The Claude key the tests store; the stub takes any.
const CLAUDE_KEY = 'sk-ant-test';

interface AiStubOptions extends PageOptions {
  // Every test starts with the Claude key stored.
  claudeKey?: boolean;
}

interface AiStubHandle {
  readonly ai: AiStub;
  readonly page: Page;
  // Stores the Claude key on this test's page.
  storeClaudeKey(): Promise<void>;
}

// Starts the stub for a test file and gives each test a fresh page (opened with `options`), its
// recorded requests forgotten; read them in the tests.
export function useAiStub(options: AiStubOptions | (() => PageOptions) = {}): AiStubHandle {
  const { claudeKey = false, ...pageOptions } = typeof options === 'function' ? {} : options;
  const pages = usePage(typeof options === 'function' ? options : pageOptions);
  const server = useStub(startAiStub, { hosts, as: 'ai' });
  const handle: AiStubHandle = {
    get ai() {
      return server.ai;
    },
    get page() {
      return pages.page;
    },
    storeClaudeKey: async () => {
      await pages.page.transport.invoke('secret_set', { key: 'claude_api_key', value: CLAUDE_KEY });
    },
  };
  if (claudeKey) beforeEach(handle.storeClaudeKey);
  return handle;
}
