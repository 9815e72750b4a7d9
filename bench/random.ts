// Deterministic generators for the benchmarks' fixtures: the same sequence in every engine and run.

// mulberry32: small and fast.
export function random(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const pick = <T>(rnd: () => number, xs: readonly T[]): T => xs[Math.floor(rnd() * xs.length)]!;

// For generated clients and their projects.
export const FIRST_NAMES = ['Maya', 'Ravi', 'Ana', 'Jon', 'Lee', 'Sam', 'Noor', 'Eli', 'Kai', 'Ivy', 'Omar', 'Tess'];
export const LAST_NAMES = ['Lin', 'Shah', 'Ortiz', 'Berg', 'Okafor', 'Kim', 'Novak', 'Reyes', 'Hale', 'Moreau'];
export const SHOOT_KINDS = ['wedding', 'headshots', 'brand day', 'family session', 'gala', 'product shoot', 'engagement'];
