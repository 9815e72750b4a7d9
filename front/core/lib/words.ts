// Counted words in the app's messages.

// "1 payment", "2 payments".
export function plural(n: number, word: string, many = `${word}s`): string {
  return `${n} ${n === 1 ? word : many}`;
}
