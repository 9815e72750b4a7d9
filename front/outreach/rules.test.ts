import { describe, expect, it } from 'vitest';
import { EDIT_TIP, FOLLOW_UP_PROMPT, HUMAN_RULES, LAST_NOTE_PROMPT, emailHints, pitchFormatRules } from './rules';

const wordsOf = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(' ');
const SIX = 'Salt and Ember patio lunch photos';

describe('emailHints', () => {
  it.each([
    ['first pitch of 45 words', 0, SIX, wordsOf(45), ''],
    ['first pitch of 44 words', 0, SIX, wordsOf(44), 'short; 60 to 90 words replied best'],
    ['first pitch of 110 words', 0, SIX, wordsOf(110), ''],
    ['first pitch of 111 words', 0, SIX, wordsOf(111), 'long for a first email; 60 to 90 words replied best'],
    ['follow-up of 70 words', 1, '', wordsOf(70), ''],
    ['follow-up of 71 words', 2, '', wordsOf(71), 'long for a follow-up; keep it under 60'],
    ['short follow-up', 1, '', wordsOf(10), ''],
  ])('length: %s', (_name, step, subject, body, length) => {
    expect(emailHints(step, subject, body).length).toBe(length);
  });

  it.each([
    ['8 words', 'One two three four five six seven eight', '5 or 6 words did best'],
    ['7 words', 'One two three four five six seven', ''],
    ['4 words', 'Salt and Ember patio', ''],
    ['3 words', 'Salt and Ember', '5 or 6 words did best'],
    ['empty', '', '5 or 6 words did best'],
    ['"re:" prefixes do not count', 'RE: re:Re: Salt and Ember', '5 or 6 words did best'],
    ['quick question, any case', 'A QUICK Question about Salt and Ember', '"Quick question" subjects got fewer replies than average'],
    ['quick question in a short subject', 'Quick question', '"Quick question" subjects got fewer replies than average'],
  ])('subject of a first pitch: %s', (_name, subject, hint) => {
    expect(emailHints(0, subject, wordsOf(60)).subject).toBe(hint);
  });

  it('never gives a follow-up a subject hint', () => {
    for (const subject of ['', 'Quick question', 'One two three four five six seven eight nine']) {
      expect(emailHints(1, subject, wordsOf(40)).subject).toBe('');
    }
  });

  const DASH = 'has a dash; a comma or period reads less machine-made';
  const STOCK = 'uses a stock follow-up line; say something new instead';
  const CALL = 'ends by asking for a call; a yes-or-no question about sending ideas does better';
  it.each([
    ['an em dash', 0, 'The patio — at noon — looked great.', DASH],
    ['an en dash', 1, 'Open 9–5 on weekdays.', DASH],
    ['a dash and a stock line: only the dash', 1, 'Just checking in — any thoughts?', DASH],
    ['just checking in', 1, 'Just checking in on the photos.', STOCK],
    ['circling back', 0, 'Circling back on this.', STOCK],
    ['following up on my previous email', 1, 'Following up on my previous email about the menu.', STOCK],
    ['I know youre busy, no apostrophe', 1, 'I know youre busy this week.', STOCK],
    ['haven’t heard back, curly apostrophe', 1, 'I haven’t heard back yet.', STOCK],
    ['a call in the last three lines', 0, 'Hi Sam,\n\nLine one.\nLine two.\nCould we hop on a call?\n', CALL],
    ['a quick chat', 0, 'Hi Sam,\nWorth a quick chat?', CALL],
    ['a meeting in a follow-up is fine', 1, 'Up for a meeting?', ''],
    ['a call above the last three lines', 0, 'We could call.\nOne.\nTwo.\nThree?', ''],
    ['"called" is not a call', 0, 'The place is called Ember.\nWant a few ideas?', ''],
    ['nothing', 0, 'Your patio looked great. Want a few ideas?', ''],
  ])('tone: %s', (_name, step, body, tone) => {
    expect(emailHints(step, SIX, body).tone).toBe(tone);
  });

  it('gives empty hints when nothing applies', () => {
    expect(emailHints(0, SIX, wordsOf(70))).toEqual({ subject: '', length: '', tone: '' });
  });
});

describe('writing rules', () => {
  it('opens every e-mail system text with the human rules, free of the habits they forbid', () => {
    expect(HUMAN_RULES.split('\n')[0]).toBe('Write like a person typing a quick, considered note, not like marketing copy.');
    for (const phrase of ['game-changer', 'unlock', '"not just X, but Y"', '"I hope this finds you well"', '"I\'d love to"']) {
      expect(HUMAN_RULES).toContain(phrase);
    }
    for (const text of [HUMAN_RULES, pitchFormatRules('photo review'), FOLLOW_UP_PROMPT, LAST_NOTE_PROMPT]) {
      expect(text).not.toMatch(/[—–!]/);
    }
  });

  it('names the link once and ends with the answer shape', () => {
    const rules = pitchFormatRules('photo review');
    expect(rules).toContain('{{snapshot}} exactly once, where you invite the reader to see the full free photo review.');
    expect(rules.endsWith('{"subject": "...", "body": "..."}')).toBe(true);
    expect(FOLLOW_UP_PROMPT.endsWith('{"body": "..."}')).toBe(true);
    expect(LAST_NOTE_PROMPT.endsWith('{"body": "..."}')).toBe(true);
    expect(EDIT_TIP).toBe(
      'Emails people edited by hand got 18% more replies than untouched ones. Even one changed line in your own words helps.',
    );
  });
});
