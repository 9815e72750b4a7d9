import { describe, expect, it, vi } from 'vitest';
import { type StubReply, claudeMessage, onFakeClock, useAiStub } from '../../../tests/js/aiStub';
import { useTimeZone } from '../../../tests/js/timeZone';
import { BudgetError, buildBody, claudeWhy, extractJson, imageBlock } from './claude';
import type { SettingsPatch } from '../settings/settings';

vi.mock('../settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

const stub = useAiStub();

// This page's client, with the keys stored and the settings saved first.
async function client({
  keys = { claude_api_key: 'sk-ant-test' } as Record<string, string>,
  settings = {} as SettingsPatch,
} = {}) {
  for (const [key, value] of Object.entries(keys)) await stub.page.transport.invoke('secret_set', { key, value });
  await stub.page.settings.saveSettings(settings);
  return import('./claude');
}

async function usageRows() {
  return (await stub.page.db.db()).select(
    'SELECT kind, model, input_tokens, output_tokens, web_searches, cost_usd FROM usage ORDER BY at',
  );
}

const WORKED_USAGE = { input_tokens: 1000, cache_read_input_tokens: 2000, output_tokens: 500 };
const CUT_OFF = "Claude's answer was cut off before it finished. Try again; if it keeps happening, tell me which step.";

describe('a Claude call', () => {
  it.each([
    {
      name: 'system and searches asked for',
      request: { kind: 'k', system: 'Be brief.', content: 'hi', webSearches: 3 },
      body: {
        model: 'claude-sonnet-5-5',
        max_tokens: 2000,
        messages: [{ role: 'user', content: 'hi' }],
        system: [{ type: 'text', text: 'Be brief.', cache_control: { type: 'ephemeral' } }],
        tools: [{ type: 'web_search_20250305', name: 'web_search', max_uses: 3 }],
      },
    },
    {
      name: 'neither asked for, another model and limit',
      request: {
        kind: 'k',
        system: '',
        content: [{ type: 'text' as const, text: 'hi' }],
        webSearches: 0,
        model: 'claude-haiku-5-5',
        maxTokens: 300,
      },
      body: {
        model: 'claude-haiku-5-5',
        max_tokens: 300,
        messages: [{ role: 'user', content: [{ type: 'text', text: 'hi' }] }],
      },
    },
  ])('builds the Messages body: $name', ({ request, body }) => {
    expect(buildBody(request, 'claude-sonnet-5-5')).toEqual(body);
  });

  it('posts with the key and version headers, joins only the text blocks and logs the cost', async () => {
    const { callClaude } = await client();
    stub.ai.reply('/v1/messages', {
      json: claudeMessage('', {
        content: [
          { type: 'text', text: 'Hello ' },
          { type: 'server_tool_use', id: 'srvtoolu_1', name: 'web_search', input: { query: 'q' } },
          { type: 'web_search_tool_result', tool_use_id: 'srvtoolu_1', content: [] },
          { type: 'text', text: 'world' },
        ],
        usage: WORKED_USAGE,
      }),
    });

    const answer = await callClaude({ kind: 'draft', system: 'Be brief.', content: 'hi' });

    expect(answer.text).toBe('Hello world');
    expect(answer.costUsd).toBeCloseTo(0.0072, 12);
    const [sent] = stub.ai.requests;
    expect(sent).toMatchObject({ method: 'POST', path: '/v1/messages' });
    expect(sent?.headers).toMatchObject({
      'content-type': 'application/json',
      'x-api-key': 'sk-ant-test',
      'anthropic-version': '2023-06-01',
      'anthropic-dangerous-direct-browser-access': 'true',
    });
    expect(sent?.body).toEqual(buildBody({ kind: 'draft', system: 'Be brief.', content: 'hi' }, 'claude-sonnet-5-5'));
    expect(await usageRows()).toEqual([
      {
        kind: 'draft',
        model: 'claude-sonnet-5-5',
        input_tokens: 3000,
        output_tokens: 500,
        web_searches: 0,
        cost_usd: answer.costUsd,
      },
    ]);
  });

  it('testClaudeKey asks for one word within 50 tokens and trims the answer', async () => {
    const { testClaudeKey } = await client();
    stub.ai.reply('/v1/messages', { json: claudeMessage('  ready\n') });
    expect(await testClaudeKey()).toBe('ready');
    expect(stub.ai.requests[0]?.body).toMatchObject({
      max_tokens: 50,
      messages: [{ content: 'Reply with the single word: ready' }],
    });
    expect(await usageRows()).toMatchObject([{ kind: 'test' }]);
  });
});

describe('usage cost', () => {
  it.each([
    { name: 'the worked example', usage: WORKED_USAGE, cost: 0.0072, input: 3000 },
    { name: 'in a batch, half', usage: WORKED_USAGE, batch: true, cost: 0.0036, input: 3000 },
    {
      name: 'in a batch with 2 searches, which are not halved',
      usage: { ...WORKED_USAGE, server_tool_use: { web_search_requests: 2 } },
      batch: true,
      cost: 0.0236,
      input: 3000,
    },
    {
      name: 'cache writes at 1.25 times the input price',
      model: 'claude-haiku-5-5',
      usage: { input_tokens: 1000, cache_creation_input_tokens: 1000, output_tokens: 1000 },
      cost: (2250 / 1e6) * 0.1 + (1000 / 1e6) * 0.5,
      input: 2000,
    },
    {
      name: 'an unlisted model at the settings prices and a 0.1 read factor',
      model: 'claude-next',
      settings: { priceInputPerMTok: 3, priceOutputPerMTok: 15, priceWebSearchPer1k: 5 },
      usage: {
        input_tokens: 1000,
        cache_read_input_tokens: 1000,
        output_tokens: 1000,
        server_tool_use: { web_search_requests: 1 },
      },
      cost: (1100 / 1e6) * 3 + (1000 / 1e6) * 15 + 0.005,
      input: 2000,
    },
  ])('$name', async ({ model = 'claude-sonnet-5-5', usage, batch, settings, cost, input }) => {
    const { logUsage } = await client({ settings });
    expect(await logUsage('audit', model, usage, { batch })).toBeCloseTo(cost, 12);
    const [row] = await usageRows();
    expect(row).toMatchObject({ kind: 'audit', model, input_tokens: input, output_tokens: usage.output_tokens });
    expect(row?.cost_usd).toBeCloseTo(cost, 12);
  });
});

describe('retries', () => {
  const busy = (n: number, status = 429): StubReply[] =>
    Array.from({ length: n }, (_, i) => ({
      status,
      json: { type: 'error', error: { type: 'rate_limit_error', message: `Busy ${i + 1}` } },
    }));
  const after = (retryAfter: string, status = 429): StubReply[] => [{ status, headers: { 'retry-after': retryAfter } }];

  it.each([
    { name: 'retry-after 120 waits the 60 s maximum', replies: after('120'), waits: [60_000] },
    { name: 'no retry-after waits 10 s, then 20 s', replies: busy(2), waits: [10_000, 20_000] },
    { name: 'an HTTP date falls back to 10 s', replies: after('Wed, 21 Oct 2026 07:28:00 GMT'), waits: [10_000] },
    { name: '529 (overloaded) is retried too', replies: after('2', 529), waits: [2_000] },
  ])('$name', async ({ replies, waits }) => {
    const { callClaude } = await client();
    stub.ai.reply('/v1/messages', ...replies);
    const run = await onFakeClock(() => callClaude({ kind: 'k', content: 'hi' }));
    await expect(run.outcome).resolves.toMatchObject({ text: 'ready' });
    expect(run.waits).toEqual(waits);
    expect(stub.ai.requests).toHaveLength(waits.length + 1);
    expect(new Set(stub.ai.requests.map((r) => JSON.stringify(r.body))).size).toBe(1);
  });

  it('gives up after 4 retries and reports the last answer, logging nothing', async () => {
    const { callClaude } = await client();
    stub.ai.reply('/v1/messages', ...busy(5));
    const run = await onFakeClock(() => callClaude({ kind: 'k', content: 'hi' }));
    await expect(run.outcome).rejects.toThrow('Busy 5');
    expect(run.waits).toEqual([10_000, 20_000, 30_000, 40_000]);
    expect(await usageRows()).toEqual([]);
  });

  it('does not retry other server errors', async () => {
    const { callClaude } = await client();
    stub.ai.reply('/v1/messages', ...busy(1, 500));
    await expect(callClaude({ kind: 'k', content: 'hi' })).rejects.toThrow('Busy 1');
    expect(stub.ai.requests).toHaveLength(1);
  });
});

describe('failed answers', () => {
  it.each([
    {
      name: 'the provider’s message',
      reply: { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message: 'Too long.' } } },
      message: 'Too long.',
    },
    { name: 'an error without a message', reply: { status: 401, json: {} }, message: 'Claude API error 401' },
    { name: 'a proxy’s HTML error page', reply: { status: 502, raw: '<html>Bad Gateway</html>' }, message: 'Claude API error 502' },
    { name: 'a success that is not JSON', reply: { raw: '<html>ok</html>' }, message: "Claude's answer couldn't be read." },
  ])('$name', async ({ reply, message }) => {
    const { callClaude } = await client();
    stub.ai.reply('/v1/messages', reply);
    await expect(callClaude({ kind: 'k', content: 'hi' })).rejects.toThrow(new Error(message));
    expect(await usageRows()).toEqual([]);
  });

  it('a cut-off answer is logged, then refused', async () => {
    const { callClaude } = await client();
    stub.ai.reply('/v1/messages', {
      json: claudeMessage('{"partial": ', { stop_reason: 'max_tokens', usage: WORKED_USAGE }),
    });
    await expect(callClaude({ kind: 'audit', content: 'hi' })).rejects.toThrow(new Error(CUT_OFF));
    expect(await usageRows()).toMatchObject([{ kind: 'audit', input_tokens: 3000, output_tokens: 500 }]);
  });

  it('without a key nothing is sent', async () => {
    const { callClaude } = await client({ keys: {} });
    await expect(callClaude({ kind: 'k', content: 'hi' })).rejects.toThrow(
      new Error('Add your Claude API key in Settings → AI Assistance first.'),
    );
    expect(stub.ai.requests).toEqual([]);
  });
});

describe('the monthly cap', () => {
  // West of UTC, so the local 1st begins hours after the UTC one.
  useTimeZone('America/Phoenix');

  const monthStart = () => {
    const today = new Date();
    return new Date(today.getFullYear(), today.getMonth(), 1);
  };

  it.each([
    {
      name: 'spent exactly the cap, from 00:00 on the 1st',
      provider: 'claude',
      spent: [{ at: () => monthStart(), cost: 25 }],
      refused: true,
    },
    {
      name: 'over the cap with Gemini chosen',
      provider: 'gemini',
      spent: [{ at: () => new Date(), cost: 30 }],
      refused: true,
    },
    {
      name: 'spending before the 1st does not count',
      provider: 'claude',
      spent: [
        { at: () => new Date(monthStart().getTime() - 1), cost: 100 },
        { at: () => new Date(), cost: 24.99 },
      ],
      refused: false,
    },
  ])('$name', async ({ provider, spent, refused }) => {
    const claude = await client({
      keys: { claude_api_key: 'k', gemini_api_key: 'k' },
      settings: { aiProvider: provider, claudeMonthlyCapUsd: 25 },
    });
    const handle = await stub.page.db.db();
    for (const [i, s] of spent.entries()) {
      await handle.execute("INSERT INTO usage (id, at, kind, cost_usd) VALUES ($1, $2, 'audit', $3)", [
        `u${i}`,
        s.at().toISOString(),
        s.cost,
      ]);
    }

    const call = claude.callClaude({ kind: 'k', content: 'hi' });
    if (refused) {
      const error = await call.catch((e: unknown) => e);
      expect(error).toBeInstanceOf(claude.BudgetError);
      expect(error).toHaveProperty(
        'message',
        "This month's AI spending cap ($25) is reached. Raise it in Settings to keep going.",
      );
      expect(stub.ai.requests).toEqual([]);
    } else {
      await expect(call).resolves.toMatchObject({ text: 'ready' });
      expect(await claude.monthSpend()).toBeCloseTo(24.99 + 10 / 1e6 * 2 + 5 / 1e6 * 10, 9);
    }
  });
});

describe('aiReady', () => {
  it.each<{ provider: string; keys: Record<string, string>; ready: boolean }>([
    { provider: 'claude', keys: { claude_api_key: 'k' }, ready: true },
    { provider: 'claude', keys: { openai_api_key: 'k', gemini_api_key: 'k' }, ready: false },
    { provider: 'openai', keys: { openai_api_key: 'k' }, ready: true },
    { provider: 'openai', keys: { claude_api_key: 'k' }, ready: false },
    { provider: 'gemini', keys: { gemini_api_key: 'k' }, ready: true },
    { provider: 'gemini', keys: { claude_api_key: 'k', openai_api_key: 'k' }, ready: false },
  ])('$provider with $keys: $ready', async ({ provider, keys, ready }) => {
    const { aiReady } = await client({ keys, settings: { aiProvider: provider } });
    expect(await aiReady()).toBe(ready);
  });
});

describe('extractJson', () => {
  it.each([
    {
      name: 'a fenced block wins over a longer bare object',
      text: 'See {"a": 1, "long": "xxxxxxxxxx"}\n```json\n{"b": 2}\n```',
      value: { b: 2 },
    },
    { name: 'a fence without the word json', text: 'List:\n```\n[1, 2]\n```', value: [1, 2] },
    { name: 'a fenced block that does not parse gives way', text: '```json\n{oops}\n```\n{"c": 3}', value: { c: 3 } },
    { name: 'of two objects, the longer', text: 'first {"a": 1} then {"b": [1, 2, 3]}', value: { b: [1, 2, 3] } },
    { name: 'braces inside strings', text: 'A {"s": "}{"} and {"t": 2}', value: { s: '}{' } },
    { name: 'an escaped quote inside a string', text: 'A {"q": "say \\" }", "n": 1} and {"t": 2}', value: { q: 'say " }', n: 1 } },
    { name: 'a stray brace before the object', text: 'Note: { is stray. {"k": {"deep": true}}', value: { k: { deep: true } } },
  ])('$name', ({ text, value }) => {
    expect(extractJson(text)).toEqual(value);
  });

  it.each([
    { name: 'only unbalanced braces', text: 'Sorry, { this is not it' },
    { name: 'no braces', text: 'No JSON here.' },
  ])('fails with the format message: $name', ({ text }) => {
    expect(() => extractJson(text)).toThrow(new Error("The AI's answer wasn't in the expected format. Try again."));
  });
});

describe('imageBlock', () => {
  it('turns a Base64 image data URL into an image block', () => {
    expect(imageBlock('data:image/jpeg;base64,/9j/4AAQ')).toEqual({
      type: 'image',
      source: { type: 'base64', media_type: 'image/jpeg', data: '/9j/4AAQ' },
    });
  });

  it.each([
    'data:image/PNG;base64,iVBO',
    'data:text/plain;base64,aGk=',
    'data:image/png,iVBO',
    'https://example.com/a.png',
  ])('refuses %s', (url) => {
    expect(imageBlock(url)).toBeNull();
  });
});

describe('claudeWhy', () => {
  const READ = "Claude's answer couldn't be read.";
  const CAP = "This month's AI spending cap ($5) is reached.";
  const RAN_LONG = "Claude's answer ran long and got cut off. It will try again on the next run.";
  // `why` absent: the error's own text.
  it.each([
    { name: 'the cap error', error: new BudgetError('Spent it all.') },
    { name: 'a missing key', error: new Error('Add your Claude API key in Settings → AI Assistance first.') },
    { name: 'bare text about the key', error: 'Your API key was refused.' },
    { name: 'the cap text without its class', error: new Error(CAP) },
    { name: 'a cut-off answer', error: new Error(CUT_OFF), why: RAN_LONG },
    { name: 'anything else', error: new Error('Claude API error 500'), why: READ },
    { name: 'a network failure', error: "Couldn't connect to the server.", why: READ },
  ])('$name', ({ error, why }) => {
    expect(claudeWhy(error)).toBe(why ?? (error instanceof Error ? error.message : error));
  });
});
