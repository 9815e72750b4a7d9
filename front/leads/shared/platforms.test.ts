import { describe, expect, it } from 'vitest';
import { ownSiteOrNothing } from './platforms';

describe('ownSiteOrNothing', () => {
  it.each([
    { url: 'https://www.eventbrite.com/e/spring-fest-1', own: '' },
    { url: 'https://springfest.eventbrite.co.uk/', own: '' },
    { url: 'posh.vip/e/warehouse', own: '' },
    { url: 'https://RA.co/events/1', own: '' },
    { url: 'https://linktr.ee/springfest', own: '' },
    { url: 'https://m.facebook.com/events/1', own: '' },
    { url: 'https://maps.google.com/?cid=1', own: '' },
    { url: 'https://www.onecause.com/gala', own: '' },
    { url: 'https://springfest.org/', own: 'https://springfest.org/' },
    // Look-alikes of a platform's host are someone's own site.
    { url: 'https://extra.co', own: 'https://extra.co' },
    { url: 'https://eventbrite.com.springfest.org', own: 'https://eventbrite.com.springfest.org' },
    { url: 'mailto:hello@springfest.org', own: '' },
    { url: '', own: '' },
  ])('$url → "$own"', ({ url, own }) => {
    expect(ownSiteOrNothing(url)).toBe(own);
  });
});
