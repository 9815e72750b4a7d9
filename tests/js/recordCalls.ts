import { setTransport } from '../../framework/js/transport';

export type RecordedCall = [name: string, args: Record<string, unknown> | undefined];

// Puts in a transport that records every command the core is asked for and answers each with
// `answer`. The caller puts the real transport back with setTransport(null).
export function recordCalls(answer: unknown): RecordedCall[] {
  const calls: RecordedCall[] = [];
  setTransport({
    invoke: async (name, args) => {
      calls.push([name, args]);
      return answer;
    },
    listen: () => () => {},
  });
  return calls;
}
