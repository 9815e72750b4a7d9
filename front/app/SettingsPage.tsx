// The Settings screen: every page the app has, in groups on the left, the chosen one on the right.

import { type ReactNode, useState } from 'react';
import { errorText } from '../core/lib/errors';
import { HowTo } from '../core/ui/HowTo';
import { PLATFORM_NAME, SECRET_STORE_NAME } from '../core/ui/platform';
import type { ScreenProps } from '../core/ui/routes';
import { saveSettings } from '../core/settings/settings';
import { useToast } from '../core/ui/toast';
import { LISTED_PAGES, type ListedPage } from './settingsPages';

// The list with a heading wherever the group changes.
export function PageList<T extends { id: string; group: string }>({
  items,
  current,
  label,
  onPick,
  marker,
}: {
  items: readonly T[];
  current: string;
  label: (item: T) => string;
  onPick: (item: T) => void;
  marker?: (item: T, index: number) => ReactNode;
}) {
  return (
    <nav className="settings-list">
      {items.map((item, i) => (
        <div key={item.id}>
          {items[i - 1]?.group !== item.group && <h3>{item.group}</h3>}
          <button
            type="button"
            className={item.id === current ? 'active' : undefined}
            aria-current={item.id === current ? 'page' : undefined}
            onClick={() => onPick(item)}
          >
            {marker?.(item, i)}
            <span>{label(item)}</span>
          </button>
        </div>
      ))}
    </nav>
  );
}

export function SettingsPage({ go }: ScreenProps) {
  const toast = useToast();
  const [current, setCurrent] = useState<ListedPage | undefined>(LISTED_PAGES[0]);

  const runSetup = async () => {
    try {
      await saveSettings({ setupDismissed: false });
      go({ page: 'setup' });
    } catch (e) {
      toast(errorText(e), 'error');
    }
  };

  return (
    <div className="settings">
      <header className="page-head">
        <div className="settings-title">
          <h1>Settings</h1>
          <p className="hint">
            Keys live in your {SECRET_STORE_NAME}. Everything else stays in a local database on this {PLATFORM_NAME}.
          </p>
        </div>
        <button type="button" onClick={() => void runSetup()}>
          Run setup guide again
        </button>
      </header>
      <div className="settings-layout">
        <PageList items={LISTED_PAGES} current={current?.id ?? ''} label={(p) => p.label} onPick={setCurrent} />
        {current && (
          <section key={current.id} className="card settings-card" aria-labelledby="settings-page-title">
            <h2 id="settings-page-title">{current.label}</h2>
            <HowTo id={current.id} place="settings" />
            <current.component />
          </section>
        )}
      </div>
    </div>
  );
}
