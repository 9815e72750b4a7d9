// The About screen: the mark and version, a check for updates by hand, what the app does and
// where its data comes from, and the ways back to Set-up and Settings.

import { type ReactNode, useEffect, useRef, useState } from 'react';
import { openUrl } from '../../../framework/js/opener';
import { BrandMark, WordMark } from './Brand';
import { OSM_ELEMENT_BASE, PRIVACY_URL, PRODUCT_SITE, SUPPORT_URL, TERMS_URL } from '../settings/config';
import { errorText } from '../lib/errors';
import { Card, SiteLink } from './kit';
import { PLATFORM_NAME, SECRET_STORE_NAME, isMac } from './platform';
import type { ScreenProps } from './routes';
import { useToast } from './toast';
import { useUpdateInstall } from './UpdateBar';
import { appVersion, checkForUpdateNow, installUpdate, updatesConfigured } from './updates';

const FALLBACK_VERSION = '1.0.0';

type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'none' }
  | { kind: 'failed'; reason: string }
  | { kind: 'ready'; version: string };

interface Feature {
  title: string;
  text: ReactNode;
}

const CREDITS: ReactNode[] = [
  <>
    Map data and places: ©{' '}
    <SiteLink href={`${OSM_ELEMENT_BASE}copyright`}>OpenStreetMap contributors</SiteLink>, under the Open Database
    License (ODbL). Google Places too, when you turn it on.
  </>,
  'Driving distances: the OSRM routing service, on OpenStreetMap data.',
  "Trademark filings: the United States Patent and Trademark Office's daily trademark applications.",
  'New business filings and licenses: the open-data portals of Colorado, Connecticut, New York, Oregon and Pennsylvania, and of Chicago, Los Angeles, Mesa, New Orleans, Norfolk and Seattle.',
  "Events: Eventbrite, Ticketmaster, SeatGeek, RunSignup, the National Park Service, Google Events through SerpApi, and New York City's event permits.",
  "Calendar pages: venues' own event calendars, read in iCalendar, WordPress events-calendar, Localist or schema.org form.",
  'Listing sites: searched through your AI provider\'s web search.',
  "Contact emails: the business's own website, and Hunter when you turn it on.",
  'Speed scores and screenshots: Google PageSpeed Insights.',
  'Domain checks: SPF, DKIM and DMARC records read through a public DNS resolver (Cloudflare).',
  'Your own galleries and your Instagram download, read only to learn how you shoot and write.',
  'Booking requests: your website form and your Elementor forms.',
  'Newsletter sign-ups: your newsletter service.',
  'Payments: Stripe.',
  `Calendars: Google Calendar${isMac ? ' and Calendar on this Mac' : ''}.`,
  'Writing and reading: your AI provider, Anthropic (Claude), OpenAI or Google Gemini.',
];

const GROUPS: { title: string; features: Feature[] }[] = [
  {
    title: 'Finding work',
    features: [
      {
        title: 'Find leads',
        text: 'Search around home or any town by kind of business, by signal or by event. New finds skip anyone on your do-not-contact list.',
      },
      {
        title: 'Events',
        text: "Festivals, races, concerts, markets and park events from listing services and venues' own calendars, each with its organizer to pitch.",
      },
      {
        title: 'Signals',
        text: 'Signs that a business may need photos now: a new trademark or business filing, a grand opening, a new location, a hiring post for social media.',
      },
      {
        title: 'Leads',
        text: 'Every business and event in one list and on a map, with its score, status and tags. Saved searches run on their own schedule.',
      },
      {
        title: 'Each lead',
        text: 'Its own page with the photo review, contacts, notes, social profiles, its Snapshot and every email both ways.',
      },
      {
        title: 'Today',
        text: 'Where each day starts: replies waiting, pitches to approve, the best leads to pitch and what is running.',
      },
    ],
  },
  {
    title: 'Pitching',
    features: [
      {
        title: 'Audits',
        text: "The AI looks at a lead's website and listings the way a photographer would, notes what the photos miss and scores the gap. Batches run at half price on Claude.",
      },
      {
        title: 'Pitches',
        text: 'A short first email and up to two follow-ups, written for that business from its audit, in your voice. Never a template.',
      },
      {
        title: 'Approval queue',
        text: "Nothing goes out until you've read it. Edit, approve or skip; your edits teach the next drafts.",
      },
      {
        title: 'Your voice',
        text: 'Learned from your own messages, your site, your Instagram replies, your galleries, your gear and your experience.',
      },
      {
        title: 'Photo Snapshot',
        text: "A private page on your site for each pitch: what you noticed, what you'd shoot, and a short brief the business can fill in.",
      },
      {
        title: 'When they answer',
        text: 'Replies are read as they arrive and sorted, an answer is drafted for you, and bounces and unsubscribes are taken care of.',
      },
      {
        title: 'Sending',
        text: 'From your own mailbox under a daily cap, with your postal address and a way to opt out in every pitch.',
      },
      {
        title: 'Keeping track',
        text: 'Who opened their Snapshot and for how long, who answered, and which kinds of leads turn into work.',
      },
    ],
  },
  {
    title: 'Once they book',
    features: [
      {
        title: 'Clients and projects',
        text: 'A lead who says yes becomes a client with a project, its history and next steps in one place.',
      },
      {
        title: 'Booking requests from your website',
        text: 'A form for your site, or the Elementor forms you already have, turns each request into a new inquiry.',
      },
      {
        title: 'Proposals and contracts',
        text: 'Packages and add-ons on a proposal page the client accepts and signs online; you countersign and both get the signed agreement.',
      },
      {
        title: 'Pricing',
        text: 'Works out the least a job can cost from your own numbers, checks local rates and suggests a price.',
      },
      {
        title: 'Invoices and payments',
        text: 'Invoices in installments with Stripe pay links; payments are recorded as they come in.',
      },
      {
        title: 'Scheduling',
        text: 'Booking pages with open times from your calendar, for calls, and for shoot requests you confirm.',
      },
      {
        title: 'Galleries',
        text: 'Watermarked proofs to pick favorites from, then the finished set to download, closing on the day you choose.',
      },
      { title: 'Theme', text: 'One look for every page and email your clients see, matched to your own site.' },
      {
        title: 'Client emails',
        text: 'Emails that go out as a project moves along, on their own or after your okay.',
      },
    ],
  },
  {
    title: 'Under the hood',
    features: [
      {
        title: 'Getting set up',
        text: 'Set-up walks you through the pages that matter; steps 1 to 4 are all you need before your first search. Every page has its own how-to.',
      },
      {
        title: 'Your data',
        text: `Everything lives in one database on this ${PLATFORM_NAME}, copied once a day to your backup folder, and can sync between your computers through a shared folder. Keys and passwords stay in your ${SECRET_STORE_NAME}.`,
      },
      {
        title: 'Where the data comes from',
        text: (
          <ul className="about-credits">
            {CREDITS.map((credit, i) => (
              // A fixed list, so its positions are its keys.
              <li key={i}>{credit}</li>
            ))}
          </ul>
        ),
      },
    ],
  },
];

function UpdateStatus({
  state,
  version,
  percent,
  onCheck,
  onInstall,
}: {
  state: UpdateState;
  version: string;
  // The install's progress, undefined while none runs.
  percent: number | null | undefined;
  onCheck: () => void;
  onInstall: () => void;
}) {
  const check = (disabled: boolean, label = 'Check for updates') => (
    <button type="button" disabled={disabled} onClick={onCheck}>
      {label}
    </button>
  );
  switch (state.kind) {
    case 'idle':
      return check(false);
    case 'checking':
      return check(true, 'Checking…');
    case 'none':
      return (
        <>
          <span>You're on the latest version ({version}). </span>
          {check(false)}
        </>
      );
    case 'failed':
      return (
        <>
          <span>Couldn't check for updates: {state.reason} </span>
          {check(false)}
        </>
      );
    case 'ready':
      // percent is null while the download's size is unknown.
      if (percent !== undefined) {
        return (
          <>
            <span>Downloading{percent === null ? '…' : ` ${percent}%`} </span>
            {check(true)}
          </>
        );
      }
      return (
        <>
          <span>Version {state.version} is ready. </span>
          <button type="button" className="primary" onClick={onInstall}>
            Update and restart
          </button>
        </>
      );
  }
}

export function AboutPage({ go }: ScreenProps) {
  const toast = useToast();
  const [version, setVersion] = useState<string | null>(null);
  // null until the core has answered.
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [update, setUpdate] = useState<UpdateState>({ kind: 'idle' });
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    appVersion()
      .catch(() => FALLBACK_VERSION)
      .then((v) => live.current && setVersion(v || FALLBACK_VERSION));
    updatesConfigured()
      .catch(() => false)
      .then((c) => live.current && setConfigured(c));
    return () => {
      live.current = false;
    };
  }, []);

  const set = (next: UpdateState) => {
    if (live.current) setUpdate(next);
  };

  const check = async () => {
    set({ kind: 'checking' });
    try {
      const offer = await checkForUpdateNow();
      set(offer ? { kind: 'ready', version: offer.version } : { kind: 'none' });
    } catch (e) {
      set({ kind: 'failed', reason: errorText(e) });
    }
  };

  // A failed install leaves the offer standing.
  const { percent, start: install } = useUpdateInstall(installUpdate);

  const visit = (url: string) => void openUrl(url).catch((e: unknown) => toast(errorText(e), 'error'));

  return (
    <div className="about">
      <header className="page-head about-head">
        <BrandMark size={64} />
        <div className="about-title">
          <h1>
            <WordMark height={30} />
          </h1>
          {version !== null && <p className="about-version">{`Version ${version} · US only`}</p>}
          <div className="about-update" role="status">
            {configured === false ? (
              <span>Updates aren't set up in this build.</span>
            ) : configured ? (
              <UpdateStatus
                state={update}
                version={version ?? FALLBACK_VERSION}
                onCheck={() => void check()}
                percent={percent}
                onInstall={() => void install()}
              />
            ) : null}
          </div>
        </div>
      </header>

      <Card title="What it does">
        <div className="about-prose">
          <p>
            VISTREL finds businesses and events near you that could use a photographer: new trademark and business
            filings, places whose photos let them down, venues and their coming events. It reviews each one's photos,
            scores how much they need you, and drafts a short, personal pitch in your own voice. You read every pitch
            before it goes, and it goes from your own mailbox.
          </p>
          <p>
            Each pitch links to a Photo Snapshot: a small page on your own website, made for that business, that shows
            what you noticed about their photos and what you would shoot for them, with a short brief they can fill in.
            You see when they open it and what they answer.
          </p>
          <p>
            When someone says yes, the client work runs in the same app: proposals, contracts with online signatures,
            invoices and card payments, bookings against your calendar, client emails and photo galleries. Every page
            your clients see is published to your own site, in your own look.
          </p>
        </div>
      </Card>

      {GROUPS.map((group) => (
        <section className="about-group" key={group.title}>
          <h2>{group.title}</h2>
          <div className="about-cards">
            {group.features.map((f) => (
              <div className={typeof f.text === 'string' ? 'card about-card' : 'card about-card wide'} key={f.title}>
                <h3>{f.title}</h3>
                {typeof f.text === 'string' ? <p>{f.text}</p> : f.text}
              </div>
            ))}
          </div>
        </section>
      ))}

      <div className="actions about-actions">
        <button type="button" onClick={() => visit(PRODUCT_SITE)}>
          VISTREL web site
        </button>
        <button type="button" onClick={() => visit(SUPPORT_URL)}>
          Help and support
        </button>
        <button type="button" onClick={() => go({ page: 'setup' })}>
          Run setup again
        </button>
        <button type="button" onClick={() => go({ page: 'settings' })}>
          Settings
        </button>
      </div>
      <p className="about-small">
        <SiteLink href={PRIVACY_URL}>Privacy</SiteLink>
        {' · '}
        <SiteLink href={TERMS_URL}>Terms</SiteLink>
      </p>
      <p className="about-note">
        Outreach rules built in follow CAN-SPAM: every email carries your postal address and a way to opt out. That's
        guidance, not legal advice.
      </p>
    </div>
  );
}
