// The test DOM has no layout: the scroll box of a virtual list gets a window's height, so its rows
// are drawn. Call at the top of a screen's test file.

import { beforeAll } from 'vitest';

export function useScrollBoxHeight(className: string, height = 400): void {
  beforeAll(() => {
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains(className) ? height : 0;
      },
    });
  });
}
