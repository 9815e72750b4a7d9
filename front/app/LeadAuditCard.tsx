// The lead page's review card: the screenshots of the last gathering, what the audit found and
// which findings a pitch may use, who the pitch is written for, and the audience read.

import type { ReactNode } from 'react';
import { sequential } from '../core/lib/async';
import { Card, Notice } from '../core/ui/kit';
import type { Busy } from '../core/ui/toast';
import { screenshotCache } from '../leads/research/audit';
import { photoFactsLine } from '../leads/research/photoFacts';
import { SEVERITY_POINTS, checkLabel } from '../leads/store/scoring';
import { getLead, updateLead } from '../leads/store/store';
import type { Finding, Lead } from '../leads/shared/types';
import { readAudience } from '../outreach/pitch';

// Screenshots come from PageSpeed's answer; only an inline picture of a known kind is shown.
const IMAGE_DATA = /^data:image\/(png|jpeg|webp)[;,]/i;

function isImageData(src: unknown): src is string {
  return typeof src === 'string' && IMAGE_DATA.test(src);
}

const NO_SPEED_SCORES =
  "This audit ran without screenshots or speed scores (Google PageSpeed didn't answer). Add a free PageSpeed key in Settings → Integrations, then re-audit.";

const severityText = (f: Finding) => (f.severity === 'none' ? 'fine' : f.severity);

function Line({ label, children }: { label: string; children: ReactNode }) {
  return (
    <p className="lp-line">
      <strong>{label}</strong> {children}
    </p>
  );
}

function Screenshots({ leadId }: { leadId: string }) {
  const shots = screenshotCache.get(leadId);
  const shown = [
    { src: shots?.desktop, alt: 'Desktop screenshot of the homepage', kind: 'desktop' },
    { src: shots?.mobile, alt: 'Mobile screenshot of the homepage', kind: 'mobile' },
  ].filter((s) => isImageData(s.src));
  if (!shown.length) return null;
  return (
    <figure className="lp-shots">
      <div className="lp-shots-row">
        {shown.map((s) => (
          <img key={s.kind} className={`lp-shot ${s.kind}`} src={s.src as string} alt={s.alt} />
        ))}
      </div>
      <figcaption className="lp-muted">Screenshots reload when you re-audit or publish.</figcaption>
    </figure>
  );
}

function FindingRow({
  finding,
  onPitchable,
}: {
  finding: Finding;
  onPitchable: (on: boolean) => void;
}) {
  const none = finding.severity === 'none';
  const confidence = Math.round((Number(finding.confidence) || 0) * 100);
  return (
    <li className={`lp-finding sev-${none ? 'none' : finding.severity}`}>
      <div className="lp-finding-head">
        <strong>{checkLabel(finding.check)}</strong>
        <span className={`lp-sev sev-${none ? 'none' : finding.severity}`}>{severityText(finding)}</span>
        <span className="lp-muted">confidence {confidence}%</span>
        <label className="lp-usable">
          <input
            type="checkbox"
            checked={!!finding.pitchable}
            disabled={none}
            onChange={(e) => onPitchable(e.target.checked)}
          />
          usable in pitch
        </label>
      </div>
      <p>{finding.observation}</p>
      {finding.evidence && <p className="lp-muted">Evidence: {finding.evidence}</p>}
      {finding.pitchable && !none && finding.confidence < 0.8 && (
        <p className="lp-warn-line">Below 80% confidence, so drafts will skip it.</p>
      )}
    </li>
  );
}

// Highest severity first; a finding keeps its index in the stored list, which is what a tick changes.
function ordered(findings: readonly Finding[]): { finding: Finding; index: number }[] {
  return findings
    .map((finding, index) => ({ finding, index }))
    .filter(({ finding }) => !!finding && typeof finding === 'object')
    .sort((a, b) => (SEVERITY_POINTS[b.finding.severity] ?? 0) - (SEVERITY_POINTS[a.finding.severity] ?? 0));
}

// Only the stored audit's flag changes: the score was made from severities, not from what a pitch
// may use. Ticks are written one after another, each on the audit the last one stored.
const setPitchable = sequential(async (leadId: string, index: number, on: boolean): Promise<void> => {
  const lead = await getLead(leadId);
  const audit = lead?.audit;
  if (!audit || !Array.isArray(audit.findings) || !audit.findings[index]) return;
  const findings = audit.findings.map((f, i) => (i === index ? { ...f, pitchable: on } : f));
  await updateLead(leadId, { audit: { ...audit, findings } });
});

function ReadColumn({ title, items }: { title: string; items: readonly string[] | undefined }) {
  return (
    <div>
      <h3>{title}</h3>
      {items?.length ? (
        <ul>
          {items.map((d, i) => (
            <li key={`${i}:${d}`}>{d}</li>
          ))}
        </ul>
      ) : (
        <p className="lp-muted">—</p>
      )}
    </div>
  );
}

function AudienceRead({ lead, busy, onRead }: { lead: Lead; busy: boolean; onRead: () => void }) {
  const read = lead.audienceRead;
  return (
    <div className="lp-read">
      <div className="lp-read-cols">
        <ReadColumn title="Demographics" items={read?.demographics} />
        <ReadColumn title="Psychographics" items={read?.psychographics} />
      </div>
      <div className="actions">
        <button type="button" disabled={busy} onClick={onRead}>
          {read ? 'Refresh' : 'Work it out'}
        </button>
      </div>
    </div>
  );
}

export function LeadAuditCard({ lead, busy, reload }: { lead: Lead; busy: Busy; reload: () => void }) {
  const audit = lead.audit;
  const facts = audit?.facts ?? null;
  const reading = busy.busy === 'audience';

  const tick = (index: number, on: boolean) =>
    void busy.run('finding', () => setPitchable(lead.id, index, on)).then(reload);
  const readIt = () => void busy.run('audience', () => readAudience(lead)).then(reload);

  if (!audit) {
    return (
      <Card title="Audit">
        <p className="lp-empty">Not audited yet. Run the audit to check all nine areas.</p>
        <AudienceRead lead={lead} busy={reading} onRead={readIt} />
      </Card>
    );
  }

  const factsLine = facts?.reachable ? photoFactsLine(facts) : '';
  const noScores = !!facts?.reachable && facts.mobileScore == null && facts.desktopScore == null;
  const shotIdeas = Array.isArray(audit.shotIdeas) ? audit.shotIdeas.filter(Boolean) : [];
  const findings = ordered(Array.isArray(audit.findings) ? audit.findings : []);
  const aud = audit.audience;

  return (
    <Card title="Audit">
      <Screenshots leadId={lead.id} />
      {noScores && <Notice kind="warn">{NO_SPEED_SCORES}</Notice>}
      {audit.summary && <p className="lp-summary">{audit.summary}</p>}
      {audit.quickWin && <Line label="Quick win:">{audit.quickWin}</Line>}
      {audit.shootIdea && <Line label="Shoot to propose:">{audit.shootIdea}</Line>}
      {shotIdeas.length > 0 && (
        <div className="lp-line">
          <strong>Shot ideas for the pitch:</strong>
          <ul className="lp-shot-ideas">
            {shotIdeas.map((s, i) => (
              <li key={`${i}:${s}`}>{s}</li>
            ))}
          </ul>
        </div>
      )}
      {factsLine && <p className="lp-facts">{factsLine}</p>}
      {aud && (
        <div className="lp-audience">
          <h3>Who the pitch is written for</h3>
          {aud.reader && <Line label="Reading it:">{aud.reader}</Line>}
          {aud.readerCares && <Line label="They care about:">{aud.readerCares}</Line>}
          {aud.crowd && <Line label="Who comes:">{aud.crowd}</Line>}
          {aud.crowdValues && <Line label="What the crowd values:">{aud.crowdValues}</Line>}
          {aud.tone && <p className="lp-muted lp-tone">{aud.tone}</p>}
        </div>
      )}
      <AudienceRead lead={lead} busy={reading} onRead={readIt} />
      <div className="lp-findings-head">
        <h3>Findings</h3>
        <span className="lp-muted">Only checked findings can appear in a pitch</span>
      </div>
      <ul className="lp-findings">
        {findings.map(({ finding, index }) => (
          <FindingRow
            key={`${index}:${finding.check}`}
            finding={finding}
            onPitchable={(on) => tick(index, on)}
          />
        ))}
      </ul>
    </Card>
  );
}
