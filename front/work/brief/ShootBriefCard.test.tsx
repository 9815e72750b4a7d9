// The project page's "Shoot brief" card on a real database and the AI stub, with this computer in
// Tokyo while the studio works in New York: when it shows at all, the link while none has come,
// the plan and the answers once one has, writing the plan, and a plan stored elsewhere appearing.

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { type Row, insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

useTimeZone('Asia/Tokyo');

const opened: string[] = [];
const env = useAiStub({
  commands: {
    'plugin:opener|open_url': (args) => {
      opened.push(String(args.url));
      return null;
    },
  },
});

let copied: string[] = [];
beforeEach(() => {
  copied = [];
  opened.length = 0;
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (s: string) => void copied.push(s) } });
});
afterEach(cleanup);

const AT = '2026-05-01T10:00:00.000Z';
const PORTAL = 'https://mysite.com/clients/linlaunch01';
const ANSWERS = {
  contact: 'Jo Park',
  schedule: '5pm doors\n6pm speeches',
  people: '',
  musts: '<b>The toast</b>',
  uses: ['Website', 'Print'],
  avoid: '',
  logistics: '',
  deadline: '',
  extra: '',
};
const PLAN = { summary: 'A launch party. The toast matters most.', shotList: ['Empty room at 4:30', 'The toast at 6'], questions: ['Who gives the toast?'] };

async function show({ project = {} as Row, brief = null as Row | null } = {}) {
  await env.storeClaudeKey();
  await env.page.settings.saveSettings({ timezone: 'America/New_York' });
  const db = await env.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', {
    id: 'p1', client_id: 'c1', title: 'Lin launch', slug: 'linlaunch01', status: 'booked', portal_url: PORTAL,
    created_at: AT, updated_at: AT, ...project,
  });
  if (brief) {
    await insertRow(db, 'project_briefs', { project_id: 'p1', data: JSON.stringify(ANSWERS), plan: '', submitted_at: '2026-06-01T15:05:00+00:00', ...brief });
  }
  const { ToastProvider } = await import('../../core/ui/toast');
  const { ShootBriefCard } = await import('./ShootBriefCard');
  const { getProject } = await import('../clients/clients');
  const { container } = render(
    <ToastProvider>
      <ShootBriefCard project={(await getProject('p1'))!} />
    </ToastProvider>,
  );
  // The card's read has come back once the database has answered a later one.
  await act(() => getProject('p1'));
  return { container, db, brief: await import('./projectBrief') };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('ShootBriefCard', () => {
  it.each([
    { what: 'a project past the brief stages', project: { status: 'delivered' } },
    { what: 'a project not booked yet', project: { status: 'proposal' } },
    { what: 'a portal not published', project: { portal_url: '' } },
  ])('shows nothing without a brief for $what', async ({ project }) => {
    const { container } = await show({ project });
    expect(container.textContent).toBe('');
  });

  it('while none has come, says where it is and copies or opens its address', async () => {
    await show();
    expect(await screen.findByText("Not filled in yet. It's on their project page, and the email a week before the shoot links to it.")).toBeTruthy();
    fireEvent.click(button('Copy link'));
    await waitFor(() => expect(copied).toEqual([`${PORTAL}/brief/`]));
    fireEvent.click(button('Open'));
    await waitFor(() => expect(opened).toEqual([`${PORTAL}/brief/`]));
  });

  it('shows the plan, the answers on request, and keeps a brief readable once the project has moved on', async () => {
    await show({ project: { status: 'delivered' }, brief: { plan: JSON.stringify(PLAN) } });
    await screen.findByText('Sent June 1, 2026, 11:05 AM.');
    expect(screen.getByText(PLAN.summary)).toBeTruthy();
    expect([...document.querySelectorAll('ol li')].map((li) => li.textContent)).toEqual(PLAN.shotList);
    expect(screen.getByText('Worth settling before the day')).toBeTruthy();
    expect(screen.getByText('Who gives the toast?')).toBeTruthy();
    expect(screen.queryByRole('table')).toBeNull();

    fireEvent.click(button('Read their answers'));
    const rows = [...document.querySelectorAll('tr')].map((tr) => [tr.querySelector('th')?.textContent, tr.querySelector('td')?.textContent]);
    expect(rows).toEqual([
      ['Who should I find when I get there?', 'Jo Park'],
      ["What's the schedule?", '5pm doors\n6pm speeches'],
      ['Which shots would you be upset to miss?', '<b>The toast</b>'],
      ['Where will the photos go?', 'Website, Print'],
    ]);
    expect(document.querySelector('b')).toBeNull();
    fireEvent.click(button('Hide their answers'));
    expect(screen.queryByRole('table')).toBeNull();
    expect(button('Redo the shot list')).toBeTruthy();
  });

  it('leaves out the questions heading when the plan has none', async () => {
    await show({ brief: { plan: JSON.stringify({ ...PLAN, questions: [] }) } });
    await screen.findByText('Shot list');
    expect(screen.queryByText('Worth settling before the day')).toBeNull();
  });

  it('writes the plan on request, saying "Writing…" meanwhile, and keeps offering it after a failure', async () => {
    await show({ brief: {} });
    await screen.findByText('The shot list is being written. It shows here in a minute.');
    env.ai.reply('/v1/messages', { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message: 'Bad request' } } });
    fireEvent.click(button('Write the shot list'));
    expect(button('Writing…').disabled).toBe(true);
    await waitFor(() => expect(button('Write the shot list').disabled).toBe(false));
    expect(screen.getByText('The shot list is being written. It shows here in a minute.')).toBeTruthy();

    env.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(PLAN)) });
    fireEvent.click(button('Write the shot list'));
    expect(button('Writing…')).toBeTruthy();
    await screen.findByText(PLAN.summary);
    expect(button('Redo the shot list').disabled).toBe(false);
  });

  it('shows a plan written elsewhere without being opened again', async () => {
    const { brief } = await show({ brief: {} });
    await screen.findByText('The shot list is being written. It shows here in a minute.');
    env.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify(PLAN)) });
    await act(() => brief.writeShotList('p1'));
    await screen.findByText(PLAN.summary);
  });
});
