// The two client pages of a proposal: the proposal itself, where the client picks, reads the
// contract their choice produces and signs, and the signed contract once accepted. The proposal
// page fills and hashes the contract with the very kit the app uses (contractScript.ts) and
// renders it with the app's own Markdown, both embedded as text.

import { escapeHtml } from '../../core/lib/html';
import type { Settings } from '../../core/settings/settings';
import { knownZone } from '../../core/lib/zones';
import { clientPageShell, inboxPhpPath, postScript, simpleMarkdown } from '../../pages/clientSite';
import { httpLink, scriptJson } from '../../pages/pageParts';
import type { Client, Project } from '../clients';
import { CONSENT, CONTRACT_SOURCE, type Offer, type OfferEntry, fingerprintProblem, money } from './contractScript';

const EXPIRED_TEXT = "This proposal has expired. Reply to my email and I'll send a fresh one.";
const REPLACED_TEXT = "This proposal has been replaced. Reply to my email and I'll send you the new one.";
const MISSING_TEXT = 'Type your full name and email, tick the box, and pick a package.';
const FAILED_TEXT = "That didn't go through. Check your connection and try again, or reply to my email.";

const PAGE_CSS = [
  '.opt .price{white-space:nowrap;margin-left:auto;padding-left:12px;font-weight:600}',
  '.opt .what{display:block;font-size:14px;margin-top:4px}',
  '.opt span.body{flex:1}',
  '#sum td.num{font-variant-numeric:tabular-nums}',
  '#sum tr.total td{font-weight:700}',
  '.consent{font-weight:400}',
  '.done{padding:18px 20px;border:1px solid var(--accent);border-radius:var(--radius);background:var(--card)}',
  '.sig{padding:14px 18px;border:1px solid var(--line);border-radius:var(--radius);background:var(--card);margin:10px 0}',
  '.small{font-size:13px}',
  '.fp{word-break:break-all}',
  '@media print{.actions{display:none}}',
].join('\n');

function dayText(at: string | null, zone: string): string {
  const ms = at ? Date.parse(at) : Number.NaN;
  return Number.isFinite(ms) ? new Date(ms).toLocaleDateString('en-US', { month: 'long', day: 'numeric', timeZone: zone }) : '';
}

function signedAtText(at: string, zone: string): string {
  const ms = Date.parse(at);
  if (!Number.isFinite(ms)) return '';
  return new Date(ms).toLocaleString('en-US', {
    weekday: 'long',
    month: 'long',
    day: 'numeric',
    year: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
    timeZone: zone,
    timeZoneName: 'short',
  });
}

function packageOption(p: OfferEntry, first: boolean): string {
  const lines = [
    p.description ? `<span class="muted what">${escapeHtml(p.description)}</span>` : '',
    p.deliverables ? `<span class="what">${escapeHtml(p.deliverables)}</span>` : '',
  ].join('');
  return (
    `<label class="opt"><input type="radio" name="pkg" value="${escapeHtml(String(p.id))}"${first ? ' checked' : ''}>` +
    `<span class="body"><strong>${escapeHtml(p.name)}</strong>${lines}</span><span class="price">${money(p.priceCents)}</span></label>`
  );
}

function addonOption(a: OfferEntry): string {
  const what = a.description ? `<span class="muted what">${escapeHtml(a.description)}</span>` : '';
  return (
    `<label class="opt"><input type="checkbox" name="add" value="${escapeHtml(String(a.id))}">` +
    `<span class="body"><strong>${escapeHtml(a.name)}</strong>${what}</span><span class="price">+ ${money(a.priceCents)}</span></label>`
  );
}

// The page's own logic, after the kit, the Markdown and the poster. Plain old JavaScript: the
// page may open in any browser.
const PAGE_SCRIPT = `(function () {
  var $ = function (id) { return document.getElementById(id); };
  function choice() {
    var p = document.querySelector("input[name=pkg]:checked");
    var adds = [].slice.call(document.querySelectorAll("input[name=add]:checked")).map(function (x) { return x.value; });
    return { packageId: p ? p.value : "", addonIds: adds };
  }
  function row(label, value, cls) {
    var tr = document.createElement("tr");
    if (cls) tr.className = cls;
    var a = document.createElement("td"); a.textContent = label;
    var b = document.createElement("td"); b.className = "num"; b.textContent = value;
    tr.appendChild(a); tr.appendChild(b);
    return tr;
  }
  function text(c) { return contract.fill(D.base, contract.tokens(D.offer, c, D.tax, D.dep)); }
  function render() {
    var c = choice();
    var a = contract.amounts(D.offer, c, D.tax, D.dep);
    var body = $("sum-rows");
    body.textContent = "";
    body.appendChild(row("Subtotal", contract.money(a.subtotal)));
    if (Number(D.tax)) body.appendChild(row("Tax (" + D.tax + "%)", contract.money(a.tax)));
    body.appendChild(row("Total", contract.money(a.total), "total"));
    if (a.deposit && a.balance) {
      body.appendChild(row("Retainer due when you sign", contract.money(a.deposit)));
      body.appendChild(row("Balance due later", contract.money(a.balance)));
    }
    $("doc").innerHTML = simpleMarkdown(text(c));
  }
  function hashOf(t) {
    if (window.isSecureContext && window.crypto && crypto.subtle && window.TextEncoder) {
      return crypto.subtle.digest("SHA-256", new TextEncoder().encode(t)).then(function (buf) {
        return [].map.call(new Uint8Array(buf), function (x) { return ("0" + x.toString(16)).slice(-2); }).join("");
      });
    }
    return Promise.resolve(contract.sha256Hex(t));
  }
  [].forEach.call(document.querySelectorAll("input[name=pkg],input[name=add]"), function (x) {
    x.addEventListener("change", render);
  });
  render();
  try {
    if (!sessionStorage.getItem("v" + D.slug)) {
      sessionStorage.setItem("v" + D.slug, "1");
      vl(D.inbox, D.slug, "view", { t: "proposal" }).catch(function () {});
    }
  } catch (e) {}
  var box = $("signbox");
  // A replaced proposal's page comes without the form.
  if (!$("sign")) return;
  if (D.exp && Date.now() > Date.parse(D.exp)) {
    box.textContent = "";
    var p = document.createElement("p");
    p.textContent = ${JSON.stringify(EXPIRED_TEXT)};
    box.appendChild(p);
    return;
  }
  var form = $("sign"), go = $("go"), err = $("err");
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var c = choice();
    var name = $("name").value.trim(), email = $("email").value.trim();
    if (!name || !email || !$("consent").checked || !c.packageId) { err.textContent = ${JSON.stringify(MISSING_TEXT)}; return; }
    err.textContent = "";
    go.disabled = true;
    go.textContent = "Signing\\u2026";
    var signed = text(c), total = contract.amounts(D.offer, c, D.tax, D.dep).total;
    hashOf(signed).then(function (hash) {
      // The terms and the offer the page showed go with the text's hash: a contract need not name them.
      return vl(D.inbox, D.slug, "sign", { t: "proposal", pkg: c.packageId, add: c.addonIds, name: name, email: email, hash: hash, consent: true, total: total,
        dep: D.dep, days: D.days, tax: D.tax, exp: D.exp, offer: contract.offerPrint(D.offer, c) });
    }).then(function () {
      box.textContent = "";
      var done = document.createElement("div");
      done.className = "done";
      var a = document.createElement("p");
      a.innerHTML = "<strong>Signed. Thank you.</strong>";
      var b = document.createElement("p");
      b.appendChild(document.createTextNode("A copy of the contract and your retainer invoice will be on "));
      var link = document.createElement(D.portal ? "a" : "span");
      if (D.portal) link.href = D.portal;
      link.textContent = "your project page";
      b.appendChild(link);
      b.appendChild(document.createTextNode(" shortly, and I'll email you when they're ready."));
      done.appendChild(a); done.appendChild(b);
      box.appendChild(done);
      box.scrollIntoView && box.scrollIntoView();
    }, function () {
      go.disabled = false;
      go.textContent = "Sign and book";
      err.textContent = ${JSON.stringify(FAILED_TEXT)};
    });
  });
})();`;

interface ProposalPageInput {
  proposal: {
    slug: string;
    intro: string;
    offer: Offer;
    // The contract with everything but the choice filled in.
    contractText: string;
    taxRate: number;
    depositPct: number;
    balanceDaysBefore: number;
    expiresAt: string | null;
  };
  project: Pick<Project, 'title'>;
  client: Pick<Client, 'name' | 'email'> | null;
  // The project's page for the client.
  portalUrl: string;
  // A newer proposal took its place: the page says so in place of the form.
  replaced?: boolean;
}

function signForm(client: ProposalPageInput['client']): string {
  return [
    '<div id="signbox"><form id="sign" novalidate>',
    `<label for="name">Full legal name</label><input type="text" id="name" autocomplete="name" value="${escapeHtml(client?.name ?? '')}">`,
    `<label for="email">Email</label><input type="email" id="email" autocomplete="email" value="${escapeHtml(client?.email ?? '')}">`,
    `<label class="opt consent"><input type="checkbox" id="consent"><span>${escapeHtml(`${CONSENT} I've read the agreement above.`)}</span></label>`,
    '<div class="hp" aria-hidden="true"><label for="website">Website</label><input type="text" id="website" name="website" tabindex="-1" autocomplete="off"></div>',
    '<p class="err" id="err" role="alert"></p>',
    '<button class="btn" type="submit" id="go">Sign and book</button>',
    '</form></div>',
  ].join('\n');
}

export function proposalPageHtml(s: Settings, input: ProposalPageInput): string {
  const { proposal, project, client } = input;
  const zone = knownZone(s.timezone);
  const until = dayText(proposal.expiresAt, zone);
  const packages = proposal.offer.packages;
  const addons = proposal.offer.addons;
  const data = {
    offer: proposal.offer,
    base: proposal.contractText,
    tax: proposal.taxRate,
    dep: proposal.depositPct,
    days: proposal.balanceDaysBefore,
    slug: proposal.slug,
    exp: proposal.expiresAt ?? '',
    inbox: inboxPhpPath(2),
    portal: httpLink(input.portalUrl),
  };
  const body = [
    `<h1>${escapeHtml(project.title)}</h1>`,
    `<p class="muted">Proposal for ${escapeHtml(client?.name ?? '')}${until ? ` · open until ${escapeHtml(until)}` : ''}</p>`,
    proposal.intro.trim() ? simpleMarkdown(proposal.intro) : '',
    '<h2>Choose your package</h2>',
    packages.length ? packages.map((p, i) => packageOption(p, i === 0)).join('\n') : '<p class="muted">No packages yet.</p>',
    addons.length ? `<h2>Add-ons</h2>\n${addons.map(addonOption).join('\n')}` : '',
    '<h2>Summary</h2>',
    '<table id="sum"><tbody id="sum-rows"></tbody></table>',
    '<h2>Agreement</h2>',
    '<div class="doc" id="doc"></div>',
    '<h2>Sign</h2>',
    input.replaced ? `<div id="signbox"><p>${escapeHtml(REPLACED_TEXT)}</p></div>` : signForm(client),
  ]
    .filter(Boolean)
    .join('\n');
  const script = [
    `var D = ${scriptJson(data)};`,
    CONTRACT_SOURCE,
    `var simpleMarkdown = (${simpleMarkdown.toString()});`,
    postScript,
    PAGE_SCRIPT,
  ].join('\n');
  return clientPageShell(s, {
    title: `Proposal: ${project.title}`,
    body,
    extraHead: `<style>\n${PAGE_CSS}\n</style>`,
    script,
  });
}

// ---- the signed contract ----

interface SignedBy {
  signer: 'client' | 'studio';
  name: string;
  email: string;
  signedAt: string;
  ip: string;
  docHash: string;
}

export function contractHtml(
  s: Settings,
  projectTitle: string,
  proposal: { contractText: string; contractHash: string },
  signatures: readonly SignedBy[],
): string {
  const problem = fingerprintProblem(proposal.contractText, proposal.contractHash, signatures);
  if (problem) throw new Error(problem);
  const zone = knownZone(s.timezone);
  const cards = signatures
    .map((sig) => {
      const who = sig.signer === 'studio' ? 'Photographer' : 'Client';
      const when = [`Signed electronically ${escapeHtml(signedAtText(sig.signedAt, zone))}`, sig.email ? escapeHtml(sig.email) : '', sig.ip ? `from ${escapeHtml(sig.ip)}` : '']
        .filter(Boolean)
        .join(' · ');
      return `<div class="sig"><strong>${who}: ${escapeHtml(sig.name)}</strong><div class="small muted">${when}</div></div>`;
    })
    .join('\n');
  const body = [
    '<h1>Signed contract</h1>',
    `<p class="muted">${escapeHtml(projectTitle)}</p>`,
    '<div class="row actions"><button class="btn" type="button" id="print">Print or save as PDF</button></div>',
    `<div class="doc">${simpleMarkdown(proposal.contractText)}</div>`,
    '<h2>Signatures</h2>',
    cards,
    `<p class="muted small">Document fingerprint (SHA-256): <span class="fp">${escapeHtml(proposal.contractHash)}</span>. Both parties agreed to sign electronically.</p>`,
  ].join('\n');
  return clientPageShell(s, {
    title: `Signed contract · ${projectTitle}`,
    body,
    extraHead: `<style>\n${PAGE_CSS}\n</style>`,
    script: "document.getElementById('print').addEventListener('click', function () { window.print(); });",
  });
}
