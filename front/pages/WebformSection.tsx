// Website form: the booking-request form for the photographer's own site (its texts, publishing,
// its link and embed code) and the webhook for the Elementor Pro forms they already have.

import { useEffect, useRef, useState } from 'react';
import { NICHES } from '../core/settings/catalogs';
import { Field, SaveButton, SiteLink } from '../core/ui/kit';
import { ActionButton } from '../core/settings/parts';
import { useSettingsSection } from '../core/settings/useSettings';
import { clientPagesReady, publishWebhook, webhookUrl } from './clientSite';
import { hostingReady } from './hosting';
import {
  DEFAULT_INQUIRY_INTRO,
  DEFAULT_INQUIRY_TITLE,
  inquiryEmbedSnippet,
  inquiryFormUrl,
  offeredKinds,
  publishInquiryForm,
} from './inquiryForm';

const COPIED_MS = 1_600;

// Text to take elsewhere: read-only, selected whole on focus, with a Copy button.
export function CopyField({ label, hint, value, rows }: { label: string; hint?: string; value: string; rows?: number }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async () => {
    await navigator.clipboard.writeText(value);
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  const select = (e: { currentTarget: HTMLInputElement | HTMLTextAreaElement }) => e.currentTarget.select();
  return (
    <div className="copy-field">
      <Field label={label} hint={hint}>
        {rows ? (
          <textarea readOnly rows={rows} value={value} spellCheck={false} onFocus={select} />
        ) : (
          <input readOnly value={value} spellCheck={false} onFocus={select} />
        )}
      </Field>
      <button type="button" aria-label={`Copy ${label}`} onClick={() => void copy().catch(() => undefined)}>
        {copied ? 'Copied' : 'Copy'}
      </button>
    </div>
  );
}

export function WebformSection() {
  const page = useSettingsSection();
  const { s, set, dirty, save, action } = page;
  if (!s) return null;

  if (!clientPagesReady(s)) {
    // With the Snapshot folder at the root of the site there is no folder beside it to derive.
    if (hostingReady(s)) {
      return (
        <div className="sect">
          <p>
            Your Snapshot pages sit at the root of your site, so there's no folder beside them for client pages. Set both
            the clients folder on your host and its web address.
          </p>
          <Field label="Clients folder on your host" hint="e.g. /home/you/public_html/clients">
            <input value={s.studioBasePath} onChange={(e) => set({ studioBasePath: e.target.value })} />
          </Field>
          <Field label="Its web address" hint="e.g. https://yoursite.com/clients">
            <input value={s.studioBaseUrl} onChange={(e) => set({ studioBaseUrl: e.target.value })} />
          </Field>
          <SaveButton dirty={dirty && !page.busy} onSave={() => void save()} />
        </div>
      );
    }
    return (
      <div className="sect">
        <p>
          Set up hosting first (Settings → Hosting). The form lives in your clients folder, next to proposals and
          galleries.
        </p>
      </div>
    );
  }

  const offered = offeredKinds(s).map(([id]) => id);
  // The first change writes the whole list, so the defaults stay as they were shown.
  const toggle = (id: string, on: boolean) =>
    set({ inquiryKinds: on ? [...offered.filter((k) => k !== id), id] : offered.filter((k) => k !== id) });

  const published = !!s.inquiryPublished;
  const token = !!s.webhookToken;
  const publish = () => void action('publish', () => publishInquiryForm(), { success: 'Form published.' });
  const webhook = () =>
    void action('webhook', () => publishWebhook(), {
      success: token ? 'Webhook refreshed.' : 'Webhook ready. Copy the URL into your form.',
    });

  return (
    <div className="sect">
      <p>
        A booking request form for your website. Every request lands in Clients as a new inquiry with everything they
        told you, sends them a short thank-you (edit it under Client emails), and shows up as a notification.
      </p>

      <h3 className="sect-heading">1. The booking form</h3>
      <Field label="Heading">
        <input value={s.inquiryTitle} placeholder={DEFAULT_INQUIRY_TITLE} onChange={(e) => set({ inquiryTitle: e.target.value })} />
      </Field>
      <Field label="Intro line">
        <input value={s.inquiryIntro} placeholder={DEFAULT_INQUIRY_INTRO} onChange={(e) => set({ inquiryIntro: e.target.value })} />
      </Field>
      <div className="field" role="group" aria-label="What people can pick">
        <span className="field-label">
          What people can pick · <span className="hint">'Something else' is always there.</span>
        </span>
        <div className="sect-checks">
          {NICHES.map((n) => (
            <label key={n.id} className="check">
              <input type="checkbox" checked={offered.includes(n.id)} onChange={(e) => toggle(n.id, e.target.checked)} />
              <span>{n.label}</span>
            </label>
          ))}
        </div>
      </div>
      <p className="hint">
        The budget choices come from Services and pricing. If you have a public call type in Scheduling, the thank-you
        screen offers it. Once the form is published, it updates itself a few seconds after you save a change that shows
        on it.
      </p>
      <SaveButton dirty={dirty && !page.busy} onSave={() => void save()}>
        <ActionButton page={page} id="publish" busyLabel="Publishing…" onClick={publish}>
          {published ? 'Update the form' : 'Publish the form'}
        </ActionButton>
      </SaveButton>

      {published && (
        <>
          <p>
            <SiteLink href={inquiryFormUrl(s)}>Open it</SiteLink>
          </p>
          <CopyField label="Link to it" hint="For a Book button, your Instagram bio or an email signature." value={inquiryFormUrl(s)} />
          <h3 className="sect-heading">Put it on a page with Elementor</h3>
          <ol>
            <li>Edit the page in Elementor and drag in its HTML widget, which is in the free set.</li>
            <li>
              Paste this code into it, then Update. The form draws right into the page and sizes itself. If you pasted
              the older code with an iframe in it, swap it for this one.
            </li>
          </ol>
          <CopyField label="Embed code" value={inquiryEmbedSnippet(s)} rows={4} />
        </>
      )}

      <h3 className="sect-heading">2. Your existing Elementor forms</h3>
      <p>
        Elementor Pro forms, like the one on your Contact page, can send a copy of each submission here too. They keep
        emailing you as they do now.
      </p>
      {token && (
        <>
          <CopyField label="Webhook URL" value={webhookUrl(s)} />
          <ol>
            <li>In Elementor, add a Webhook action under the form's Actions After Submit, and keep Email in the list.</li>
            <li>Paste the address into the new Webhook section and turn on its Advanced Data option.</li>
            <li>Update the page and send yourself a test. It shows up in Clients within a few minutes.</li>
          </ol>
          <p className="hint">
            Name, email, phone, date, time, location, budget and message fields are picked up by their labels. Anything
            else is added to the inquiry's notes, so nothing gets lost. Keep the address private, since anyone who has it
            can post to it.
          </p>
        </>
      )}
      <div className="actions">
        <ActionButton page={page} id="webhook" busyLabel="Setting up…" onClick={webhook}>
          {token ? 'Re-upload the webhook' : 'Set up the webhook'}
        </ActionButton>
      </div>
    </div>
  );
}
