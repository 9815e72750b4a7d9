// The colour-scheme switch of page previews: published pages and e-mails follow the visitor's
// device, a preview follows a toggle on the screen.
//
// Every media query that asks for a colour scheme is decided for the chosen one: a query that
// comes out true becomes "all", false "not all", and a query that still depends on other
// features keeps them (screen and (prefers-color-scheme: dark) is "screen" in the dark preview).
// The document is read once, tags and raw text by hand; only media-query text changes.

const SCHEME_FEATURE = 'prefers-color-scheme';
// Deeper nesting than any real query: such a query is left as it is.
const MAX_DEPTH = 16;

type Item = { group: false; text: string } | { group: true; text: string; items: Item[] };
type Verdict = { value: boolean } | { text: string };

interface Query {
  start: number;
  end: number;
  items: Item[];
}

const isSpace = (c: string | undefined): boolean =>
  c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f';

// The comma-separated queries of a media list, each as words and parenthesised groups; null when
// the parentheses don't balance or nest too deep.
function parseMediaList(text: string): Query[] | null {
  const queries: Query[] = [];
  const open: { items: Item[]; start: number }[] = [];
  let items: Item[] = [];
  let start = 0;
  let word = -1;
  const flush = (end: number) => {
    if (word >= 0) items.push({ group: false, text: text.slice(word, end) });
    word = -1;
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '(') {
      flush(i);
      if (open.length >= MAX_DEPTH) return null;
      open.push({ items, start: i });
      items = [];
    } else if (c === ')') {
      flush(i);
      const outer = open.pop();
      if (!outer) return null;
      outer.items.push({ group: true, text: text.slice(outer.start, i + 1), items });
      items = outer.items;
    } else if (c === ',' && open.length === 0) {
      flush(i);
      queries.push({ start, end: i, items });
      items = [];
      start = i + 1;
    } else if (isSpace(c)) {
      flush(i);
    } else if (word < 0) {
      word = i;
    }
  }
  flush(text.length);
  if (open.length > 0) return null;
  queries.push({ start, end: text.length, items });
  return queries;
}

// "dark" or "light" for a group that is exactly that scheme feature, else null.
function schemeOf(group: string): string | null {
  const inner = group.slice(1, -1);
  const colon = inner.indexOf(':');
  if (colon < 0 || inner.slice(0, colon).trim().toLowerCase() !== SCHEME_FEATURE) return null;
  const value = inner.slice(colon + 1).trim().toLowerCase();
  return value === 'dark' || value === 'light' ? value : null;
}

const wordOf = (item: Item | undefined): string => (item && !item.group ? item.text.toLowerCase() : '');

function term(item: Item, scheme: string): Verdict | null {
  if (!item.group) {
    const w = wordOf(item);
    return w === 'and' || w === 'or' || w === 'not' || w === 'only' ? null : { text: item.text };
  }
  const asked = schemeOf(item.text);
  if (asked) return { value: asked === scheme };
  if (!item.text.toLowerCase().includes(SCHEME_FEATURE)) return { text: item.text };
  const inner = condition(item.items, scheme);
  return inner === null || 'value' in inner ? inner : { text: `(${inner.text})` };
}

// A query or a condition: an optional "not" or "only", then terms joined all by "and" or all by
// "or"; null for anything else, which is then left as written.
function condition(items: readonly Item[], scheme: string): Verdict | null {
  const lead = wordOf(items[0]);
  const negate = lead === 'not';
  const only = lead === 'only';
  const first = negate || only ? 1 : 0;
  const terms: Verdict[] = [];
  let joiner = '';
  for (let i = first; i < items.length; i++) {
    if ((i - first) % 2 === 0) {
      const t = term(items[i]!, scheme);
      if (!t) return null;
      terms.push(t);
    } else {
      const w = wordOf(items[i]);
      if ((w !== 'and' && w !== 'or') || (joiner && joiner !== w)) return null;
      joiner = w;
    }
  }
  if (terms.length === 0 || (items.length - first) % 2 === 0) return null;

  const any = joiner === 'or';
  let result: Verdict;
  if (terms.some((t) => 'value' in t && t.value === any)) result = { value: any };
  else {
    const left = terms.flatMap((t) => ('text' in t ? [t.text] : []));
    result = left.length === 0 ? { value: !any } : { text: left.join(any ? ' or ' : ' and ') };
  }
  if ('value' in result) return negate ? { value: !result.value } : result;
  return { text: `${negate ? 'not ' : only ? 'only ' : ''}${result.text}` };
}

// The media list with each query that names a colour scheme decided for `scheme`.
function decideMediaList(text: string, scheme: string): string {
  if (!text.toLowerCase().includes(SCHEME_FEATURE)) return text;
  const queries = parseMediaList(text);
  if (!queries) return text;
  let out = '';
  let from = 0;
  for (const q of queries) {
    const raw = text.slice(q.start, q.end);
    if (!raw.toLowerCase().includes(SCHEME_FEATURE)) continue;
    const v = condition(q.items, scheme);
    if (!v) continue;
    const core = raw.trim();
    const at = q.start + raw.indexOf(core);
    out += text.slice(from, at) + ('value' in v ? (v.value ? 'all' : 'not all') : v.text);
    from = at + core.length;
  }
  return out + text.slice(from);
}

const isIdentChar = (c: string | undefined): boolean => !!c && /[\w-]/.test(c);

// The @media preludes of a style sheet decided; comments and strings are skipped.
function decideCss(css: string, scheme: string): string {
  let out = '';
  let from = 0;
  let i = 0;
  while (i < css.length) {
    const c = css[i];
    if (c === '/' && css[i + 1] === '*') {
      const end = css.indexOf('*/', i + 2);
      i = end < 0 ? css.length : end + 2;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < css.length && css[j] !== c && css[j] !== '\n') j += css[j] === '\\' ? 2 : 1;
      i = j + 1;
    } else if (c === '@' && css.slice(i + 1, i + 6).toLowerCase() === 'media' && !isIdentChar(css[i + 6])) {
      const start = i + 6;
      let end = start;
      while (end < css.length && css[end] !== '{' && css[end] !== ';') end++;
      const prelude = css.slice(start, end);
      // A comment inside a prelude is too rare to read around.
      let decided = prelude.includes('/*') ? prelude : decideMediaList(prelude, scheme);
      // "@media(" needs a blank before the keyword that replaces its query.
      if (decided !== prelude && !isSpace(decided[0]) && decided[0] !== '(') decided = ` ${decided}`;
      if (decided !== prelude) {
        out += css.slice(from, start) + decided;
        from = end;
      }
      i = end;
    } else {
      i++;
    }
  }
  return out + css.slice(from);
}

// Elements whose text is never markup; a "<style" inside a script is just text.
const RAW_TEXT = new Set(['script', 'style', 'textarea', 'title', 'xmp', 'iframe', 'noembed', 'noframes', 'noscript']);
const MEDIA_ELEMENTS = new Set(['link', 'style', 'source']);

const isLetter = (c: string | undefined): boolean => !!c && /[A-Za-z]/.test(c);

// The index just past the raw text of a `name` element starting at `from`: where its end tag is.
function rawTextEnd(html: string, name: string, from: number): number {
  for (let k = html.indexOf('</', from); k >= 0; k = html.indexOf('</', k + 2)) {
    const after = html[k + 2 + name.length];
    if (html.slice(k + 2, k + 2 + name.length).toLowerCase() === name && !isIdentChar(after)) return k;
  }
  return html.length;
}

// The document with every media query that asks for the dark (or light) scheme decided for the
// chosen one, in style sheets and in the media attribute of link, style and source elements.
// Everything else stays byte for byte.
export function forcedScheme(html: string, dark: boolean): string {
  const scheme = dark ? 'dark' : 'light';
  let out = '';
  let from = 0;
  let i = 0;
  const n = html.length;
  while (i < n) {
    const lt = html.indexOf('<', i);
    if (lt < 0) break;
    const next = html[lt + 1];
    if (html.startsWith('<!--', lt)) {
      const end = html.indexOf('-->', lt + 4);
      i = end < 0 ? n : end + 3;
      continue;
    }
    if (next === '!' || next === '?' || next === '/') {
      const end = html.indexOf('>', lt + 2);
      i = end < 0 ? n : end + 1;
      continue;
    }
    if (!isLetter(next)) {
      i = lt + 1;
      continue;
    }
    let j = lt + 1;
    while (j < n && !isSpace(html[j]) && html[j] !== '/' && html[j] !== '>') j++;
    const name = html.slice(lt + 1, j).toLowerCase();
    // The attributes, up to the tag's ">".
    while (j < n && html[j] !== '>') {
      if (isSpace(html[j]) || html[j] === '/') {
        j++;
        continue;
      }
      const nameStart = j;
      j++;
      while (j < n && !isSpace(html[j]) && html[j] !== '/' && html[j] !== '>' && html[j] !== '=') j++;
      const attribute = html.slice(nameStart, j).toLowerCase();
      let k = j;
      while (k < n && isSpace(html[k])) k++;
      if (html[k] !== '=') continue;
      k++;
      while (k < n && isSpace(html[k])) k++;
      let valueStart: number;
      let valueEnd: number;
      const quote = html[k];
      if (quote === '"' || quote === "'") {
        valueStart = k + 1;
        const close = html.indexOf(quote, valueStart);
        valueEnd = close < 0 ? n : close;
        j = close < 0 ? n : close + 1;
      } else {
        valueStart = k;
        valueEnd = k;
        while (valueEnd < n && !isSpace(html[valueEnd]) && html[valueEnd] !== '>') valueEnd++;
        j = valueEnd;
      }
      if (attribute === 'media' && MEDIA_ELEMENTS.has(name)) {
        const value = html.slice(valueStart, valueEnd);
        const decided = decideMediaList(value, scheme);
        if (decided !== value) {
          const bare = quote !== '"' && quote !== "'";
          out += html.slice(from, valueStart) + (bare ? `"${decided.replace(/"/g, '&quot;')}"` : decided);
          from = valueEnd;
        }
      }
    }
    const tagEnd = Math.min(j + 1, n);
    i = tagEnd;
    if (RAW_TEXT.has(name)) {
      const end = rawTextEnd(html, name, tagEnd);
      if (name === 'style') {
        const css = html.slice(tagEnd, end);
        const decided = decideCss(css, scheme);
        if (decided !== css) {
          out += html.slice(from, tagEnd) + decided;
          from = end;
        }
      }
      i = end;
    }
  }
  return out + html.slice(from);
}
