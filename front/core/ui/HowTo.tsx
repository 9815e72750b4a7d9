// The "How to set this up" box at the top of every settings page, on the Settings and Set-up
// screens, and the link reading of the guides' texts.

import { type MouseEvent, type ReactNode, useState } from 'react';
import { SETUP_GUIDES } from './guides';
import { SiteLink } from './kit';

// A label in square brackets directly followed by an http(s) address in parentheses.
const LINK = /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g;

// The text with its [label](https://…) links made clickable; everything else stays as it is.
export function guideText(text: string): ReactNode[] {
  const parts: ReactNode[] = [];
  let at = 0;
  for (const m of text.matchAll(LINK)) {
    const [whole, label, href] = m;
    if (m.index > at) parts.push(text.slice(at, m.index));
    parts.push(
      <SiteLink key={m.index} href={href as string}>
        {label}
      </SiteLink>,
    );
    at = m.index + whole.length;
  }
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}

type GuidePlace = 'setup' | 'settings';

// Open unless closed before, on the Set-up screen; closed unless opened before, on Settings.
function storedOpen(key: string, place: GuidePlace): boolean {
  try {
    const value = localStorage.getItem(key);
    if (value === '1') return true;
    if (value === '0') return false;
  } catch {
    // No storage: the place's default.
  }
  return place === 'setup';
}

function storeOpen(key: string, open: boolean) {
  try {
    localStorage.setItem(key, open ? '1' : '0');
  } catch {
    // The box still opens and closes; it just isn't remembered.
  }
}

export function HowTo({ id, place = 'setup' }: { id: string; place?: GuidePlace }) {
  const key = `howto-${place}-${id}`;
  // The state this box was toggled to, kept in memory too so a storage failure can't stop it.
  const [toggled, setToggled] = useState<{ key: string; open: boolean } | null>(null);
  const guide = Object.hasOwn(SETUP_GUIDES, id) ? SETUP_GUIDES[id] : undefined;
  if (!guide) return null;
  const open = toggled?.key === key ? toggled.open : storedOpen(key, place);

  const toggle = (e: MouseEvent) => {
    // The box's state is React's, not the element's own.
    e.preventDefault();
    storeOpen(key, !open);
    setToggled({ key, open: !open });
  };

  return (
    <details className="howto" open={open}>
      <summary onClick={toggle}>
        <b>How to set this up</b>
        {!open && ` · ${guide.steps.length} steps`}
      </summary>
      {open && (
        <div className="howto-body">
          <p>{guideText(guide.why)}</p>
          <ol>
            {guide.steps.map((s) => (
              <li key={s.t}>
                <b>{guideText(s.t)}</b>
                {s.d !== undefined && (
                  <>
                    {/[?!]$/.test(s.t) ? ' ' : '. '}
                    {guideText(s.d)}
                  </>
                )}
              </li>
            ))}
          </ol>
          {guide.done !== undefined && (
            <p>
              <b>You're set when:</b> {guideText(guide.done)}
            </p>
          )}
          {guide.trouble !== undefined && guide.trouble.length > 0 && (
            <>
              <p className="howto-trouble">
                <b>If something goes wrong</b>
              </p>
              <ul>
                {guide.trouble.map((item) => (
                  <li key={item}>{guideText(item)}</li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </details>
  );
}
