// What every AI provider's call shares: the request and answer shapes, prices and the one
// usage row per answer, the retries while a provider is busy, and the reading of its answer.
// callClaude (./claude) and the OpenAI and Gemini adapters (./providers) both build on it.

import { sleep } from '../lib/async';
import { db, now, uid } from '../data/db';

// The providers' names as the screens and messages show them.
export const PROVIDER_NAME = { claude: 'Claude', openai: 'OpenAI', gemini: 'Gemini' } as const;
export type ProviderId = keyof typeof PROVIDER_NAME;

// The chosen provider; anything else stored counts as Claude, the default.
export function providerOf(s: { aiProvider: string }): ProviderId {
  return s.aiProvider === 'openai' || s.aiProvider === 'gemini' ? s.aiProvider : 'claude';
}

// ---- Requests and answers ----

interface TextBlock {
  type: 'text';
  text: string;
}

export interface ImageBlock {
  type: 'image';
  source: { type: 'base64'; media_type: string; data: string };
}

export type ContentBlock = TextBlock | ImageBlock;

export interface AiRequest {
  // The label stored on the usage row.
  kind: string;
  system?: string;
  content: string | ContentBlock[];
  // Output limit; 2000 when absent.
  maxTokens?: number;
  // Above 0 lets the provider search the web (at most this many times for Claude).
  webSearches?: number;
  // A Claude model name; absent means the settings' model.
  model?: string;
}

export interface AiAnswer {
  text: string;
  costUsd: number;
}

// ---- Prices and usage rows ----

export interface TokenPrices {
  // US dollars per million tokens.
  input: number;
  output: number;
}

// hasOwn, so a model named like an Object.prototype member finds nothing.
export function lookup<T>(table: Readonly<Record<string, T>>, model: string): T | undefined {
  return Object.hasOwn(table, model) ? table[model] : undefined;
}

interface UsageRow {
  kind: string;
  model: string;
  inputTokens: number;
  outputTokens: number;
  webSearches: number;
  costUsd: number;
}

// The one insert of a usage row, for every provider.
export async function insertUsage(row: UsageRow): Promise<void> {
  await (await db()).execute(
    `INSERT INTO usage (id, at, kind, model, input_tokens, output_tokens, web_searches, cost_usd)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8)`,
    [uid(), now(), row.kind, row.model, row.inputTokens, row.outputTokens, row.webSearches, row.costUsd],
  );
}

// A token count from a provider's answer; anything else counts as none.
export function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// ---- Sending, retrying and reading answers ----

const MAX_RETRIES = 4;

// The wait before retry number `attempt` (1 to 4): the server's "retry-after" seconds, at most a
// minute, else 10 s more each time. An HTTP-date value is not a number and falls back too.
function retryWaitMs(res: Response, attempt: number): number {
  const header = res.headers.get('retry-after');
  const seconds = header === null ? NaN : Number(header);
  if (Number.isFinite(seconds) && seconds > 0) return Math.min(seconds, 60) * 1000;
  return 10_000 * attempt;
}


// Sends, and sends again while the provider says it is busy; the last answer is returned as it is.
export async function withRetry(send: () => Promise<Response>, busy: (status: number) => boolean): Promise<Response> {
  let res = await send();
  for (let attempt = 1; attempt <= MAX_RETRIES && busy(res.status); attempt++) {
    await sleep(retryWaitMs(res, attempt));
    res = await send();
  }
  return res;
}
