import { afterEach, describe, expect, it, vi } from 'vitest';
import { runPool, sequential, withTimeout } from './async';

afterEach(() => {
  vi.useRealTimers();
});

describe('withTimeout', () => {
  it.each([
    { ms: 30000, label: undefined, text: 'The request took longer than 30 seconds.' },
    { ms: 1400, label: 'The upload', text: 'The upload took longer than 1 seconds.' },
    { ms: 2500, label: 'The search', text: 'The search took longer than 3 seconds.' },
  ])('fails after $ms ms with "$text"', async ({ ms, label, text }) => {
    vi.useFakeTimers();
    const outcome = withTimeout(new Promise(() => {}), ms, label).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(ms);
    expect(await outcome).toBe(text);
  });

  it('passes the result or failure on and clears its timer', async () => {
    vi.useFakeTimers();
    await expect(withTimeout(Promise.resolve(7), 1000)).resolves.toBe(7);
    await expect(withTimeout(Promise.reject('refused'), 1000)).rejects.toBe('refused');
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('runPool', () => {
  // A step that records when it starts and ends, and waits for the test to let it finish.
  function tracked() {
    const started: number[] = [];
    const ended: number[] = [];
    const release = new Map<number, (fail?: unknown) => void>();
    let inFlight = 0;
    let most = 0;
    const step = (_: string, i: number) =>
      new Promise<void>((resolve, reject) => {
        started.push(i);
        most = Math.max(most, ++inFlight);
        release.set(i, (fail) => {
          inFlight--;
          ended.push(i);
          if (fail) reject(fail);
          else resolve();
        });
      });
    const finish = async (i: number, fail?: unknown) => {
      release.get(i)?.(fail);
      await new Promise((r) => setTimeout(r, 0));
    };
    return { step, started, ended, finish, most: () => most };
  }

  it('takes items in order with at most the worker count in flight', async () => {
    const t = tracked();
    const items = ['a', 'b', 'c', 'd', 'e'];
    const done = runPool(items, 2, t.step);
    await new Promise((r) => setTimeout(r, 0));
    expect(t.started).toEqual([0, 1]);
    await t.finish(1);
    expect(t.started).toEqual([0, 1, 2]);
    for (const i of [0, 2, 3, 4]) await t.finish(i);
    await done;
    expect(t.started).toEqual([0, 1, 2, 3, 4]);
    expect(t.most()).toBe(2);
  });

  it('starts no more workers than items', async () => {
    const t = tracked();
    const done = runPool(['a', 'b', 'c'], 8, t.step);
    await new Promise((r) => setTimeout(r, 0));
    expect(t.started).toEqual([0, 1, 2]);
    for (const i of [0, 1, 2]) await t.finish(i);
    await done;
    await runPool([], 4, t.step);
  });

  it('rejects with the first failure while the other workers finish', async () => {
    const t = tracked();
    const done = runPool(['a', 'b', 'c', 'd'], 2, t.step).catch((e: unknown) => e);
    await new Promise((r) => setTimeout(r, 0));
    await t.finish(0, 'item a failed');
    // The worker that failed stops; the other one carries on through the rest.
    await t.finish(1);
    await t.finish(2);
    await t.finish(3);
    expect(await done).toBe('item a failed');
    expect(t.started).toEqual([0, 1, 2, 3]);
  });

  it('starts no new item once the stop test says so', async () => {
    const t = tracked();
    let stopped = false;
    const done = runPool(['a', 'b', 'c', 'd'], 2, t.step, () => stopped);
    await new Promise((r) => setTimeout(r, 0));
    stopped = true;
    await t.finish(0);
    await t.finish(1);
    await done;
    expect(t.started).toEqual([0, 1]);
  });
});

describe('sequential', () => {
  it('starts each call after the one before has settled, in call order, even past a failure', async () => {
    const trace: string[] = [];
    const gates = new Map<string, () => void>();
    const run = sequential(async (name: string) => {
      trace.push(`start ${name}`);
      await new Promise<void>((resolve) => gates.set(name, resolve));
      trace.push(`end ${name}`);
      if (name === 'b') throw new Error('b failed');
      return name;
    });
    const a = run('a');
    const b = run('b');
    const c = run('c');
    const tick = () => new Promise((resolve) => setImmediate(resolve));
    await tick();
    expect(trace).toEqual(['start a']);
    gates.get('a')?.();
    await tick();
    gates.get('b')?.();
    await tick();
    gates.get('c')?.();
    await expect(a).resolves.toBe('a');
    await expect(b).rejects.toThrow('b failed');
    await expect(c).resolves.toBe('c');
    expect(trace).toEqual(['start a', 'end a', 'start b', 'end b', 'start c', 'end c']);
  });
});
