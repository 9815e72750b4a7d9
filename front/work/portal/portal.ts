// The client portal: the project's own page on the clients site, with the signed contract page,
// the shoot-brief page and me.json (which lets booking pages fill in the client's name and
// e-mail) published beside it in one go. It is rebuilt by everything it shows (a proposal sent or
// signed, an invoice published or paid, a booking moved, a brief sent, a gallery published), and
// those callers overlap; so one publish per project runs at a time, and the calls made meanwhile
// share one more run that reads the state after all of them.

import { db } from '../../core/data/db';
import { type Settings, loadSettings } from '../../core/settings/settings';
import { knownZone } from '../../core/lib/zones';
import { NOT_READY_TEXT, clientPagesReady, clientSiteBase, publishClientFiles, removeClientFiles } from '../../pages/clientSite';
import { scriptJson } from '../../pages/pageParts';
import { bookingsForProject } from '../scheduling';
import { PROJECT_NOT_FOUND_TEXT, type Project, getClient, getProject, patch } from '../clients';
import { installmentsFor, invoicesFor } from '../money';
import { projectBase } from '../money';
import * as sql from './portalDb';
import { type PortalInvoice, type PortalView, portalPageHtml } from './portalPage';
import { inBriefStages, projectBrief } from '../brief';
import { briefPageHtml } from '../brief';
import { contractHtml } from '../proposals';
import { type Proposal, proposalsFor, signaturesFor } from '../proposals';
import { listSessionTypes } from '../scheduling';

const briefFile = (slug: string) => `${slug}/brief/index.html`;

// The signed contract page, or '' when the signed text no longer matches its fingerprint: such a
// contract is never put in front of the client, and the rest of the portal still goes out.
async function signedContract(s: Settings, project: Project, proposal: Proposal): Promise<string> {
  const signatures = await signaturesFor(proposal.id);
  try {
    return contractHtml(s, project.title, proposal, signatures);
  } catch (e) {
    console.warn('The signed contract was left off the portal:', e);
    return '';
  }
}

// The proposal the client deals with, of those newest first: the signed one, else the one open
// to sign, else the newest sent. An earlier proposal sent again is open while a newer one it
// withdrew is declined.
function shownProposal(proposals: readonly Proposal[]): Proposal | null {
  const sent = proposals.filter((p) => p.status !== 'draft');
  return (
    sent.find((p) => p.status === 'accepted') ??
    sent.find((p) => p.status === 'sent' || p.status === 'viewed') ??
    sent[0] ??
    null
  );
}

// Projects whose brief page is known to be off the site, so a project long past its shoot is not
// asked to remove it on every publish.
const briefRemoved = new Set<string>();

async function publishOnce(projectId: string): Promise<string> {
  const project = await getProject(projectId);
  if (!project) throw new Error(PROJECT_NOT_FOUND_TEXT);
  const s = await loadSettings();
  if (!clientPagesReady(s)) throw new Error(NOT_READY_TEXT);
  const zone = knownZone(s.timezone);
  const base = projectBase(s, project.slug);
  const client = await getClient(project.clientId);

  const proposal = shownProposal(await proposalsFor(projectId));
  const contract = proposal?.status === 'accepted' ? await signedContract(s, project, proposal) : '';
  const invoices: PortalInvoice[] = [];
  for (const invoice of await invoicesFor(projectId)) {
    if (invoice.status === 'draft' || invoice.status === 'void') continue;
    invoices.push({ invoice, installments: await installmentsFor(invoice.id) });
  }
  const briefStage = inBriefStages(project.status);
  const briefSent = briefStage && (await projectBrief(projectId)) !== null;
  const galleries = (await sql.selectPublishedGalleries(await db(), projectId)).map((g) => ({ title: g.title ?? '', url: g.url ?? '' }));

  const view: PortalView = {
    project,
    clientName: client?.name ?? '',
    base,
    clientsBase: clientSiteBase(s).baseUrl,
    projectSlug: project.slug,
    zone,
    proposal,
    contract: contract !== '',
    invoices,
    bookings: await bookingsForProject(projectId),
    privateTypes: (await listSessionTypes()).filter((t) => !t.public),
    briefStage,
    briefSent,
    galleries,
  };

  const slug = project.slug;
  const files = [
    { path: `${slug}/index.html`, html: portalPageHtml(s, view) },
    { path: `${slug}/me.json`, html: scriptJson({ name: client?.name ?? '', email: client?.email ?? '' }) },
  ];
  if (contract) files.push({ path: `${slug}/contract/index.html`, html: contract });
  if (briefStage) files.push({ path: briefFile(slug), html: briefPageHtml(s, project, client?.name ?? '', briefSent) });
  const siteBase = await publishClientFiles(files);
  if (briefStage) briefRemoved.delete(projectId);

  const url = `${siteBase}/${slug}/`;
  if (url !== project.portalUrl) await patch('projects', projectId, { portalUrl: url });

  // Out of the brief stages the page would still take answers and start AI calls: it goes. A
  // portal never published before never had one.
  if (!briefStage && project.portalUrl && !briefRemoved.has(projectId)) {
    await removeClientFiles([briefFile(slug)]);
    briefRemoved.add(projectId);
  }
  return url;
}

interface Lane {
  // The last run started, settled either way.
  tail: Promise<void>;
  // The run not yet started, which every call made meanwhile shares.
  queued: Promise<string> | null;
}

const lanes = new Map<string, Lane>();

// Publishes the project's portal and answers its address. A call made while a publish of the
// same project runs is answered by the next run, so it never gets a page of older state.
export function publishPortal(projectId: string): Promise<string> {
  let lane = lanes.get(projectId);
  if (!lane) {
    lane = { tail: Promise.resolve(), queued: null };
    lanes.set(projectId, lane);
  }
  if (lane.queued) return lane.queued;
  const own = lane;
  const run = own.tail.then(() => {
    // From here on, callers need a run that reads the state after them.
    own.queued = null;
    return publishOnce(projectId);
  });
  own.queued = run;
  const tail = run.then(
    () => undefined,
    () => undefined,
  );
  own.tail = tail;
  void tail.then(() => {
    if (own.tail === tail && lanes.get(projectId) === own) lanes.delete(projectId);
  });
  return run;
}

// The live project pages offer the clients-only session types, so a change of those sends each of
// them up again. Answers how many went up; one that fails is logged and the rest still go.
export async function publishLivePortals(): Promise<number> {
  if (!clientPagesReady(await loadSettings())) return 0;
  let done = 0;
  for (const { id } of await sql.selectLivePortals(await db())) {
    try {
      await publishPortal(id);
      done++;
    } catch (e) {
      console.warn('Publishing a client portal failed:', e);
    }
  }
  return done;
}
