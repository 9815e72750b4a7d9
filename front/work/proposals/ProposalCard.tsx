// The project page's "Proposal and contract" card: the project's proposals with where each
// stands, their links, the signed agreement with its signatures and its PDF, and the editor.

import { useCallback, useState } from 'react';
import { revealItemInDir } from '../../../framework/js/opener';
import { errorText } from '../../core/lib/errors';
import { Card, Notice } from '../../core/ui/kit';
import { useLatestRead, useLiveRead } from '../../core/ui/latestRead';
import type { Go } from '../../core/ui/routes';
import type { Settings } from '../../core/settings/settings';
import { useBusy, useCopyLink, useToast } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { plural } from '../../core/lib/words';
import { dateInZone, knownZone } from '../../core/lib/zones';
import { PROJECT_NOT_FOUND_TEXT, type Project, type Service, getProject, listServices } from '../clients';
import { saveSignedContractPdf } from './contractPdf';
import { monthDay, monthDayTime } from '../money';
import { formatMoney } from '../shared/money';
import { projectBase } from '../money';
import { ProposalEditor } from './ProposalEditor';
import { type Proposal, type Signature, createProposal, proposalsFor, signatureProblem, signaturesFor } from './proposals';

export const EMPTY_TEXT =
  'A proposal lists the packages and add-ons you offer. The client picks one, reads the contract that choice produces, and signs it on the same page. Their retainer invoice follows on its own.';
const FINGERPRINT_TIP = 'Fingerprint of the exact text signed';

// "June 14" on the studio's calendar; '' for an instant that doesn't read.
function dayOf(iso: string | null, zone: string): string {
  const at = Date.parse(iso ?? '');
  return Number.isNaN(at) ? '' : monthDay(dateInZone(at, zone));
}

// Where a proposal stands, in one line.
function proposalLine(p: Proposal, zone: string): string {
  if (p.status === 'accepted' && p.accepted) {
    const name = p.offer.packages.find((x) => String(x.id) === p.accepted?.packageId)?.name ?? '';
    return [`Signed ${dayOf(p.acceptedAt, zone)}`, name, formatMoney(p.accepted.totalCents)].filter(Boolean).join(' · ');
  }
  if (p.status === 'draft' || !p.sentAt) return `${plural(p.offer.packages.length, 'package')} · not sent`;
  let line = `Sent ${dayOf(p.sentAt, zone)}`;
  if (p.viewedAt) line += ` · opened ${dayOf(p.viewedAt, zone)}`;
  if (p.expiresAt) line += ` · open until ${dayOf(p.expiresAt, zone)}`;
  return line;
}

// The client's portal, where the signed contract has its own page.
function portalOf(project: Project | null, settings: Settings | null): string {
  if (!project || !settings) return '';
  const url = project.portalUrl || projectBase(settings, project.slug);
  return url && !url.endsWith('/') ? `${url}/` : url;
}

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;

interface Signed {
  signatures: Signature[];
  // Null while the stored text still matches its fingerprint.
  problem: string | null;
}

interface Loaded {
  project: Project | null;
  proposals: Proposal[];
  services: Service[];
  signed: Map<string, Signed>;
}

function Signatures({ signed, zone }: { signed: Signed; zone: string }) {
  return (
    <>
      {signed.problem && <Notice kind="warn">{signed.problem}</Notice>}
      <ul className="pc-signatures">
        {signed.signatures.map((s) => (
          <li key={s.id}>
            <span className="pc-signer">{s.signer === 'studio' ? 'You' : 'Client'}</span>
            {` ${s.name} · ${monthDayTime(s.signedAt, zone)}`}
            {s.ip && ` · ${s.ip}`}
            {!signed.problem && (
              <>
                {' · '}
                <code title={FINGERPRINT_TIP}>{s.docHash.slice(0, 12)}</code>
              </>
            )}
          </li>
        ))}
      </ul>
    </>
  );
}

export function ProposalCard({ projectId, navigate }: { projectId: string; navigate?: Go }) {
  const [settings] = useSettings();
  const toast = useToast();
  const { busy, run } = useBusy();
  const [data, setData] = useState<Loaded | null>(null);
  // The proposal under edit, as it was when the editor opened.
  const [editing, setEditing] = useState<Proposal | null>(null);

  // A slower earlier read never overwrites a later one.
  const startRead = useLatestRead();
  const load = useCallback(async (): Promise<Proposal[] | null> => {
    const latest = startRead();
    try {
      const [project, proposals, services] = await Promise.all([getProject(projectId), proposalsFor(projectId), listServices()]);
      const signed = new Map<string, Signed>();
      for (const p of proposals) {
        if (p.status !== 'accepted') continue;
        const signatures = await signaturesFor(p.id);
        signed.set(p.id, { signatures, problem: await signatureProblem(p, signatures) });
      }
      if (!latest()) return null;
      setData({ project, proposals, services, signed });
      return proposals;
    } catch (e) {
      if (latest()) toast(errorText(e), 'error');
      return null;
    }
  }, [projectId, toast, startRead]);
  // A signature or a view the studio poll records elsewhere arrives as a write.
  useLiveRead(load, 300);

  const copy = useCopyLink();

  const startNew = () =>
    void run('new', async () => {
      const id = await createProposal(projectId);
      const proposals = await load();
      const made = proposals?.find((p) => p.id === id);
      if (made) setEditing(made);
    });

  const savePdf = async (id: string) => {
    const path = await run(`pdf:${id}`, () => saveSignedContractPdf(id), (saved) => `Saved ${fileName(saved)} in the project's folder.`);
    if (path) await revealItemInDir(path).catch((e: unknown) => console.warn('Showing the saved PDF failed:', e));
  };

  // After the editor wrote, or was refused: read again; a proposal signed or gone meanwhile
  // can't be edited any more.
  const edited = async (id: string, failed: boolean) => {
    const proposals = await load();
    if (failed && proposals && !proposals.some((p) => p.id === id && p.status !== 'accepted')) setEditing(null);
  };

  const zone = knownZone(settings?.timezone);
  const project = data?.project ?? null;
  const proposals = data?.proposals ?? [];
  const anyAccepted = proposals.some((p) => p.status === 'accepted');
  const portal = portalOf(project, settings);

  const head = editing ? (
    <button type="button" onClick={() => setEditing(null)}>
      Close
    </button>
  ) : (
    !anyAccepted &&
    data &&
    project && (
      <button type="button" disabled={busy !== null} onClick={startNew}>
        New proposal
      </button>
    )
  );

  return (
    <Card title="Proposal and contract" actions={head || undefined}>
      {data && !project && <Notice kind="warn">{PROJECT_NOT_FOUND_TEXT}</Notice>}
      {editing && project && settings && (
        <ProposalEditor
          key={editing.id}
          proposal={editing}
          project={project}
          services={data?.services ?? []}
          settings={settings}
          onSaved={(failed) => void edited(editing.id, failed)}
          onDone={() => setEditing(null)}
        />
      )}
      {!editing && data && project && proposals.length === 0 && (
        <p className="inv-empty">
          {EMPTY_TEXT}
          {data.services.length === 0 && (
            <>
              {' Add your packages first in '}
              {navigate ? (
                <button type="button" className="link" onClick={() => navigate({ page: 'settings' })}>
                  Settings → Services and pricing
                </button>
              ) : (
                'Settings → Services and pricing'
              )}
              .
            </>
          )}
        </p>
      )}
      {!editing && proposals.length > 0 && (
        <ul className="inv-list">
          {proposals.map((p) => {
            const accepted = p.status === 'accepted';
            const signed = data?.signed.get(p.id);
            return (
              <li key={p.id} className="inv" aria-label={`Proposal ${p.status}`}>
                <div className="inv-head">
                  <span className={`inv-badge ${p.status}`}>{p.status}</span>
                  <span className="inv-sub">{proposalLine(p, zone)}</span>
                  <span className="inv-actions">
                    {accepted && portal && (
                      <button type="button" onClick={() => void copy(`${portal}contract/`)}>
                        Copy contract link
                      </button>
                    )}
                    {!accepted && p.url && (
                      <button type="button" onClick={() => void copy(p.url)}>
                        Copy link
                      </button>
                    )}
                    {accepted ? (
                      <button type="button" disabled={busy !== null} onClick={() => void savePdf(p.id)}>
                        {busy === `pdf:${p.id}` ? 'Saving…' : 'Save as PDF'}
                      </button>
                    ) : (
                      <button type="button" disabled={busy !== null} onClick={() => setEditing(p)}>
                        {p.status === 'draft' ? 'Edit' : 'Edit and resend'}
                      </button>
                    )}
                  </span>
                </div>
                {accepted && signed && <Signatures signed={signed} zone={zone} />}
              </li>
            );
          })}
        </ul>
      )}
    </Card>
  );
}
