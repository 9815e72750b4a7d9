// The Snapshot: the private page each pitch links to, with his review of the lead's photos (or,
// for an event, a coverage plan) and a way to book a call or send a shoot brief. It lives in a
// folder named by the lead's slug under the Snapshot folder, beside its brief page, and is
// published again (same slug, same address) whenever what it shows changes.

import { invoke } from '../../framework/js/index';
import { uid } from '../core/data/db';
import { escapeHtml } from '../core/lib/html';
import { type Settings, hasFlag, loadSettings, saveSettings, setFlag } from '../core/settings/settings';
import { mainButton, themeOf } from '../core/settings/theme';
import { trimmedText } from '../core/lib/values';
import { auditLead } from '../leads/research';
import { checkLabel, findingsAboveNone } from '../leads/store';
import { listLeads, updateLead } from '../leads/store';
import type { Lead, Severity } from '../leads/shared/types';
import { briefFile } from './brief';
import { PAGE_HOOKS, callLinkFor } from './hooks';
import { hostingReady, sftpConfig, testSftp } from './hosting';
import { brandMark, ctaRule, httpLink, pageFile, pageFooter, pageHead } from './pageParts';
import { galleryLabel } from './portfolio';
import { installTracker, trackerScript } from './tracker';

const SLUG_LENGTH = 20;
// Twenty characters of uid's alphabet. Only such a slug is ever joined onto the Snapshot folder:
// a stored "." or "/" would name the folder itself, and removing it would take every page down.
const SLUG = /^[a-kmnp-z2-9]{20}$/;

const isSlug = (slug: unknown): slug is string => typeof slug === 'string' && SLUG.test(slug);

const FLAG_REAUDITED = 'snapshotsPhotoOnly2';
const FLAG_CALL_CTA = 'snapshotsCallCta2';
const FLAG_GALLERY = 'snapshotsGalleryButton';
// Audits from before this moment reviewed screenshots instead of the photos themselves.
const PHOTO_ONLY_SINCE = '2026-10-20T17:00:00Z';

const SEVERITY_WORDS: Readonly<Record<Exclude<Severity, 'none'>, string>> = {
  high: 'Priority',
  medium: 'Worth fixing',
  low: 'Minor',
};

// The address of the slug's folder, with its trailing slash.
function pageAddress(settings: Pick<Settings, 'snapshotBaseUrl'>, slug: string): string {
  return `${settings.snapshotBaseUrl.trim().replace(/\/+$/, '')}/${slug}/`;
}

// The outside brief form, when he uses one instead of the page beside the Snapshot.
const outsideForm = (settings: Pick<Settings, 'brandyUrl'>): string => httpLink(settings.brandyUrl);

function briefLink(lead: Pick<Lead, 'name' | 'snapshotSlug'>, settings: Pick<Settings, 'brandyUrl'>): string {
  const form = outsideForm(settings);
  if (!form) return 'brief/';
  const query = `lead=${encodeURIComponent(lead.snapshotSlug)}&business=${encodeURIComponent(lead.name)}`;
  return `${form}${form.includes('?') ? '&' : '?'}${query}`;
}

// ---- the page ----

// "December 14, 2026" in his time zone; '' for a time that doesn't read.
function preparedDate(at: string, zone: string): string {
  const when = new Date(at);
  if (Number.isNaN(when.getTime())) return '';
  const options = { month: 'long', day: 'numeric', year: 'numeric' } as const;
  try {
    return when.toLocaleDateString('en-US', { ...options, timeZone: zone || undefined });
  } catch {
    // A zone name this engine doesn't know.
    return when.toLocaleDateString('en-US', { ...options, timeZone: 'UTC' });
  }
}

// An event's day as "Saturday, June 6, 2026": its own calendar day, whatever zone reads the page.
function eventDay(start: unknown): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(typeof start === 'string' ? start : '');
  if (!m) return '';
  const noon = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12));
  if (Number.isNaN(noon.getTime())) return '';
  return noon.toLocaleDateString('en-US', { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric', timeZone: 'UTC' });
}

const PAGE_CSS = [
  '[hidden]{display:none!important}',
  'header .brand{font-size:17px}',
  'header .prepared{color:var(--muted);font-size:14px;white-space:nowrap}',
  'h1 .name{display:inline-block}',
  '.sub{color:var(--muted);font-size:18px;margin:0 0 28px;max-width:42em}',
  '.summary{font-size:19px;line-height:1.5;background:var(--card);border:1px solid var(--line);border-left:4px solid var(--accent);border-radius:var(--radius);padding:18px 22px;margin:0 0 28px}',
  '.box{background:var(--card);border:1px solid var(--line);border-radius:var(--radius);padding:18px 20px;margin:0 0 16px}',
  '.box h3,.f h3{font-size:17px;margin:0 0 8px}',
  '.box p{margin:0}',
  '.box ul{margin:0;padding-left:20px}',
  '.box li{margin:4px 0}',
  '.win{border:2px solid var(--accent)}',
  '.gal{margin:0 0 28px}',
  '.f .top{display:flex;align-items:flex-start;justify-content:space-between;gap:12px}',
  '.f p{margin:0;color:var(--ink)}',
  '.pill{display:inline-block;flex:none;font-size:12px;font-weight:600;line-height:1;padding:6px 10px;border-radius:99px;border:1px solid var(--line);color:var(--muted);white-space:nowrap}',
  '.pill.high{background:var(--accent);border-color:var(--accent);color:var(--on-accent)}',
  '.pill.medium{border-color:var(--accent);color:var(--accent)}',
  '.act{margin:40px 0 0;padding:28px 24px;background:var(--card);border:1px solid var(--line);border-radius:var(--radius);text-align:center}',
  '.act p{color:var(--muted);margin:14px auto 0;max-width:34em}',
  '.box p+p{margin-top:8px}',
  '.news{margin-top:16px}',
  '.news small{display:block;color:var(--muted);font-size:13px;margin-top:8px}',
].join('\n');

// The gallery link looks like his main button.
function galleryRule(settings: Pick<Settings, 'theme'>): string {
  const b = mainButton(themeOf(settings));
  return (
    `.gal a{display:inline-block;background:${b.bg};color:${b.color};border-radius:${b.radius}px;padding:${b.pad};` +
    `font-weight:${b.weight};border:${b.border};text-decoration:none}`
  );
}

const box = (title: string, inner: string, kind = ''): string =>
  `<section class="box${kind ? ` ${kind}` : ''}"><h3>${escapeHtml(title)}</h3>${inner}</section>`;

// The page; `tracked` adds the view beacon (published pages only), `callAddress` the call button.
// Every text from the lead, its audit and the settings is escaped, and every link is http(s).
export function snapshotHtml(lead: Lead, settings: Settings, tracked: boolean, callAddress: string | null): string {
  const audit = lead.audit;
  const isEvent = !!lead.event;
  const name = lead.name;
  const heading = isEvent ? 'Photo coverage plan' : 'Photo Snapshot';
  const findings = findingsAboveNone(lead.audit);
  const gallery = httpLink(lead.pitchGallery);
  const call = httpLink(callAddress);
  const brief = briefLink(lead, settings);
  const newsletter = httpLink(settings.newsletterFormUrl);
  const shotIdeas = (Array.isArray(audit?.shotIdeas) ? audit.shotIdeas : []).map(trimmedText).filter(Boolean);
  const shootIdea = trimmedText(audit?.shootIdea);

  let subtitle: string;
  if (isEvent) {
    const when = [eventDay(lead.event?.start), trimmedText(lead.event?.venue)].filter(Boolean).join(' · ');
    subtitle =
      `${when ? `${when}. ` : ''}A plan for photographing it` +
      `${findings.length > 0 ? ', plus a look at photos from earlier editions' : ''}.`;
  } else {
    subtitle = "A photographer's look at your photos: what they show, what's missing, and the shots I'd take.";
  }

  const prepared = preparedDate(String(audit?.auditedAt ?? ''), trimmedText(settings.timezone));
  const header =
    `<header><div class="brand">${brandMark(settings, 'Photo review')}</div>` +
    `${prepared ? `<div class="prepared">Prepared ${escapeHtml(prepared)}</div>` : ''}</header>`;

  const findingCards = findings.map(
    (f) =>
      `<div class="card f"><div class="top"><h3>${escapeHtml(checkLabel(String(f.check ?? '')))}</h3>` +
      `<span class="pill ${f.severity}">${SEVERITY_WORDS[f.severity]}</span></div>` +
      `<p>${escapeHtml(trimmedText(f.observation))}</p></div>`,
  );

  const callToAction = call
    ? [
        `<div class="cta"><a href="${escapeHtml(call)}">Book a quick call</a></div>`,
        `<p>A short call to talk through the ${isEvent ? 'day' : 'shoot'} and what it would cost. Rather write it down? ` +
          `<a href="${escapeHtml(brief)}">Fill in a short brief</a> instead.</p>`,
      ]
    : [
        `<div class="cta"><a href="${escapeHtml(brief)}">Plan a shoot with me</a></div>`,
        "<p>A ten-minute brief. I'll read every answer.</p>",
      ];

  const body = [
    '<body>',
    '<main>',
    header,
    `<h1>${heading}<br><span class="name">${escapeHtml(name)}</span></h1>`,
    `<p class="sub">${escapeHtml(subtitle)}</p>`,
    `<p class="summary">${escapeHtml(trimmedText(audit?.summary))}</p>`,
    shotIdeas.length > 0
      ? box("Shots I'd want to get", `<ul>${shotIdeas.map((idea) => `<li>${escapeHtml(idea)}</li>`).join('')}</ul>`)
      : '',
    gallery
      ? `<p class="gal"><a href="${escapeHtml(gallery)}" target="_blank" rel="noopener">` +
        `See more of my ${escapeHtml(galleryLabel(gallery, settings))} work →</a></p>`
      : '',
    ...(findings.length > 0
      ? [`<h2>${isEvent ? 'Photos from earlier editions' : 'What I noticed in your photos'}</h2>`, ...findingCards]
      : []),
    shootIdea
      ? box(isEvent ? "The coverage I'd plan" : "The shoot I'd start with", `<p>${escapeHtml(shootIdea)}</p>`)
      : '',
    box(
      isEvent ? 'One thing to do before the day' : 'One photo fix you can make this week',
      `<p>${escapeHtml(trimmedText(audit?.quickWin))}</p>`,
      'win',
    ),
    `<section class="act">${callToAction.join('')}</section>`,
    newsletter
      ? box(
          'Want more like this?',
          `<p>${escapeHtml(trimmedText(settings.newsletterPitch))}</p>` +
            `<p><a href="${escapeHtml(newsletter)}" target="_blank" rel="noopener">Join the list</a></p>` +
            "<small>You'll get a confirmation email first, and nothing else arrives unless you confirm it.</small>",
          'news',
        )
      : '',
    pageFooter(settings, `This page is private to ${name} and hidden from search engines.`, 'Photo review'),
    '</main>',
    tracked && isSlug(lead.snapshotSlug) ? trackerScript(lead.snapshotSlug) : '',
    '</body>',
    '</html>',
  ];

  const head = pageHead({
    title: `${heading} · ${name}`,
    settings,
    width: 860,
    paddings: [40, 20, 64],
    css: [PAGE_CSS, ctaRule('.cta a', themeOf(settings), 26), gallery ? galleryRule(settings) : ''].join('\n'),
    selectors: gallery ? { cta: '.cta a', button: '.gal a' } : { cta: '.cta a' },
  });
  return [head, ...body].filter(Boolean).join('\n');
}

// ---- publishing ----

// Publishes the lead's Snapshot (and its brief page, unless he uses an outside form) and answers
// its address. The slug is kept for the lead's life, so a republish overwrites the same page.
export async function publishSnapshot(lead: Lead): Promise<string> {
  const settings = await loadSettings();
  if (!hostingReady(settings)) throw new Error('Set up hosting in Settings → Hosting before sending.');
  if (!lead.audit) throw new Error('Audit the lead first.');

  // A stored slug that isn't one of ours is never joined onto the Snapshot folder; the lead gets a
  // new one (its old folder is left to the orphan sweep).
  const slug = isSlug(lead.snapshotSlug) ? lead.snapshotSlug : uid(SLUG_LENGTH);
  const address = pageAddress(settings, slug);
  const page: Lead = { ...lead, snapshotSlug: slug, snapshotUrl: address };

  const files = outsideForm(settings) ? [] : [briefFile(page, settings)];
  files.push(pageFile(`${slug}/index.html`, snapshotHtml(page, settings, true, await callLinkFor(settings, slug))));

  try {
    await installTracker(settings);
  } catch (e) {
    // Views wait for the next publish; the page itself can still go up.
    console.warn('Installing the view tracker failed:', e);
  }
  await invoke('sftp_publish', { config: sftpConfig(settings), files });
  await updateLead(lead.id, { snapshotSlug: slug, snapshotUrl: address });
  return address;
}

// Takes the slugs' folders down and answers how many went. Fails as a whole when the hosting
// can't be reached or refuses a removal, so a caller that must not forget a page (the purge) can
// stop.
export async function removeSnapshots(slugs: readonly string[]): Promise<number> {
  const folders = [...new Set(slugs.filter(isSlug))];
  if (folders.length === 0) return 0;
  const settings = await loadSettings();
  if (!hostingReady(settings)) return 0;
  return invoke('sftp_delete', { config: sftpConfig(settings), folders });
}

// ---- one-time refreshes at start ----

const isLive = (lead: Lead): boolean => !!lead.snapshotSlug && !!lead.snapshotUrl && !!lead.audit;

// Publishes each lead again in turn; a failure is logged and skipped. Answers the pages published.
async function republish(leads: readonly Lead[]): Promise<number> {
  let published = 0;
  for (const lead of leads) {
    try {
      await publishSnapshot(lead);
      published += 1;
    } catch (e) {
      console.error(`Publishing the Snapshot of ${lead.name} again failed:`, e);
    }
  }
  return published;
}

const hasFindingAboveNone = (lead: Lead): boolean => findingsAboveNone(lead.audit).length > 0;

// Pages reviewed from screenshots are reviewed again from the photos and published again; the
// old screenshot files go.
export async function refreshSnapshotsOnce(): Promise<number> {
  if (!hostingReady(await loadSettings()) || (await hasFlag(FLAG_REAUDITED))) return 0;
  const live = (await listLeads()).filter(isLive);
  const current: Lead[] = [];
  for (const lead of live) {
    let fresh = lead;
    if (String(lead.audit?.auditedAt ?? '') < PHOTO_ONLY_SINCE && hasFindingAboveNone(lead)) {
      try {
        fresh = await auditLead(lead.id, { respectMinimum: false });
      } catch (e) {
        console.error(`Reviewing the photos of ${lead.name} again failed; the old review stays:`, e);
      }
    }
    current.push(fresh);
  }
  const published = await republish(current);

  const screenshots = live
    .filter((l) => isSlug(l.snapshotSlug))
    .flatMap((l) => [`${l.snapshotSlug}/desktop.jpg`, `${l.snapshotSlug}/mobile.jpg`]);
  if (screenshots.length > 0) {
    try {
      await invoke('sftp_remove_files', { config: sftpConfig(await loadSettings()), files: screenshots });
    } catch (e) {
      console.warn('Removing the old screenshots failed:', e);
    }
  }
  await setFlag(FLAG_REAUDITED);
  return published;
}

// Live pages get the call button once a call can be booked; until then the refresh waits, flag
// unset, and is tried again at a later start.
export async function refreshSnapshotCtaOnce(): Promise<number> {
  if (!hostingReady(await loadSettings()) || (await hasFlag(FLAG_CALL_CTA))) return 0;
  if (!(await PAGE_HOOKS.callBookable?.())) return 0;
  const published = await republish((await listLeads()).filter((l) => isLive(l) && l.status !== 'closed'));
  await saveSettings({ [FLAG_CALL_CTA]: true });
  return published;
}

// Live pages of leads with a chosen gallery get its button.
export async function refreshGalleryButtonOnce(): Promise<number> {
  if (!hostingReady(await loadSettings()) || (await hasFlag(FLAG_GALLERY))) return 0;
  const published = await republish((await listLeads()).filter((l) => isLive(l) && !!l.pitchGallery));
  await setFlag(FLAG_GALLERY);
  return published;
}

// Loaded by other modules when first needed.
export const snapshotPages = {
  hostingReady,
  publishSnapshot,
  refreshGalleryButtonOnce,
  refreshSnapshotCtaOnce,
  refreshSnapshotsOnce,
  removeSnapshots,
  sftpConfig,
  snapshotHtml,
  testSftp,
};
