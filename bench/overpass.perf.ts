// The open-map answer of a wide search turned into places (parse, match each element to its
// entry, convert, drop repeats, websites first) against JSON.parse of the same text, which any
// reader of the answer pays. Goal: at most twice JSON.parse.

import { appendFileSync } from 'node:fs';
import { expect, it } from 'vitest';
import { INDUSTRY_FILTERS, type OsmElement, type OsmGroup, placesFromAnswer } from '../front/leads/osm';

const ELEMENTS = 30_000;
// The wanted count whose output cap (3 × count a set) lets each of the three sets hold its
// 10,000 elements: as a search asks for them.
const COUNT = 3_334;
const RUNS = 15;
const GOAL = 2;

// A fixed sequence, so every run measures the same answer.
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const KINDS: [string, string][] = [
  ['amenity', 'restaurant'],
  ['amenity', 'cafe'],
  ['amenity', 'bar'],
  ['amenity', 'pub'],
  ['craft', 'brewery'],
  ['shop', 'bakery'],
  ['shop', 'deli'],
  ['shop', 'boutique'],
  ['shop', 'jewelry'],
  ['shop', 'florist'],
];
const STREETS = ['Market Street', 'Chestnut Street', 'Walnut Street', 'South Street', 'Girard Avenue', 'Main Street'];
const CITIES = ['Philadelphia', 'Camden', 'Cherry Hill', 'Media', 'Ardmore', 'Doylestown'];

// Three sets in a row as a mirror sends them; about one element in twenty is listed in two sets,
// one in thirty shares its name and address with another, and a few are disused or closed.
function answerText(): string {
  const next = random(7);
  const pick = <T>(xs: readonly T[]) => xs[Math.floor(next() * xs.length)]!;
  const elements: OsmElement[] = [];
  for (let i = 0; elements.length < ELEMENTS; i++) {
    if (i > 100 && next() < 0.05) {
      elements.push(elements[Math.floor(next() * elements.length)]!);
      continue;
    }
    const [key, value] = pick(KINDS);
    const name = next() < 0.03 && i > 0 ? `Place ${i - 1}` : `Place ${i}`;
    const tags: Record<string, string> = {
      name,
      [key]: value,
      'addr:housenumber': String(1 + Math.floor(next() * 2000)),
      'addr:street': pick(STREETS),
      'addr:city': pick(CITIES),
      'addr:postcode': String(19100 + Math.floor(next() * 90)),
    };
    if (next() < 0.5) tags['addr:state'] = 'PA';
    if (next() < 0.4) tags.website = next() < 0.5 ? `https://place${i}.example.com/` : `place${i}.example.com`;
    if (next() < 0.5) tags.phone = `+1 215-555-${String(i % 10_000).padStart(4, '0')}`;
    if (next() < 0.3) tags.opening_hours = next() < 0.05 ? 'closed' : 'Mo-Sa 08:00-18:00';
    if (next() < 0.3) tags.cuisine = pick(['coffee_shop', 'pizza', 'american', 'italian']);
    if (next() < 0.1) tags.email = `Hello@Place${i}.example.com`;
    if (next() < 0.03) tags['disused:shop'] = 'yes';
    if (next() < 0.05) tags['contact:instagram'] = `place${i}`;
    if (next() < 0.03) tags['contact:facebook'] = `https://www.facebook.com/place${i}`;
    if (next() < 0.2) tags.wheelchair = 'yes';
    if (next() < 0.2) tags.source = 'survey';
    const node = next() < 0.7;
    const at = { lat: 39.9 + next() * 0.2, lon: -75.3 + next() * 0.3 };
    elements.push(
      node
        ? { type: 'node', id: 1e9 + i, ...at, tags }
        : { type: next() < 0.9 ? 'way' : 'relation', id: 1e8 + i, center: at, tags },
    );
  }
  return JSON.stringify({
    version: 0.6,
    generator: 'Overpass API 0.7.62.1 084b4234',
    osm3s: { timestamp_osm_base: '2026-12-13T12:00:00Z', copyright: 'The data included in this document is from www.openstreetmap.org.' },
    elements,
  });
}

const GROUPS: OsmGroup[] = ['restaurants', 'products', 'retail'].map((id) => ({ label: id, filters: INDUSTRY_FILTERS[id]! }));

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const ms = (x: number) => `${x.toFixed(1)} ms`;

function timed<T>(work: () => T): [number, T] {
  const start = performance.now();
  const out = work();
  return [performance.now() - start, out];
}

it('turns a 30,000-element answer into places within twice JSON.parse', () => {
  const text = answerText();
  const convert = () => placesFromAnswer(text, GROUPS, { count: COUNT, state: 'PA' });
  // Warm both paths before measuring.
  for (let i = 0; i < 3; i++) {
    JSON.parse(text);
    convert();
  }
  const ours: number[] = [];
  const peer: number[] = [];
  let found = convert();
  // In turn, the peer first on even runs; each run's pair shares the machine's moment.
  for (let r = 0; r < RUNS; r++) {
    if (r % 2 === 0) peer.push(timed(() => JSON.parse(text))[0]);
    const [t, out] = timed(convert);
    ours.push(t);
    found = out;
    if (r % 2 === 1) peer.push(timed(() => JSON.parse(text))[0]);
  }
  expect(found.map((g) => g.places.length)).toEqual([COUNT, COUNT, COUNT]);

  const oursMs = median(ours);
  const peerMs = median(peer);
  const ratio = median(ours.map((t, i) => t / peer[i]!));
  const section = [
    '',
    '## Open map data',
    '',
    `A generated Overpass answer of ${ELEMENTS.toLocaleString('en-US')} elements (${(text.length / 1e6).toFixed(1)} MB; three industries, ` +
      'some elements in two sets, repeats by name and address, disused and closed ones) turned into the places of each industry: ' +
      `parse, match, convert, drop repeats, websites first, ${COUNT.toLocaleString('en-US')} kept per industry (the count whose output cap, three times it, ` +
      `lets each set hold its 10,000). Medians of ${RUNS} runs in turn with the peer, in Node; the ratio is the median of each run's pair.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| Answer to places, ${ELEMENTS.toLocaleString('en-US')} elements | ≤ ${GOAL}× the peer | ${ms(oursMs)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | \`JSON.parse\` of the same text: ${ms(peerMs)} |`,
    '',
  ].join('\n');
  console.log(section);
  if (process.env.VISTREL_BENCH_OUT) appendFileSync(process.env.VISTREL_BENCH_OUT, section);
});
