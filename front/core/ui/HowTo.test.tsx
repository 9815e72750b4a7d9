import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openUrl } from '../../../framework/js/opener';
import { HowTo, guideText } from './HowTo';

vi.mock('../../../framework/js/opener', () => ({ openUrl: vi.fn(async () => {}) }));

beforeEach(() => {
  localStorage.clear();
  vi.mocked(openUrl).mockClear();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const summary = () => screen.getByText('How to set this up').closest('summary') as HTMLElement;

describe('HowTo', () => {
  it('follows a title with a full stop and a blank, or only a blank after a question mark', () => {
    render(<HowTo id="services" />);
    const items = screen.getAllByRole('listitem').map((li) => li.textContent);
    expect(items).toContain(
      'Not sure what to charge? Help me price this works out your floor from your own costs, checks local rates and suggests a price.',
    );
    expect(items[0]).toMatch(/^Make two or three packages\. Click New package/);
    // A step without a detail is its title alone.
    expect(items.at(-1)).toBe('Click Save');
  });

  it('shows the set-when line and the trouble list only for a guide that has them', () => {
    render(<HowTo id="scoring" />);
    expect(screen.queryByText("You're set when:")).toBeNull();
    expect(screen.queryByText('If something goes wrong')).toBeNull();
    cleanup();
    render(<HowTo id="sending" />);
    expect(screen.getByText("You're set when:").parentElement?.textContent).toBe(
      "You're set when: Test connection says it logged in.",
    );
    expect(screen.getByText('If something goes wrong')).toBeTruthy();
    expect(screen.getAllByRole('list')[1]?.children).toHaveLength(3);
  });

  it('starts closed on Settings with its step count, and remembers each place on its own', () => {
    render(<HowTo id="claude" place="settings" />);
    expect(summary().textContent).toBe('How to set this up · 8 steps');
    expect(screen.queryByRole('list')).toBeNull();

    fireEvent.click(summary());
    expect(summary().textContent).toBe('How to set this up');
    fireEvent.click(summary());
    expect(localStorage.getItem('howto-settings-claude')).toBe('0');
    cleanup();

    // Closing it on Settings leaves the Set-up screen's box open.
    render(<HowTo id="claude" place="setup" />);
    expect(screen.getByText('Pick an AI company')).toBeTruthy();
    fireEvent.click(summary());
    cleanup();
    render(<HowTo id="claude" />);
    expect(summary().textContent).toBe('How to set this up · 8 steps');
    expect(localStorage.getItem('howto-setup-claude')).toBe('0');
  });

  it('still opens and closes when storage fails', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    render(<HowTo id="home" place="settings" />);
    expect(summary().textContent).toBe('How to set this up · 4 steps');
    fireEvent.click(summary());
    expect(screen.getByText('Type where you work from')).toBeTruthy();
  });

  it('draws nothing for a page without a guide', () => {
    const { container } = render(<HowTo id="sync" />);
    expect(container.innerHTML).toBe('');
  });

  it("opens a guide's link through the desktop's opener", () => {
    render(<HowTo id="claude" />);
    fireEvent.click(screen.getByRole('button', { name: 'Claude API keys' }));
    expect(openUrl).toHaveBeenCalledWith('https://console.anthropic.com/settings/keys');
  });
});

describe('guideText', () => {
  it('makes only [label](http or https address) a link and keeps every other text as text', () => {
    render(
      <p data-testid="t">
        {guideText('See [the docs](https://example.com/a_b) or [x](javascript:alert(1)), <b>[y](http://e.org)</b>')}
      </p>,
    );
    const p = screen.getByTestId('t');
    expect(p.textContent).toBe('See the docs or [x](javascript:alert(1)), <b>y</b>');
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['the docs', 'y']);
    expect(p.querySelector('b')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'y' }));
    expect(openUrl).toHaveBeenCalledWith('http://e.org');
  });
});
