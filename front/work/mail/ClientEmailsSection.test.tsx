import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { openPage } from '../../../tests/js/page';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

const stub = useAiStub({ claudeKey: true });
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { ClientEmailsSection } = await import('./ClientEmailsSection');
  render(
    <ToastProvider>
      <ClientEmailsSection />
    </ToastProvider>,
  );
  await screen.findByRole('table');
}

// The row of a rule, found by its template's Edit button.
const row = (template: string) => screen.getByRole('button', { name: `Edit "${template}"` }).closest('tr') as HTMLElement;
const storedRules = async () => (await import('./templates')).listAutomations();
const toast = async () => (await screen.findByRole('status')).textContent;

it.each([
  ['days before due', 1, 'day before due'],
  ['days before due', 2, 'days before due'],
  ['days after', 0, 'days after'],
  ['days before it closes', 1, 'day before it closes'],
])('reads "%s" with %i as "%s"', async (label, days, shown) => {
  const { offsetText } = await import('./ClientEmailsSection');
  expect(offsetText(label, days)).toBe(shown);
});

it('shows each rule with its timing in the singular or plural', async () => {
  await show();
  const tomorrow = within(row('See you tomorrow'));
  expect(tomorrow.getByRole('spinbutton')).toHaveProperty('value', '1');
  expect(tomorrow.getByText('day before')).toBeTruthy();
  expect(tomorrow.getByText('Before the shoot')).toBeTruthy();
  expect(within(row('Shoot prep (a week before)')).getByText('days before')).toBeTruthy();
  // An instant trigger has no days.
  expect(within(row('Proposal')).queryByRole('spinbutton')).toBeNull();
});

it('saves each change of a rule at once, and a rule switched off stays off after a restart', async () => {
  await show();
  const due = within(row('Payment reminder'));
  fireEvent.click(due.getByRole('checkbox'));
  fireEvent.change(due.getByRole('spinbutton'), { target: { value: '5' } });
  fireEvent.change(due.getByRole('combobox', { name: /^How/ }), { target: { value: 'ask' } });
  await waitFor(async () =>
    expect((await storedRules()).find((r) => r.templateId === 'tpl-due')).toMatchObject({ enabled: false, offsetDays: 5, mode: 'ask' }),
  );
  expect(within(row('Payment reminder')).getByText('days before due')).toBeTruthy();

  // A new start seeds the built-in rules again; the one switched off must stay off.
  cleanup();
  const { configDir } = stub.page;
  stub.page.close();
  const again = await openPage(configDir);
  try {
    await show();
    const reloaded = within(row('Payment reminder'));
    expect(reloaded.getByRole('checkbox')).toHaveProperty('checked', false);
    expect(reloaded.getByRole('spinbutton')).toHaveProperty('value', '5');
  } finally {
    again.close();
  }
});

it('adds a rule with the first template to ask first, and removes one on the second click', async () => {
  await show();
  const before = (await storedRules()).length;
  fireEvent.change(screen.getByRole('combobox', { name: 'Add an automation' }), { target: { value: 'after_shoot' } });
  await waitFor(async () => expect(await storedRules()).toHaveLength(before + 1));
  const added = (await storedRules()).find((r) => r.trigger === 'after_shoot')!;
  const { listTemplates } = await import('./templates');
  expect(added).toMatchObject({ templateId: (await listTemplates())[0]!.id, mode: 'ask', enabled: true });

  const prep = within(row('Shoot prep (a week before)'));
  fireEvent.click(prep.getByRole('button', { name: '×' }));
  fireEvent.click(prep.getByRole('button', { name: 'Remove?' }));
  await waitFor(async () => expect((await storedRules()).some((r) => r.templateId === 'tpl-prep')).toBe(false));
  expect(screen.queryByRole('button', { name: 'Edit "Shoot prep (a week before)"' })).toBeNull();
});

describe('the template editor', () => {
  it('rewrites in his voice without saving, then saves on Save', async () => {
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Edit "Proposal"' }));
    const subject = screen.getByRole('textbox', { name: 'Subject' }) as HTMLInputElement;
    const body = screen.getByRole('textbox', { name: 'Body' }) as HTMLTextAreaElement;
    const original = { subject: subject.value, body: body.value };
    const rewritten = { subject: 'Your proposal for {{project}}', body: 'Hi {{first_name}}, it is here: {{proposal_link}}' };
    // The rewrite must keep every fill-in the template had.
    for (const token of new Set(`${original.subject}${original.body}`.match(/\{\{\w+\}\}/g))) {
      if (!`${rewritten.subject}${rewritten.body}`.includes(token)) rewritten.body += ` ${token}`;
    }
    stub.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(rewritten)) });

    fireEvent.click(screen.getByRole('button', { name: 'Rewrite in my voice' }));
    expect(await toast()).toBe('Rewritten in your voice. Read it over, then Save.');
    expect(subject.value).toBe(rewritten.subject);
    expect(body.value).toBe(rewritten.body);
    const { getTemplate } = await import('./templates');
    expect(await getTemplate('tpl-proposal')).toMatchObject(original);

    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByRole('button', { name: 'New email template' });
    expect(await getTemplate('tpl-proposal')).toMatchObject(rewritten);
  });

  it('starts a new template as "New email" and lists it once saved', async () => {
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'New email template' }));
    const name = screen.getByRole('textbox', { name: 'Template name' }) as HTMLInputElement;
    expect(name.value).toBe('New email');
    fireEvent.change(screen.getByRole('textbox', { name: 'Subject' }), { target: { value: 'Thanks, {{first_name}}' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await toast()).toBe('Saved.');
    const { listTemplates } = await import('./templates');
    await waitFor(async () => expect((await listTemplates()).some((t) => t.name === 'New email' && t.subject === 'Thanks, {{first_name}}')).toBe(true));
  });
});
