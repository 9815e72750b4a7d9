import { expect, it } from 'vitest';
import { navPageOf } from '../core/ui/routes';
import { screenOf } from './screens';

it.each([
  { route: 'lead', active: 'leads' },
  { route: 'project', active: 'clients' },
  { route: 'gallery', active: 'galleries' },
  { route: 'queue', active: 'queue' },
] as const)('a $route page marks $active in the side bar', ({ route, active }) => {
  expect(navPageOf(route)).toBe(active);
});

it('shows Today for a route it does not know', () => {
  expect(screenOf('nowhere').title).toBe('Today');
  expect(screenOf('toString').title).toBe('Today');
});
