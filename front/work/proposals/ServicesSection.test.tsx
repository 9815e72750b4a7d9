import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { usePage } from '../../../tests/js/page';

const ctx = usePage();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { ServicesSection } = await import('./ServicesSection');
  render(
    <ToastProvider>
      <ServicesSection />
    </ToastProvider>,
  );
  await screen.findByRole('button', { name: 'New package' });
}

const button = (name: string) => screen.getByRole('button', { name });
const textbox = (name: RegExp) => screen.getByRole('textbox', { name });
const picker = (name: RegExp) => screen.getByRole('combobox', { name }) as HTMLSelectElement;
const services = async () => (await import('../clients/clients')).listServices(true);
const rowOf = (name: string) => screen.getByText(name).closest('tr') as HTMLElement;

it('asks for a name, then saves a package with its calendar type and contract', async () => {
  const { saveSessionType } = await import('../scheduling/sessions');
  const typeId = await saveSessionType({ name: 'Portrait session', kind: 'shoot' });
  await show();
  fireEvent.click(button('New package'));
  fireEvent.click(button('Save'));
  expect((await screen.findByRole('alert')).textContent).toBe('Give it a name.');
  expect(await services()).toEqual([]);

  fireEvent.change(textbox(/^Name/), { target: { value: '  Half-day coverage ' } });
  fireEvent.change(textbox(/^Price/), { target: { value: '$1,250.50' } });
  fireEvent.change(picker(/^For/), { target: { value: 'portraits' } });
  fireEvent.change(textbox(/^What's included/), { target: { value: '4 hours · 150+ edited photos' } });
  fireEvent.change(screen.getByRole('spinbutton', { name: /^Hours/ }), { target: { value: '4' } });
  fireEvent.change(picker(/^Calendar type/), { target: { value: typeId } });
  const contract = picker(/^Contract/).options[1]!;
  fireEvent.change(picker(/^Contract/), { target: { value: contract.value } });
  fireEvent.click(button('Save'));

  expect((await screen.findByRole('status')).textContent).toBe('Saved.');
  const row = within(await waitFor(() => rowOf('Half-day coverage')));
  expect(row.getByText('4 hours · 150+ edited photos')).toBeTruthy();
  expect(row.getByText('package')).toBeTruthy();
  expect(row.getByText('Portraits and headshots')).toBeTruthy();
  expect(row.getByText('$1,250.50')).toBeTruthy();
  expect(await services()).toMatchObject([
    { kind: 'package', name: 'Half-day coverage', priceCents: 125050, genre: 'portraits', hours: 4, sessionTypeId: typeId, contractId: contract.value },
  ]);
});

it('turns a package into an add-on without what only a package carries', async () => {
  const { saveService } = await import('../clients/clients');
  await saveService({ kind: 'package', name: 'Prints', priceCents: 9000, hours: 2, deliverables: 'Ten 8x10s', contractId: 'c-1' });
  await show();
  fireEvent.click(button('Edit Prints'));
  expect(textbox(/^Price/)).toHaveProperty('value', '90');
  fireEvent.change(picker(/^Kind/), { target: { value: 'addon' } });
  expect(screen.queryByRole('textbox', { name: /^What's included/ })).toBeNull();
  fireEvent.click(button('Save'));

  await waitFor(() => expect(within(rowOf('Prints')).getByText('add-on')).toBeTruthy());
  expect(within(rowOf('Prints')).getByText('Any shoot')).toBeTruthy();
  expect(await services()).toMatchObject([{ kind: 'addon', hours: null, deliverables: '', contractId: null, sessionTypeId: null }]);
});

it('lists services switched off too, and deletes one on the second click', async () => {
  const { saveService } = await import('../clients/clients');
  const id = await saveService({ kind: 'addon', name: 'Rush editing', priceCents: 20000 });
  await saveService({ id, active: false });
  await saveService({ kind: 'package', name: 'Full day', priceCents: 250000 });
  await show();
  const rush = within(rowOf('Rush editing'));
  fireEvent.click(rush.getByRole('button', { name: 'Delete' }));
  fireEvent.click(rush.getByRole('button', { name: 'Click again' }));
  await waitFor(() => expect(screen.queryByText('Rush editing')).toBeNull());
  expect((await services()).map((s) => s.name)).toEqual(['Full day']);
});

it.each([
  ['New package', '2'],
  ['New add-on', '1'],
])('opens the pricing assistant from %s with %s hours when none are given', async (start, hours) => {
  await show();
  fireEvent.click(button(start));
  fireEvent.click(button('Help me price this'));
  expect(screen.getByRole('heading', { name: 'New package' })).toBeTruthy();
  expect(screen.getByRole('spinbutton', { name: 'Hours of shooting' })).toHaveProperty('value', hours);
  fireEvent.click(button('Close'));
  expect(button('Help me price this')).toBeTruthy();
});
