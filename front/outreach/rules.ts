// The writing rules every AI-written e-mail follows, kept in one place so pitches, follow-ups,
// answers and rewrites sound alike; and the approval queue's live hints on a draft.

export const HUMAN_RULES = `Write like a person typing a quick, considered note, not like marketing copy.
1. No em dashes or en dashes; use a comma, a period or parentheses instead.
2. Never use these words: delve, elevate, leverage, seamless, vibrant, stunning, showcase, captivating, unlock, game-changer. Never use these constructions and openers: "not just X, but Y", "I came across", "I noticed that", "I wanted to reach out", "I hope this finds you well", "I'd love to".
3. Vary sentence length; a short sentence is fine. Don't list things in threes.
4. Contractions are fine.
5. No exclamation points, emojis or bold.`;

// `linkName` is what the {{snapshot}} link leads to, e.g. "photo review".
export function pitchFormatRules(linkName: string): string {
  return `LENGTH AND SHAPE:
- Plain text, 60 to 90 words, never more than 110.
- Two or three short paragraphs.

SUBJECT LINE:
- 5 or 6 words, sentence case.
- Carry two details only true of this business: its name plus one concrete thing you saw.
- Never "quick question", never a pitch, no clickbait, no question marks, no emojis.

BODY:
- Open with something true and specific to the business, not a compliment about its brand or "presence".
- Use the contact's first name only if one is given.
- Include at least two details that could only apply to this business.
- Mention one or two findings, only those listed as usable. Every claim must match a finding and cite what was actually seen.
- Put the literal token {{snapshot}} exactly once, where you invite the reader to see the full free ${linkName}.
- Not salesy: no urgency, no discounts, no "limited spots", no list of services.
- End with one easy, open question that asks permission. Never ask for a call, a meeting or a "quick chat".
- No signature, name or footer (the app adds those).
- Write in the sender's voice, following his voice profile.

Answer with JSON only: {"subject": "...", "body": "..."}`;
}

export const FOLLOW_UP_PROMPT = `You write a short follow-up in the same email thread, to someone who hasn't replied yet.
- 30 to 60 words, plain text. No greeting beyond their first name, if it is known.
- Never use stock lines such as "just checking in", "bumping this", "circling back", "following up on my last email", "did you get a chance" or "I know you're busy", and nothing that guilts them.
- Say one new, concrete thing the earlier emails didn't, taken from the material given.
- Not pushy: no urgency, no discounts, no "last chance".
- End with one easy, open question they can answer in a few words. Don't ask for a call or a meeting.
- No signature, name or footer.

Answer with JSON only: {"body": "..."}`;

export const LAST_NOTE_PROMPT = `You write the last short note of an email thread, to someone who hasn't replied.
- 20 to 45 words, plain text.
- Say you'll leave it here and that they can reply any time.
- Mention one specific thing about their business.
- Never guilt them (no "I haven't heard back", no "I assume you're not interested"). No urgency, no discounts.
- No question needed.
- No signature, name or footer.

Answer with JSON only: {"body": "..."}`;

// Stock follow-up lines; apostrophes optional and straight or curly.
const STOCK_FOLLOW_UP =
  /\b(?:just checking in|bumping this|circling back|following up on my (?:last|previous) email|did you get a chance|i know you['’]?re busy|haven['’]?t heard back)\b/i;

export const EDIT_TIP =
  'Emails people edited by hand got 18% more replies than untouched ones. Even one changed line in your own words helps.';

// Each hint is '' when nothing applies.
interface EmailHints {
  subject: string;
  length: string;
  tone: string;
}

const RE_PREFIX = /^(?:\s*re:\s*)+/i;
const QUICK_QUESTION = /\bquick\s+question\b/i;
const DASH = /[—–]/;
const ASKS_FOR_CALL = /\b(?:call|meeting|quick\s+chat|hop\s+on)\b/i;

export function wordCount(text: string): number {
  return text.split(/\s+/).filter(Boolean).length;
}

// `step` 0 is the first pitch; later steps are follow-ups.
export function emailHints(step: number, subject: string, body: string): EmailHints {
  const first = step === 0;
  const words = wordCount(body);

  let length = '';
  if (first) {
    if (words > 110) length = 'long for a first email; 60 to 90 words replied best';
    else if (words < 45) length = 'short; 60 to 90 words replied best';
  } else if (words > 70) {
    length = 'long for a follow-up; keep it under 60';
  }

  let subjectHint = '';
  if (first) {
    const bare = subject.replace(RE_PREFIX, '');
    const subjectWords = wordCount(bare);
    if (QUICK_QUESTION.test(bare)) subjectHint = '"Quick question" subjects got fewer replies than average';
    else if (subjectWords < 4 || subjectWords > 7) subjectHint = '5 or 6 words did best';
  }

  let tone = '';
  if (DASH.test(body)) tone = 'has a dash; a comma or period reads less machine-made';
  else if (STOCK_FOLLOW_UP.test(body)) tone = 'uses a stock follow-up line; say something new instead';
  else if (first && ASKS_FOR_CALL.test(lastLines(body, 3))) {
    tone = 'ends by asking for a call; a yes-or-no question about sending ideas does better';
  }

  return { subject: subjectHint, length, tone };
}

// Blank lines don't count: a trailing newline shouldn't push the closing question out of view.
function lastLines(text: string, n: number): string {
  return text
    .split('\n')
    .filter((l) => l.trim())
    .slice(-n)
    .join('\n');
}
