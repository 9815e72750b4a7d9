// Half-price audits through Claude's message batches: the sites are measured now, only the AI
// requests wait in the batch, and a later poll reads the results and finishes each audit as a
// normal audit would. With another provider the same call audits the leads one by one.

import { fetch } from '../../../framework/js/http';
import { runPool, single } from '../../core/lib/async';
import { withRetry } from '../../core/ai/ai';
import {
  type AnswerBlock,
  type ClaudeUsage,
  type MessagesBody,
  BudgetError,
  buildBody,
  checkBudget,
  claudeHeaders,
  extractJson,
  logUsage,
  textOf,
} from '../../core/ai/claude';
import { AI_API_BASE, CLAUDE_BATCHES_PATH } from '../../core/settings/config';
import { db, now, uid } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { loadSettings } from '../../core/settings/settings';
import { readAnswer } from '../../core/ai/webAnswer';
import {
  type BatchLead,
  auditCall,
  auditFrom,
  auditLead,
  finishAudit,
  gatherForAudit,
  noSiteAudit,
  skipBelowMinimum,
  stripFacts,
} from './audit';
import * as sql from '../shared/db';
import type { StoredFacts } from '../shared/types';

interface SubmitProgress {
  done: number;
  total: number;
  // The lead being prepared, or "Sending to Claude".
  current: string;
}

export interface SubmitOutcome {
  // Requests sent in the batch.
  queued: number;
  // Leads completed without the batch: closed under the minimum, reviewed without a site, or
  // audited at the normal price by another provider.
  finished: number;
  errors: string[];
}

interface PollOutcome {
  finished: number;
  failed: number;
}

export interface OpenBatch {
  id: string;
  createdAt: string;
  total: number;
  status: string;
}

interface BatchEntry {
  custom_id: string;
  params: MessagesBody;
}

// The parts of a batch and of a result line this client reads.
interface BatchAnswer {
  id?: unknown;
  processing_status?: unknown;
  results_url?: unknown;
}

interface ResultLine {
  custom_id?: unknown;
  result?: {
    type?: unknown;
    message?: { model?: unknown; usage?: ClaudeUsage; stop_reason?: unknown; content?: unknown };
  };
}

const SENDING = 'Sending to Claude';

function batchesUrl(...parts: string[]): string {
  return [`${AI_API_BASE.claude}${CLAUDE_BATCHES_PATH}`, ...parts].join('/');
}

// The Claude key goes only to the configured API host: a results address elsewhere is replaced
// by the batch's documented results path there.
function resultsUrl(id: string, given: string): string {
  try {
    if (new URL(given).origin === new URL(AI_API_BASE.claude).origin) return given;
  } catch {
    // Not an address: the documented path.
  }
  return batchesUrl(encodeURIComponent(id), 'results');
}

async function oneByOne(
  leads: readonly BatchLead[],
  onProgress: (p: SubmitProgress) => void,
): Promise<SubmitOutcome> {
  const errors: string[] = [];
  let finished = 0;
  for (const [i, lead] of leads.entries()) {
    onProgress({ done: i, total: leads.length, current: lead.name });
    try {
      await auditLead(lead.id);
      finished++;
    } catch (e) {
      errors.push(`${lead.name}: ${errorText(e)}`);
      // Every later lead would meet the same cap.
      if (e instanceof BudgetError) break;
    }
  }
  return { queued: 0, finished, errors };
}

// Leads a submission in this window is preparing or sending: recorded in no batch yet.
const submitting = new Set<string>();

// Leads already in an open batch, or in a submission under way, are left out: each lead is paid
// for once, whoever asks for it again meanwhile.
export async function submitAuditBatch(
  asked: readonly BatchLead[],
  onProgress: (p: SubmitProgress) => void = () => {},
): Promise<SubmitOutcome> {
  await checkBudget();
  // Claimed before the look-up: a submission that ends meanwhile has recorded its batch by then.
  const claimed: BatchLead[] = [];
  for (const lead of asked) {
    if (submitting.has(lead.id)) continue;
    submitting.add(lead.id);
    claimed.push(lead);
  }
  try {
    const open = await leadsInOpenBatches();
    return await submitLeads(claimed.filter((l) => !open.has(l.id)), onProgress);
  } finally {
    for (const l of claimed) submitting.delete(l.id);
  }
}

async function submitLeads(leads: readonly BatchLead[], onProgress: (p: SubmitProgress) => void): Promise<SubmitOutcome> {
  const settings = await loadSettings();
  if (settings.aiProvider !== 'claude') return oneByOne(leads, onProgress);

  const total = leads.length;
  const errors: string[] = [];
  const slots: ({ entry: BatchEntry; facts: StoredFacts; emails: string[] } | null)[] = leads.map(() => null);
  let done = 0;
  let finished = 0;

  await runPool(leads, 3, async (lead, index) => {
    onProgress({ done, total, current: lead.name });
    try {
      if (await skipBelowMinimum(lead.id)) {
        finished++;
      } else {
        const { lead: gathered, facts } = await gatherForAudit(lead.id);
        if (facts) {
          // No gear text yet, as in runClaudeAudit: it comes with the voice engine.
          const request = auditCall(gathered, facts, settings.voiceStyle, '');
          slots[index] = {
            entry: { custom_id: lead.id, params: buildBody(request, settings.claudeModel) },
            facts: stripFacts(facts),
            emails: facts.emails,
          };
        } else {
          await finishAudit(lead.id, noSiteAudit(gathered), []);
          finished++;
        }
      }
    } catch (e) {
      errors.push(`${lead.name}: ${errorText(e)}`);
    }
    done++;
  });

  const prepared = slots.filter((s) => s !== null);
  if (!prepared.length) return { queued: 0, finished, errors };
  onProgress({ done, total, current: SENDING });

  const headers = await claudeHeaders();
  const body = JSON.stringify({ requests: prepared.map((p) => p.entry) });
  const res = await withRetry(
    () => fetch(batchesUrl(), { method: 'POST', headers, body }),
    (status) => status === 429 || status === 529,
  );
  const failed = (status: number) => `Claude batch error ${status}`;
  const batch = await readAnswer<BatchAnswer>(res, { failed, unreadable: failed(res.status) });
  if (typeof batch.id !== 'string' || !batch.id) throw new Error(failed(res.status));
  const batchId = batch.id;

  // Items first, the job row last: a poll reads only batches that have a job row, so it never
  // finds one whose items are still to come.
  const handle = await db();
  try {
    await sql.insertBatchItems(
      handle,
      prepared.map((p) => ({
        id: uid(),
        batch_id: batchId,
        lead_id: p.entry.custom_id,
        facts: JSON.stringify(p.facts),
        emails: JSON.stringify(p.emails),
      })),
    );
    await sql.insertBatchJob(handle, {
      id: batchId,
      kind: 'audit',
      created_at: now(),
      total: prepared.length,
      status: 'in_progress',
    });
  } catch {
    // Unrecorded, its results could never be read: take it back rather than pay for it.
    await sql.deleteBatchItems(handle, batchId).catch(() => undefined);
    await fetch(batchesUrl(encodeURIComponent(batchId), 'cancel'), { method: 'POST', headers }).catch(
      () => undefined,
    );
    throw new Error("The batch couldn't be saved on this computer, so it was cancelled at Claude. Try again.");
  }
  return { queued: prepared.length, finished, errors };
}

async function closeBatch(batchId: string): Promise<void> {
  const handle = await db();
  await sql.markBatchDone(handle, batchId);
  await sql.deleteBatchItems(handle, batchId);
}

// Each line is one lead's result; anything wrong with a line fails that lead alone.
async function applyResults(batchId: string, text: string, model: string): Promise<PollOutcome> {
  const items = new Map((await sql.selectBatchItems(await db(), batchId)).map((i) => [i.lead_id, i]));
  let finished = 0;
  let failed = 0;
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    let parsed: ResultLine;
    try {
      parsed = JSON.parse(line) as ResultLine;
    } catch {
      continue;
    }
    const item = typeof parsed?.custom_id === 'string' ? items.get(parsed.custom_id) : undefined;
    if (!item) continue;
    // A repeated line must not finish the lead twice.
    items.delete(item.lead_id);
    const message = parsed.result?.message;
    if (parsed.result?.type !== 'succeeded' || !message || typeof message !== 'object') {
      failed++;
      continue;
    }
    try {
      await logUsage('audit', typeof message.model === 'string' && message.model ? message.model : model, message.usage, {
        batch: true,
      });
      if (message.stop_reason === 'max_tokens') {
        failed++;
        continue;
      }
      const blocks = Array.isArray(message.content) ? (message.content as AnswerBlock[]) : [];
      const json = extractJson(textOf(blocks));
      await finishAudit(item.lead_id, auditFrom(json, JSON.parse(item.facts) as StoredFacts), JSON.parse(item.emails));
      finished++;
    } catch {
      failed++;
    }
  }
  return { finished, failed };
}

export async function pollAuditBatches(): Promise<PollOutcome> {
  const open = await sql.selectOpenBatches(await db());
  const totals: PollOutcome = { finished: 0, failed: 0 };
  if (!open.length) return totals;
  const headers = await claudeHeaders();
  const { claudeModel } = await loadSettings();

  for (const job of open) {
    // Network and provider trouble leaves the batch for the next poll.
    try {
      const res = await fetch(batchesUrl(encodeURIComponent(job.id)), { headers });
      if (res.status === 404) {
        await closeBatch(job.id);
        continue;
      }
      if (!res.ok) continue;
      const batch = (await res.json()) as BatchAnswer;
      if (batch.processing_status !== 'ended' || typeof batch.results_url !== 'string' || !batch.results_url) continue;
      const results = await fetch(resultsUrl(job.id, batch.results_url), { headers });
      if (!results.ok) continue;
      const text = await results.text();
      const outcome = await applyResults(job.id, text, claudeModel);
      totals.finished += outcome.finished;
      totals.failed += outcome.failed;
      await closeBatch(job.id);
    } catch {
      // Next poll.
    }
  }
  return totals;
}

export const pollAuditBatchesOnce = single(pollAuditBatches);

export async function listOpenBatches(): Promise<OpenBatch[]> {
  return (await sql.selectOpenBatches(await db())).map((r) => ({
    id: r.id,
    createdAt: r.created_at,
    total: r.total ?? 0,
    status: r.status,
  }));
}

export async function leadsInOpenBatches(): Promise<Set<string>> {
  return new Set(await sql.selectLeadIdsInOpenBatches(await db()));
}
