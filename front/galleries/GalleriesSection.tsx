// Galleries settings: where project folders go on this computer, how long delivered galleries
// stay online, the review link, and the proof watermark.

import { Field, SaveButton } from '../core/ui/kit';
import { PLATFORM_NAME } from '../core/ui/platform';
import { ActionButton } from '../core/settings/parts';
import { useSettingsSection } from '../core/settings/useSettings';
import { galleriesRoot, homeShortened } from './galleries';
import { galleryKeepDaysOf } from './lifecycle';
import { REVEAL_LABEL, chooseFolder, revealMadeFolder } from './reveal';
import { WatermarkPreview } from './WatermarkPreview';

const KEEP_DAYS = [30, 60, 90];
const SAMPLE = 'Jordan Lee/Spring Gala 2027';

export function GalleriesSection() {
  const page = useSettingsSection();
  const { s, set, dirty, save, action } = page;
  if (!s) return null;

  const root = galleriesRoot(s);
  // A stored value outside the choices shows as the one the closing job uses instead.
  const keep = galleryKeepDaysOf(s);

  // Both act on the folder as typed, saved or not.
  const choose = () =>
    void action(
      'choose',
      async () => {
        const folder = await chooseFolder('Choose where gallery folders go');
        if (folder) set({ galleriesFolder: folder });
      },
      { save: false },
    );
  const reveal = () => void action('reveal', () => revealMadeFolder(root), { save: false });

  return (
    <div className="sect">
      <p>
        When a client pays the down payment, VISTREL makes a folder for them in here with a folder for the project inside
        it. Clients who never book don't leave empty folders behind. Export your finished photos straight into the
        project's folder; the gallery picks them up when you open it or deliver it.
      </p>
      <Field label="Galleries folder">
        <div className="row">
          <input
            value={s.galleriesFolder}
            placeholder="~/Pictures/VISTREL"
            onChange={(e) => set({ galleriesFolder: e.target.value })}
          />
          <ActionButton page={page} id="choose" busyLabel="Choosing…" onClick={choose}>
            Choose…
          </ActionButton>
          <ActionButton page={page} id="reveal" busyLabel={REVEAL_LABEL} onClick={reveal}>
            {REVEAL_LABEL}
          </ActionButton>
        </div>
      </Field>
      <p className="hint">{`Example: ${homeShortened(root)}/${SAMPLE}`}</p>
      <p className="hint">Changing this only affects projects booked from now on. Existing galleries keep their folders.</p>

      <Field label="Keep delivered galleries online for" hint="then the photos come off your site">
        <select value={keep} onChange={(e) => set({ galleryKeepDays: Number(e.target.value) })}>
          {KEEP_DAYS.map((d) => (
            <option key={d} value={d}>{`${d} days`}</option>
          ))}
        </select>
      </Field>
      <p className="hint">
        {`Each gallery closes this many days after you deliver it, unless you pick a different date on the gallery itself. A week before, the client gets a reminder to download what they want (edit it under Client emails). When it closes, the photos and zip come off your site and a short note takes their place. Unpaid galleries close on schedule too. Your originals never leave your ${PLATFORM_NAME}, and you can reopen a gallery any time for another full period. Client pages for finished jobs come down the same number of days after the job is marked complete, once nothing is owed.`}
      </p>

      <Field label="Review link" hint="optional · where the review request sends people, like your Google review link">
        <input type="url" value={s.reviewUrl} onChange={(e) => set({ reviewUrl: e.target.value.trim() })} />
      </Field>
      <p className="hint">
        Two weeks after delivery, the review request waits for your okay on the Clients page. With no link here, it asks
        the client to reply with a couple of lines instead.
      </p>

      <WatermarkPreview s={s} set={set} />
      <SaveButton dirty={dirty} onSave={() => void save()} />
    </div>
  );
}
