import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { openUrl } from '../../../framework/js/opener';
import { ConfirmButton, Field, LinkActions, ListEditor, Progress, SaveButton, ScoreBadge } from './kit';
import { ToastProvider } from './toast';

vi.mock('../../../framework/js/opener', () => ({ openUrl: vi.fn(async () => {}) }));

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('Field', () => {
  it.each([
    { name: 'with a hint', hint: 'from your provider', text: 'API key · from your provider' },
    { name: 'without one', hint: undefined, text: 'API key' },
  ])('labels its control $name', ({ hint, text }) => {
    render(
      <Field label="API key" hint={hint}>
        <input />
      </Field>,
    );
    expect(screen.getByRole('textbox', { name: text })).toBeTruthy();
  });
});

describe('ListEditor', () => {
  function Editor({ initial, onSubmit = () => {} }: { initial: string[]; onSubmit?: () => void }) {
    const [values, setValues] = useState(initial);
    return (
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit();
        }}
      >
        <ListEditor values={values} onChange={setValues} placeholder="Add a city" />
        <output>{values.join('|')}</output>
      </form>
    );
  }

  const input = () => screen.getByPlaceholderText<HTMLInputElement>('Add a city');
  const shown = () => screen.getByRole('status').textContent;

  it.each([
    { name: 'a new entry, trimmed', typed: '  Tucson ', result: 'Mesa|Tucson' },
    { name: 'an empty entry', typed: '', result: 'Mesa' },
    { name: 'a blank entry', typed: '   ', result: 'Mesa' },
    { name: 'a duplicate after trimming', typed: ' Mesa ', result: 'Mesa' },
  ])('Add and Enter take $name and clear the input', ({ typed, result }) => {
    const submit = vi.fn();
    render(<Editor initial={['Mesa']} onSubmit={submit} />);

    fireEvent.change(input(), { target: { value: typed } });
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect(shown()).toBe(result);
    expect(input().value).toBe('');

    fireEvent.change(input(), { target: { value: typed } });
    // false: the default action (submitting the form) was prevented.
    expect(fireEvent.keyDown(input(), { key: 'Enter' })).toBe(false);
    expect(shown()).toBe(result);
    expect(input().value).toBe('');

    expect(submit).not.toHaveBeenCalled();
  });

  it('the remove button removes every equal value', () => {
    render(<Editor initial={['Mesa', 'Tempe', 'Mesa']} />);
    const buttons = screen.getAllByRole('button', { name: 'Remove Mesa' });
    expect(buttons.map((b) => b.textContent)).toEqual(['×', '×']);
    fireEvent.click(buttons[1]!);
    expect(shown()).toBe('Tempe');
  });
});

describe('ConfirmButton', () => {
  function setup() {
    vi.useFakeTimers();
    const onConfirm = vi.fn();
    const view = render(<ConfirmButton className="ghost" label="Delete" confirmLabel="Really delete?" onConfirm={onConfirm} />);
    return { onConfirm, button: () => screen.getByRole('button'), unmount: view.unmount };
  }

  it('a second click within 4 s confirms and disarms', () => {
    const { onConfirm, button } = setup();
    fireEvent.click(button());
    expect(button().textContent).toBe('Really delete?');
    expect(button().className).toBe('ghost armed');
    act(() => vi.advanceTimersByTime(3999));
    fireEvent.click(button());
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(button().textContent).toBe('Delete');
    expect(button().className).toBe('ghost');
  });

  it('a click after 5 s arms again instead of confirming', () => {
    const { onConfirm, button } = setup();
    fireEvent.click(button());
    act(() => vi.advanceTimersByTime(5000));
    expect(button().textContent).toBe('Delete');
    fireEvent.click(button());
    expect(onConfirm).not.toHaveBeenCalled();
    expect(button().textContent).toBe('Really delete?');
  });

  it('leaves no timer behind when it goes while armed', () => {
    const { button, unmount } = setup();
    fireEvent.click(button());
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('Progress and ScoreBadge', () => {
  it.each([
    { value: -5, shown: 0 },
    { value: 0, shown: 0 },
    { value: 42.5, shown: 42.5 },
    { value: 100, shown: 100 },
    { value: 130, shown: 100 },
    { value: Number.NaN, shown: 0 },
  ])('Progress $value fills $shown%', ({ value, shown }) => {
    render(<Progress value={value} />);
    const bar = screen.getByRole('progressbar');
    expect(bar.getAttribute('aria-valuenow')).toBe(String(shown));
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(`${shown}%`);
  });

  it('Progress is named by its label', () => {
    render(<Progress value={40} label="Set-up progress" />);
    expect(screen.getByRole('progressbar', { name: 'Set-up progress' }).getAttribute('aria-valuenow')).toBe('40');
  });

  it('ScoreBadge is titled with the score out of 100', () => {
    render(<ScoreBadge value={73} />);
    expect(screen.getByTitle('Photo Gap Score 73/100').textContent).toBe('73');
  });
});

it('SaveButton is enabled only when dirty, and puts its children after it', () => {
  const onSave = vi.fn();
  const { rerender } = render(
    <SaveButton dirty={false} onSave={onSave}>
      <span>Unsaved changes</span>
    </SaveButton>,
  );
  const save = screen.getByRole<HTMLButtonElement>('button', { name: 'Save' });
  expect(save.disabled).toBe(true);
  expect(save.nextElementSibling?.textContent).toBe('Unsaved changes');
  rerender(<SaveButton dirty onSave={onSave} />);
  fireEvent.click(save);
  expect(onSave).toHaveBeenCalledTimes(1);
  expect(save.className).toBe('primary');
});

describe('LinkActions', () => {
  const URL = 'https://studio.example/p/lin-wedding/';
  const show = (props: { titled?: boolean; quiet?: boolean } = {}) =>
    render(
      <ToastProvider>
        <LinkActions url={URL} {...props} />
      </ToastProvider>,
    );
  const button = (name: string) => screen.getByRole<HTMLButtonElement>('button', { name });

  it('copies the address, saying so, and opens it', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    show();
    fireEvent.click(button('Copy link'));
    expect((await screen.findByRole('status')).textContent).toBe('Link copied.');
    expect(writeText).toHaveBeenCalledWith(URL);
    fireEvent.click(button('Open'));
    expect(openUrl).toHaveBeenCalledWith(URL);
  });

  it.each([
    { titled: true, title: URL },
    { titled: false, title: '' },
  ])('titled $titled shows the address over the copy button: "$title"', ({ titled, title }) => {
    show({ titled });
    expect(button('Copy link').title).toBe(title);
  });

  it.each([
    { quiet: false, alert: 'No browser to open it in' },
    { quiet: true, alert: null },
  ])('a failed opening, quiet $quiet, says $alert', async ({ quiet, alert }) => {
    vi.mocked(openUrl).mockRejectedValueOnce(new Error('No browser to open it in'));
    show({ quiet });
    await act(async () => fireEvent.click(button('Open')));
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(alert);
  });
});
