// The set-up guides: for every settings page, why it matters, what to do step by step, how to
// know it worked and what to do when it doesn't. HowTo shows them on the Settings and Set-up
// screens. A link is written [label](https://…); nothing else in a text is markup.

import { CONSOLES as C } from '../settings/config';
import { type PlatformNames, isLinux, isMac } from './platform';

interface GuideStep {
  // A short title, often an instruction such as "Click Save".
  t: string;
  // The detail, after the title.
  d?: string;
}

export interface Guide {
  why: string;
  steps: GuideStep[];
  // When the page counts as set up.
  done?: string;
  // Problems with their fixes.
  trouble?: string[];
}

// Written in Mac wording; platformWording turns it into the wording of another desktop, so a
// text that names the key store, the machine or the system's settings must use these words:
// "Mac's Keychain", "Keychain", "Mac", "macOS", "System Settings → Notifications",
// "Send Mac notifications" and "(or iCloud Drive)".
export const MAC_GUIDES: Readonly<Record<string, Guide>> = {
  claude: {
    why: "VISTREL uses an AI company's models to read websites, find events, review each lead's photos and write your pitches in your voice. You bring your own key and pay the company directly for what you use, usually a few dollars a month. The key is kept in your Mac's Keychain, never in VISTREL's database.",
    steps: [
      {
        t: 'Pick an AI company',
        d: 'Claude by Anthropic is recommended: pitches were tuned on it, and half-price batch audits only work with it. OpenAI and Google Gemini work too, but their web search finds different events and leads.',
      },
      {
        t: 'Make a developer account',
        d: `This is separate from a chat subscription. Sign up in the [Claude Console](${C.anthropic}), on the [OpenAI platform](${C.openai}) or in [Google AI Studio](${C.gemini}).`,
      },
      {
        t: 'Add credit',
        d: `Keys only work once the account can pay. $10 to $20 is plenty to start: [Claude billing](${C.anthropicBilling}) or [OpenAI billing](${C.openaiBilling}). Gemini has a free tier; set up billing in AI Studio when you need more.`,
      },
      {
        t: 'Create a key',
        d: `Make one for VISTREL under [Claude API keys](${C.anthropicKeys}), [OpenAI API keys](${C.openaiKeys}) or [Gemini API keys](${C.geminiKeys}) and copy it. Most consoles show it only once.`,
      },
      {
        t: 'Paste it here and click Save',
        d: "Only the field for the company you picked is shown. The key goes straight into your Mac's Keychain.",
      },
      {
        t: 'Pick a model',
        d: 'For Claude, choose from the list; the first one is recommended. For OpenAI and Gemini, Test key fills in the current main and quick models for you.',
      },
      {
        t: 'Set a monthly cap',
        d: "VISTREL stops making AI calls once this month's spending reaches the cap, so a mistake can't run up a bill. The hint shows what you've used this month. A matching limit in the company's console doesn't hurt.",
      },
      {
        t: 'Click Test key',
        d: 'It sends one tiny request and shows the answer. This ticks the step off.',
      },
    ],
    done: 'Test key shows the company\'s answer, such as "Claude says: ready".',
    trouble: [
      'The key is refused (invalid key, 401): it was cut short or picked up a space. Copy it again from the console, paste it and click Test key.',
      "A billing or credit error: add credit on the console's billing page. A new payment can take a few minutes to reach the key.",
      'Too many requests (429): new accounts start with low limits. Wait a minute and try again; the limits rise as you use the account.',
      'The monthly AI spending cap is reached: raise the cap here, or wait for the new month.',
      'Model not found: for OpenAI or Gemini, clear Model and Quick model and click Test key to fill in current names.',
    ],
  },

  home: {
    why: 'Distances, the local search area and driving costs all start from where you work, and your state fills in the governing law on contracts. A town or ZIP code is all VISTREL needs; it never asks for your street address here.',
    steps: [
      { t: 'Type where you work from', d: 'A town and state or a ZIP code, like "Asheville, NC" or 28801.' },
      { t: 'Click Find', d: 'It looks the place up on OpenStreetMap and sets your home to it. This ticks the step off.' },
      {
        t: 'Set the local radius',
        d: "How far you'll usually go for a shoot, in miles. Searches and scores favour leads inside it; 25 miles suits most.",
      },
      { t: 'Click Save' },
    ],
    done: 'The field\'s hint shows "Current:" with your town and state.',
    trouble: [
      '"Couldn\'t find that place in the US": try the nearest larger town with its state, or just the ZIP code. OpenStreetMap doesn\'t know every neighbourhood name.',
    ],
  },

  sending: {
    why: 'Pitches go out from your own mailbox, so replies come straight back to you and your address builds its own good name. VISTREL never sends through a shared mailing service.',
    steps: [
      {
        t: 'Pick your email provider',
        d: "Picking one fills in the server, port and security. For anything else choose Custom and copy the SMTP settings from your provider's help pages.",
      },
      {
        t: 'Use an address at your own domain',
        d: 'you@yourstudio.com reaches inboxes far more often than a Gmail, Yahoo or Outlook address, which business mail filters distrust for first contact.',
      },
      {
        t: 'Enter the username and password',
        d: `The username is usually the whole email address. Gmail, iCloud and Yahoo want an app password rather than your normal one ([Google app passwords](${C.googleAppPasswords})). The password goes into your Mac's Keychain.`,
      },
      { t: 'Fill in From name and From email', d: 'The name people see, and the address your pitches come from.' },
      { t: 'Reply-to (optional)', d: 'Only if answers should go to a different address.' },
      {
        t: 'Set a daily cap',
        d: 'Start low, 20 to 30 a day, and raise it after a few weeks without bounces. A new mailbox that suddenly sends a lot gets flagged.',
      },
      {
        t: 'Choose your follow-ups',
        d: "Up to two short follow-ups go to leads who haven't answered, after the days you pick. You approve each one like a pitch.",
      },
      {
        t: 'Click Test connection',
        d: 'It logs in without sending anything. Then click Send test email to myself and look for it in your inbox; that ticks the step off.',
      },
    ],
    done: 'Test connection says it logged in.',
    trouble: [
      'The login is refused: check the username and password. Gmail, iCloud and Yahoo need an app password, and Microsoft 365 mailboxes may need SMTP sign-in switched on by whoever runs your email.',
      "It times out: try the other security choice (SSL/TLS on 465 or STARTTLS on 587). Some networks block one of them.",
      'The test email lands in spam: go through Domain health and add the records it asks for.',
    ],
  },

  domain: {
    why: "Mail services check three records on your domain before they trust your email: SPF (who may send for it), DKIM (a signature on each message) and DMARC (what to do with mail that fails). Without them pitches land in spam. US law also asks for a postal address in every business email, so it's set here too.",
    steps: [
      {
        t: 'Add your business postal address',
        d: 'It goes at the foot of every pitch, as CAN-SPAM requires. A PO box or a registered mailbox works.',
      },
      {
        t: 'Enter your DKIM selector',
        d: "Your email provider names it in its DKIM settings; common ones are default, google, selector1 and k1. Leave the one that's there if you're not sure.",
      },
      {
        t: 'Click Check my domain',
        d: "It reads your sending domain's records through public DNS and shows each one with the fix it suggests. With the postal address filled in, this ticks the step off.",
      },
      {
        t: 'Add anything missing at your DNS host',
        d: 'Copy each suggested record into the DNS settings where your domain is managed: your registrar, your web host or Cloudflare. Keep a single SPF record; add the include to the one you have.',
      },
      { t: 'Wait, then check again', d: 'DNS changes usually show within an hour, sometimes up to a day.' },
    ],
    done: 'SPF, DKIM and DMARC all show a check.',
    trouble: [
      'Two SPF records: a domain may only have one. Merge them into one record that has both includes.',
      'DKIM shows Missing: the selector may be different, or DKIM signing may be off. Turn it on in your email provider and copy the exact selector it shows.',
      'Still missing after a day: make sure you added the records where your domain\'s DNS really lives (the host its nameservers point to), not at an old host.',
    ],
  },

  inbox: {
    why: 'VISTREL watches your inbox for answers to your pitches, sorts them (interested, a question, not right now, not interested, unsubscribe, out of office, bounced), moves each lead along and drafts a reply for you to approve.',
    steps: [
      { t: 'Check the IMAP server', d: 'Picking your provider on the Sending page filled it in. The port is usually 993.' },
      {
        t: 'Username and password',
        d: "Leave the username blank to use the sending one. If this inbox has its own password, tick the box and enter it; it goes into your Mac's Keychain.",
      },
      {
        t: 'For Gmail, make sure IMAP is on',
        d: `In Gmail's [Forwarding and POP/IMAP settings](${C.gmailImap}), enable IMAP and save.`,
      },
      {
        t: 'Pick a backup check',
        d: "VISTREL hears about new mail at once while it's open. The backup check catches anything missed; every 15 minutes is plenty.",
      },
      { t: 'Click Test connection', d: 'It logs in and opens the inbox. This ticks the step off.' },
    ],
    done: "Test connection succeeds, and the Replies page says it's watching your inbox.",
    trouble: [
      'The login is refused with the right password: Gmail, iCloud and Yahoo need an app password for IMAP too, like the one you made for sending.',
      "The Replies page doesn't say it's watching: some mail servers can't report new mail as it arrives. The backup check still finds replies on its schedule, and Check now reads them at once.",
    ],
  },

  voice: {
    why: 'Pitches only work if they sound like you. VISTREL learns how you write from your own words, your site and your Instagram replies, and what you shoot from your galleries. Every pitch is drafted from what is on this page.',
    steps: [
      { t: 'Add your pages', d: "Your website's home, about and services pages, read for what you do and how you say it." },
      { t: 'Write a short bio', d: 'Two or three sentences in your own words: who you are, where you work, what you love to shoot.' },
      { t: 'List your services', d: 'What you offer and, if you like, where prices start.' },
      {
        t: 'Paste how you talk (this one matters most)',
        d: 'Five to ten real emails or messages you wrote to clients, exactly as you wrote them. Casual is good: this is what pitches copy.',
      },
      {
        t: 'Bring in Instagram (optional)',
        d: `In Instagram's [Accounts Center](${C.instagramDownload}), ask for a download of your information in JSON form. When it arrives, choose the .zip (or the unzipped folder) here. Your replies to comments teach it the most.`,
      },
      {
        t: 'Build your voice profile',
        d: 'Click Build voice profile. It writes a short description of how you write, which you can edit. This ticks the step off.',
      },
      {
        t: 'Add one gallery link',
        d: 'Under Your shooting style, add a link to a gallery on your site, then click Check my site now to find the others.',
      },
      {
        t: 'Build How you shoot',
        d: "Build shooting style looks at your photos and describes your style, so a pitch can say what you'd shoot for them.",
      },
      {
        t: 'Check your gear',
        d: 'Fill in from my photos reads your cameras and lenses from the photos. Add lights and anything else by hand.',
      },
      {
        t: 'Add your experience',
        d: 'Past clients, published work and events worth mentioning. Untick Use in pitches for anything that should stay private.',
      },
    ],
    done: 'The voice profile and How you shoot boxes are filled in, and a sample pitch in the Approval queue sounds like you.',
    trouble: [
      'Pitches still sound generic: paste more real messages under How you talk and click Build voice profile again. Three honest messages teach more than a long bio.',
    ],
  },

  targets: {
    why: 'This page sets what Find leads offers first: the kinds of businesses you want to shoot for, and the signals that a business may need photos now, such as a new trademark, a new licence or a new location.',
    steps: [
      {
        t: 'Tick the industries you want to shoot for',
        d: 'Restaurants, venues, real estate and more. You can still pick others on Find leads.',
      },
      {
        t: 'Add custom industries',
        d: 'Anything not listed, in plain words, like "climbing gyms". The AI turns them into searches.',
      },
      {
        t: 'Choose your default signals',
        d: 'Each signal search costs a little AI time; the cost shows beside it. Signals marked coming later can\'t be picked yet.',
      },
      { t: 'Set results per signal search', d: 'How many leads one signal search may add. 8 is a good start.' },
      {
        t: 'Set the trademark lookback',
        d: 'How many days of new trademark filings to read. Filings are free; they need the USPTO key under Integrations.',
      },
      {
        t: 'Add custom signals (optional)',
        d: 'A sign of your own in plain words, like "just opened a second location". About 5 cents a search.',
      },
      { t: 'Click Save', d: 'This ticks the step off.' },
    ],
    done: 'Find leads offers your industries and signals as its starting picks.',
  },

  hosting: {
    why: "Each pitch links to a Photo Snapshot page, and later your proposals, invoices, booking pages and galleries go up too: all on your own web hosting, under your own domain. VISTREL uploads the files over SFTP (or FTP with TLS) and reads back who opened them. The password stays in your Mac's Keychain.",
    steps: [
      {
        t: 'Pick your web host',
        d: `Choosing it fills in the connection type, port and folder, and shows where your host keeps the login details. No host yet? VISTREL is set up for [Hostinger](${C.hostinger}) out of the box.`,
      },
      {
        t: 'Turn on SSH or SFTP at your host',
        d: "Most hosts have a switch for it in the control panel, often under Advanced → SSH Access. The note under your host's name says where.",
      },
      {
        t: 'Fill in host, username and password',
        d: 'Usually the server name or IP, your control panel username, and its FTP or SSH password.',
      },
      {
        t: 'Enter the public URL of the folder',
        d: 'The web address where that folder shows, like https://yourstudio.com/photo-review. Typing it updates the folder to match.',
      },
      { t: 'Click Test login', d: 'It connects with what you entered and reports what it found.' },
      {
        t: 'Click Publish a test page',
        d: 'It uploads a small page and gives you its address to open. This ticks the step off.',
      },
      {
        t: 'Click Set up view tracking',
        d: 'It puts a small view counter in your Snapshot folder and checks it works, so you see when a lead opens their page.',
      },
      {
        t: 'Leave the brief link blank',
        d: "Snapshots then carry VISTREL's own short brief, and the answers land on the lead's page. Add your own link only if you already use a form elsewhere.",
      },
    ],
    done: 'Test login works and the test page opens in your browser.',
    trouble: [
      'The login is refused: check that SSH or SFTP is switched on at your host; many leave it off until you turn it on.',
      "It can't connect or times out: the port is likely wrong. Look on your host's SSH page; shared hosting often uses 65002, 21098, 2222 or 7822 instead of 22.",
      "The test page says not found: the public URL doesn't point at the folder. Open your site's folder in your host's file manager and match the URL to it.",
      'Your host only offers FTP: pick FTP with TLS and port 21. Plain FTP sends your password unencrypted, so use it only as a last resort.',
      "It says the server's identity changed: if you just moved hosts or your host rebuilt the server, accept the new key; otherwise ask your host before you go on.",
    ],
  },

  integrations: {
    why: "These keys let VISTREL read more sources: speed scores, Google Places, event listings, trademark filings and contact addresses. None is needed to start; each adds leads or detail. Most are free. Keys are kept in your Mac's Keychain.",
    steps: [
      {
        t: 'PageSpeed key (free, recommended)',
        d: `Speed scores and screenshots of each lead's site. Without a key Google answers only a few. Click Get a Key on the [PageSpeed Insights page](${C.pagespeedKey}).`,
      },
      {
        t: 'Google Places key (optional)',
        d: `Better coverage of new businesses, plus review counts. Turn on [Places API (New)](${C.placesApi}), create a key under [Credentials](${C.googleCredentials}) and tick Also search Google Places. Google bills past its monthly free credit.`,
      },
      {
        t: 'Ticketmaster (free)',
        d: `Concerts, sports and shows near you. Sign in at [Ticketmaster Developer](${C.ticketmaster}), open My Apps and copy the Consumer Key.`,
      },
      {
        t: 'SeatGeek, SerpApi and National Park Service (optional)',
        d: `More events: a client ID from [SeatGeek](${C.seatgeek}), a [SerpApi key](${C.serpapiKey}) for Google Events (paid after its free searches) and a free [National Park Service key](${C.nps}) for park events.`,
      },
      {
        t: 'USPTO (free, for trademark signals)',
        d: `A new trademark filing is one of the best signs of a new business. Sign in to the [USPTO Open Data Portal](${C.uspto}) and copy your API key.`,
      },
      {
        t: 'Hunter (optional, paid)',
        d: `Finds email addresses when a site doesn't show one; the free plan covers 50 lookups a month. Your key is under [Hunter API keys](${C.hunterKeys}). Tick the Hunter box to use it.`,
      },
      { t: 'Click Save', d: 'Keys are stored as you enter them; Save keeps the boxes you ticked and ticks the step off.' },
    ],
    done: 'Each key you added shows as saved. Test Google key passes if you added Places.',
  },

  automation: {
    why: "Each morning VISTREL can email you a short digest of what happened: new replies, pages opened, leads found and what's waiting for your approval. Your saved searches also run at the hour you set here. Both run only while VISTREL is open.",
    steps: [
      { t: 'Pick a time for the digest', d: "It goes out at the first check after this hour while VISTREL is open." },
      { t: 'Choose where it goes', d: 'Blank sends it to your sending address.' },
      { t: 'Decide about quiet days', d: 'Tick Skip the email when nothing happened to hear nothing on a quiet day.' },
      { t: 'Set the hour for scheduled searches', d: 'Saved searches that run daily or weekly start at this hour.' },
      { t: 'Click Save' },
    ],
    done: "Tomorrow morning's digest lands in your inbox.",
    trouble: [
      'No digest arrives: check that VISTREL was open at that hour and that Sending works, then look in your spam folder once and mark it as not spam.',
    ],
  },

  backups: {
    why: "Once a day while VISTREL is open, it saves a full copy of your leads, clients, projects, contracts, emails and settings, and keeps the newest 30. A copy in a synced folder survives a lost or broken Mac. Your keys stay in your Mac's Keychain and aren't in the copies, and gallery photos stay in their own folders.",
    steps: [
      {
        t: 'Choose a folder in Dropbox (or iCloud Drive)',
        d: 'Click Choose… and pick a folder that syncs, so the copies are off this Mac too. Blank uses a VISTREL Backups folder in Dropbox, or in Documents when there is no Dropbox.',
      },
      { t: 'Click Save', d: 'Then Back up now makes the first copy at once.' },
      {
        t: 'Restoring',
        d: 'Restore swaps a copy in for everything in the app and restarts it. What you have right now is backed up first, so a restore can be undone.',
      },
    ],
    done: 'The status line "Last backup" shows today\'s date.',
    trouble: [
      '"The last backup didn\'t work": the folder may have moved or may not be writable. Choose it again, click Save, then Back up now.',
    ],
  },

  notifications: {
    why: "When a reply comes in, a lead opens their Snapshot or a client books while you're in another app, VISTREL can post a notification. With VISTREL in front you get the usual note at the bottom of the window instead.",
    steps: [
      { t: 'Turn on Send Mac notifications', d: 'They only come while VISTREL is open, even with its window hidden.' },
      { t: 'Pick which ones you want', d: "Switch off any kind you don't need." },
      { t: 'Click Send a test notification', d: 'One should appear within a second or two.' },
    ],
    done: 'The test notification shows in the corner of the screen.',
    trouble: [
      'Nothing shows: allow notifications for VISTREL in System Settings → Notifications, and check that Do Not Disturb is off.',
    ],
  },

  theme: {
    why: 'The theme is how everything your clients see looks: Snapshots and briefs, proposals, invoices, booking pages, galleries, the website form and client emails. Set it once and every page follows.',
    steps: [
      {
        t: 'Start with Design with AI (optional)',
        d: "Give it your website's address and it suggests colors and fonts to match. The suggestion stays in the preview until you click Use this.",
      },
      { t: 'Set your brand', d: "The name on your pages, your accent color and your logo's web address." },
      {
        t: 'Add your fonts',
        d: `Paste a font stylesheet link, like one from [Google Fonts](${C.googleFonts}), and the family name as it's written there. Blank uses the system font.`,
      },
      {
        t: 'Adjust what you like',
        d: 'Sizes, corners, spacing and colors for light and dark. The preview follows as you go.',
      },
      { t: 'Click Save', d: 'Pages that are already live are published again in the new look.' },
    ],
    done: 'The preview looks right in light and dark, and a live Snapshot matches after saving.',
    trouble: [
      "The font doesn't change: the family name must match the stylesheet exactly, capitals and spaces included.",
      'A live page still looks old: your browser or your site may be showing a saved copy. Reload it with the cache cleared; if your site is behind Cloudflare, add its token under Business and payments.',
    ],
  },

  scoring: {
    why: 'Each lead gets a Photo Gap Score from 0 to 100 from three parts: how far its photos fall short, how ready the business is to spend, and how close it is. These weights decide how much each part counts.',
    steps: [
      { t: 'Leave the defaults to start', d: 'They suit most photographers.' },
      {
        t: 'Adjust after a few weeks',
        d: 'Analytics shows which leads answer and can suggest weights from your own results. If nearby leads answer best, raise Distance; if new businesses do, raise Stage.',
      },
      {
        t: 'Set a minimum score (optional)',
        d: 'Leads scoring under it are closed after their review, so they stay out of your way. The page tells you how many of your past leads it would have closed.',
      },
      { t: 'Click Save', d: 'New weights apply the next time a lead is audited.' },
    ],
  },

  design: {
    why: 'How your pitches look in the inbox. A plain, personal email gets more answers than a designed one, so that is how first contact goes by default.',
    steps: [
      {
        t: 'Pick a style',
        d: 'Personal looks like an email you typed. Branded adds your logo and link color, which suits follow-ups.',
      },
      {
        t: 'Add your signature',
        d: 'Plain text, or HTML if you have a designed signature. Every email also ends with your name, postal address and an unsubscribe line.',
      },
      {
        t: 'Check the preview',
        d: 'See it as HTML or plain text, on a desktop or a phone, light or dark. Send the sample to myself shows it in your own inbox.',
      },
      { t: 'Click Save' },
    ],
  },

  newsletter: {
    why: 'If you run a newsletter, each Snapshot can invite the lead to join. VISTREL reads your list: a lead who joins is a warm lead and gets tagged, and anyone who leaves goes on the do-not-contact list.',
    steps: [
      {
        t: 'Pick your newsletter service',
        d: 'The tips under the choice say where each thing is in that service.',
      },
      {
        t: 'Turn on double opt-in',
        d: "People confirm by email before they're added, which keeps your list clean and within the rules.",
      },
      {
        t: 'Copy a hosted form link',
        d: "The link to your service's own sign-up page. Blank keeps the invitation off your Snapshots.",
      },
      {
        t: 'Add the list ID if asked',
        d: 'The field is named as your service names it: list, audience, form, group or segment. Where it says optional, blank watches everyone.',
      },
      { t: 'Write what they get', d: 'One line shown next to the link, like "A few photo tips a month, no spam."' },
      {
        t: 'Add an API key',
        d: "Made in your service's settings; the tips say where. VISTREL only reads your list with it, and it goes into your Mac's Keychain.",
      },
      {
        t: 'Click Test connection, then Sync now',
        d: 'Sync now reads who joined and who left. After that it runs with each inbox check.',
      },
    ],
    done: "Test connection says it's connected to your list.",
    trouble: [
      'Test connection fails: check that the key belongs to the same account as the list and copy it again without spaces. A Mailchimp key ends in a part like -us21.',
      "A lead who joined isn't tagged: a lead only matches when they sign up with the address or domain VISTREL has for them.",
    ],
  },

  dnc: {
    why: 'Nobody on this list is ever pitched. VISTREL adds every business it pitches, with the date, so no one gets a second first email, and everyone who unsubscribes or asks to be left alone is added too.',
    steps: [
      {
        t: 'Add current clients and friends',
        d: 'Type an email address, a website domain or a business name and click Add, or paste a list and click Import list. An address blocks that person; a domain blocks the whole business.',
      },
      {
        t: 'Remove only with care',
        d: 'Removing an entry lets that business be pitched again. Entries left by a pitch can\'t be removed.',
      },
    ],
  },

  business: {
    why: 'How you appear on proposals, contracts and invoices, and how clients pay you. Card payments go through your own Stripe account straight to your bank; VISTREL only makes the pay links and records what was paid.',
    steps: [
      {
        t: 'Fill in your business and signer names',
        d: 'They go on contracts and invoices. Tick Countersign automatically to sign each contract as soon as the client has.',
      },
      {
        t: 'Set your payment terms',
        d: 'The retainer at signing, when the balance is due, sales tax, and how long a proposal stays open.',
      },
      { t: 'Set invoice numbering', d: 'A prefix and the next number, so they follow on from your current invoices.' },
      {
        t: 'Connect Stripe',
        d: `In Stripe, under Developers → [API keys](${C.stripeKeys}), make a restricted key or copy the secret key and paste it here. Start with a [test key](${C.stripeTestKeys}) to try it with pretend payments. It goes into your Mac's Keychain.`,
      },
      {
        t: 'Point client pages at your site',
        d: 'They use the same hosting login as Snapshots. Leave the folder and URL blank to use a clients folder next to your Snapshots, then click Set up client pages.',
      },
      {
        t: 'Add Cloudflare (only if your site uses it)',
        d: `Make an API token that may purge the cache under [Cloudflare API tokens](${C.cloudflareTokens}), so a changed client page shows at once.`,
      },
    ],
    done: 'Test Stripe names your account, and Set up client pages says the pages are ready.',
    trouble: [
      'Test Stripe fails: check that you copied the whole key (it starts with sk_ or rk_), and that a restricted key may write payment links and read checkout sessions.',
      'Set up client pages fails: set up Hosting first and make sure Test login works there.',
    ],
  },

  webform: {
    why: 'A booking-request form for your own website. Requests land on the Clients page as new inquiries, and the person who asked gets a copy by email. It lives on your hosting and follows your theme.',
    steps: [
      { t: 'Set up hosting first', d: 'The form is published to your site over the Hosting login.' },
      { t: 'Write the heading and intro line', d: 'What people read above the form.' },
      { t: 'Choose what people can pick', d: 'The kinds of shoot and the choices the form offers.' },
      {
        t: 'Put it on your site',
        d: "Click Publish the form, then paste the code it gives you into an HTML block on any page (in Elementor, the HTML widget). The form draws right into the page and sizes itself.",
      },
      { t: 'Or just link to it', d: "The form's own link works for a Book button, your Instagram bio or your email signature." },
      {
        t: 'Connect your existing Elementor Pro forms (optional)',
        d: 'Add a Webhook action under the form\'s Actions After Submit, paste the webhook URL shown here and turn on Advanced Data. Your form keeps emailing you as before.',
      },
    ],
    done: 'A test request from your site shows up on the Clients page within a minute.',
    trouble: [
      "A request doesn't show up: VISTREL picks requests up while it's open. Check that Test login still works under Hosting, then publish the form again.",
    ],
  },

  services: {
    why: "The packages and add-ons you offer. A new proposal starts with the ones that match the kind of shoot, and you can change prices on each proposal.",
    steps: [
      {
        t: 'Make two or three packages',
        d: "Click New package and give it a name, a price and what's included. Hours and a calendar type put a signed job on your calendar.",
      },
      {
        t: 'Not sure what to charge?',
        d: 'Help me price this works out your floor from your own costs, checks local rates and suggests a price.',
      },
      { t: 'Add a few add-ons', d: 'Extra hours, a second shooter, prints, rush delivery.' },
      {
        t: 'Attach a contract (optional)',
        d: 'A package can carry its own contract instead of the default for its kind of shoot.',
      },
      { t: 'Click Save' },
    ],
    done: 'Your packages appear when you start a proposal.',
  },

  pricing: {
    why: "The pricing assistant starts from these numbers. They set your floor: the least a job can cost before you're working for less than you mean to. It then checks local rates and suggests a price at or above it.",
    steps: [
      {
        t: 'Tell it about you',
        d: 'Your level, years of paid work, the take-home pay you want a year, your billable hours and what you set aside for tax.',
      },
      { t: 'List your monthly overhead', d: 'Software, insurance, gear payments, phone, studio: one cost each.' },
      {
        t: 'Choose how driving is costed',
        d: 'The IRS mileage rate, or gas plus wear. Set the free miles each way and how much of your driving time you charge.',
      },
      {
        t: 'Set editing time and card fees',
        d: "Hours of editing per hour shot, by kind of shoot, and your card fee (Stripe's standard US card rate is 2.9%).",
      },
      {
        t: 'Set the proof watermark',
        d: 'Proofs sent for choosing carry your watermark, so they can\'t be used before you\'re paid. Set its text or logo on the Galleries page.',
      },
      { t: 'Click Save' },
    ],
  },

  contracts: {
    why: 'The contracts your clients sign on their proposal page. VISTREL starts you with plain-language templates for common kinds of shoot. A signed copy is frozen as it was signed; editing a template never changes it.',
    steps: [
      { t: 'Read the default contract', d: 'Click Edit on the starter for your main kind of shoot and read it through.' },
      {
        t: 'Change what you need',
        d: 'Cancellation, deposits, delivery times, how the images may be used. Ask AI to change it takes plain instructions; nothing is saved until you click Save.',
      },
      {
        t: 'Need one for a new kind of job?',
        d: 'Have the AI draft one, then read its list of points to check.',
      },
      {
        t: 'Have a lawyer read your main one',
        d: 'These are starting points, not legal advice. A lawyer in your state can check the one you use most.',
      },
    ],
    trouble: [
      "The AI's draft didn't come back in a usable form: try again, or start from a starter template and edit it by hand.",
    ],
  },

  scheduling: {
    why: 'Clients book calls and ask for shoots on your booking pages. VISTREL checks your calendar so busy times are never offered, and puts new sessions on it. Calls book inside your office hours; shoot requests can be for any time, and you confirm them.',
    steps: [
      {
        t: 'Pick your calendar',
        d: "Google Calendar, or Apple Calendar where it's offered, which uses the Calendar app with its iCloud and other accounts.",
      },
      {
        t: 'Google only: make an OAuth client',
        d: `In the [Google Cloud console](${C.googleCloud}), make a project and turn on the [Google Calendar API](${C.calendarApi}). Set up an external [consent screen](${C.googleConsent}) and put it in production (while it's in testing, Google signs you out every 7 days). Then create an OAuth client of type Desktop app under [Credentials](${C.googleCredentials}), paste its ID and secret here and click Connect Google Calendar.`,
      },
      {
        t: 'Choose the calendars',
        d: 'The one new sessions go on, and with Apple Calendar also the ones that count as busy.',
      },
      { t: 'Set office hours', d: 'When calls and meetings can be booked, day by day. Shoots can run outside them.' },
      { t: 'Set notice and range', d: 'The least notice you need, and how far ahead people can book.' },
      { t: 'Check the time zone', d: 'Booking pages and emails show times in it.' },
      {
        t: 'Add the ways people can talk',
        d: 'Phone, or your Zoom, Google Meet or FaceTime link. Leave a box empty to leave that one off.',
      },
      { t: 'Click Save and refresh open times', d: 'The booking pages pick up the change.' },
      {
        t: 'Review your session types',
        d: 'The calls and shoots people can book, each with its own booking page, are on the Calendar screen.',
      },
    ],
    done: 'Your booking page shows open times that match your calendar.',
    trouble: [
      'Google warns that the app isn\'t verified: it\'s your own OAuth client. Click Advanced and go on; only you use it.',
      'Busy times still show as open: check which calendars count as busy, then click Save and refresh open times. All-day and repeating events in Apple Calendar aren\'t counted, so block those hours by hand.',
    ],
  },

  galleries: {
    why: 'Client galleries go from a folder on this Mac to your own site, as watermarked proofs to choose from or as the finished set to download. Your originals never leave your Mac.',
    steps: [
      { t: 'Choose a galleries folder', d: 'Each project gets its own folder inside it, named for the client and the project.' },
      {
        t: "Export from Lightroom straight into the project's folder",
        d: "Export the finished JPEGs there, and the gallery page finds them in the folder.",
      },
      {
        t: 'Choose how long galleries stay up',
        d: '30, 60 or 90 days after delivery. A week before, the client is reminded to download what they want.',
      },
      {
        t: 'Add your review link (optional)',
        d: `Two weeks after delivery a review request waits for your okay. With a link, such as the review link from your [Google Business Profile](${C.googleBusiness}), it sends people there.`,
      },
      { t: 'Click Save' },
    ],
  },

  clientemails: {
    why: 'The emails that go to clients as a project moves along: after booking, before the shoot, when a payment is due, when a gallery is ready. They come from your own mailbox, with no unsubscribe line, since these are clients and not pitches.',
    steps: [
      {
        t: 'Choose Send or Ask first for each',
        d: 'Send goes out on its own; Ask first waits on the Clients page for you to read, edit or skip.',
      },
      {
        t: 'Edit any template',
        d: 'Fill-ins like {{first_name}} and {{gallery_link}} are filled in for each client. Rewrite in my voice redoes one in your voice; read it before you save.',
      },
      { t: 'Read each one once', d: "So nothing reaches a client that you haven't seen." },
    ],
  },
};

type Rewrite = readonly [from: string | RegExp, to: string];

// In this order: a longer phrase goes before the words inside it.
const LINUX_WORDING: readonly Rewrite[] = [
  ["Mac's Keychain", "computer's keyring"],
  ['macOS', 'Linux'],
  ['Keychain', 'keyring'],
  ['System Settings → Notifications', "your desktop's notification settings"],
  ['Send Mac notifications', 'Send desktop notifications'],
  // The desktop's calendar store: repeats count as busy there, all-day entries don't.
  [
    "Apple Calendar where it's offered, which uses the Calendar app with its iCloud and other accounts",
    "this computer's calendar, which uses GNOME Calendar and Evolution with the online accounts added there",
  ],
  ["All-day and repeating events in Apple Calendar aren't counted", "All-day entries in this computer's calendar aren't counted"],
  ['Apple Calendar', "this computer's calendar"],
  [/\bMac\b/g, 'computer'],
  ['(or iCloud Drive)', '(or another synced folder)'],
];

const WINDOWS_WORDING: readonly Rewrite[] = [
  ["Mac's Keychain", "PC's Credential Manager"],
  ['macOS', 'Windows'],
  ['Keychain', 'Credential Manager'],
  ['System Settings → Notifications', 'Settings → System → Notifications'],
  ['Send Mac notifications', 'Send notifications'],
  [/\bMac\b/g, 'PC'],
];

function reword(text: string, rewrites: readonly Rewrite[]): string {
  return rewrites.reduce((t, [from, to]) => t.replaceAll(from, to), text);
}

// Every text of every guide in the wording of the desktop it runs on; a Mac's table as it is.
export function platformWording(
  guides: Readonly<Record<string, Guide>>,
  platform: Pick<PlatformNames, 'isMac' | 'isLinux'>,
): Readonly<Record<string, Guide>> {
  if (platform.isMac) return guides;
  const rewrites = platform.isLinux ? LINUX_WORDING : WINDOWS_WORDING;
  const w = (text: string) => reword(text, rewrites);
  return Object.fromEntries(
    Object.entries(guides).map(([id, g]) => {
      const steps = g.steps.map((s) => (s.d === undefined ? { t: w(s.t) } : { t: w(s.t), d: w(s.d) }));
      const guide: Guide = { why: w(g.why), steps };
      if (g.done !== undefined) guide.done = w(g.done);
      if (g.trouble !== undefined) guide.trouble = g.trouble.map(w);
      return [id, guide];
    }),
  );
}

// The guides by page id, worded for this computer. The Sync computers page has none.
export const SETUP_GUIDES: Readonly<Record<string, Guide>> = platformWording(MAC_GUIDES, { isMac, isLinux });
