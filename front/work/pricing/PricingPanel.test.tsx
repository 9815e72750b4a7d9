import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import type { PricingStart } from './PricingPanel';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

const opened: string[] = [];
const stub = useAiStub({
  commands: {
    'plugin:opener|open_url': (args) => {
      opened.push(String(args.url));
      return null;
    },
  },
});

afterEach(() => {
  cleanup();
  opened.length = 0;
});

const START: PricingStart = {
  name: 'Event coverage',
  kind: 'package',
  genre: 'events',
  description: 'Candid coverage.',
  deliverables: 'Gallery of 60 edited photos',
  hours: 2,
};

async function show(job: Partial<PricingStart> = {}) {
  await stub.storeClaudeKey();
  await stub.page.settings.saveSettings({ homeLabel: 'Springfield, PA', homeLat: 40, homeLng: -75, homeState: 'PA' });
  const { PricingPanel } = await import('./PricingPanel');
  const onUse = vi.fn();
  const onClose = vi.fn();
  render(<PricingPanel job={{ ...START, ...job }} onUse={onUse} onClose={onClose} />);
  await screen.findByText('blank means near Springfield, PA');
  return { onUse, onClose };
}

const field = (name: string) => screen.getByRole('spinbutton', { name: new RegExp(`^${name.replace(/[$()]/g, '\\$&')}`) }) as HTMLInputElement;

describe('starting values', () => {
  it.each([
    ['3 hours of coverage', 3],
    ['Headshots, 1.5 hrs', 1.5],
    ['A 2-hour session', 2],
    ['1 hr mini', 1],
    ['Photos, no time given', null],
    ['24 images in 3 rounds', null],
  ])('hoursIn(%j) = %s', async (text, hours) => {
    const { hoursIn } = await import('./PricingPanel');
    expect(hoursIn(text)).toBe(hours);
  });

  it.each([
    { name: 'the hours given', job: { hours: 5, name: '3 hours' }, hours: '5', photos: '60' },
    { name: 'hours in the name', job: { hours: null, name: 'Mini session, 1.5 hrs' }, hours: '1.5', photos: '60' },
    { name: 'hours in the deliverables', job: { hours: null, deliverables: '4 hours, 40 images' }, hours: '4', photos: '40' },
    { name: 'a package without any', job: { hours: null, deliverables: '' }, hours: '2', photos: '' },
    { name: 'an add-on without any', job: { hours: null, kind: 'addon' as const, deliverables: 'Extra edits' }, hours: '1', photos: '' },
  ])('$name', async ({ job, hours, photos }) => {
    await show(job);
    expect(field('Hours of shooting').value).toBe(hours);
    expect(field('Edited photos').value).toBe(photos);
  });
});

describe('a run', () => {
  const HOSTILE = '<img src=x onerror="window.hit=1">';

  it('works out a price, shows what Claude said as text and hands back only a chosen price', async () => {
    const { onUse, onClose } = await show();
    stub.ai.reply('/v1/messages', {
      // Held a moment, so the button's progress can be read.
      delayMs: 300,
      json: claudeMessage(
        JSON.stringify({
          market: { low: 700, typical: 900, high: 1200, notes: `Notes ${HOSTILE}` },
          recommended: 900,
          rationale: `We went mid-market. ${HOSTILE}`,
          warnings: [`Check the venue ${HOSTILE}`],
          sources: [
            { title: 'Local rates', url: 'https://rates.example/pa' },
            { title: 'Bad link', url: 'javascript:alert(1)' },
          ],
        }),
      ),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Second shooter, rentals, tolls and other costs ▾' }));
    fireEvent.change(field('Tolls and parking $'), { target: { value: '20' } });
    expect(screen.getByRole('button', { name: 'Fewer costs ▴' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Work out a price' }));
    expect((await screen.findByRole('button', { name: 'Checking local rates…' })).hasAttribute('disabled')).toBe(true);

    await screen.findByText('Suggested');
    const figures = (label: string) => screen.getByText(label).nextElementSibling?.textContent;
    expect(figures('Suggested')).toBe('$900');
    expect(figures('Your numbers')).toBe('$800');
    expect(figures('Floor (break-even at your goal pay)')).toBe('$800');
    expect(figures('Local market')).toBe('$700–$1,200');
    expect(screen.getByText('floor')).toBeTruthy();
    expect(onUse).not.toHaveBeenCalled();

    // Claude's words arrive as text, never as markup.
    expect(screen.getByText(`We went mid-market. ${HOSTILE}`)).toBeTruthy();
    expect(screen.getByText(`Notes ${HOSTILE}`)).toBeTruthy();
    expect(screen.getByText(`Check the venue ${HOSTILE}`)).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();

    // The tolls reached the request.
    const content = (stub.ai.requests[0]!.body as { messages: { content: string }[] }).messages[0]!.content;
    expect(JSON.parse(content.slice(content.indexOf('{'))).cost_math.expenses).toEqual(['Tolls and parking: $20']);

    fireEvent.click(screen.getByRole('button', { name: 'Use $900' }));
    fireEvent.click(screen.getByRole('button', { name: 'Use $800' }));
    expect(screen.getByRole('button', { name: 'Use mine' }).hasAttribute('disabled')).toBe(true);
    fireEvent.change(screen.getByRole('spinbutton', { name: 'Your price' }), { target: { value: '1234.5' } });
    fireEvent.click(screen.getByRole('button', { name: 'Use mine' }));
    expect(onUse.mock.calls).toEqual([[90_000], [80_000], [123_450]]);

    fireEvent.click(screen.getByRole('button', { name: 'Local rates' }));
    expect(screen.queryByRole('button', { name: 'Bad link' })).toBeNull();
    await vi.waitFor(() => expect(opened).toEqual(['https://rates.example/pa']));

    const worked = screen.getByText('How this was worked out').closest('details')!;
    expect(within(worked).getByText('$115.06/h (what an hour has to earn to cover tax, overhead and your goal pay)')).toBeTruthy();
    expect(within(worked).getByText('Tolls and parking: $20')).toBeTruthy();
    expect(screen.getByText(/^This check cost \$\d+\.\d\d in Claude usage\.$/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Work it out again' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('shows an input error without calling Claude', async () => {
    const { onUse } = await show();
    fireEvent.change(field('Hours of shooting'), { target: { value: '0' } });
    fireEvent.click(screen.getByRole('button', { name: 'Work out a price' }));
    await screen.findByText('Add how many hours of shooting this covers.');
    expect(stub.ai.requests).toEqual([]);
    expect(screen.queryByText('Suggested')).toBeNull();
    expect(onUse).not.toHaveBeenCalled();
  });
});
