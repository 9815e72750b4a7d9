import { describe, expect, it } from 'vitest';
import { mergeSocials, normalizeSocial, socialsFromHtml } from './social';

describe('normalizeSocial', () => {
  it.each([
    { name: 'an Instagram handle with an at sign', kind: 'instagram', value: '@Rosie.Bakes', out: 'https://www.instagram.com/Rosie.Bakes/' },
    { name: 'a handle followed by a path and query', kind: 'tiktok', value: 'rosie_bakes/video?x=1', out: 'https://www.tiktok.com/@rosie_bakes' },
    { name: 'a handle with a blank is none', kind: 'x', value: 'rosie bakes', out: '' },
    { name: 'each network has its own profile form', kind: 'linkedin', value: 'rosie-bakes', out: 'https://www.linkedin.com/company/rosie-bakes' },
    { name: 'an Instagram post is not a profile', kind: 'instagram', value: 'https://www.instagram.com/p/Cx12ab/', out: '' },
    { name: 'a share dialog is not a profile', kind: 'facebook', value: 'https://www.facebook.com/sharer.php?u=x', out: '' },
    { name: 'a mobile link moves to the www host', kind: 'facebook', value: 'https://m.facebook.com/rosiebakes/', out: 'https://www.facebook.com/rosiebakes' },
    {
      name: 'a profile.php link keeps its id',
      kind: 'facebook',
      value: 'm.facebook.com/profile.php?id=1000123&amp;ref=page',
      out: 'https://www.facebook.com/profile.php?id=1000123&ref=page',
    },
    { name: 'the older host of X', kind: 'x', value: 'https://mobile.twitter.com/rosiebakes', out: 'https://www.twitter.com/rosiebakes' },
    { name: 'a link without a scheme', kind: 'youtube', value: 'youtube.com/@rosiebakes', out: 'https://youtube.com/@rosiebakes' },
    { name: 'another network is refused', kind: 'instagram', value: 'https://www.facebook.com/rosiebakes', out: '' },
    { name: 'a look-alike host is refused', kind: 'instagram', value: 'https://notinstagram.com/rosiebakes', out: '' },
    { name: 'a Yelp page must be a business', kind: 'yelp', value: 'https://www.yelp.com/user_details?id=1', out: '' },
    { name: 'a Yelp business', kind: 'yelp', value: 'https://m.yelp.com/biz/rosie-bakes-philadelphia', out: 'https://www.yelp.com/biz/rosie-bakes-philadelphia' },
    { name: 'a bare host has no profile', kind: 'pinterest', value: 'https://www.pinterest.com/', out: '' },
    { name: 'another kind keeps a web address', kind: 'threads', value: 'https://www.threads.net/@rosie', out: 'https://www.threads.net/@rosie' },
    { name: 'another kind drops a handle', kind: 'threads', value: '@rosie', out: '' },
    { name: 'empty text', kind: 'instagram', value: '   ', out: '' },
    { name: 'not text', kind: 'instagram', value: 42, out: '' },
  ])('$name', ({ kind, value, out }) => {
    expect(normalizeSocial(kind, value)).toBe(out);
  });
});

describe('mergeSocials', () => {
  it('adds only kinds not there yet, normalised, and drops what is no profile', () => {
    const merged = mergeSocials(
      { instagram: 'https://www.instagram.com/first/' },
      { instagram: '@second', facebook: 'fb.com/rosiebakes/', tiktok: 'https://www.tiktok.com/explore', x: null },
    );
    expect(merged).toEqual({
      instagram: 'https://www.instagram.com/first/',
      facebook: 'https://fb.com/rosiebakes',
    });
  });

  it('starts from nothing when there is nothing', () => {
    expect(mergeSocials(null, undefined)).toEqual({});
  });
});

describe('socialsFromHtml', () => {
  it('keeps, per network, the first link that is a profile, in page order', () => {
    const html = `
      <a href="https://www.facebook.com/sharer/sharer.php?u=x">Share</a>
      <a href='https://m.facebook.com/cornerbakery/'>Facebook</a>
      <a href="https://www.facebook.com/other">Other</a>
      <a href="//instagram.com/p/Cx12/">A post</a>
      <a href=https://www.instagram.com/cornerbakery>Instagram</a>
      <span>(see youtube.com/@cornerbakery)</span>
      <a href="https://notinstagram.com/fake">no</a>
      <a href="https://www.yelp.com/search?q=x">search</a>
      <img src="https://www.yelp.com/biz/corner-bakery-austin">`;
    expect(socialsFromHtml(html)).toEqual({
      facebook: 'https://www.facebook.com/cornerbakery',
      instagram: 'https://www.instagram.com/cornerbakery',
      youtube: 'https://youtube.com/@cornerbakery',
      yelp: 'https://www.yelp.com/biz/corner-bakery-austin',
    });
  });

  it('finds nothing on a page without network links', () => {
    expect(socialsFromHtml('<p>Call us at 555-0100. Visit example.com/about</p>')).toEqual({});
  });
});
