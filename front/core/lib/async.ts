// Waits, time limits, serial queues and bounded concurrency for jobs that call outside services.

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The failure withTimeout gives; also for a limit that another layer (the HTTP bridge) enforced.
export function tookTooLong(ms: number, label = 'The request'): Error {
  return new Error(`${label} took longer than ${Math.round(ms / 1000)} seconds.`);
}

// The promise's result, or a failure naming what took too long once ms have passed.
export function withTimeout<T>(promise: Promise<T>, ms: number, label = 'The request'): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(tookTooLong(ms, label)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Runs step over the items with at most `workers` of them in flight, taking items in order.
// The first failure rejects the pool; the other workers still finish what they started and go on
// while items are left. Once stop() returns true no new item starts.
export async function runPool<T>(
  items: readonly T[],
  workers: number,
  step: (item: T, index: number) => Promise<unknown>,
  stop: () => boolean = () => false,
): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < items.length && !stop()) {
      const index = next++;
      await step(items[index] as T, index);
    }
  };
  await Promise.all(Array.from({ length: Math.min(workers, items.length) }, worker));
}

// Runs calls of fn one after another, in the order they were made; a call that fails does not
// hold up or fail the ones after it.
export function sequential<A extends unknown[], T>(fn: (...args: A) => Promise<T>): (...args: A) => Promise<T> {
  let tail: Promise<unknown> = Promise.resolve();
  return (...args: A) => {
    const run = tail.then(() => fn(...args));
    tail = run.catch(() => undefined);
    return run;
  };
}

// A queue of jobs of any kind: each starts once the one before it has settled.
export function jobQueue(): <T>(work: () => Promise<T>) => Promise<T> {
  const run = sequential((work: () => Promise<unknown>) => work());
  return <T>(work: () => Promise<T>) => run(work) as Promise<T>;
}

// A job that can overlap itself keeps one run in flight: a second caller gets the running run.
export function single<T>(run: () => Promise<T>): () => Promise<T> {
  return singleOrFresh(run).shared;
}

// One run in flight, with two ways in: `shared` answers the running run (a timer's tick), `fresh` a
// run started once the running one has settled (a "Check now" clicked meanwhile must see what
// changed since that run began), which every `fresh` call made meanwhile shares.
export function singleOrFresh<T>(run: () => Promise<T>): { shared: () => Promise<T>; fresh: () => Promise<T> } {
  let running: Promise<T> | null = null;
  let next: Promise<T> | null = null;
  const start = () => {
    const current: Promise<T> = run().finally(() => {
      if (running === current) running = null;
    });
    running = current;
    return current;
  };
  const shared = () => running ?? next ?? start();
  const fresh = () => {
    if (!running) return next ?? start();
    next ??= running.then(
      () => undefined,
      () => undefined,
    ).then(() => {
      next = null;
      return start();
    });
    return next;
  };
  return { shared, fresh };
}
