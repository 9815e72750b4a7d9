// The contract assistant on the AI stub: what it asks for, and how it reads and repairs the reply.

import { describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import type { MessagesBody } from '../../core/ai/claude';
import { cleanContract, parseContractSections } from './contractAssistant';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));
vi.setConfig({ testTimeout: 20_000 });

const env = useAiStub();

const withKey = () => env.storeClaudeKey();
const sent = () => env.ai.requests.map((r) => r.body as MessagesBody);

const FULL_BODY = `# Wedding agreement

This agreement is between {{business}} and {{client_name}}{{client_company_line}}.

## Fees

{{total}} for {{package}}{{addons_line}}. Retainer {{deposit}}, then {{balance}} by {{balance_due}}.

## The rest

Governed by the laws of the State of {{state}}.`;

const reply = (body: string, notes = '- Check the cancellation terms.\n- Confirm the state law.') =>
  `===NAME===\n# Wedding day\n===BODY===\n${body}\n===CHECK===\n${notes}\n`;

describe('writeContract', () => {
  it('refuses without an AI key and asks nothing', async () => {
    const { writeContract } = await import('./contractAssistant');
    await expect(writeContract({ what: 'Weddings' })).rejects.toThrow('Add your AI key in Settings → AI Assistance first.');
    expect(env.ai.requests).toHaveLength(0);
  });

  it.each([
    {
      name: 'a fresh draft from a starter, with clauses and notes',
      settings: { businessName: '', fromName: 'Ray Reyes', homeLabel: 'Portland, OR', homeState: 'or' },
      request: { what: ' Wedding day coverage ', terms: ['reschedule', 'retainer', 'nonsense'], notes: 'Drones too', base: '# Base\n', instruction: '  ' },
      state: 'Oregon',
      content:
        'Write a contract for: Wedding day coverage\n\nStart from this contract and adapt it:\n# Base\n\nMake sure it covers:\n- Retainer is non-refundable\n- One free reschedule\n\nAlso: Drones too\n\nBusiness: Ray Reyes, based in Portland, OR.',
    },
    {
      name: 'nothing to go on',
      settings: {},
      request: {},
      state: 'Arizona',
      content: 'Write a contract for: a photography job\n\nBusiness: the photographer, based in Arizona.',
    },
    {
      name: 'a revision of the text being edited',
      settings: { businessName: 'Reyes Studio', fromName: 'Ray', homeState: 'dc' },
      request: { base: '# Now\n\nText.', instruction: 'make the cancellation fees stricter', what: 'ignored' },
      state: 'the District of Columbia',
      content:
        "Revise this contract. Keep everything the change doesn't touch, word for word where you can.\n\nThe change: make the cancellation fees stricter\n\nThe contract now:\n# Now\n\nText.\n\nBusiness: Reyes Studio, based in the District of Columbia.",
    },
  ])('asks for $name', async ({ settings, request, state, content }) => {
    await withKey();
    await env.page.settings.saveSettings({ businessName: '', fromName: '', homeLabel: '', homeState: '', ...settings });
    const { writeContract } = await import('./contractAssistant');
    env.ai.reply('/v1/messages', { json: claudeMessage(reply(FULL_BODY)) });
    const draft = await writeContract(request);

    const [body] = sent();
    expect(body?.messages[0].content).toBe(content);
    expect(body?.max_tokens).toBe(8000);
    expect(body?.tools).toEqual([{ type: 'web_search_20250305', name: 'web_search', max_uses: 2 }]);
    const system = body?.system?.[0].text ?? '';
    expect(system).toContain(`for a working photographer in ${state}.`);
    for (const line of ['- {{client_company_line}}: either empty or " of <company>", placed right after {{client_name}}', '- {{total}}: the total fee, formatted like $1,425', '===CHECK===']) {
      expect(system).toContain(line);
    }
    expect(draft).toMatchObject({
      name: 'Wedding day',
      body: `${FULL_BODY}\n`,
      check: ['Check the cancellation terms.', 'Confirm the state law.'],
    });
    expect(draft.costUsd).toBeGreaterThan(0);
    const usage = await (await env.page.db.db()).select<{ kind: string }>('SELECT kind FROM usage');
    expect(usage.map((u) => u.kind)).toEqual(['contract']);
  });

  it('puts the repairs before the notes, names the draft after the job without a name, and refuses an unusable reply', async () => {
    await withKey();
    const { writeContract } = await import('./contractAssistant');
    env.ai.reply(
      '/v1/messages',
      { json: claudeMessage(`===BODY===\n# Draft\n\nAt {{Venue_Name}} for {{total}}.\n===CHECK===\n* One note`) },
      { json: claudeMessage('===NAME===\nX\n===BODY===\nJust words, no title.\n===CHECK===\n- a') },
      { json: claudeMessage('Sorry, I can only help with that if you tell me more.') },
    );
    const draft = await writeContract({ what: 'Brewery launch' });
    expect(draft.name).toBe('Brewery launch');
    expect(draft.body).toBe('# Draft\n\nAt [Venue Name] for {{total}}.\n');
    expect(draft.check).toEqual([
      "Claude used fill-ins the app doesn't know (Venue_Name). They're shown in [brackets]; swap them for your own words or a fill-in from the list.",
      ...['deposit', 'balance', 'balance_due', 'state'].map(
        (t) => `The draft never uses {{${t}}}, so that part won't fill in from the proposal. Add it where it belongs.`,
      ),
      'One note',
    ]);
    for (let i = 0; i < 2; i++) {
      await expect(writeContract({})).rejects.toThrow("Claude's draft didn't come back in a usable form. Try again.");
    }
  });
});

describe('parseContractSections', () => {
  it.each([
    {
      name: 'all three parts, the body fenced as markdown',
      text: '===NAME===\n## Event agreement \nsecond line\n===BODY===\n```markdown\n# Event\n\nText.\n```\n===CHECK===\n- One\n\n• Two\n*   Three\n',
      expected: { name: 'Event agreement', body: '# Event\n\nText.', check: ['One', 'Two', 'Three'] },
    },
    {
      name: 'no markers, but a title line',
      text: 'Here is your contract:\n\n# Studio agreement\n\n## Fees\n\n{{total}}.',
      expected: { name: '', body: '# Studio agreement\n\n## Fees\n\n{{total}}.', check: [] },
    },
    {
      name: 'a body running to the end',
      text: '===NAME===\nShort\n===BODY===\n# Short\r\n\r\nText.',
      expected: { name: 'Short', body: '# Short\n\nText.', check: [] },
    },
    {
      name: 'a title line without a body marker stops at the notes',
      text: '# Title\n\nBody.\n===CHECK===\n- Note',
      expected: { name: '', body: '# Title\n\nBody.', check: ['Note'] },
    },
    {
      name: 'neither markers nor a title',
      text: 'I could not write that.',
      expected: { name: '', body: '', check: [] },
    },
  ])('$name', ({ text, expected }) => {
    expect(parseContractSections(text)).toEqual(expected);
  });
});

describe('cleanContract', () => {
  const ALL = '{{total}} {{deposit}} {{balance}} {{balance_due}} {{state}}';
  const unknownWarning = (names: string) =>
    `Claude used fill-ins the app doesn't know (${names}). They're shown in [brackets]; swap them for your own words or a fill-in from the list.`;

  it.each([
    {
      name: 'a known fill-in with blanks and capitals inside the braces',
      body: `# A\n\nFor {{ Client_Name }} and {{CLIENT NAME}}. ${ALL}`,
      expected: `# A\n\nFor {{client_name}} and {{client_name}}. ${ALL}\n`,
      warnings: [],
    },
    {
      name: 'unknown fill-ins, each named once',
      body: `# A\n\nAt {{venue_name}} and {{ venue_name }}, with {{Second_Shooter}}. ${ALL}`,
      expected: `# A\n\nAt [venue name] and [venue name], with [Second Shooter]. ${ALL}\n`,
      warnings: [unknownWarning('venue_name, Second_Shooter')],
    },
    {
      name: 'no governing law',
      body: '# A\n\n{{total}} {{deposit}} {{balance}} {{balance_due}}',
      expected: '# A\n\n{{total}} {{deposit}} {{balance}} {{balance_due}}\n',
      warnings: ["The draft never uses {{state}}, so that part won't fill in from the proposal. Add it where it belongs."],
    },
    {
      name: 'em dashes and their blanks',
      body: `# A\n\nThe retainer \u2014 due at signing\u2014holds the date. ${ALL}`,
      expected: `# A\n\nThe retainer, due at signing, holds the date. ${ALL}\n`,
      warnings: [],
    },
    {
      name: 'a closing signatures section and signature lines',
      body: `# A\n\n${ALL}\n\nInitials: ________\n\n## The rest\n\nDone.\n\n## Signatures\n\nClient: ____________\n\nDate: ____________\n`,
      expected: `# A\n\n${ALL}\n\n## The rest\n\nDone.\n`,
      warnings: [],
    },
    {
      name: 'a signature heading of the third level, singular',
      body: `# A\n\n${ALL}\n\n### Signature\n\nSigned.`,
      expected: `# A\n\n${ALL}\n`,
      warnings: [],
    },
    {
      name: 'single braces and empty braces are left as written',
      body: `# A\n\n{client} {{}} {{ 1 }} ${ALL}`,
      expected: `# A\n\n{client} {{}} {{ 1 }} ${ALL}\n`,
      warnings: [],
    },
  ])('$name', ({ body, expected, warnings }) => {
    expect(cleanContract(body)).toEqual({ body: expected, warnings });
  });

  // Only a block for signing at the end goes; a heading that merely starts with "Signature" is
  // part of the contract.
  it.each([
    {
      name: 'a "Signature moments" section before the fees',
      body: `# Wedding day\n\n## Signature moments\n\nThe first dance and the toasts.\n\n## Fees and payment\n\n${ALL}`,
      kept: 'all',
    },
    {
      name: 'a "Signature moments" section at the end',
      body: `# Wedding day\n\n${ALL}\n\n## Signature moments\n\nDate night portraits, the first dance.`,
      kept: 'all',
    },
    {
      name: 'the title "Signature Session Agreement"',
      body: `# Signature Session Agreement\n\n## Fees and payment\n\n${ALL}`,
      kept: 'all',
    },
    {
      name: 'a trailing "## Signatures" block',
      body: `# A\n\n${ALL}\n\n## Signatures\n\nBy signing below, you agree to these terms.\n\nSignature: ________________\nDate: ________\n`,
      kept: `# A\n\n${ALL}\n`,
    },
    {
      name: 'a trailing block with lines for the client and the photographer',
      body: `# A\n\n${ALL}\n\n## Signature\n\n### Client\n\n**{{client_name}}**{{client_company_line}}\n\nClient's signature: ____________\n\n### Photographer\n\nFor {{business}}: [Photographer name]\n\n- Printed name: ____\n- Date signed: ____\n`,
      kept: `# A\n\n${ALL}\n`,
    },
    { name: 'no signature heading', body: `# A\n\n## Fees\n\n${ALL}`, kept: 'all' },
  ])('$name', ({ body, kept }) => {
    expect(cleanContract(body).body).toBe(kept === 'all' ? `${body}\n` : kept);
  });

  it('keeps a section that merely mentions signatures further down', () => {
    const body = `# A\n\n## Signing\n\nSignatures are added by the app. ${ALL}`;
    expect(cleanContract(body).body).toBe(`${body}\n`);
  });
});
