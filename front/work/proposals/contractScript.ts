// What the proposal page and the app must compute alike: the amounts of a choice, the tokens it
// fills into the contract, and the SHA-256 of the text signed. The app calls the kit; every
// proposal page embeds the kit's own text, so the text a client signs and the text the app
// recomputes come from one source. The kit is one function with everything inside it, so its
// text stands alone even after the bundler renames things; it uses no Intl and no import, and
// works in integer cents with the money module's rounding (half away from zero, rates to 0.001 %).

import type { OfferItem } from '../money';

export interface OfferEntry extends OfferItem {
  description: string;
  deliverables?: string;
  hours?: number | null;
}

export interface Offer {
  packages: OfferEntry[];
  addons: OfferEntry[];
}

export interface Choice {
  packageId: string;
  addonIds: string[];
}

interface Amounts {
  pkg: OfferEntry | null;
  addons: OfferEntry[];
  subtotal: number;
  tax: number;
  total: number;
  deposit: number;
  balance: number;
}

interface ContractKit {
  money(cents: number): string;
  amounts(offer: Offer, choice: Choice, taxRate: number, depositPct: number): Amounts;
  tokens(offer: Offer, choice: Choice, taxRate: number, depositPct: number): Record<string, string>;
  fill(body: string, vars: Record<string, string>): string;
  sha256Hex(text: string): string;
  offerPrint(offer: Offer, choice: Choice): string;
}

// Written for old browsers too: no BigInt literals, spreads or optional chaining, which the
// bundler would turn into helpers outside the function's text.
function contractKit(): ContractKit {
  function big(n: number): bigint {
    return BigInt(n);
  }

  // A finite number as an integer scaled by 10^places from its shortest decimal text, rounding
  // half up past the last place; 0 for anything else.
  function scaled(value: unknown, places: number): bigint {
    const n = Number(value);
    if (!isFinite(n)) return big(0);
    let text = String(n);
    if (/e/i.test(text)) text = n.toFixed(Math.min(places + 1, 100));
    const m = /^(-?)(\d*)(?:\.(\d*))?$/.exec(text);
    if (!m) return big(0);
    const fraction = m[3] || '';
    const kept = (fraction + new Array(places + 1).join('0')).slice(0, places);
    let v = BigInt((m[2] || '0') + kept);
    if ((fraction.charAt(places) || '0') >= '5') v = v + big(1);
    return m[1] === '-' ? -v : v;
  }

  // n / d rounded half away from zero, for d > 0.
  function divRound(n: bigint, d: bigint): bigint {
    const negative = n < big(0);
    const a = negative ? -n : n;
    let q = a / d;
    if ((a % d) * big(2) >= d) q = q + big(1);
    return negative ? -q : q;
  }

  function cents(value: unknown): number {
    const n = Math.round(Number(value));
    return isFinite(n) && Math.abs(n) <= 9007199254740991 ? n : 0;
  }

  function safe(v: bigint): number {
    const n = Number(v);
    return Math.abs(n) <= 9007199254740991 ? n : 0;
  }

  function money(value: number): string {
    const c = cents(value);
    const whole = String(Math.floor(Math.abs(c) / 100));
    const rest = Math.abs(c) % 100;
    let grouped = '';
    for (let i = 0; i < whole.length; i++) {
      if (i > 0 && (whole.length - i) % 3 === 0) grouped += ',';
      grouped += whole.charAt(i);
    }
    return (c < 0 ? '-' : '') + '$' + grouped + (rest ? '.' + (rest < 10 ? '0' : '') + rest : '');
  }

  function listOf(v: unknown): OfferEntry[] {
    return Array.isArray(v) ? (v.filter((x) => x && typeof x === 'object') as OfferEntry[]) : [];
  }

  function amounts(offer: Offer, choice: Choice, taxRate: number, depositPct: number): Amounts {
    const packages = listOf(offer && offer.packages);
    const chosen = choice && Array.isArray(choice.addonIds) ? choice.addonIds.map(String) : [];
    let pkg: OfferEntry | null = null;
    for (let i = 0; i < packages.length; i++) {
      if (String(packages[i]!.id) === String(choice && choice.packageId)) {
        pkg = packages[i]!;
        break;
      }
    }
    const addons = listOf(offer && offer.addons).filter((a) => chosen.indexOf(String(a.id)) >= 0);
    let subtotal = pkg ? cents(pkg.priceCents) : 0;
    for (let i = 0; i < addons.length; i++) subtotal += cents(addons[i]!.priceCents);
    subtotal = cents(subtotal);
    const tax = safe(divRound(big(subtotal) * scaled(taxRate, 3), big(100000)));
    const total = cents(subtotal + tax);
    const pct = Number(depositPct);
    let deposit = 0;
    if (pct >= 100) deposit = total;
    else if (pct > 0) deposit = Math.min(safe(divRound(big(total) * scaled(pct, 3), big(10000000)) * big(100)), total);
    return { pkg: pkg, addons: addons, subtotal: subtotal, tax: tax, total: total, deposit: deposit, balance: total - deposit };
  }

  function tokens(offer: Offer, choice: Choice, taxRate: number, depositPct: number): Record<string, string> {
    const a = amounts(offer, choice, taxRate, depositPct);
    const description = a.pkg ? String(a.pkg.description || '') : '';
    const deliverables = a.pkg ? String(a.pkg.deliverables || '') : '';
    const details = [description, deliverables ? 'Deliverables: ' + deliverables + '.' : ''].filter((s) => s !== '');
    const names = a.addons.map((x) => String(x.name || ''));
    return {
      package: a.pkg ? String(a.pkg.name || '') : '',
      package_details: details.join(' '),
      addons_line: names.length ? ', plus ' + names.join(', ') : '',
      total: money(a.total),
      deposit: money(a.deposit),
      balance: money(a.balance),
    };
  }

  // A replacer function, so a "$&" in a value stays as it is.
  function fill(body: string, vars: Record<string, string>): string {
    return String(body).replace(/\{\{([a-z_]+)\}\}/g, (whole: string, name: string) =>
      Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
    );
  }

  // UTF-8 bytes, with a lone surrogate as U+FFFD (as TextEncoder writes it).
  function utf8(text: string): number[] {
    const out: number[] = [];
    for (let i = 0; i < text.length; i++) {
      let c = text.charCodeAt(i);
      if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length) {
        const next = text.charCodeAt(i + 1);
        if (next >= 0xdc00 && next < 0xe000) {
          c = 0x10000 + ((c - 0xd800) << 10) + (next - 0xdc00);
          i++;
        } else c = 0xfffd;
      } else if (c >= 0xd800 && c < 0xe000) c = 0xfffd;
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return out;
  }

  // For pages served over plain http, where the browser offers no crypto.subtle.
  function sha256Hex(text: string): string {
    const K = [
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
      0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
      0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
      0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
      0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
      0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
      0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2,
    ];
    const h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
    const bytes = utf8(String(text));
    const bitLength = bytes.length * 8;
    bytes.push(0x80);
    while (bytes.length % 64 !== 56) bytes.push(0);
    // The length as 64 bits: texts stay far below 2^32 bytes, so the high word is its overflow.
    const high = Math.floor(bitLength / 0x100000000);
    bytes.push((high >>> 24) & 255, (high >>> 16) & 255, (high >>> 8) & 255, high & 255);
    bytes.push((bitLength >>> 24) & 255, (bitLength >>> 16) & 255, (bitLength >>> 8) & 255, bitLength & 255);
    const w = new Array<number>(64);
    const rotr = (x: number, n: number) => (x >>> n) | (x << (32 - n));
    for (let off = 0; off < bytes.length; off += 64) {
      for (let t = 0; t < 16; t++) {
        const i = off + t * 4;
        w[t] = ((bytes[i]! << 24) | (bytes[i + 1]! << 16) | (bytes[i + 2]! << 8) | bytes[i + 3]!) | 0;
      }
      for (let t = 16; t < 64; t++) {
        const a = w[t - 15]!;
        const b = w[t - 2]!;
        const s0 = rotr(a, 7) ^ rotr(a, 18) ^ (a >>> 3);
        const s1 = rotr(b, 17) ^ rotr(b, 19) ^ (b >>> 10);
        w[t] = (w[t - 16]! + s0 + w[t - 7]! + s1) | 0;
      }
      let a = h[0]!, b = h[1]!, c = h[2]!, d = h[3]!, e = h[4]!, f = h[5]!, g = h[6]!, k = h[7]!;
      for (let t = 0; t < 64; t++) {
        const S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const ch = (e & f) ^ (~e & g);
        const t1 = (k + S1 + ch + K[t]! + w[t]!) | 0;
        const S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const maj = (a & b) ^ (a & c) ^ (b & c);
        const t2 = (S0 + maj) | 0;
        k = g;
        g = f;
        f = e;
        e = (d + t1) | 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) | 0;
      }
      h[0] = (h[0]! + a) | 0;
      h[1] = (h[1]! + b) | 0;
      h[2] = (h[2]! + c) | 0;
      h[3] = (h[3]! + d) | 0;
      h[4] = (h[4]! + e) | 0;
      h[5] = (h[5]! + f) | 0;
      h[6] = (h[6]! + g) | 0;
      h[7] = (h[7]! + k) | 0;
    }
    let hex = '';
    for (let i = 0; i < 8; i++) hex += ('00000000' + (h[i]! >>> 0).toString(16)).slice(-8);
    return hex;
  }

  // The fingerprint of what the page shows of the chosen package and add-ons (names, descriptions,
  // what is included, prices): a contract need not name them, so a signature is checked against
  // the offer the client saw as well as the text.
  function offerPrint(offer: Offer, choice: Choice): string {
    const a = amounts(offer, choice, 0, 0);
    const shown = (a.pkg ? [a.pkg] : []).concat(a.addons).map((x) => [
      String(x.name || ''),
      String(x.description || ''),
      String(x.deliverables || ''),
      cents(x.priceCents),
    ]);
    return sha256Hex(JSON.stringify(shown));
  }

  return { money: money, amounts: amounts, tokens: tokens, fill: fill, sha256Hex: sha256Hex, offerPrint: offerPrint };
}

const kit = contractKit();

export const { money, amounts, tokens, fill, sha256Hex, offerPrint } = kit;

// The kit as page script: `var contract = {money, amounts, tokens, fill, sha256Hex, offerPrint};`.
export const CONTRACT_SOURCE = `var contract = (${contractKit.toString()})();`;

export function fillSignedText(text: string, offer: Offer, choice: Choice, taxRate: number, depositPct: number): string {
  return fill(text, tokens(offer, choice, taxRate, depositPct));
}

export interface AcceptedChoice {
  packageId: string;
  addonIds: string[];
  subtotalCents: number;
  taxCents: number;
  totalCents: number;
}

export function acceptedChoice(offer: Offer, choice: Choice, taxRate: number, depositPct: number): AcceptedChoice {
  const a = amounts(offer, choice, taxRate, depositPct);
  return {
    packageId: a.pkg ? String(a.pkg.id) : '',
    addonIds: a.addons.map((x) => String(x.id)),
    subtotalCents: a.subtotal,
    taxCents: a.tax,
    totalCents: a.total,
  };
}

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits.
export async function contractHash(text: string): Promise<string> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return sha256Hex(text);
  const digest = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// What a signer agrees to, stored with each signature.
export const CONSENT =
  'I agree to sign this agreement electronically. The name I typed is my signature, and it has the same effect as signing on paper.';

export const FINGERPRINT_MISMATCH_TEXT = 'The signed text no longer matches its fingerprint.';

// Null when the text still hashes to the fingerprint the proposal and every signature carry; a
// synced or edited row that no longer does is not the signed contract any more.
export function fingerprintProblem(text: string, hash: string, signatures: readonly { docHash: string }[]): string | null {
  const actual = sha256Hex(text);
  return actual !== hash || signatures.some((s) => s.docHash !== actual) ? FINGERPRINT_MISMATCH_TEXT : null;
}
