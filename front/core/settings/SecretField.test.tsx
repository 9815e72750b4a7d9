import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';

const ctx = usePage();
afterEach(cleanup);

const stored = (key: string) => ctx.page.transport.invoke('secret_get', { key });

// The field on this page's modules.
async function showField(onSaved = vi.fn()) {
  const { SecretField } = await import('./SecretField');
  const { ToastProvider } = await import('../ui/toast');
  render(
    <ToastProvider>
      <SecretField label="Claude API key" hint="from console.anthropic.com" secretKey="claude_key" onSaved={onSaved} />
    </ToastProvider>,
  );
  const input = screen.getByLabelText<HTMLInputElement>('Claude API key · from console.anthropic.com');
  return { input, onSaved, save: () => screen.getByRole<HTMLButtonElement>('button', { name: 'Save' }) };
}

it('does nothing with a blank input', async () => {
  const calls: string[] = [];
  const invoke = ctx.page.transport.invoke.bind(ctx.page.transport);
  ctx.page.transport.invoke = (name, args) => {
    calls.push(name);
    return invoke(name, args);
  };
  const { input, save, onSaved } = await showField();
  expect(input.type).toBe('password');
  expect(input.placeholder).toBe('Paste here');
  fireEvent.change(input, { target: { value: ' \t ' } });
  expect(save().disabled).toBe(true);
  fireEvent.keyDown(input, { key: 'Enter' });
  await waitFor(() => expect(calls).toEqual(['secret_get']));
  expect(onSaved).not.toHaveBeenCalled();
  expect(screen.queryByRole('status')).toBeNull();
});

it('Enter saves the trimmed paste, then shows its mask and a Remove button', async () => {
  const { input, save, onSaved } = await showField();
  expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
  fireEvent.change(input, { target: { value: '  sk-ant-abcd1234 \n' } });
  expect(save().disabled).toBe(false);
  fireEvent.keyDown(input, { key: 'Enter' });

  // jsdom's user agent names linux, so this is the Linux build's wording.
  expect((await screen.findByRole('status')).textContent).toBe('Saved to your keyring.');
  expect(await stored('claude_key')).toBe('sk-ant-abcd1234');
  expect(input.value).toBe('');
  expect(input.placeholder).toBe('Saved •••• 1234. Paste to replace.');
  expect(onSaved).toHaveBeenCalledTimes(1);
  expect(screen.getByRole('button', { name: 'Remove' })).toBeTruthy();
});

it('a failed save shows the error and keeps the paste', async () => {
  const invoke = ctx.page.transport.invoke.bind(ctx.page.transport);
  ctx.page.transport.invoke = (name, args) =>
    name === 'secret_set' ? Promise.reject('The keyring is locked.') : invoke(name, args);
  const { input, save, onSaved } = await showField();
  fireEvent.change(input, { target: { value: 'sk-ant-abcd1234' } });
  fireEvent.click(save());
  expect((await screen.findByRole('alert')).textContent).toBe('The keyring is locked.');
  expect(input.value).toBe('sk-ant-abcd1234');
  expect(input.placeholder).toBe('Paste here');
  expect(onSaved).not.toHaveBeenCalled();
});

it('Remove deletes the saved value without asking', async () => {
  await ctx.page.transport.invoke('secret_set', { key: 'claude_key', value: 'sk-ant-wxyz9876' });
  const { input } = await showField();
  await waitFor(() => expect(input.placeholder).toBe('Saved •••• 9876. Paste to replace.'));
  fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
  await waitFor(() => expect(input.placeholder).toBe('Paste here'));
  expect(await stored('claude_key')).toBeNull();
  expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
});
