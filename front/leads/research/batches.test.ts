// Half-price batch audits on real SQLite against the AI stub's message batches, with the site
// facts under the test's control.

import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { batchLine, claudeMessage, errored, openaiResponse, succeeded, useAiStub } from '../../../tests/js/aiStub';
import type { SettingsPatch } from '../../core/settings/settings';
import type { SiteFacts } from '../shared/types';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

const site = vi.hoisted(() => ({ pages: new Map<string, unknown>() }));
vi.mock('./siteFacts', async (original) => ({
  ...(await original<object>()),
  collectSiteFacts: async (url: string) =>
    site.pages.get(url) ?? (await original<typeof import('./siteFacts')>()).emptyFacts(),
}));

const stub = useAiStub();

// Another host on loopback, counting what reaches it: a results address that is not the API's.
let elsewhere: Server;
let elsewhereHits = 0;
beforeAll(async () => {
  elsewhere = createServer((_req, res) => {
    elsewhereHits++;
    res.writeHead(200, { connection: 'close' }).end('');
  });
  await new Promise<void>((resolve) => elsewhere.listen(0, '127.0.0.1', resolve));
});
afterAll(() => new Promise<void>((resolve) => elsewhere.close(() => resolve())));

const SITE = 'https://rosiebakes.com';

function facts(): SiteFacts {
  return {
    requestedUrl: SITE,
    finalUrl: `${SITE}/`,
    reachable: true,
    https: true,
    status: 200,
    platform: null,
    hasFavicon: true,
    copyrightYear: null,
    logoIsSvg: null,
    logoFound: false,
    fontFamilies: [],
    colorCount: 2,
    socials: {},
    emails: ['rosie@rosiebakes.com'],
    title: 'Rosie Bakes',
    metaDescription: '',
    mobileScore: null,
    desktopScore: null,
    photos: {
      imageCount: 3,
      stockSources: [],
      measuredCount: 3,
      lowResCount: 1,
      maxLongSide: 1400,
      cameraFileNames: [],
      missingAlt: 0,
      hasGallery: false,
      listingPhotoCount: null,
      listingOwnerPhotoCount: null,
    },
    text: 'Fresh sourdough.',
    screenshotDesktop: null,
    screenshotMobile: null,
    sampleImages: [],
  };
}

const REVIEW = {
  stage: 'new',
  findings: [{ check: 'hero', severity: 'medium', observation: 'o', evidence: 'e', confidence: 0.9, pitchable: true }],
  quick_win: 'q',
  summary: 'Batch review.',
  owner_name: null,
  shoot_idea: 's',
  shot_ideas: [],
};
const USAGE = { input_tokens: 1000, output_tokens: 500 };
const reviewMessage = (extra: Record<string, unknown> = {}) =>
  claudeMessage(JSON.stringify(REVIEW), { usage: USAGE, ...extra });

async function prepare(settings: SettingsPatch = {}, keys: Record<string, string> = { claude_api_key: 'sk-ant-test' }) {
  for (const [key, value] of Object.entries(keys)) await stub.page.transport.invoke('secret_set', { key, value });
  await stub.page.settings.saveSettings(settings);
  site.pages.clear();
  site.pages.set(SITE, facts());
  elsewhereHits = 0;
  return import('./batches');
}

const handle = () => stub.page.db.db();

async function lead(id: string, fields: Record<string, unknown> = {}): Promise<{ id: string; name: string }> {
  const row: Record<string, unknown> = {
    id,
    name: `Lead ${id}`,
    status: 'new',
    website: SITE,
    domain: 'rosiebakes.com',
    // The site's own address is kept, so no contact search runs.
    email: `${id}@rosiebakes.com`,
    created_at: '2026-01-01T00:00:00.000Z',
    updated_at: '2026-01-01T00:00:00.000Z',
    ...fields,
  };
  const columns = Object.keys(row);
  // Column names come from this file's fixtures.
  await (await handle()).execute(
    `INSERT INTO leads (${columns.join(', ')}) VALUES (${columns.map((_, i) => `$${i + 1}`).join(', ')})`,
    Object.values(row),
  );
  return { id, name: row.name as string };
}

// An open batch recorded as if submitted earlier, with one item per lead id.
async function openBatch(id: string, leadIds: string[]): Promise<void> {
  const db = await handle();
  await db.execute('INSERT INTO batch_jobs (id, kind, created_at, total, status) VALUES ($1, $2, $3, $4, $5)', [
    id,
    'audit',
    '2026-01-01T00:00:00.000Z',
    leadIds.length,
    'in_progress',
  ]);
  for (const leadId of leadIds) {
    await db.execute('INSERT INTO batch_items (id, batch_id, lead_id, facts, emails) VALUES ($1, $2, $3, $4, $5)', [
      `item-${leadId}`,
      id,
      leadId,
      '{"reachable":true}',
      '[]',
    ]);
  }
}

async function leadRow(id: string) {
  return (await import('../store/store')).getLead(id);
}

async function rows(sql: string) {
  return (await handle()).select(sql);
}

const sent = (method: string, path: string) => stub.ai.requests.filter((r) => r.method === method && r.path === path);

describe('submitting', () => {
  it('measures now, sends one request per lead, records the batch, and reads the results later', async () => {
    const { submitAuditBatch, pollAuditBatches, listOpenBatches, leadsInOpenBatches } = await prepare();
    const leads = [];
    for (const id of ['ok', 'err', 'cut', 'bad', 'gone']) leads.push(await lead(id));
    await lead('stranger');

    const progress: string[] = [];
    const outcome = await submitAuditBatch(leads, (p) => progress.push(p.current));
    expect(outcome).toEqual({ queued: 5, finished: 0, errors: [] });
    expect(progress.at(-1)).toBe('Sending to Claude');

    const [post] = sent('POST', '/v1/messages/batches');
    const { auditCall } = await import('./audit');
    const { buildBody } = await import('../../core/ai/claude');
    const requests = (post?.body as { requests: { custom_id: string; params: unknown }[] }).requests;
    expect(requests.map((r) => r.custom_id)).toEqual(['ok', 'err', 'cut', 'bad', 'gone']);
    expect(requests[0]?.params).toEqual(buildBody(auditCall((await leadRow('ok'))!, facts(), '', ''), 'claude-sonnet-5-5'));
    expect(post?.headers['x-api-key']).toBe('sk-ant-test');

    expect(await listOpenBatches()).toEqual([
      { id: 'msgbatch_0001', createdAt: expect.any(String), total: 5, status: 'in_progress' },
    ]);
    expect([...(await leadsInOpenBatches())].sort()).toEqual(['bad', 'cut', 'err', 'gone', 'ok']);
    const [item] = await rows("SELECT facts, emails FROM batch_items WHERE lead_id = 'ok'");
    expect(JSON.parse(item?.facts as string)).not.toHaveProperty('text');
    expect(JSON.parse(item?.emails as string)).toEqual(['rosie@rosiebakes.com']);

    // Meanwhile one lead is deleted.
    await (await import('../store/store')).deleteLead('gone');
    stub.ai.reply('/v1/messages/batches/msgbatch_0001/results', {
      jsonl: [
        batchLine('ok', succeeded(reviewMessage())),
        '{"custom_id": "err", "result": ',
        batchLine('err', errored()),
        batchLine('cut', succeeded(reviewMessage({ stop_reason: 'max_tokens' }))),
        batchLine('bad', succeeded(claudeMessage('No JSON here.', { usage: USAGE }))),
        batchLine('gone', succeeded(reviewMessage())),
        batchLine('stranger', succeeded(reviewMessage())),
        '',
      ],
    });
    expect(await pollAuditBatches()).toEqual({ finished: 1, failed: 4 });

    expect(await leadRow('ok')).toMatchObject({ status: 'audited', audit: { summary: 'Batch review.' } });
    for (const id of ['err', 'cut', 'bad', 'stranger']) expect(await leadRow(id)).toMatchObject({ status: 'new', audit: null });
    // ok, cut, bad and gone were answered and billed, at half price.
    const usage = await rows('SELECT kind, cost_usd FROM usage');
    expect(usage).toHaveLength(4);
    for (const u of usage) expect(u).toEqual({ kind: 'audit', cost_usd: expect.closeTo(0.0035, 12) });
    expect(await listOpenBatches()).toEqual([]);
    expect(await rows('SELECT * FROM batch_items')).toEqual([]);
  });

  it('closes a lead under the minimum and reviews one without a site there and then; only the rest is sent', async () => {
    const { submitAuditBatch } = await prepare({
      minLeadScore: 50,
      weightGap: 0.2,
      weightStage: 0.5,
      weightDistance: 2,
      radiusKm: 40,
    });
    const far = await lead('far', { distance_km: 200 });
    const bare = await lead('bare', { website: '', domain: '', distance_km: 5 });
    const near = await lead('near', { distance_km: 5 });
    stub.ai.reply('/v1/messages', { json: claudeMessage('{"website": null}') });

    expect(await submitAuditBatch([far, bare, near])).toEqual({ queued: 1, finished: 2, errors: [] });
    expect(await leadRow('far')).toMatchObject({ status: 'closed', score: 45 });
    expect((await leadRow('bare'))?.audit?.findings[0]?.observation).toMatch(/^There's no website/);
    const [post] = sent('POST', '/v1/messages/batches');
    expect((post?.body as { requests: { custom_id: string }[] }).requests.map((r) => r.custom_id)).toEqual(['near']);
  });

  it('with another provider audits each lead now at the normal price', async () => {
    const { submitAuditBatch } = await prepare({ aiProvider: 'openai' }, { openai_api_key: 'sk-oa' });
    const leads = [await lead('a'), await lead('b')];
    stub.ai.reply('/v1/responses', { json: openaiResponse(JSON.stringify(REVIEW)) }, { json: openaiResponse(JSON.stringify(REVIEW)) });

    expect(await submitAuditBatch(leads)).toEqual({ queued: 0, finished: 2, errors: [] });
    expect(sent('POST', '/v1/messages/batches')).toEqual([]);
    expect(await leadRow('b')).toMatchObject({ status: 'audited' });
  });

  it('takes the batch back when it cannot be recorded', async () => {
    const { submitAuditBatch, listOpenBatches } = await prepare();
    await (await handle()).execute(
      "CREATE TRIGGER no_jobs BEFORE INSERT ON batch_jobs BEGIN SELECT RAISE(ABORT, 'disk full'); END",
    );
    await expect(submitAuditBatch([await lead('a')])).rejects.toThrow(
      "The batch couldn't be saved on this computer, so it was cancelled at Claude. Try again.",
    );
    expect(sent('POST', '/v1/messages/batches/msgbatch_0001/cancel')).toHaveLength(1);
    expect(await rows('SELECT * FROM batch_items')).toEqual([]);
    expect(await listOpenBatches()).toEqual([]);
  });

  it('leaves out a lead already in an open batch or in a submission under way', async () => {
    const { submitAuditBatch } = await prepare();
    const [waiting, a, b] = [await lead('waiting'), await lead('a'), await lead('b')];
    await openBatch('msgbatch_old', ['waiting']);
    // Two overlapping submissions of the same leads, and one of a lead whose batch is open.
    const outcomes = await Promise.all([submitAuditBatch([a, b]), submitAuditBatch([b, a]), submitAuditBatch([waiting])]);
    expect(outcomes.map((o) => o.queued).sort()).toEqual([0, 0, 2]);
    const requests = sent('POST', '/v1/messages/batches').flatMap((p) => (p.body as { requests: { custom_id: string }[] }).requests);
    expect(requests.map((r) => r.custom_id).sort()).toEqual(['a', 'b']);
    expect(await rows("SELECT lead_id FROM batch_items WHERE batch_id != 'msgbatch_old' ORDER BY lead_id")).toEqual([
      { lead_id: 'a' },
      { lead_id: 'b' },
    ]);
    // Once recorded, the batch keeps them out of a later submission too.
    expect(await submitAuditBatch([a])).toEqual({ queued: 0, finished: 0, errors: [] });
  });

  it('a refused batch fails with the provider message, and nothing is recorded', async () => {
    const { submitAuditBatch, listOpenBatches } = await prepare();
    stub.ai.reply('/v1/messages/batches', {
      status: 400,
      json: { type: 'error', error: { type: 'invalid_request_error', message: 'requests: too many' } },
    });
    await expect(submitAuditBatch([await lead('a')])).rejects.toThrow('requests: too many');
    stub.ai.reply('/v1/messages/batches', { json: { type: 'message_batch' } });
    await expect(submitAuditBatch([await lead('b')])).rejects.toThrow('Claude batch error 200');
    expect(await listOpenBatches()).toEqual([]);
  });
});

describe('polling', () => {
  it.each([
    { name: 'gone at the provider (404): closed without results', reply: undefined, open: false },
    { name: 'a server error: left for the next poll', reply: { status: 500, json: {} }, open: true },
    {
      name: 'still running: left for the next poll',
      reply: { json: { id: 'b/1 x', processing_status: 'in_progress', results_url: null } },
      open: true,
    },
  ])('a batch $name', async ({ reply, open }) => {
    const { pollAuditBatches, listOpenBatches } = await prepare();
    await lead('a');
    await openBatch('b/1 x', ['a']);
    if (reply) stub.ai.reply('/v1/messages/batches/b%2F1%20x', reply);

    expect(await pollAuditBatches()).toEqual({ finished: 0, failed: 0 });
    expect(stub.ai.requests.map((r) => r.path)).toEqual(['/v1/messages/batches/b%2F1%20x']);
    expect((await listOpenBatches()).length).toBe(open ? 1 : 0);
    expect((await rows('SELECT * FROM batch_items')).length).toBe(open ? 1 : 0);
    expect(await leadRow('a')).toMatchObject({ status: 'new', audit: null });
  });

  it('reads results elsewhere only from the API host, with the key', async () => {
    const { pollAuditBatches } = await prepare();
    await lead('a');
    await openBatch('msgbatch_x', ['a']);
    const foreign = `http://127.0.0.1:${(elsewhere.address() as AddressInfo).port}/results.jsonl`;
    stub.ai.reply('/v1/messages/batches/msgbatch_x', {
      json: { id: 'msgbatch_x', processing_status: 'ended', results_url: foreign },
    });
    stub.ai.reply('/v1/messages/batches/msgbatch_x/results', { jsonl: [batchLine('a', succeeded(reviewMessage()))] });

    expect(await pollAuditBatches()).toEqual({ finished: 1, failed: 0 });
    expect(elsewhereHits).toBe(0);
    const [results] = sent('GET', '/v1/messages/batches/msgbatch_x/results');
    expect(results?.headers['x-api-key']).toBe('sk-ant-test');
  });

  it('keeps one poll in flight: a second caller shares it', async () => {
    const { pollAuditBatchesOnce } = await prepare();
    await lead('a');
    await openBatch('msgbatch_y', ['a']);
    stub.ai.reply('/v1/messages/batches/msgbatch_y', {
      json: { id: 'msgbatch_y', processing_status: 'in_progress', results_url: null },
      delayMs: 100,
    });

    const [first, second] = await Promise.all([pollAuditBatchesOnce(), pollAuditBatchesOnce()]);
    expect(second).toBe(first);
    expect(sent('GET', '/v1/messages/batches/msgbatch_y')).toHaveLength(1);
  });
});
