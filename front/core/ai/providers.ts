// The OpenAI and Gemini adapters behind callClaude, and the key check of the AI settings that
// also picks each provider's models. Loaded only when one of the two is chosen.

import { fetch } from '../../../framework/js/http';
import {
  PROVIDER_NAME,
  type AiAnswer,
  type AiRequest,
  type ContentBlock,
  type TokenPrices,
  count,
  insertUsage,
  lookup,
  withRetry,
} from './ai';
import { AI_API_BASE } from '../settings/config';
import { getSecret } from '../settings/secrets';
import { readAnswer } from './webAnswer';
import type { Settings } from '../settings/settings';

type Provider = 'openai' | 'gemini';

// US dollars per million tokens; any other model uses the settings' prices.
const PRICES_PER_MTOK: Readonly<Record<string, TokenPrices>> = {
  'gpt-6-astra': { input: 10, output: 50 },
  'gpt-6.1-sol': { input: 2, output: 10 },
  'gpt-6-luna': { input: 0.1, output: 0.5 },
  'gpt-5.6-luna': { input: 0.2, output: 1.2 },
  'gpt-5.4-nano': { input: 0.2, output: 1.25 },
  'gemini-4-argon': { input: 2, output: 10 },
  'gemini-3.1-pro-preview': { input: 2, output: 12 },
  'gemini-3.8-flash': { input: 0.75, output: 3.75 },
  'gemini-3.5-flash-lite': { input: 0.3, output: 2.5 },
  'gemini-2.5-flash-lite': { input: 0.1, output: 0.4 },
};

// US dollars per 1000 searches.
const WEB_SEARCH_PRICE_PER_1K: Readonly<Record<Provider, number>> = { openai: 10, gemini: 14 };

// Callers name Claude models; a Haiku request wants the provider's quick model.
export function modelFor(provider: Provider, request: AiRequest, settings: Settings): string {
  const quick = /haiku/i.test(request.model ?? '');
  if (provider === 'openai') return quick ? settings.openaiFastModel : settings.openaiModel;
  return quick ? settings.geminiFastModel : settings.geminiModel;
}

// These models think before they answer and the thinking counts as output, so callers' limits,
// sized for Claude, are widened.
export function maxOutputTokens(request: AiRequest): number {
  return Math.max(4 * (request.maxTokens ?? 2000), 8000);
}

const busy = (status: number) => status === 429 || status >= 500;

function blocksOf(content: AiRequest['content']): ContentBlock[] {
  return typeof content === 'string' ? [{ type: 'text', text: content }] : content;
}

async function apiKey(provider: Provider): Promise<string> {
  const key = await getSecret(`${provider}_api_key`);
  if (!key) throw new Error(`Add your ${PROVIDER_NAME[provider]} API key in Settings → AI Assistance first.`);
  return key;
}

function cutOff(provider: Provider): Error {
  const name = PROVIDER_NAME[provider];
  return new Error(`${name}'s answer was cut off before it finished. Try again; if it keeps happening, tell me which step.`);
}

function answerTexts(provider: Provider) {
  const name = PROVIDER_NAME[provider];
  return {
    failed: (status: number) => `${name} API error ${status}`,
    unreadable: `${name}'s answer couldn't be read.`,
  };
}

interface Usage {
  kind: string;
  model: string;
  input: number;
  output: number;
  searches: number;
}

// No cache discount here; searches at the provider's own price.
async function logProviderUsage(provider: Provider, usage: Usage, settings: Settings): Promise<number> {
  const prices = lookup(PRICES_PER_MTOK, usage.model) ?? {
    input: settings.priceInputPerMTok,
    output: settings.priceOutputPerMTok,
  };
  const cost =
    (usage.input / 1e6) * prices.input +
    (usage.output / 1e6) * prices.output +
    (usage.searches / 1000) * WEB_SEARCH_PRICE_PER_1K[provider];
  await insertUsage({
    kind: usage.kind,
    model: usage.model,
    inputTokens: usage.input,
    outputTokens: usage.output,
    webSearches: usage.searches,
    costUsd: cost,
  });
  return cost;
}

async function post(url: string, headers: Record<string, string>, body: unknown): Promise<Response> {
  const json = JSON.stringify(body);
  return withRetry(() => fetch(url, { method: 'POST', headers, body: json }), busy);
}

// ---- OpenAI (Responses) ----

interface OpenAiAnswer {
  status?: string;
  incomplete_details?: { reason?: string } | null;
  output?: { type: string; content?: { type: string; text?: string }[] }[];
  usage?: { input_tokens?: number; output_tokens?: number };
}

export async function callOpenAI(request: AiRequest, settings: Settings): Promise<AiAnswer> {
  const key = await apiKey('openai');
  const model = modelFor('openai', request, settings);
  const content = blocksOf(request.content).map((b) =>
    b.type === 'text'
      ? { type: 'input_text', text: b.text }
      : { type: 'input_image', image_url: `data:${b.source.media_type};base64,${b.source.data}` },
  );
  const body: Record<string, unknown> = {
    model,
    input: [{ role: 'user', content }],
    max_output_tokens: maxOutputTokens(request),
  };
  if (request.system) body.instructions = request.system;
  // The Responses tool takes no limit on the number of searches.
  if ((request.webSearches ?? 0) > 0) body.tools = [{ type: 'web_search' }];

  const res = await post(
    `${AI_API_BASE.openai}/v1/responses`,
    { 'content-type': 'application/json', authorization: `Bearer ${key}` },
    body,
  );
  const answer = await readAnswer<OpenAiAnswer>(res, answerTexts('openai'));
  const output = Array.isArray(answer.output) ? answer.output : [];

  const costUsd = await logProviderUsage(
    'openai',
    {
      kind: request.kind,
      model,
      input: count(answer.usage?.input_tokens),
      output: count(answer.usage?.output_tokens),
      searches: output.filter((item) => item.type === 'web_search_call').length,
    },
    settings,
  );
  if (answer.status === 'incomplete' && answer.incomplete_details?.reason === 'max_output_tokens') {
    throw cutOff('openai');
  }

  const text = output
    .filter((item) => item.type === 'message')
    .flatMap((item) => item.content ?? [])
    .map((part) => (part.type === 'output_text' ? (part.text ?? '') : ''))
    .join('');
  return { text, costUsd };
}

// ---- Gemini (generateContent) ----

interface GeminiAnswer {
  candidates?: {
    content?: { parts?: { text?: string; thought?: boolean }[] };
    finishReason?: string;
    groundingMetadata?: { webSearchQueries?: unknown[] };
  }[];
  usageMetadata?: { promptTokenCount?: number; candidatesTokenCount?: number; thoughtsTokenCount?: number };
}

export async function callGemini(request: AiRequest, settings: Settings): Promise<AiAnswer> {
  const key = await apiKey('gemini');
  const model = modelFor('gemini', request, settings);
  const parts = blocksOf(request.content).map((b) =>
    b.type === 'text' ? { text: b.text } : { inlineData: { mimeType: b.source.media_type, data: b.source.data } },
  );
  const body: Record<string, unknown> = {
    contents: [{ role: 'user', parts }],
    generationConfig: { maxOutputTokens: maxOutputTokens(request) },
  };
  if (request.system) body.systemInstruction = { parts: [{ text: request.system }] };
  if ((request.webSearches ?? 0) > 0) body.tools = [{ google_search: {} }];

  const res = await post(
    `${AI_API_BASE.gemini}/v1beta/models/${encodeURIComponent(model)}:generateContent`,
    { 'content-type': 'application/json', 'x-goog-api-key': key },
    body,
  );
  const answer = await readAnswer<GeminiAnswer>(res, answerTexts('gemini'));
  const candidate = Array.isArray(answer.candidates) ? answer.candidates[0] : undefined;
  const queries = candidate?.groundingMetadata?.webSearchQueries;
  const meta = answer.usageMetadata;

  const costUsd = await logProviderUsage(
    'gemini',
    {
      kind: request.kind,
      model,
      input: count(meta?.promptTokenCount),
      // Thinking is billed as output.
      output: count(meta?.candidatesTokenCount) + count(meta?.thoughtsTokenCount),
      // Gemini reports the queries of a grounded answer, not a billable count: one per answer.
      searches: Array.isArray(queries) && queries.length > 0 ? 1 : 0,
    },
    settings,
  );
  const reason = candidate?.finishReason;
  if (reason === 'MAX_TOKENS') throw cutOff('gemini');

  const text = (candidate?.content?.parts ?? [])
    .map((part) => (part.thought || typeof part.text !== 'string' ? '' : part.text))
    .join('');
  if (!text && reason && reason !== 'STOP') {
    throw new Error(`Gemini didn't answer (${reason.toLowerCase().replaceAll('_', ' ')}).`);
  }
  return { text, costUsd };
}

// ---- The key check and model choice of the AI settings ----

interface ProviderCheck {
  // The main and quick models to store; fast is the main model when no quick one fits.
  model: string;
  fast: string;
  // '' when both stay as configured, else " Updated: …." to append to the success message.
  note: string;
}

// Models for other jobs than text answers, and dated snapshots that go stale.
const AVOID =
  /audio|realtime|tts|transcribe|image|embedding|search-preview|instruct|vision|live|dalle|whisper|moderation|codex|computer|exp|-\d{4}-\d{2}-\d{2}/i;

// The first number in the name, decimals allowed ("gemini-3.5-flash" is 3.5).
function version(name: string): number {
  const m = /\d+(?:\.\d+)?/.exec(name);
  return m ? Number(m[0]) : -1;
}

// Among the fitting names: the highest version, then the shortest name; '' when none fits.
function best(names: readonly string[], fits: (name: string) => boolean): string {
  const chosen = names.filter((n) => fits(n) && !AVOID.test(n));
  chosen.sort((a, b) => version(b) - version(a) || a.length - b.length);
  return chosen[0] ?? '';
}

async function listModels(provider: Provider, key: string): Promise<string[]> {
  const name = PROVIDER_NAME[provider];
  const texts = {
    failed: (status: number) => `${name} said ${status}. Check the key.`,
    unreadable: `${name}'s list of models couldn't be read.`,
  };
  if (provider === 'openai') {
    const res = await fetch(`${AI_API_BASE.openai}/v1/models`, { headers: { authorization: `Bearer ${key}` } });
    const list = await readAnswer<{ data?: { id?: unknown }[] }>(res, texts);
    return (Array.isArray(list.data) ? list.data : []).flatMap((m) => (typeof m.id === 'string' ? [m.id] : []));
  }
  const res = await fetch(`${AI_API_BASE.gemini}/v1beta/models?pageSize=200`, { headers: { 'x-goog-api-key': key } });
  const list = await readAnswer<{ models?: { name?: unknown; supportedGenerationMethods?: unknown }[] }>(res, texts);
  return (Array.isArray(list.models) ? list.models : []).flatMap((m) =>
    typeof m.name === 'string' &&
    Array.isArray(m.supportedGenerationMethods) &&
    m.supportedGenerationMethods.includes('generateContent')
      ? [m.name.replace(/^models\//, '')]
      : [],
  );
}

const OPENAI_GPT = /^gpt-\d/i;
const OPENAI_SMALL = /mini|nano|luna/i;

// Tests the key by listing the provider's models, and keeps the configured models when listed,
// else picks the newest fitting ones.
export async function checkProvider(provider: Provider, settings: Settings): Promise<ProviderCheck> {
  const name = PROVIDER_NAME[provider];
  const key = await getSecret(`${provider}_api_key`);
  if (!key) throw new Error(`Add your ${name} API key first.`);
  const names = await listModels(provider, key);

  const configured =
    provider === 'openai'
      ? { main: settings.openaiModel, quick: settings.openaiFastModel }
      : { main: settings.geminiModel, quick: settings.geminiFastModel };
  const listed = (model: string) => model !== '' && names.includes(model);

  let main: string;
  let quick: string;
  if (provider === 'openai') {
    main = listed(configured.main)
      ? configured.main
      : best(names, (n) => OPENAI_GPT.test(n) && !OPENAI_SMALL.test(n)) || best(names, (n) => OPENAI_GPT.test(n));
    quick = listed(configured.quick)
      ? configured.quick
      : best(names, (n) => OPENAI_GPT.test(n) && OPENAI_SMALL.test(n));
  } else {
    main = listed(configured.main) ? configured.main : best(names, (n) => /^gemini-.*pro/i.test(n));
    quick = listed(configured.quick) ? configured.quick : best(names, (n) => /^gemini-.*flash/i.test(n));
  }
  if (!main) throw new Error(`The key works, but none of ${name}'s models fit. Type a model name in the Model field.`);

  const fast = quick || main;
  const changes: string[] = [];
  if (main !== configured.main) changes.push(`main model set to ${main}`);
  if (fast !== configured.quick) changes.push(`quick model set to ${fast}`);
  return { model: main, fast, note: changes.length ? ` Updated: ${changes.join(', ')}.` : '' };
}
