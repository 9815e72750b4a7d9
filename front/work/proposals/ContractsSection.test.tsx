import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import type { MessagesBody } from '../../core/ai/claude';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

const env = useAiStub();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { ContractsSection } = await import('./ContractsSection');
  render(
    <ToastProvider>
      <ContractsSection />
    </ToastProvider>,
  );
  await screen.findByText('Model release');
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const toast = (text: string | RegExp) =>
  waitFor(() => expect(screen.getByRole('status').textContent).toMatch(text));
const textArea = () => screen.getByRole('textbox', { name: /^Text/ }) as HTMLTextAreaElement;
const sentContent = (i: number) => String((env.ai.requests[i]?.body as MessagesBody).messages[0].content);
const rows = async () => {
  const db = await env.page.db.db();
  return db.select<{ name: string; body: string; builtin: number }>('SELECT name, body, builtin FROM contract_templates ORDER BY name');
};
// A row of the list: the template's name, its kind, its buttons.
const rowOf = (name: string) => screen.getByText(name, { selector: 'td' }).closest('tr') as HTMLElement;

const HOSTILE = '<img src=x onerror="document.title=\'pwned\'">';

it('writes a draft with AI, revises it, and lists it as yours once saved', async () => {
  await env.storeClaudeKey();
  await show();
  expect(screen.getByText(/^These are starting points written in plain language, not legal advice\./)).toBeTruthy();
  expect(within(rowOf('Event photography')).getByText('starter')).toBeTruthy();
  expect(within(rowOf('Event photography')).queryByRole('button', { name: 'Delete' })).toBeNull();

  click('Write one with AI');
  const write = screen.getByRole('button', { name: 'Write the draft' });
  expect(write.hasAttribute('disabled')).toBe(true);
  const covers = within(screen.getByRole('group', { name: 'Make sure it covers' }));
  const checked = covers.getAllByRole('checkbox').filter((b) => (b as HTMLInputElement).checked);
  expect(checked.map((b) => b.closest('label')?.textContent)).toEqual([
    'Retainer is non-refundable',
    'One free reschedule',
    "RAW files and outtakes aren't included",
    "Usage license for the client's own promotion",
    'I can use images in my portfolio',
  ]);
  fireEvent.click(covers.getByRole('checkbox', { name: 'Travel fees past a set distance' }));
  fireEvent.change(screen.getByPlaceholderText('Wedding day coverage with a second shooter'), { target: { value: 'Brewery launch' } });
  fireEvent.change(screen.getByRole('combobox', { name: /^Start from/ }), { target: { value: 'builtin-event' } });

  env.ai.reply('/v1/messages', {
    json: claudeMessage(
      `===NAME===\nBrewery launch agreement\n===BODY===\n# Launch agreement\n\n${HOSTILE} {{total}}\n===CHECK===\n- ${HOSTILE}\n- Check the drone rules.`,
    ),
  });
  click('Write the draft');
  await toast(/^Draft ready \(about \$\d+\.\d\d\)\. Read it through before you save it\.$/);
  const fresh = sentContent(0);
  expect(fresh).toContain('Write a contract for: Brewery launch\n\nStart from this contract and adapt it:\n# Event photography agreement');
  expect(fresh).toContain('\n- I can use images in my portfolio\n- Travel fees past a set distance\n\n');

  // The AI's words are shown as text: the draft in the text box, the notes as list items.
  expect((screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement).value).toBe('Brewery launch agreement');
  expect(textArea().value).toBe(`# Launch agreement\n\n${HOSTILE} {{total}}\n`);
  expect(screen.getByText('Read these closely before you rely on it:')).toBeTruthy();
  expect(screen.getByText(HOSTILE, { selector: 'li' })).toBeTruthy();
  expect(document.querySelector('img')).toBeNull();
  expect(document.title).not.toBe('pwned');

  // A revision goes from the text as edited on screen.
  fireEvent.change(textArea(), { target: { value: '# Launch agreement\n\nEdited by hand. {{total}}' } });
  env.ai.reply('/v1/messages', { json: claudeMessage('===NAME===\nX\n===BODY===\n# Launch agreement\n\nStricter. {{total}}\n===CHECK===\n- Fine') });
  const ask = screen.getByRole('textbox', { name: /^Ask AI to change it/ });
  fireEvent.change(ask, { target: { value: 'make the cancellation fees stricter' } });
  fireEvent.keyDown(ask, { key: 'Enter' });
  await toast(/^Changed \(about \$\d+\.\d\d\)\. Nothing is saved until you click Save\.$/);
  expect(sentContent(1)).toContain(
    'The change: make the cancellation fees stricter\n\nThe contract now:\n# Launch agreement\n\nEdited by hand. {{total}}',
  );
  expect(textArea().value).toBe('# Launch agreement\n\nStricter. {{total}}\n');
  expect((screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement).value).toBe('Brewery launch agreement');
  expect(await rows()).toHaveLength(4);

  click('Save');
  await toast('Saved.');
  const mine = await screen.findByText('Brewery launch agreement', { selector: 'td' });
  expect(within(mine.closest('tr') as HTMLElement).getByText('yours')).toBeTruthy();
  expect((await rows()).find((r) => r.name === 'Brewery launch agreement')).toEqual({
    name: 'Brewery launch agreement',
    body: '# Launch agreement\n\nStricter. {{total}}\n',
    builtin: 0,
  });
});

it('restores a starter, deletes only one of your own, starts a new one from the first template, and needs an AI key', async () => {
  const { BUILTIN_CONTRACTS, saveContractTemplate } = await import('./contracts');
  await saveContractTemplate({ id: 'builtin-event', name: 'My events', genre: 'events', body: '# Changed\n' });
  await saveContractTemplate({ name: 'Old one', genre: '', body: '# Old\n' });
  await show();

  fireEvent.click(within(rowOf('My events')).getByRole('button', { name: 'Edit My events' }));
  expect(textArea().value).toBe('# Changed\n');
  click('Restore original wording');
  click('Click again to restore');
  await waitFor(() => expect(textArea().value).toBe(BUILTIN_CONTRACTS[0]?.body));
  expect((screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement).value).toBe('Event photography');
  expect((await rows()).find((r) => r.name === 'Event photography')?.body).toBe(BUILTIN_CONTRACTS[0]?.body);
  click('Cancel');

  // One's own has no restore, and goes after a second click.
  fireEvent.click(within(rowOf('Old one')).getByRole('button', { name: 'Edit Old one' }));
  expect(screen.queryByRole('button', { name: 'Restore original wording' })).toBeNull();
  click('Cancel');
  fireEvent.click(within(rowOf('Old one')).getByRole('button', { name: 'Delete' }));
  fireEvent.click(within(rowOf('Old one')).getByRole('button', { name: 'Click again' }));
  await waitFor(() => expect(screen.queryByText('Old one')).toBeNull());
  expect(await rows()).toHaveLength(4);

  click('New contract');
  expect((screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement).value).toBe('New contract');
  expect(textArea().value).toBe(BUILTIN_CONTRACTS[2]?.body);
  click('Cancel');

  click('Write one with AI');
  fireEvent.change(screen.getByPlaceholderText('Wedding day coverage with a second shooter'), { target: { value: 'Weddings' } });
  click('Write the draft');
  await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Add your AI key in Settings → AI Assistance first.'));
  expect(env.ai.requests).toHaveLength(0);
});
