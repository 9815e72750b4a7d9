// The Theme settings page: the look of every page and e-mail a client sees, a live preview of
// sample pages, a theme read off the photographer's own site, and the republishing of live pages
// after a save that changed the look.

import { useCallback, useEffect, useRef, useState } from 'react';
import { frameDocument } from '../../../framework/js/app';
import { errorText } from '../../core/lib/errors';
import { ConfirmButton, Field, Notice, SaveButton, Switch } from '../../core/ui/kit';
import { forcedScheme } from '../../core/ui/scheme';
import { type SettingsPatch, loadSettings } from '../../core/settings/settings';
import { MINIMAL_ACCENT, MINIMAL_THEME, THEME_DEFAULTS, type ThemeToken } from '../../core/settings/theme';
import { useToast } from '../../core/ui/toast';
import { useSettingsSection } from '../../core/settings/useSettings';
import { plural } from '../../core/lib/words';
import { useMeasuredLogo } from '../../outreach/useMeasuredLogo';
import {
  LOOK_KEYS,
  RESTYLE_CHANGED,
  markRestylePending,
  republishAllPages,
  restylePending,
} from '../../pages/restyle';
import { type SiteTheme, siteOrigin, themeFromSite } from '../../pages/siteStyle';
import { THEME_GROUPS, type ThemeField, type ThemeGroup, groupTokens } from './themeFields';
import { THEME_PREVIEWS, previewSettings, themePreviewHtml } from './themePreview';

// Typing settles before the sample pages are built again.
const PREVIEW_DELAY_MS = 250;

const UPDATING_TEXT = 'Updating your live pages…';

type Value = string | number;

interface Note {
  where: 'ai' | 'whole';
  text: string;
  error: boolean;
}

function NoteLine({ note, where }: { note: Note | null; where: Note['where'] }) {
  if (note?.where !== where) return null;
  return <p className={note.error ? 'theme-note-line err' : 'theme-note-line'}>{note.text}</p>;
}

const isSet = (v: unknown): boolean => v !== undefined && v !== null && v !== '';

// Equal as stored: the same JSON, whatever the order of an object's keys.
function sameValue(a: unknown, b: unknown): boolean {
  const canonical = (v: unknown): unknown =>
    v && typeof v === 'object' && !Array.isArray(v)
      ? Object.fromEntries(Object.entries(v).sort(([x], [y]) => (x < y ? -1 : x > y ? 1 : 0)))
      : v;
  return JSON.stringify(canonical(a) ?? null) === JSON.stringify(canonical(b) ?? null);
}

// What a colour picker can show: six hex digits, a three-digit colour doubled, else the fallback.
export function pickerColour(value: unknown, fallback = '#000000'): string {
  const text = typeof value === 'string' ? value.trim().toLowerCase() : '';
  if (/^#[0-9a-f]{6}$/.test(text)) return text;
  if (/^#[0-9a-f]{3}$/.test(text)) return `#${[...text.slice(1)].map((c) => c + c).join('')}`;
  return fallback;
}

// The suggestion as the page describes it.
function suggestionText(found: SiteTheme, logoUrl: string): string {
  let text = `${found.notes || 'A theme matched to your site.'} The preview below shows it. It changes ${Object.keys(found.theme).length} fields`;
  if (found.accent) text += ', your accent color';
  if (found.fontFamily) text += `, and the font (${found.fontFamily})`;
  text += '.';
  if (found.logoUrl && !logoUrl.trim()) text += ' It also found your logo.';
  return text;
}

function resultText(done: number): string {
  return `${plural(done, 'live page')} updated to the new look.`;
}

function failedText(done: number, failed: number): string {
  return `${done} pages updated, ${failed} couldn't be reached. Saving again retries them.`;
}

// A text control that keeps what is being typed while it has the focus: an emptied field stands
// for the built-in value, which would otherwise jump back in under the cursor.
function DraftInput({
  value,
  onChange,
  multiline,
  ...rest
}: {
  value: string;
  onChange: (text: string) => void;
  multiline?: boolean;
  type?: string;
  step?: number | string;
  min?: number;
  max?: number;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const props = {
    value: draft ?? value,
    onChange: (e: { target: { value: string } }) => {
      setDraft(e.target.value);
      onChange(e.target.value);
    },
    onBlur: () => setDraft(null),
  };
  return multiline ? <textarea rows={5} className="theme-css" {...props} /> : <input {...rest} {...props} />;
}

function FieldRow({
  field,
  value,
  overridden,
  onChange,
  onReset,
}: {
  field: ThemeField;
  // The override, the setting, or the built-in value.
  value: Value;
  overridden: boolean;
  onChange: (value: Value | undefined) => void;
  onReset: () => void;
}) {
  const shown = String(value);

  let control;
  switch (field.kind) {
    case 'number':
      control = (
        <DraftInput
          type="number"
          value={shown}
          step={field.step ?? 'any'}
          min={field.min}
          max={field.max}
          onChange={(text) => {
            const n = Number(text);
            onChange(text.trim() === '' || !Number.isFinite(n) ? undefined : n);
          }}
        />
      );
      break;
    case 'select': {
      const options = field.options ?? [];
      control = (
        <select value={shown} onChange={(e) => onChange(e.target.value)}>
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
          {!options.some((o) => o.value === shown) && <option value={shown}>{shown}</option>}
        </select>
      );
      break;
    }
    case 'colour':
      control = (
        <span className="theme-colour">
          {/* The text box first: the label names it, the picker has a name of its own. */}
          <DraftInput value={shown} onChange={(text) => onChange(text === '' ? undefined : text)} />
          <input
            type="color"
            aria-label={`${field.label} picker`}
            value={pickerColour(value, field.setting ? field.fallback : undefined)}
            onChange={(e) => onChange(e.target.value)}
          />
        </span>
      );
      break;
    default:
      control = (
        <DraftInput
          multiline={field.kind === 'css'}
          value={shown}
          onChange={(text) => onChange(text === '' ? undefined : text)}
        />
      );
  }

  // The reset link stays outside the label, which would otherwise pass its clicks on.
  return (
    <div className={field.kind === 'css' ? 'theme-field theme-wide' : 'theme-field'}>
      <Field label={field.label} hint={field.hint}>
        {control}
      </Field>
      {overridden && (
        <button type="button" className="link theme-reset" title="Back to the built-in value" onClick={onReset}>
          reset
        </button>
      )}
    </div>
  );
}

export function ThemeSection() {
  const toast = useToast();
  const page = useSettingsSection();
  const { s } = page;
  const [suggestion, setSuggestion] = useState<SiteTheme | null>(null);
  // null until typed: the site's own origin stands in.
  const [address, setAddress] = useState<string | null>(null);
  const [open, setOpen] = useState<ReadonlySet<string>>(() => new Set(['Brand']));
  const [kind, setKind] = useState<string>(THEME_PREVIEWS[0]?.id ?? 'snapshot');
  const [scheme, setScheme] = useState<'light' | 'dark'>('light');
  const [preview, setPreview] = useState<{ src: string } | { error: string } | null>(null);
  // The republishing line while a run from this page goes; null when none does.
  const [line, setLine] = useState<string | null>(null);
  const runs = useRef(0);
  const [pending, setPending] = useState(false);
  const [reading, setReading] = useState(false);
  const [saving, setSaving] = useState(false);
  // A line beside the control it answers.
  const [note, setNote] = useState<Note | null>(null);
  const say = (where: Note['where'], text: string, error = false) => setNote({ where, text, error });

  const refreshPending = useCallback(() => {
    restylePending().then(setPending, () => setPending(false));
  }, []);

  useEffect(() => {
    refreshPending();
    window.addEventListener(RESTYLE_CHANGED, refreshPending);
    return () => window.removeEventListener(RESTYLE_CHANGED, refreshPending);
  }, [refreshPending]);

  // The e-mail sample draws the logo at its measured size: bumped once a new logo is measured.
  const measured = useMeasuredLogo(s?.logoUrl ?? '');

  // The sample page, rebuilt a moment after the last change.
  useEffect(() => {
    if (!s) return;
    let live = true;
    const timer = setTimeout(() => {
      void (async () => {
        try {
          const html = forcedScheme(themePreviewHtml(kind, previewSettings(s, suggestion)), scheme === 'dark');
          const src = await frameDocument(html);
          if (live) setPreview({ src });
        } catch (e) {
          if (live) setPreview({ error: errorText(e) });
        }
      })();
    }, PREVIEW_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [s, suggestion, kind, scheme, measured]);

  if (!s) return null;

  const theme = (s.theme ?? {}) as Record<string, unknown>;
  const typed = address ?? siteOrigin(s);
  const running = line !== null;

  const edit = page.set;

  const setTokens = (values: Partial<Record<ThemeToken, Value | undefined>>) => {
    const next = { ...theme };
    for (const [key, value] of Object.entries(values)) {
      if (value === undefined) delete next[key];
      else next[key] = value;
    }
    edit({ theme: next });
  };

  const resetTokens = (keys: readonly ThemeToken[]) => setTokens(Object.fromEntries(keys.map((k) => [k, undefined])));

  // `mark`: a new look, remembered until a run carries it to every page (app closed meanwhile,
  // host unreachable).
  const republish = async (mark: boolean) => {
    runs.current += 1;
    setLine(UPDATING_TEXT);
    try {
      if (mark) await markRestylePending();
      const { done, failed } = await republishAllPages((label, index, total) =>
        setLine(total > 0 ? `Updating your live pages: ${label} (${index} of ${total})` : ''),
      );
      if (failed > 0) toast(failedText(done, failed), 'error');
      else toast(resultText(done));
    } catch (e) {
      toast(errorText(e), 'error');
    } finally {
      runs.current -= 1;
      if (runs.current === 0) setLine(null);
      refreshPending();
    }
  };

  const saveAll = async () => {
    setSaving(true);
    let saved = false;
    let restyle = false;
    try {
      // An edit put back by hand (a field reset after a change) changes nothing live.
      const before = await loadSettings();
      restyle = LOOK_KEYS.some((key) => !sameValue(s[key], before[key]));
      await page.save(() => {
        saved = true;
      });
    } finally {
      setSaving(false);
    }
    if (saved && restyle) await republish(true);
  };

  const design = async () => {
    setReading(true);
    setNote(null);
    try {
      const found = await themeFromSite(typed.trim());
      setSuggestion(found);
      const something = Object.keys(found.theme).length > 0 || !!found.accent;
      say('ai', something ? "Here's a suggestion. It's only in the preview for now." : 'Nothing on that site to match.');
    } catch (e) {
      say('ai', errorText(e), true);
    } finally {
      setReading(false);
    }
  };

  const applySuggestion = (found: SiteTheme) => {
    const patch: SettingsPatch = { theme: { ...theme, ...found.theme } };
    if (found.accent) patch.snapshotAccent = found.accent;
    if (found.fontFamily) patch.snapshotFontFamily = found.fontFamily;
    if (found.fontCss) patch.snapshotFontCss = found.fontCss;
    if (found.logoUrl && !String(s.logoUrl ?? '').trim()) patch.logoUrl = found.logoUrl;
    edit(patch);
    setSuggestion(null);
    say('ai', 'Added to your theme. Look it over, then Save to put it live.');
  };

  const applyMinimal = () => {
    edit({ theme: { ...theme, ...MINIMAL_THEME }, snapshotAccent: MINIMAL_ACCENT, brandColor: MINIMAL_ACCENT });
    say('whole', 'Minimal colors are in the preview. Save to put them live.');
  };

  const toggle = (name: string) =>
    setOpen((was) => {
      const next = new Set(was);
      if (!next.delete(name)) next.add(name);
      return next;
    });

  const row = (field: ThemeField) => {
    if (field.setting) {
      const stored = s[field.key];
      return (
        <FieldRow
          key={field.key}
          field={field}
          value={typeof stored === 'string' ? stored : ''}
          overridden={false}
          onChange={(value) => edit({ [field.key]: value === undefined ? '' : String(value) })}
          onReset={() => undefined}
        />
      );
    }
    const override = theme[field.key];
    const overridden = isSet(override);
    return (
      <FieldRow
        key={field.key}
        field={field}
        value={overridden ? (override as Value) : THEME_DEFAULTS[field.key]}
        overridden={overridden}
        onChange={(value) => setTokens({ [field.key]: value })}
        onReset={() => resetTokens([field.key])}
      />
    );
  };

  const group = (g: ThemeGroup) => {
    const tokens = groupTokens(g);
    const changed = tokens.some((k) => isSet(theme[k]));
    const isOpen = open.has(g.name);
    return (
      <section key={g.name} className="theme-group" aria-label={g.name}>
        <button type="button" className="theme-group-head" aria-expanded={isOpen} onClick={() => toggle(g.name)}>
          {changed ? `${g.name} · changed` : g.name}
        </button>
        {isOpen && (
          <div className="theme-group-body">
            {g.sets.map((set, i) => (
              <div key={set.title ?? i} className="theme-set">
                {set.title && <h4 className="theme-set-title">{set.title}</h4>}
                <div className="theme-fields">{set.fields.map(row)}</div>
              </div>
            ))}
            {g.note && <p className="hint theme-note">{g.note}</p>}
            {changed && (
              <button type="button" className="link" onClick={() => resetTokens(tokens)}>
                {`Reset ${g.name.toLowerCase()} to built-in`}
              </button>
            )}
          </div>
        )}
      </section>
    );
  };

  return (
    <div className="sect theme">
      <p>
        How everything a client sees looks: Snapshots and lead briefs, proposals, invoices, booking pages, shoot briefs,
        galleries, the website form and client emails.
      </p>

      <div className="sect-find theme-ai">
        <div className="field">
          <label className="field-label" htmlFor="theme-site">
            Your web site
          </label>
          <input
            id="theme-site"
            value={typed}
            placeholder="https://yoursite.com"
            onChange={(e) => setAddress(e.target.value)}
          />
        </div>
        <button type="button" disabled={reading || !typed.trim()} onClick={() => void design()}>
          {reading ? 'Reading your site…' : 'Design with AI'}
        </button>
      </div>
      <NoteLine note={note} where="ai" />
      {suggestion && (
        <Notice kind="theme-suggestion">
          <p>{suggestionText(suggestion, String(s.logoUrl ?? ''))}</p>
          <div className="actions">
            <button type="button" className="primary" onClick={() => applySuggestion(suggestion)}>
              Use this
            </button>
            <button
              type="button"
              onClick={() => {
                setSuggestion(null);
                setNote(null);
              }}
            >
              Discard
            </button>
          </div>
        </Notice>
      )}

      <div className="theme-preview">
        <div className="design-head">
          <Switch
            label="Sample"
            value={kind}
            options={THEME_PREVIEWS.map((p) => ({ value: p.id as string, label: p.label }))}
            onChange={setKind}
          />
          <Switch
            label="Scheme"
            value={scheme}
            options={[
              { value: 'light', label: 'Light' },
              { value: 'dark', label: 'Dark' },
            ]}
            onChange={setScheme}
          />
        </div>
        {preview && 'error' in preview ? (
          <Notice kind="error">{`Preview failed: ${preview.error}`}</Notice>
        ) : preview ? (
          // Its own scripts run; it reaches neither this window nor the bridge.
          <iframe className="theme-frame" sandbox="allow-scripts" src={preview.src} title="Theme preview" />
        ) : (
          <div className="theme-frame" />
        )}
        <p className="hint theme-caption">
          {`Sample content, in your current settings${suggestion ? ' with the AI suggestion on top' : ''}. Clients see light or dark to match their own device.`}
        </p>
      </div>

      <div className="actions theme-whole">
        <ConfirmButton
          label="Use minimal black and white"
          confirmLabel="Click again to replace your colors"
          onConfirm={applyMinimal}
        />
        {Object.keys(theme).length > 0 && (
          <ConfirmButton
            label="Reset the whole theme"
            confirmLabel="Click again to go back to the built-in look"
            onConfirm={() => edit({ theme: {} })}
          />
        )}
      </div>
      <NoteLine note={note} where="whole" />
      {THEME_GROUPS.map(group)}

      <SaveButton dirty={page.dirty && !saving} onSave={() => void saveAll()}>
        {pending && !running && (
          <button type="button" onClick={() => void republish(false)}>
            Update live pages
          </button>
        )}
        <span className="hint">Saving updates your live pages in the background.</span>
      </SaveButton>
      {line ? <p className="theme-progress">{line}</p> : null}
    </div>
  );
}
