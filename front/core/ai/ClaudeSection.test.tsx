import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { useAiStub } from '../../../tests/js/aiStub';

vi.mock('../settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

const ctx = useAiStub();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../ui/toast');
  const { ClaudeSection } = await import('./ClaudeSection');
  render(
    <ToastProvider>
      <ClaudeSection />
    </ToastProvider>,
  );
  return (await screen.findByRole('combobox', { name: 'AI company' })) as HTMLSelectElement;
}

const input = (name: RegExp | string) => screen.getByRole('textbox', { name }) as HTMLInputElement;
const cap = () => screen.getByRole('spinbutton', { name: /Monthly AI spending cap/ }) as HTMLInputElement;
const setSecret = (key: string, value: string) => ctx.page.transport.invoke('secret_set', { key, value });

it('with OpenAI, the key test stores the models the provider offers over typed ones', async () => {
  await setSecret('openai_api_key', 'sk-test');
  ctx.ai.reply('/v1/models', { json: { object: 'list', data: [{ id: 'gpt-7-sol' }, { id: 'gpt-7-luna' }] } });
  fireEvent.change(await show(), { target: { value: 'openai' } });
  expect(screen.getByText('Search results will differ.').tagName).toBe('STRONG');
  expect(screen.getByLabelText(/OpenAI API key/)).toBeTruthy();
  expect(screen.queryByLabelText(/Claude API key/)).toBeNull();

  fireEvent.change(input(/^Model/), { target: { value: ' my-model ' } });
  expect(input(/^Model/).value).toBe('my-model');
  fireEvent.click(screen.getByRole('button', { name: 'Test key' }));

  expect(
    await screen.findByText('OpenAI says: ready Updated: main model set to gpt-7-sol, quick model set to gpt-7-luna.'),
  ).toBeTruthy();
  const saved = await ctx.page.settings.loadSettings();
  expect(saved).toMatchObject({ aiProvider: 'openai', openaiModel: 'gpt-7-sol', openaiFastModel: 'gpt-7-luna' });
  expect(saved.setupDone).toEqual({ claude: true });
  expect(input(/^Model/).value).toBe('gpt-7-sol');
  expect(input(/^Quick model/).value).toBe('gpt-7-luna');
});

it('a failed key test says why and leaves the step open', async () => {
  await show();
  fireEvent.click(screen.getByRole('button', { name: 'Test key' }));
  expect((await screen.findByRole('alert')).textContent).toMatch(/API key/);
  expect((await ctx.page.settings.loadSettings()).setupDone).toEqual({});
});

it('re-reads this month’s spend after the key test', async () => {
  await setSecret('claude_api_key', 'sk-ant-test');
  await show();
  await screen.findByText('$0.00 used this month');
  const { db } = ctx.page.db;
  await (await db()).execute(
    'INSERT INTO usage (id, at, kind, model, input_tokens, output_tokens, web_searches, cost_usd) VALUES ($1, $2, $3, $4, 0, 0, 0, $5)',
    ['u1', new Date().toISOString(), 'audit', 'claude-sonnet-5-5', 3.5],
  );
  fireEvent.click(screen.getByRole('button', { name: 'Test key' }));
  expect(await screen.findByText('Claude says: ready')).toBeTruthy();
  expect(await screen.findByText('$3.50 used this month')).toBeTruthy();
  expect((await ctx.page.settings.loadSettings()).setupDone).toEqual({ claude: true });
});

it.each([
  { name: 'zero', typed: '0', stored: 1 },
  { name: 'empty', typed: '', stored: 1 },
  { name: 'a real cap', typed: '40', stored: 40 },
])('a cap typed as $name is saved as $stored', async ({ typed, stored }) => {
  await ctx.page.settings.saveSettings({ claudeMonthlyCapUsd: 25 });
  await show();
  fireEvent.change(cap(), { target: { value: typed } });
  fireEvent.blur(cap());
  expect(cap().value).toBe(String(stored));
  fireEvent.click(screen.getAllByRole('button', { name: 'Save' }).at(-1)!);
  await screen.findByText('Saved.');
  await waitFor(async () => expect((await ctx.page.settings.loadSettings()).claudeMonthlyCapUsd).toBe(stored));
});
