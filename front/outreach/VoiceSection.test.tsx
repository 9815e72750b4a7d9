import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import type { InstaText } from '../../framework/js/commands';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { startPageMap } from '../../tests/js/loopback';
import { useStub } from '../../tests/js/page';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

const stub = useAiStub({ claudeKey: true });
afterEach(cleanup);

// His site, path → page; anything else is a 404.
let site: Record<string, string> = {};
const his = useStub(() => startPageMap(() => site), { as: 'site' });

// The core's file dialogs and Instagram reader: what they answer next, and what they were asked.
let picked: string | null = null;
let download: InstaText;
let asked: [string, unknown][] = [];
beforeEach(async () => {
  site = {};
  asked = [];
  const invoke = stub.page.transport.invoke.bind(stub.page.transport);
  stub.page.transport.invoke = (name, args) => {
    if (name === 'pick_zip' || name === 'pick_folder' || name === 'read_instagram_export') {
      asked.push([name, args]);
      return Promise.resolve(name === 'read_instagram_export' ? download : picked);
    }
    return invoke(name, args);
  };
});

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { VoiceSection } = await import('./VoiceSection');
  render(
    <ToastProvider>
      <VoiceSection />
    </ToastProvider>,
  );
  await screen.findByText('Short bio');
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
// The newest toast, once it reads so: an earlier one may still be showing.
const toast = (text: string | RegExp) =>
  waitFor(() => expect(screen.getByRole('status').textContent).toMatch(text), { timeout: 5000 });
const stored = () => stub.page.settings.loadSettings();

it('learns from an Instagram download, naming the account only when the download does', async () => {
  const items = (...texts: string[]) => texts.map((text, i) => ({ text, at: i }));
  await show();
  expect(screen.getByText('Learn from your captions and how you reply to comments.')).toBeTruthy();

  picked = '/home/sam/Downloads/instagram.zip';
  download = {
    username: 'sam.reed',
    replies: items('thank you so much friend', 'ha that was a long night'),
    comments: items('What a great frame this is'),
    captions: items('Golden hour on the pier tonight'),
    files: 3,
  };
  click('Choose the .zip…');
  await toast('Read 2 replies, 1 comments and 1 captions from @sam.reed. Voice profile rebuilt.');
  expect(asked.slice(0, 2)).toEqual([
    ['pick_zip', { prompt: 'Choose the .zip Instagram sent you' }],
    ['read_instagram_export', { path: '/home/sam/Downloads/instagram.zip' }],
  ]);
  // The profile was rebuilt from the download and shows for editing.
  expect(String((stub.ai.requests[0]?.body as { messages: { content: string }[] }).messages[0]?.content)).toContain(
    'ha that was a long night',
  );
  expect((screen.getByRole('textbox', { name: 'Voice profile' }) as HTMLTextAreaElement).value).toBe('ready');
  const day = new Date().toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
  expect(screen.getByText(`4 lines learned, ${day}. Replies to comments count most.`)).toBeTruthy();

  asked = [];
  picked = '/home/sam/instagram-export';
  download = { ...download, username: '', replies: [] };
  click('or a folder');
  await toast('Read 0 replies, 1 comments and 1 captions. Voice profile rebuilt.');
  expect(asked[0]).toEqual(['pick_folder', { prompt: 'Choose the unzipped Instagram folder' }]);

  // A closed dialog reads nothing and says nothing.
  asked = [];
  picked = null;
  fireEvent.click(screen.getByRole('status'));
  click('Choose the .zip…');
  await waitFor(() => expect(asked).toEqual([['pick_zip', { prompt: 'Choose the .zip Instagram sent you' }]]));
  await waitFor(() => expect(screen.getByRole('button', { name: 'Choose the .zip…' }).hasAttribute('disabled')).toBe(false));
  expect(screen.queryByRole('status')).toBeNull();
});

const photos = (name: string, n: number) => Array.from({ length: n }, (_, i) => `<img src="/p/${name}-${i}.jpg">`).join('');
const html = (body: string) => `<html><body>${body}</body></html>`;

it('checks his site: new galleries found, or none, and lists what each gallery fits', async () => {
  const weddings = `${his.site.url}/galleries/weddings/`;
  const bands = `${his.site.url}/galleries/bands/`;
  site = {
    '/galleries/': html('<a href="/galleries/bands/">Bands</a>'),
    '/galleries/weddings/': html(photos('w', 5)),
    '/galleries/bands/': html(photos('b', 5)),
  };
  await stub.page.settings.saveSettings({ styleUrls: [weddings] });
  await show();
  const galleries = JSON.stringify({
    galleries: [
      { url: weddings, label: 'wedding', fits: '' },
      { url: bands, label: 'live music', fits: 'bars, venues' },
    ],
  });
  stub.ai.reply('/v1/messages', { json: claudeMessage(galleries) }, { json: claudeMessage(galleries) });

  click('Check my site now');
  expect(screen.getByRole('button', { name: 'Checking your site…' })).toBeTruthy();
  await toast('Found 1 new gallery and read 2.');
  expect([...document.querySelectorAll('.voice-galleries li')].map((li) => li.textContent)).toEqual([
    'Wedding · fits anything like it',
    'Live music · fits bars, venues',
  ]);
  expect((await stored()).styleUrls).toEqual([weddings, bands]);

  click('Check my site now');
  await toast('No new galleries. Read all 2 again.');
});

it('after suggesting, shows the stored experience list, his unsaved row included', async () => {
  await stub.page.settings.saveSettings({
    voiceBio: 'Food and music photographer in Asheville.',
    experience: [{ id: 'old00001', text: 'Menu shoot for a bakery', link: '', use: false, source: 'you' }],
  });
  await show();
  click('Add one');
  const texts = () => screen.getAllByRole('textbox', { name: 'What you did' }) as HTMLInputElement[];
  fireEvent.change(texts()[1]!, { target: { value: 'Launch night at a brewery' } });
  fireEvent.change(screen.getAllByRole('textbox', { name: 'Link' })[1]!, { target: { value: '  https://sam.photo/x  ' } });
  stub.ai.reply('/v1/messages', {
    json: claudeMessage(JSON.stringify({ items: [{ text: 'menu shoot for a bakery', link: null }, { text: 'Wedding at the pier', link: null }] })),
  });

  click('Suggest from my bio and galleries');
  await toast(/^Added 1 suggestions \(\$\d+\.\d\d\)\. Check the wording before you rely on them\.$/);
  expect(texts().map((t) => t.value)).toEqual(['Menu shoot for a bakery', 'Launch night at a brewery', 'Wedding at the pier']);
  const boxes = screen.getAllByRole('checkbox', { name: 'Use in pitches' }) as HTMLInputElement[];
  expect(boxes.map((b) => b.checked)).toEqual([false, true, true]);
  for (const save of screen.getAllByRole('button', { name: 'Save' })) expect(save.hasAttribute('disabled')).toBe(true);
  const experience = (await stored()).experience as { text: string; link: string; source: string; id: string }[];
  expect(experience.map((e) => [e.text, e.link, e.source])).toEqual([
    ['Menu shoot for a bakery', '', 'you'],
    ['Launch night at a brewery', 'https://sam.photo/x', 'you'],
    ['Wedding at the pier', '', 'claude'],
  ]);
  expect(experience[1]!.id).toMatch(/^[a-z2-9]{8}$/);
});

it('adds and removes gear under its kind, and saves the list', async () => {
  await stub.page.settings.saveSettings({
    gear: [{ id: 'g0000001', kind: 'body', name: 'Sony A7 IV', source: 'photos', shots: 12 }],
  });
  await show();
  // Without gallery links there are no photos to read.
  expect(screen.getByRole('button', { name: 'Fill in from my photos' }).hasAttribute('disabled')).toBe(true);
  expect(screen.getByRole('button', { name: 'Check my site now' }).hasAttribute('disabled')).toBe(true);

  const kind = screen.getByRole('combobox', { name: 'Kind' }) as HTMLSelectElement;
  const name = screen.getByRole('textbox', { name: 'Name' });
  expect(kind.value).toBe('lighting');
  fireEvent.change(name, { target: { value: '  Profoto B10 ' } });
  fireEvent.click(within(name.parentElement!).getByRole('button', { name: 'Add' }));
  fireEvent.change(kind, { target: { value: 'lens' } });
  fireEvent.change(name, { target: { value: 'Sigma 35mm F1.4' } });
  fireEvent.keyDown(name, { key: 'Enter' });

  const groups = () =>
    [...document.querySelectorAll('.voice-gear-kind')].map((g) => [
      g.querySelector('.voice-gear-label')?.textContent,
      [...g.querySelectorAll('.badge')].map((b) => b.textContent?.replace(/×$/, '')),
    ]);
  expect(groups()).toEqual([
    ['Camera body', ['Sony A7 IV · 12']],
    ['Lens', ['Sigma 35mm F1.4']],
    ['Lighting', ['Profoto B10']],
  ]);

  click('Remove Sony A7 IV');
  expect(groups().map((g) => g[0])).toEqual(['Lens', 'Lighting']);
  fireEvent.click(screen.getAllByRole('button', { name: 'Save' })[0]!);
  await toast('Saved.');
  const gear = (await stored()).gear as { id: string; kind: string; name: string; source: string }[];
  expect(gear.map((g) => [g.kind, g.name, g.source])).toEqual([
    ['lighting', 'Profoto B10', 'you'],
    ['lens', 'Sigma 35mm F1.4', 'you'],
  ]);
  expect(gear.every((g) => /^[a-z2-9]{8}$/.test(g.id))).toBe(true);
});

it('resets the profile and the learned edits on a second click, and hides the profile', async () => {
  await stub.page.settings.saveSettings({ voiceProfile: 'Warm, short sentences.' });
  const voice = await import('./voice');
  await voice.recordVoiceEdit('Dear Maya,', 'Hi Maya,');
  await show();
  click('Reset voice profile and learned edits');
  expect(await voice.recentEdits()).toHaveLength(1);
  click('Click again to reset');
  await toast('Voice profile reset.');
  expect(screen.queryByRole('textbox', { name: 'Voice profile' })).toBeNull();
  expect(await voice.recentEdits()).toEqual([]);
  expect((await stored()).voiceProfile).toBe('');
});
