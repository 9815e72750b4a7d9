// The "Your voice" settings page: what the pitches learn his voice from (his pages, bio, own
// words and Instagram download), his shooting style from his galleries, his gear and his
// experience.

import { useState } from 'react';
import { invoke } from '../../framework/js/index';
import { GEAR_KINDS, type GearEntry, type GearKind } from '../core/settings/cameraKit';
import { uid } from '../core/data/db';
import { ConfirmButton, Field, ListEditor, SaveButton } from '../core/ui/kit';
import { ActionButton } from '../core/settings/parts';
import { useToast } from '../core/ui/toast';
import { type SettingsSection, useSettingsSection } from '../core/settings/useSettings';
import { type GalleryIndexEntry, galleryLinks } from '../pages/portfolio';
import { type ExperienceEntry, suggestExperience } from './experience';
import { scanGalleries } from './galleries';
import { gearFromPhotos } from './gear';
import { type InstagramCounts, importInstagramVoice } from './instagram';
import { type StyleProgress, analyzeStyle } from './style';
import { buildVoiceProfile, resetVoice } from './voice';

type Page = SettingsSection & { s: NonNullable<SettingsSection['s']> };

const dollars = (usd: number) => `$${usd.toFixed(2)}`;

export function VoiceSection() {
  const page = useSettingsSection();
  if (!page.s) return null;
  const p = page as Page;
  return (
    <div className="sect voice">
      <VoiceWords page={p} />
      <ShootingStyle page={p} />
      <Gear page={p} />
      <Experience page={p} />
    </div>
  );
}

// ---- his voice ----

function VoiceWords({ page }: { page: Page }) {
  const { s, set, busy } = page;
  const profile = String(s.voiceProfile ?? '');
  // Emptying the field while editing it keeps it on screen; a reset takes it away.
  const [editing, setEditing] = useState(false);

  const reset = async () => {
    await page.action('reset', () => resetVoice(), { success: 'Voice profile reset.' });
    setEditing(false);
  };

  return (
    <>
      <Field label="Your pages" hint="your About page, a blog post, anything in your own words">
        <ListEditor values={s.voiceUrls} onChange={(voiceUrls) => set({ voiceUrls })} placeholder="https://" />
      </Field>
      <Field label="Short bio">
        <textarea rows={3} value={s.voiceBio} onChange={(e) => set({ voiceBio: e.target.value })} />
      </Field>
      <Field label="Services you offer">
        <textarea rows={3} value={s.voiceServices} onChange={(e) => set({ voiceServices: e.target.value })} />
      </Field>
      <Field label="How you talk" hint="these count most">
        <textarea
          rows={6}
          value={s.voiceSamples}
          placeholder="Paste a few emails or messages you wrote, or answer out loud what you'd tell a new client."
          onChange={(e) => set({ voiceSamples: e.target.value })}
        />
      </Field>
      <InstagramCard page={page} />
      <SaveButton dirty={page.dirty} onSave={() => void page.save()}>
        <ActionButton
          page={page}
          id="voice"
          busyLabel="Reading…"
          onClick={() =>
            void page.action('voice', () => buildVoiceProfile(), { success: 'Voice profile built.', mark: 'voice' })
          }
        >
          Build voice profile
        </ActionButton>
      </SaveButton>
      {(profile.trim() !== '' || editing) && (
        <>
          <Field label="Voice profile">
            <textarea
              rows={10}
              value={profile}
              onChange={(e) => {
                setEditing(true);
                set({ voiceProfile: e.target.value });
              }}
            />
          </Field>
          <div className="actions">
            <ConfirmButton
              disabled={busy !== null}
              label="Reset voice profile and learned edits"
              confirmLabel="Click again to reset"
              onConfirm={() => void reset()}
            />
          </div>
        </>
      )}
    </>
  );
}

function instagramReadText(c: InstagramCounts): string {
  const from = c.username ? ` from @${c.username}` : '';
  return `Read ${c.replies} replies, ${c.comments} comments and ${c.captions} captions${from}. Voice profile rebuilt.`;
}

const DOWNLOAD_STEPS = [
  'In Instagram, open your profile, tap the menu and go to Accounts Center → Your information and permissions → Download your information.',
  'Choose Download or transfer information, pick your Instagram account, then Some of your information: tick Comments and Content.',
  'Choose Download to device, set the date range to All time and the format to JSON (not HTML), then Create files.',
  'Instagram emails you when the download is ready, often within an hour. Save the .zip and choose it here.',
];

function InstagramCard({ page }: { page: Page }) {
  const { s } = page;
  const toast = useToast();
  const [howTo, setHowTo] = useState(false);
  const instagram = String(s.voiceInstagram ?? '');
  const learned = instagram.split('\n').filter((line) => line.startsWith('- ')).length;
  const at = s.voiceInstagramAt ? new Date(s.voiceInstagramAt) : null;
  const day = at && !Number.isNaN(at.getTime()) ? `, ${at.toLocaleDateString('en-US', { month: 'short', day: 'numeric' })}` : '';

  // A cancelled dialog ends quietly; the profile is rebuilt from what was just read.
  const learn = async (key: 'zip' | 'folder') => {
    const counts = await page.action(key, async () => {
      const path =
        key === 'zip'
          ? await invoke('pick_zip', { prompt: 'Choose the .zip Instagram sent you' })
          : await invoke('pick_folder', { prompt: 'Choose the unzipped Instagram folder' });
      if (!path) return null;
      const read = await importInstagramVoice(path);
      await buildVoiceProfile();
      return read;
    });
    if (counts) toast(instagramReadText(counts));
  };

  return (
    <div className="voice-card">
      <div className="voice-card-head">
        <strong>Instagram</strong>
        <span className="hint">
          {instagram.trim()
            ? `${learned} lines learned${day}. Replies to comments count most.`
            : 'Learn from your captions and how you reply to comments.'}
        </span>
      </div>
      <div className="actions">
        <ActionButton page={page} id="zip" busyLabel="Reading…" onClick={() => void learn('zip')}>
          Choose the .zip…
        </ActionButton>
        <ActionButton page={page} id="folder" busyLabel="Reading…" onClick={() => void learn('folder')}>
          or a folder
        </ActionButton>
        <button type="button" className="link" aria-expanded={howTo} onClick={() => setHowTo(!howTo)}>
          How to get the download
        </button>
      </div>
      {howTo && (
        <ol className="voice-steps">
          {DOWNLOAD_STEPS.map((step) => (
            <li key={step}>{step}</li>
          ))}
        </ol>
      )}
    </div>
  );
}

// ---- shooting style ----

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

function GalleryLine({ entry }: { entry: Pick<GalleryIndexEntry, 'label' | 'fits'> }) {
  const fits = String(entry.fits ?? '').trim();
  return (
    <li>
      <strong>{capitalised(String(entry.label ?? ''))}</strong>
      <span className="hint">{` · fits ${fits || 'anything like it'}`}</span>
    </li>
  );
}

function scanText({ added, described }: { added: string[]; described: number }): string {
  return added.length
    ? `Found ${added.length} new ${added.length === 1 ? 'gallery' : 'galleries'} and read ${described}.`
    : `No new galleries. Read all ${described} again.`;
}

function ShootingStyle({ page }: { page: Page }) {
  const { s, set, busy } = page;
  const [progress, setProgress] = useState<StyleProgress | null>(null);
  const noLinks = galleryLinks(s).length === 0;
  const index = (Array.isArray(s.galleryIndex) ? s.galleryIndex : []) as GalleryIndexEntry[];
  const style = String(s.voiceStyle ?? '');

  // Progress is cleared when a run ends, so the next one starts without the last one's count.
  const build = async () => {
    await page.action(
      'style',
      async () => {
        const result = await analyzeStyle(setProgress);
        // Stored by the builder; an edit made while it ran gives way to it.
        page.discard(['voiceStyle']);
        return result;
      },
      {
        success: (r) => `Looked at ${r.photos} photos and wrote your shooting style (${dollars(r.costUsd)}).`,
      },
    );
    setProgress(null);
  };

  return (
    <>
      <h3 className="sect-heading">Your shooting style</h3>
      <Field label="Gallery links" hint="pages of your portfolio, one per kind of work">
        <ListEditor values={s.styleUrls} onChange={(styleUrls) => set({ styleUrls })} placeholder="https://" />
      </Field>
      {index.length > 0 && (
        <ul className="voice-galleries">
          {index.map((entry) => (
            <GalleryLine key={String(entry.url)} entry={entry} />
          ))}
        </ul>
      )}
      <div className="actions">
        <ActionButton
          page={page}
          id="scan"
          busyLabel="Checking your site…"
          disabled={noLinks}
          onClick={() => void page.action('scan', () => scanGalleries({ force: true }), { success: scanText })}
        >
          Check my site now
        </ActionButton>
        <ActionButton page={page} id="style" busyLabel="Looking at your photos…" disabled={noLinks} onClick={() => void build()}>
          {style.trim() ? 'Rebuild from galleries' : 'Build shooting style'}
        </ActionButton>
        {busy === 'style' && progress && (
          <span className="hint" role="status">
            {progress.step}
            {progress.total > 0 ? ` · ${progress.done} of ${progress.total}` : ''}
          </span>
        )}
      </div>
      <Field label="How you shoot">
        <textarea rows={10} value={style} onChange={(e) => set({ voiceStyle: e.target.value })} />
      </Field>
    </>
  );
}

// ---- gear ----

// The stored list may hold entries bent out of shape by older versions or hand edits.
function gearOf(value: unknown): GearEntry[] {
  return Array.isArray(value) ? value.filter((e): e is GearEntry => !!e && typeof e === 'object' && typeof e.name === 'string') : [];
}

const kindOf = (e: GearEntry): GearKind => (GEAR_KINDS.some((k) => k.id === e.kind) ? e.kind : 'other');

function gearReadText({ added, photos }: { added: string[]; photos: number }): string {
  return added.length ? `Found ${added.join(', ')} in your photos.` : `Read ${photos} photos. Nothing new to add.`;
}

function Gear({ page }: { page: Page }) {
  const { s, set, busy } = page;
  const [kind, setKind] = useState<GearKind>('lighting');
  const [name, setName] = useState('');
  const [read, setRead] = useState<{ done: number; total: number } | null>(null);
  const gear = gearOf(s.gear);
  const noLinks = galleryLinks(s).length === 0;

  const add = () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    set({ gear: [...gear, { id: uid(8), kind, name: trimmed, source: 'you' } satisfies GearEntry] });
    setName('');
  };

  const fill = async () => {
    await page.action('gear', () => gearFromPhotos((done, total) => setRead({ done, total })), { success: gearReadText });
    setRead(null);
  };

  return (
    <>
      <h3 className="sect-heading">Your gear</h3>
      {gear.length > 0 && (
        <div className="voice-gear">
          {GEAR_KINDS.map((k) => {
            const entries = gear.filter((e) => kindOf(e) === k.id);
            if (!entries.length) return null;
            return (
              <div className="voice-gear-kind" key={k.id}>
                <span className="voice-gear-label">{k.label}</span>
                <div className="badges">
                  {entries.map((e) => (
                    <span className="badge" key={e.id}>
                      {e.name}
                      {e.source === 'photos' && typeof e.shots === 'number' ? ` · ${e.shots}` : ''}
                      <button
                        type="button"
                        aria-label={`Remove ${e.name}`}
                        onClick={() => set({ gear: gear.filter((g) => g !== e) })}
                      >
                        ×
                      </button>
                    </span>
                  ))}
                </div>
              </div>
            );
          })}
        </div>
      )}
      <div className="row voice-gear-add">
        <select aria-label="Kind" value={kind} onChange={(e) => setKind(e.target.value as GearKind)}>
          {GEAR_KINDS.map((k) => (
            <option key={k.id} value={k.id}>
              {k.label}
            </option>
          ))}
        </select>
        <input
          aria-label="Name"
          value={name}
          placeholder="Profoto B10"
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
            e.preventDefault();
            add();
          }}
        />
        <button type="button" onClick={add}>
          Add
        </button>
      </div>
      <div className="actions">
        <ActionButton page={page} id="gear" busyLabel="Reading your photos…" disabled={noLinks} onClick={() => void fill()}>
          Fill in from my photos
        </ActionButton>
        {busy === 'gear' && read && (
          <span className="hint" role="status">
            {`${read.done} of ${read.total} photos`}
          </span>
        )}
      </div>
    </>
  );
}

// ---- experience ----

function experienceOf(value: unknown): ExperienceEntry[] {
  return Array.isArray(value) ? value.filter((e): e is ExperienceEntry => !!e && typeof e === 'object') : [];
}

function suggestText({ added, costUsd }: { added: number; costUsd: number }): string {
  return added
    ? `Added ${added} suggestions (${dollars(costUsd)}). Check the wording before you rely on them.`
    : 'Nothing new to add.';
}

function Experience({ page }: { page: Page }) {
  const { s, set } = page;
  const entries = experienceOf(s.experience);
  const change = (entry: ExperienceEntry, patch: Partial<ExperienceEntry>) =>
    set({ experience: entries.map((e) => (e === entry ? { ...e, ...patch } : e)) });

  const suggest = () =>
    page.action(
      'suggest',
      async () => {
        const result = await suggestExperience();
        // The stored list now holds the suggestions; the page shows it in place of its copy.
        page.discard(['experience']);
        return result;
      },
      { success: suggestText },
    );

  return (
    <>
      <h3 className="sect-heading">Your experience</h3>
      {entries.length > 0 && (
        <div className="voice-experience">
          {entries.map((e, i) => (
            <div className="voice-experience-row" key={e.id || i}>
              <label className="check" title="Use in pitches">
                <input type="checkbox" checked={!!e.use} onChange={(ev) => change(e, { use: ev.target.checked })} />
                <span className="voice-experience-use">Use in pitches</span>
              </label>
              <input
                aria-label="What you did"
                value={String(e.text ?? '')}
                placeholder="Shot the spring menu for a farm-to-table restaurant"
                onChange={(ev) => change(e, { text: ev.target.value })}
              />
              <input
                aria-label="Link"
                value={String(e.link ?? '')}
                placeholder="Link (optional)"
                onChange={(ev) => change(e, { link: ev.target.value.trim() })}
              />
              <button
                type="button"
                className="voice-remove"
                aria-label="Remove"
                onClick={() => set({ experience: entries.filter((x) => x !== e) })}
              >
                ×
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="actions">
        <button
          type="button"
          onClick={() =>
            set({ experience: [...entries, { id: uid(8), text: '', link: '', use: true, source: 'you' } satisfies ExperienceEntry] })
          }
        >
          Add one
        </button>
        <ActionButton page={page} id="suggest" busyLabel="Reading…" onClick={() => void suggest()}>
          Suggest from my bio and galleries
        </ActionButton>
      </div>
      <SaveButton dirty={page.dirty} onSave={() => void page.save()} />
    </>
  );
}
