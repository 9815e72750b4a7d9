// The proof watermark's editor in the galleries' settings: it edits the section's unsaved copy of
// the settings (the section's Save button stores it) and shows what the mark looks like.

import { useEffect, useRef, useState } from 'react';
import { errorText } from '../core/lib/errors';
import { Field, Notice } from '../core/ui/kit';
import type { Settings, SettingsPatch } from '../core/settings/settings';
import { useBusy } from '../core/ui/toast';
import {
  type Watermark,
  chooseWatermarkLogo,
  defaultWatermarkText,
  editedWatermark,
  previewWatermark,
  watermarkSpec,
} from './watermark';

const PREVIEW_WAIT_MS = 350;

type Shown = { url: string } | { error: string } | null;

// The preview of a design, redrawn 350 ms after the design last changed. One request at a time:
// a change while one runs waits for it, and an answer for an older design is dropped.
function usePreview(specJson: string): Shown {
  const [shown, setShown] = useState<Shown>(null);
  const running = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      running.current = running.current.then(async () => {
        if (!live) return;
        try {
          const url = await previewWatermark(JSON.parse(specJson));
          if (live) setShown({ url });
        } catch (e) {
          if (live) setShown({ error: errorText(e) });
        }
      });
    }, PREVIEW_WAIT_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [specJson]);

  return shown;
}

export function WatermarkPreview({ s, set }: { s: Settings; set: (patch: SettingsPatch) => void }) {
  const { busy, run } = useBusy();
  const w = editedWatermark(s);
  // For the chooser's answer, which arrives after this render.
  const latest = useRef(w);
  latest.current = w;
  const change = (patch: Partial<Watermark>) => set({ watermark: { ...latest.current, ...patch } });
  const shown = usePreview(JSON.stringify(watermarkSpec(s)));

  const chooseLogo = async () => {
    const path = await run('logo', chooseWatermarkLogo);
    if (path) change({ logo: path, kind: 'logo' });
  };

  const tiled = w.layout !== 'center';
  return (
    <div className="watermark">
      <h3>Proof watermark</h3>
      <p>
        Until a project is paid in full, clients see smaller copies with this mark on them. Change it any time; proofs
        already delivered get the new mark the next time you update the gallery.
      </p>
      <Field label="Mark with">
        <select value={w.kind === 'logo' ? 'logo' : 'text'} onChange={(e) => change({ kind: e.target.value })}>
          <option value="text">Text</option>
          <option value="logo">My logo</option>
        </select>
      </Field>
      <Field label="Placement">
        <select value={tiled ? 'tile' : 'center'} onChange={(e) => change({ layout: e.target.value })}>
          <option value="tile">Repeated across the photo</option>
          <option value="center">Once, large, in the middle</option>
        </select>
      </Field>
      {w.kind === 'logo' ? (
        <>
          <div className="row">
            <span>{w.logo ? 'Logo chosen' : 'No logo yet, so proofs use the text mark'}</span>
            <button type="button" disabled={busy !== null} onClick={() => void chooseLogo()}>
              {w.logo ? 'Change…' : 'Choose…'}
            </button>
          </div>
          <label className="check">
            <input type="checkbox" checked={w.white} onChange={(e) => change({ white: e.target.checked })} />
            {' Make it white with a soft shadow, so it shows on dark and bright photos alike'}
          </label>
        </>
      ) : (
        <Field label="Text" hint="blank uses your business name">
          <input
            value={w.text}
            placeholder={defaultWatermarkText(s)}
            onChange={(e) => change({ text: e.target.value })}
          />
        </Field>
      )}
      <div className="row">
        <Field label={`Angle: ${w.angle}°`} hint="0 is level; negative tilts the other way">
          <input
            type="range"
            min={-90}
            max={90}
            step={5}
            value={w.angle}
            onChange={(e) => change({ angle: Number(e.target.value) })}
          />
        </Field>
        <button type="button" onClick={() => change({ angle: 0 })}>
          Level
        </button>
      </div>
      {tiled && (
        <Field label={`Spacing: ${Number(w.spacing).toFixed(1)}×`} hint="room between each mark">
          <input
            type="range"
            min={0.3}
            max={3}
            step={0.1}
            value={w.spacing}
            onChange={(e) => change({ spacing: Number(e.target.value) })}
          />
        </Field>
      )}
      <Field label={`Strength: ${Math.round(w.opacity * 100)}%`} hint="lower is subtler, higher is harder to edit out">
        <input
          type="range"
          min={0.1}
          max={0.7}
          step={0.05}
          value={w.opacity}
          onChange={(e) => change({ opacity: Number(e.target.value) })}
        />
      </Field>
      {shown === null ? (
        <p className="hint">Making a preview…</p>
      ) : 'url' in shown ? (
        <img src={shown.url} alt="Watermark preview" style={{ maxWidth: 560, width: '100%' }} />
      ) : (
        <Notice kind="error">{shown.error}</Notice>
      )}
    </div>
  );
}
