import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { usePage } from '../../../tests/js/page';
import type { Place } from './store';

const ctx = usePage();
afterEach(cleanup);

const store = () => import('./store');

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { DncSection } = await import('./DncSection');
  render(
    <ToastProvider>
      <DncSection />
    </ToastProvider>,
  );
}

async function addByHand(text: string) {
  const input = await screen.findByRole('textbox', { name: 'Email, website or business name' });
  fireEvent.change(input, { target: { value: text } });
  fireEvent.click(screen.getByRole('button', { name: 'Add' }));
  await waitFor(() => expect((input as HTMLInputElement).value).toBe(''));
}

// Types `text` into the one-entry field, presses Add and waits for `toast`; nothing may be listed.
async function refusedByHand(text: string, toast: string): Promise<HTMLInputElement> {
  await show();
  await screen.findByText('Empty.');
  const input = screen.getByRole('textbox', { name: 'Email, website or business name' }) as HTMLInputElement;
  fireEvent.change(input, { target: { value: text } });
  fireEvent.click(screen.getByRole('button', { name: 'Add' }));
  await screen.findByText(toast);
  expect(await (await store()).listSuppression()).toEqual([]);
  return input;
}

// Pastes `text` into the import field, presses Import list and waits for `toast`.
async function imported(text: string, toast: string): Promise<void> {
  await show();
  await screen.findByText('Empty.');
  fireEvent.change(screen.getByRole('textbox', { name: 'List to import' }), { target: { value: text } });
  fireEvent.click(screen.getByRole('button', { name: 'Import list' }));
  await screen.findByText(toast);
}

// Every entry as [value, kind], sorted.
const listedKinds = async () => (await (await store()).listSuppression()).map((e) => [e.value, e.kind]).sort();

function tableRows(): string[][] {
  return screen
    .getAllByRole('row')
    .slice(1)
    .map((row) => within(row).getAllByRole('cell').slice(0, 3).map((c) => c.textContent ?? ''));
}

it.each([
  { text: ' Joe@Bakery.Example ', value: 'joe@bakery.example', kind: 'email' },
  { text: 'https://www.Foo.com/menu/', value: 'foo.com', kind: 'domain' },
  { text: 'www.foo.com', value: 'foo.com', kind: 'domain' },
  { text: "Joe's Bakery", value: 'joesbakery', kind: 'name' },
])('adds "$text" by hand as the $kind entry $value', async ({ text, value, kind }) => {
  await show();
  await addByHand(text);
  await waitFor(() => expect(tableRows()).toEqual([[value, kind, 'Added by hand']]));
  expect(await (await store()).listSuppression()).toMatchObject([{ value, kind, reason: 'Added by hand' }]);
});

it('stores a name and a web address so that the lead store matches them', async () => {
  const { upsertFromPlace, blockedReason, findSuppressed, getLead } = await store();
  const { lead } = await upsertFromPlace({
    id: 'g:joes',
    displayName: { text: "Joe's Bakery" },
    websiteUri: 'https://joes-bakery.example/',
  });
  const other = (await upsertFromPlace({ id: 'g:foo', displayName: { text: 'Foo Cafe' }, websiteUri: 'https://foo.com/' })).lead;
  await show();

  await addByHand("Joe's Bakery");
  await addByHand('https://foo.com/');
  // Both leads are matched: the hand-added entries take them off the list.
  expect(await getLead(lead!.id)).toBeNull();
  expect(await getLead(other!.id)).toBeNull();
  expect(await blockedReason(lead!)).toBe('On the do-not-contact list (Added by hand).');
  expect(await blockedReason(other!)).toBe('On the do-not-contact list (Added by hand).');
  // And a new find of either is refused.
  expect(await findSuppressed(['foo.com'])).toBe('foo.com (Added by hand)');
  expect(await findSuppressed(['joesbakery'])).toBe('joesbakery (Added by hand)');
});

it('imports pieces split at commas and lines, and counts what it added', async () => {
  await imported('alpha.example, https://beta.example/\n\n , ', 'Added 2 entries.');
  expect(tableRows()).toEqual(
    expect.arrayContaining([
      ['alpha.example', 'domain', 'Imported'],
      ['beta.example', 'domain', 'Imported'],
    ]),
  );
  expect(tableRows()).toHaveLength(2);
});

describe('an address as people paste it', () => {
  const REFUSAL = (text: string) => `"${text}" can't match a business. Add an email address, a website or a business name.`;

  it.each([
    { form: 'bare', text: ' Owner@Shop.Example ' },
    { form: 'named', text: 'Owner Name <Owner@Shop.Example>' },
    { form: 'named in quotes with a comma', text: '"Name, Owner" <owner@shop.example>' },
    { form: 'a mailto link', text: 'mailto:owner@shop.example?subject=Photos' },
    { form: 'a mailto link in brackets, encoded', text: '<mailto:owner%40shop.example>' },
  ])('$form is listed as the address and blocks its lead', async ({ text }) => {
    const { upsertFromPlace, getLead, blockedReason } = await store();
    const { lead } = await upsertFromPlace({ id: 'g:shop', displayName: { text: 'Corner Shop' }, email: 'owner@shop.example' });
    await show();
    await addByHand(text);
    await waitFor(() => expect(tableRows()).toEqual([['owner@shop.example', 'email', 'Added by hand']]));
    expect(await getLead(lead!.id)).toBeNull();
    expect(await blockedReason(lead!)).toBe('On the do-not-contact list (Added by hand).');
  });

  it.each([
    { form: 'no name before the at sign', text: '@joesbakery' },
    { form: 'no domain after it', text: 'owner@' },
    { form: 'two addresses at once', text: 'Owner <owner@shop.example> <other@shop.example>' },
    { form: 'a blank inside', text: 'owner @shop.example' },
    { form: 'an empty mailto link', text: 'mailto:' },
  ])('$form is refused with why, listing nothing', async ({ text }) => {
    await refusedByHand(text, REFUSAL(text));
  });

  it('takes each address out of a pasted list of named ones, and leaves out the junk', async () => {
    await imported(
      'Owner Name <owner@shop.example>, "Doe, Jane" <Jane@Cafe.example>\nmailto:team@bar.example, owner@',
      'Added 3 entries. Left out owner@: each would block many businesses or none.',
    );
    expect(await listedKinds()).toEqual([
      ['jane@cafe.example', 'email'],
      ['owner@shop.example', 'email'],
      ['team@bar.example', 'email'],
    ]);
  });
});

it('offers no Remove for entries a send added, and removes the others', async () => {
  const { suppress, listSuppression } = await store();
  await suppress('sent@client.example', 'email', 'Pitched 2026-03-01');
  await suppress('friend.example', 'domain', 'Added by hand');
  await show();
  await screen.findByText('sent@client.example');
  expect(screen.queryByRole('button', { name: 'Remove sent@client.example' })).toBeNull();

  fireEvent.click(screen.getByRole('button', { name: 'Remove friend.example' }));
  await waitFor(() => expect(screen.queryByText('friend.example')).toBeNull());
  expect((await listSuppression()).map((e) => e.value)).toEqual(['sent@client.example']);
});

describe('an entry on a host many businesses share', () => {
  // Each entry's lead, and a bystander on the same host that must stay.
  it.each<{ what: string; text: string; value: string; kind: string; find: Partial<Place> }>([
    { what: 'a business domain', text: 'https://www.joesbakery.com/menu', value: 'joesbakery.com', kind: 'domain', find: { websiteUri: 'https://joesbakery.com/' } },
    { what: 'a Facebook page', text: 'https://www.facebook.com/JoesBakery/?ref=page', value: 'facebook.com/joesbakery', kind: 'page', find: { websiteUri: 'http://facebook.com/joesbakery#about' } },
    { what: 'a mobile Facebook link', text: 'm.facebook.com/joesbakery', value: 'facebook.com/joesbakery', kind: 'page', find: { socials: { facebook: 'https://www.facebook.com/JoesBakery' } } },
    { what: 'an Instagram page', text: 'instagram.com/joesbakery', value: 'instagram.com/joesbakery', kind: 'page', find: { socials: { instagram: '@joesbakery' } } },
    { what: 'a Linktree page', text: 'https://linktr.ee/JoesBakery?utm_source=ig', value: 'linktr.ee/joesbakery', kind: 'page', find: { websiteUri: 'https://linktr.ee/joesbakery' } },
  ])('$what stays that page and blocks its business only', async ({ text, value, kind, find }) => {
    const { upsertFromPlace, blockedReason, getLead } = await store();
    const { lead } = await upsertFromPlace({ id: 'g:joes', displayName: { text: 'Sweet Rolls' }, ...find });
    const bystander = (await upsertFromPlace({
      id: 'g:other',
      displayName: { text: 'Other Cakes' },
      websiteUri: 'https://www.facebook.com/othercakes',
      socials: { instagram: 'https://instagram.com/othercakes', facebook: 'https://facebook.com/othercakes' },
    })).lead!;
    await show();
    await addByHand(text);
    await waitFor(() => expect(tableRows()).toEqual([[value, kind, 'Added by hand']]));

    expect(await getLead(lead!.id)).toBeNull();
    expect(await getLead(bystander.id)).not.toBeNull();
    expect(await blockedReason(lead!)).toBe('On the do-not-contact list (Added by hand).');
    expect(await blockedReason(bystander)).toBeNull();
    // A new find of the same page is refused; one of another page on the host is not.
    expect((await upsertFromPlace({ id: 'g:again', displayName: { text: 'Sweet Rolls Two' }, ...find })).blocked).toBe(
      `${value} (Added by hand)`,
    );
    expect((await upsertFromPlace({ id: 'g:new', displayName: { text: 'New Cakes' }, websiteUri: 'https://facebook.com/newcakes' })).isNew).toBe(true);
  });

  it.each([
    { text: 'facebook.com', toast: "facebook.com is shared by many businesses, so it can't stand for one. Add the business's own page on it, or its email address." },
    { text: 'https://www.linktr.ee/', toast: "linktr.ee is shared by many businesses, so it can't stand for one. Add the business's own page on it, or its email address." },
    { text: 'gmail.com', toast: "gmail.com is shared by many businesses, so it can't stand for one. Add the business's own page on it, or its email address." },
    { text: 'TBA', toast: '"TBA" can\'t match a business. Add an email address, a website or a business name.' },
    { text: '!!', toast: '"!!" can\'t match a business. Add an email address, a website or a business name.' },
  ])('refuses "$text" with why, listing nothing', async ({ text, toast }) => {
    expect((await refusedByHand(text, toast)).value).toBe(text);
  });

  it('leaves such pieces out of an import, and says which', async () => {
    await imported(
      'facebook.com/joesbakery, facebook.com\ntba\nalpha.example',
      'Added 2 entries. Left out facebook.com, tba: each would block many businesses or none.',
    );
    expect(await listedKinds()).toEqual([
      ['alpha.example', 'domain'],
      ['facebook.com/joesbakery', 'page'],
    ]);
  });
});
