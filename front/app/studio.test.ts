// The client-work ticker on real SQLite, its jobs replaced by recorders.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { newFolder, usePage } from '../../tests/js/page';
import { insertRow } from '../../tests/js/rows';
import { syncFolderCommands } from '../../tests/js/syncFolder';

const current = usePage({ commands: syncFolderCommands() });
let studio: typeof import('./studio');
let ran: string[];
// The client-page publishers' registry that the loaded studio module filled.
let RESTYLE_PUBLISHERS: typeof import('../pages/restyle').RESTYLE_PUBLISHERS;

const JOB_NAMES = [
  'pollStudioLog',
  'checkRefusedPosts',
  'invoiceSignedProposals',
  'checkPayments',
  'markMissedUnlocks',
  'settleInvoiceStatuses',
  'runTimedAutomations',
  'resumeUnlocks',
  'closeExpiredGalleries',
  'closeOldProjectPages',
  'takeDownListedPages',
  'failStuckOutbox',
  'ensureCallBookable',
  'refreshSlotsIfStale',
] as const;

beforeEach(async () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  studio = await import('./studio');
  RESTYLE_PUBLISHERS = (await import('../pages/restyle')).RESTYLE_PUBLISHERS;
  ran = [];
  studio.STUDIO_JOBS.seedContractTemplates = async () => void ran.push('seedContractTemplates');
  studio.STUDIO_JOBS.seedTemplates = async () => void ran.push('seedTemplates');
  for (const name of JOB_NAMES) {
    studio.STUDIO_JOBS[name] = async () => {
      ran.push(name);
      return [`${name} said`];
    };
  }
  RESTYLE_PUBLISHERS.slots = async () => void ran.push('slots');
  // The first import loads the studio's whole module graph cold: over 10 s on a loaded two-CPU run.
}, 60_000);

afterEach(() => {
  vi.restoreAllMocks();
});

// The clients site is ready once the hosting is set up and its address is known.
const ready = (yes: boolean) =>
  current.page.settings.saveSettings(
    yes
      ? { sftpHost: 'sftp.example.test', sftpUsername: 'me', sftpBasePath: '/www/photo-review', snapshotBaseUrl: 'https://example.test/photo-review/' }
      : { sftpHost: '' },
  );

describe('runStudioJobs', () => {
  it.each([
    {
      name: 'with the clients site set up',
      ready: true,
      look: 0,
      jobs: [...JOB_NAMES, 'slots'],
    },
    {
      name: 'with the look up to date',
      ready: true,
      look: 3,
      jobs: [...JOB_NAMES],
    },
    {
      name: 'without hosting',
      ready: false,
      look: 0,
      jobs: ['checkRefusedPosts', 'invoiceSignedProposals', 'checkPayments', 'markMissedUnlocks', 'settleInvoiceStatuses', 'runTimedAutomations', 'takeDownListedPages', 'failStuckOutbox', 'ensureCallBookable', 'refreshSlotsIfStale'],
    },
  ])('$name runs its steps in order after seeding', async ({ ready: isReady, look, jobs }) => {
    await ready(isReady);
    await current.page.settings.saveSettings({ studioLookVersion: look });
    const messages = await studio.runStudioJobs();
    expect(ran).toEqual(['seedContractTemplates', 'seedTemplates', ...jobs]);
    expect(messages).toEqual(jobs.filter((j) => j !== 'slots').map((j) => `${j} said`));
    if (isReady) expect((await current.page.settings.loadSettings()).studioLookVersion).toBe(3);
  });

  it('records a failing step and runs the rest; a second run seeds nothing', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-03-10T12:00:00.000Z'));
    studio.STUDIO_JOBS.checkPayments = async () => {
      throw new Error('Stripe said no.');
    };
    await studio.runStudioJobs();
    expect((await current.page.settings.loadSettings()).studioLastError).toBe(
      '2026-03-10T12:00:00.000Z payments: Stripe said no.',
    );
    expect(ran).toContain('refreshSlotsIfStale');
    ran = [];
    await studio.runStudioJobs();
    expect(ran).not.toContain('seedTemplates');
    expect(ran).toContain('runTimedAutomations');
    vi.useRealTimers();
  });

  // The timer's run read the gallery before it was changed; "Check now" clicked meanwhile gets a
  // run of its own after it, shared by every click until it starts, while the timer shares the one
  // in flight.
  it('answers "Check now" during a run with one more run after it', async () => {
    await ready(true);
    let release = () => undefined as void;
    studio.STUDIO_JOBS.closeExpiredGalleries = async () => {
      ran.push('closeExpiredGalleries');
      if (ran.filter((j) => j === 'closeExpiredGalleries').length === 1) await new Promise<void>((r) => (release = r));
      return [`closed ${ran.filter((j) => j === 'closeExpiredGalleries').length}`];
    };
    const tick = studio.runStudioJobs();
    await vi.waitFor(() => expect(ran).toContain('closeExpiredGalleries'));
    expect(studio.runStudioJobs()).toBe(tick);
    const clicks = [studio.checkStudioNow(), studio.checkStudioNow()];
    expect(clicks[1]).toBe(clicks[0]);
    release();
    expect(await tick).toContain('closed 1');
    expect(await clicks[0]).toContain('closed 2');
    expect(ran.filter((j) => j === 'closeExpiredGalleries')).toHaveLength(2);
    // With nothing running, a click runs at once.
    expect(await studio.checkStudioNow()).toContain('closed 3');
  });

  it('looks for refused posts once a quarter hour, not on every run', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-03-10T12:00:00.000Z'));
    await studio.runStudioJobs();
    vi.setSystemTime(new Date('2026-03-10T12:14:00.000Z'));
    await studio.runStudioJobs();
    vi.setSystemTime(new Date('2026-03-10T12:15:00.000Z'));
    await studio.runStudioJobs();
    expect(ran.filter((j) => j === 'checkRefusedPosts')).toHaveLength(2);
    expect(ran.filter((j) => j === 'checkPayments')).toHaveLength(3);
    vi.useRealTimers();
  });

  it('ends the run when seeding fails, and does not seed again until the next start', async () => {
    studio.STUDIO_JOBS.seedTemplates = async () => {
      throw new Error('disk full');
    };
    await expect(studio.runStudioJobs()).rejects.toThrow('disk full');
    expect(ran).toEqual(['seedContractTemplates']);
    ran = [];
    await studio.runStudioJobs();
    expect(ran).not.toContain('seedContractTemplates');
    expect(ran).toContain('runTimedAutomations');
  });

  it('shares the run in flight and answers nothing off the main computer', async () => {
    const [a, b] = [studio.runStudioJobs(), studio.runStudioJobs()];
    expect(a).toBe(b);
    await a;
    expect(ran.filter((j) => j === 'runTimedAutomations')).toHaveLength(1);

    ran = [];
    await current.page.settings.saveSettings({ syncEnabled: true, syncMain: false });
    expect(await studio.runStudioJobs()).toEqual([]);
    expect(ran).toEqual([]);
  });

  it('answers nothing once main.json names another computer, before a pass here says so', async () => {
    const cloud = newFolder();
    writeFileSync(join(cloud, 'main.json'), JSON.stringify({ id: 'laptop000001', name: 'Laptop', at: '2026-03-01T00:00:00.000Z' }));
    await current.page.settings.saveSettings({ syncEnabled: true, syncFolder: cloud, syncMain: true });
    expect(await studio.runStudioJobs()).toEqual([]);
    expect(ran).toEqual([]);
  });
});

describe('republishLook', () => {
  it('publishes every live page, goes past a failure, and saves the look once', async () => {
    const handle = await current.page.db.db();
    const at = '2026-03-01T00:00:00.000Z';
    for (const [id, status] of [['G1', 'published'], ['G2', 'published'], ['G3', 'draft']]) {
      await insertRow(handle, 'galleries', { id, project_id: 'P1', slug: id, title: id, status, created_at: at });
    }
    const published: string[] = [];
    RESTYLE_PUBLISHERS.gallery = async (id) => {
      if (id === 'G1') throw new Error('upload failed');
      published.push(id);
    };
    await studio.republishLook();
    expect(published).toEqual(['G2']);
    expect(ran).toEqual(['slots']);
    expect(console.error).toHaveBeenCalledWith('look gallery', 'G1', expect.any(Error));
    expect((await current.page.settings.loadSettings()).studioLookVersion).toBe(3);
  });
});
