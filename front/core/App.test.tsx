import { render } from '@testing-library/react';
import { expect, it } from 'vitest';
import { App } from './App';

// Proves the JSX transform and the DOM test setup that later screens rely on.
it('renders into a DOM', () => {
  const { container } = render(<App />);
  expect(container.innerHTML).toBe('<main></main>');
});
