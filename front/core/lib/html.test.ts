import { expect, it } from 'vitest';
import { escapeHtml } from './html';

it('escapes text for elements and both kinds of quoted attribute, the ampersand once', () => {
  expect(escapeHtml(`<a href="x">'Fish' & chips</a> &lt;`)).toBe(
    '&lt;a href=&quot;x&quot;&gt;&#39;Fish&#39; &amp; chips&lt;/a&gt; &amp;lt;',
  );
});
