// The figures' arithmetic every benchmark shares, and the section they end in: medians and
// percentiles, times as the tables print them, the machine's line, and the section printed and
// appended to the file VISTREL_BENCH_OUT names.

import { appendFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';

export const sum = (xs: number[]) => xs.reduce((a, b) => a + b, 0);
/** The value at rank ⌈q·n⌉ of the sorted values. */
export const quantile = (xs: number[], q: number) =>
  [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.max(0, Math.ceil(q * xs.length) - 1))]!;
/** The middle value; of an even count, the upper of the two. */
export const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
/** The run whose `by` is the median, as median() picks it. */
export const medianBy = <T>(xs: T[], by: (x: T) => number): T => [...xs].sort((a, b) => by(a) - by(b))[Math.floor(xs.length / 2)]!;
const p95 = (xs: number[]) => quantile(xs, 0.95);
export const ms1 = (x: number) => `${x.toFixed(1)} ms`;
export const secs = (ms: number) => `${(ms / 1000).toFixed(2)} s`;

/** A table row of ours against the peer's, met when the medians' ratio is within `goal`. */
export function ratioRow(what: string, a: number[], b: number[], goal: number): string {
  const ratio = median(a) / median(b);
  return (
    `| ${what} | ≤ ${goal}× the peer | ${ms1(median(a))} median, ${ms1(p95(a))} p95 (×${ratio.toFixed(2)}) | ` +
    `${ratio <= goal ? 'met' : 'missed'} | ${ms1(median(b))} median, ${ms1(p95(b))} p95 |`
  );
}

export const loadAtEnd = () => `load average at the end ${loadavg().map((x) => x.toFixed(2)).join(' ')}`;
export const cpusAndLoad = () => `${cpus().length} CPUs; ${loadAtEnd()}`;
export const machineLine = () => `- ${cpusAndLoad()}.`;

/** Prints a section and appends it to the file VISTREL_BENCH_OUT names, if any. */
export function report(section: string): void {
  console.log(section);
  if (process.env.VISTREL_BENCH_OUT) appendFileSync(process.env.VISTREL_BENCH_OUT, section);
}
