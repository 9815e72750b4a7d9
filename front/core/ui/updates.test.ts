import { describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';

const ctx = usePage();
const offer = { version: '9.9.9', notes: 'Faster maps.' };
const load = () => import('./updates');

describe('installUpdate', () => {
  it('refuses without a check that found an update, and after one that then found nothing', async () => {
    const updates = await load();
    const { updater } = ctx.page.transport;
    await expect(updates.installUpdate()).rejects.toBe('No update to install. Check for updates first.');
    updater.check = offer;
    expect(await updates.checkForUpdate()).toEqual(offer);
    updater.check = null;
    expect(await updates.checkForUpdate()).toBeNull();
    expect(updater.pending).toBeNull();
    await expect(updates.installUpdate()).rejects.toBe('No update to install. Check for updates first.');
    expect(updater.installs).toBe(0);
  });

  it.each([
    { name: 'a known length', contentLength: 1000, chunks: [333, 333, 334], seen: [33, 67, 100, 100] },
    { name: 'no announced length', contentLength: 0, chunks: [400, 400, 200], seen: [null, null, null, 100] },
    { name: 'more bytes than announced', contentLength: 10, chunks: [8, 8], seen: [80, 100, 100] },
  ])('reports progress for $name, then restarts', async ({ contentLength, chunks, seen }) => {
    const updates = await load();
    const { updater } = ctx.page.transport;
    updater.check = offer;
    updater.install = { contentLength, chunks };
    await updates.checkForUpdate();
    const percents: (number | null)[] = [];
    await updates.installUpdate((p) => percents.push(p));
    expect(percents).toEqual(seen);
    expect([updater.installs, updater.restarts]).toEqual([1, 1]);
  });

  it('fails with the core’s text and keeps the update for another try', async () => {
    const updates = await load();
    const { updater } = ctx.page.transport;
    updater.check = offer;
    updater.install = { contentLength: 10, chunks: [5], error: "The update's signature doesn't match, so nothing was changed." };
    await updates.checkForUpdate();
    await expect(updates.installUpdate()).rejects.toBe("The update's signature doesn't match, so nothing was changed.");
    expect(updater.restarts).toBe(0);
    updater.install = { contentLength: 10, chunks: [10] };
    await updates.installUpdate();
    expect(updater.restarts).toBe(1);
  });
});

describe('checks', () => {
  it('are silent on failure from the timer, and give the reason to the button', async () => {
    const updates = await load();
    const { updater } = ctx.page.transport;
    updater.check = offer;
    await updates.checkForUpdate();
    updater.check = { error: "Couldn't connect to the server." };
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await updates.checkForUpdate()).toBeNull();
    expect(logged).toHaveBeenCalledWith('update check', "Couldn't connect to the server.");
    logged.mockRestore();
    await expect(updates.checkForUpdateNow()).rejects.toBe("Couldn't connect to the server.");
    // A failed check is no answer: the update found before is still there to install.
    expect(updater.pending).toEqual(offer);
  });

  it('never ask the core in a build without an update key', async () => {
    const updates = await load();
    const { updater } = ctx.page.transport;
    updater.configured = false;
    updater.check = offer;
    expect(await updates.updatesConfigured()).toBe(false);
    expect(await updates.checkForUpdateNow()).toBeNull();
    expect(updater.pending).toBeNull();
  });
});

it('reads the core’s version, and says 1.0.0 when it can’t', async () => {
  const updates = await load();
  expect(await updates.appVersion()).toMatch(/^\d+\.\d+\.\d+$/);
  const { setTransport } = await import('../../../framework/js/transport');
  setTransport({ invoke: () => Promise.reject('unknown command plugin:app|version'), listen: () => () => {} });
  expect(await updates.appVersion()).toBe('1.0.0');
  setTransport(ctx.page.transport);
});
