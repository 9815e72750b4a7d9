// Do-not-contact: people and businesses never to pitch. Entries are stored in the form the lead
// store matches them in, so a typed "https://www.foo.com/", "facebook.com/joesbakery" or "Joe's
// Bakery" really blocks the lead; one the store would ignore is refused, not listed.

import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../core/lib/errors';
import { plainEmail } from '../../core/lib/values';
import { useBusy, useToast } from '../../core/ui/toast';
import {
  type Suppression,
  type SuppressionKind,
  domainOf,
  isSharedValue,
  listSuppression,
  listableValue,
  listedPageOf,
  normName,
  suppress,
  unsuppress,
} from './store';

interface Entry {
  value: string;
  kind: SuppressionKind;
}

// The one address in a pasted form: bare, "Name <address>", or a mailto link (in brackets too),
// lower-cased as the store matches it; '' when the text holds no single usable address.
function pastedAddress(text: string): string {
  const bracketed = [...text.matchAll(/<([^<>]*)>/g)];
  if (bracketed.length > 1 || (!bracketed.length && /[<>]/.test(text))) return '';
  let address = (bracketed[0]?.[1] ?? text).trim();
  const mailto = /^mailto:([^?#]*)/i.exec(address);
  if (mailto) {
    try {
      address = decodeURIComponent(mailto[1] ?? '');
    } catch {
      return '';
    }
  }
  return plainEmail(address).toLowerCase();
}

// An address when it has an at sign or is a mailto link; a page on a host many businesses share
// (a Facebook page, a Linktree) as that page; else a web host the store can read; else a business
// name in the store's compared form.
function entryOf(text: string): Entry {
  const t = text.trim();
  if (/@|^<?\s*mailto:/i.test(t)) return { value: pastedAddress(t), kind: 'email' };
  const host = domainOf(t);
  const page = isSharedValue(host) ? listedPageOf(t) : '';
  if (page) return { value: page, kind: 'page' };
  if (host) return { value: host, kind: 'domain' };
  return { value: normName(t), kind: 'name' };
}

// Why a typed text can't be listed, or null: the store matches no shared host, no name such as
// "TBA" and nothing under three characters, so such an entry would be listed and block nobody.
function refusalOf(text: string, entry: Entry): string | null {
  if (listableValue(entry.value)) return null;
  if (entry.kind === 'domain') {
    return `${entry.value} is shared by many businesses, so it can't stand for one. Add the business's own page on it, or its email address.`;
  }
  return `"${text.trim()}" can't match a business. Add an email address, a website or a business name.`;
}

// The text split at line breaks and at commas outside quotes and angle brackets, so a pasted
// '"Doe, Jane" <jane@cafe.example>' stays one piece.
function piecesOf(text: string): string[] {
  const pieces: string[] = [];
  let piece = '';
  let quoted = false;
  let bracketed = false;
  for (const c of text) {
    const ends = c === '\n' || c === '\r' || (c === ',' && !quoted && !bracketed);
    if (ends) {
      pieces.push(piece);
      piece = '';
      quoted = bracketed = false;
      continue;
    }
    if (c === '"' && !bracketed) quoted = !quoted;
    else if (c === '<' && !quoted) bracketed = true;
    else if (c === '>' && !quoted) bracketed = false;
    piece += c;
  }
  return [...pieces, piece];
}

// Import pieces: one per line or comma, each once; those that can't be listed apart, as typed.
function entriesOf(text: string): { entries: Entry[]; refused: string[] } {
  const seen = new Map<string, Entry>();
  const refused: string[] = [];
  for (const piece of piecesOf(text)) {
    if (!piece.trim()) continue;
    const entry = entryOf(piece);
    if (refusalOf(piece, entry)) refused.push(piece.trim());
    else if (!seen.has(entry.value)) seen.set(entry.value, entry);
  }
  return { entries: [...seen.values()], refused };
}

// Entries a send added stay: they are what keeps a business from a second first pitch.
const fromSending = (reason: string) => reason.startsWith('Pitched');

export function DncSection() {
  const toast = useToast();
  // null while the first read runs.
  const [rows, setRows] = useState<Suppression[] | null>(null);
  const [one, setOne] = useState('');
  const [list, setList] = useState('');
  const { busy, run } = useBusy();

  const reload = useCallback(async () => {
    setRows(await listSuppression());
  }, []);

  useEffect(() => {
    reload().catch((e) => toast(errorText(e), 'error'));
  }, [reload, toast]);

  // One change at a time; the list is read again whatever happened.
  const change = <T,>(key: string, step: () => Promise<T>, success?: (value: T) => string) =>
    busy
      ? undefined
      : run(
          key,
          async () => {
            try {
              return await step();
            } finally {
              await reload().catch(() => undefined);
            }
          },
          success,
        );

  const add = () =>
    change('add', async () => {
      const entry = entryOf(one);
      const refusal = refusalOf(one, entry);
      if (refusal) throw new Error(refusal);
      await suppress(entry.value, entry.kind, 'Added by hand');
      setOne('');
    });

  const importList = () =>
    change(
      'import',
      async () => {
        const { entries, refused } = entriesOf(list);
        for (const entry of entries) await suppress(entry.value, entry.kind, 'Imported');
        setList('');
        return { count: entries.length, refused };
      },
      ({ count, refused }) =>
        `Added ${count} entries.` +
        (refused.length ? ` Left out ${refused.join(', ')}: each would block many businesses or none.` : ''),
    );

  const remove = (value: string) => change('remove', () => unsuppress(value));

  return (
    <div className="sect">
      <p className="hint">
        Nobody here gets a pitch. Adding an entry also removes matching leads; businesses you pitched are added on their
        own.
      </p>
      <div className="row sect-add">
        <input
          value={one}
          aria-label="Email, website or business name"
          placeholder="Email, website or business name"
          onChange={(e) => setOne(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing && one.trim()) {
              e.preventDefault();
              void add();
            }
          }}
        />
        <button type="button" disabled={busy !== null || !one.trim()} onClick={() => void add()}>
          Add
        </button>
      </div>

      {rows && rows.length === 0 && <p className="hint">Empty.</p>}
      {rows && rows.length > 0 && (
        <div className="sect-table-wrap">
          <table className="sect-table">
            <thead>
              <tr>
                <th>Entry</th>
                <th>Type</th>
                <th>Why</th>
                <th aria-label="Actions" />
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.value}>
                  <td className="sect-entry">{r.value}</td>
                  <td>{r.kind}</td>
                  <td>{r.reason}</td>
                  <td className="sect-cell-action">
                    {!fromSending(r.reason) && (
                      <button
                        type="button"
                        className="link"
                        aria-label={`Remove ${r.value}`}
                        disabled={busy !== null}
                        onClick={() => void remove(r.value)}
                      >
                        Remove
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}

      <h3 className="sect-heading">Import a list</h3>
      <textarea
        rows={4}
        value={list}
        aria-label="List to import"
        placeholder="One per line, or separated by commas"
        onChange={(e) => setList(e.target.value)}
      />
      <div className="actions sect-gap">
        <button type="button" disabled={busy !== null || !list.trim()} onClick={() => void importList()}>
          Import list
        </button>
      </div>
    </div>
  );
}
