import { describe, expect, it } from 'vitest';
import { forcedScheme } from './scheme';

describe('forcedScheme', () => {
  const css = (prelude: string) => `<style>@media${prelude}{a{color:red}}</style>`;

  it.each([
    [' (prefers-color-scheme:dark)', ' all', ' not all'],
    [' (prefers-color-scheme: dark)', ' all', ' not all'],
    [' ( prefers-color-scheme : dark )', ' all', ' not all'],
    [' (PREFERS-COLOR-SCHEME: DARK)', ' all', ' not all'],
    ['(prefers-color-scheme:dark)', ' all', ' not all'],
    [' (prefers-color-scheme: light)', ' not all', ' all'],
    [' screen and (prefers-color-scheme: dark)', ' screen', ' not all'],
    [' (prefers-color-scheme: dark) and (max-width: 600px)', ' (max-width: 600px)', ' not all'],
    [' only screen and (prefers-color-scheme:dark) and (hover:hover)', ' only screen and (hover:hover)', ' not all'],
    [' not all and (prefers-color-scheme: dark)', ' not all', ' all'],
    [' print, (prefers-color-scheme: dark)', ' print, all', ' print, not all'],
    [' (min-width: 40em) or (prefers-color-scheme: dark)', ' all', ' (min-width: 40em)'],
    [' ((prefers-color-scheme: dark) and (hover: hover))', ' ((hover: hover))', ' not all'],
    // Left as written: no scheme asked, a value nobody uses, or a query that doesn't parse.
    [' screen and (max-width:600px)', null, null],
    [' (prefers-color-scheme: no-preference)', null, null],
    [' (prefers-color-scheme: dark) and', null, null],
    [' (prefers-color-scheme: dark', null, null],
    [` ${'('.repeat(40)}prefers-color-scheme: dark${')'.repeat(40)}`, null, null],
  ])('@media%s', (prelude, dark, light) => {
    expect(forcedScheme(css(prelude), true)).toBe(css(dark ?? prelude));
    expect(forcedScheme(css(prelude), false)).toBe(css(light ?? prelude));
  });

  it.each([
    ['a media attribute', '<link rel="stylesheet" media="(prefers-color-scheme: dark)" href="d.css">', '<link rel="stylesheet" media="all" href="d.css">'],
    ['an unquoted one, quoted once it has a blank', '<PICTURE><SOURCE MEDIA=(prefers-color-scheme:light) srcset=l.jpg>', '<PICTURE><SOURCE MEDIA="not all" srcset=l.jpg>'],
    ['a nested rule', '<style>@supports (color:red){@media (prefers-color-scheme:dark){b{}}}</style>', '<style>@supports (color:red){@media all{b{}}}</style>'],
    ['two sheets', '<style>@media (prefers-color-scheme:dark){}</style><p>x</p><style media="(prefers-color-scheme:dark)">@media (prefers-color-scheme:dark){}</style>', '<style>@media all{}</style><p>x</p><style media="all">@media all{}</style>'],
  ])('decides %s', (_what, html, dark) => {
    expect(forcedScheme(html, true)).toBe(dark);
  });

  // The words appear, but not as a media query of a style sheet or a media element.
  it.each([
    ['body text', '<p>@media (prefers-color-scheme: dark) {}</p>'],
    ['a script', '<script>var s = "<style>@media (prefers-color-scheme:dark){}</style>";</script>'],
    ['a comment', '<!-- <style>@media (prefers-color-scheme:dark){}</style> -->'],
    ['a textarea', '<textarea><link media="(prefers-color-scheme:dark)"></textarea>'],
    ['a CSS comment and string', '<style>/* @media (prefers-color-scheme:dark){} */ a::after{content:"@media (prefers-color-scheme:dark)"}</style>'],
    ['another element\'s media attribute', '<div media="(prefers-color-scheme:dark)" title="<style>@media (prefers-color-scheme:dark){}">'],
    ['an attribute holding ">"', '<a title="x > y" href="#">@media (prefers-color-scheme:dark){}</a>'],
    ['an unclosed style', '<style>a{}'],
  ])('leaves %s byte for byte', (_what, html) => {
    expect(forcedScheme(html, true)).toBe(html);
    expect(forcedScheme(html, false)).toBe(html);
  });
});
