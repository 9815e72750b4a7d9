// What the lead map draws, apart from the map library: marker colours and sizes, the view to
// fit, and the tooltip and pop-up contents. Kept free of the library so screens and tests can
// use it without loading the map's chunk.

import type { LeadSummary } from '../shared/types';

interface MarkerStyle {
  fill: string;
  stroke: string;
  hollow: boolean;
}

type Scored = Pick<LeadSummary, 'audited' | 'score'>;

const HIGH: MarkerStyle = { fill: '#e0457b', stroke: '#a3164a', hollow: false };
const MIDDLE: MarkerStyle = { fill: '#f0a33c', stroke: '#a86a10', hollow: false };
const LOW: MarkerStyle = { fill: '#7fb5c9', stroke: '#3f7f96', hollow: false };
const UNAUDITED: MarkerStyle = { fill: '#9a98a3', stroke: '#6a6872', hollow: true };

// Bands from the bottom: 0 not audited, 1 under 45, 2 from 45 to 69, 3 from 70. A score stored
// without an audit (the search's first guess) says nothing about the photos.
export function markerBand(lead: Scored): 0 | 1 | 2 | 3 {
  if (!lead.audited) return 0;
  if (lead.score >= 70) return 3;
  if (lead.score >= 45) return 2;
  return 1;
}

const BAND_STYLES: readonly MarkerStyle[] = [UNAUDITED, LOW, MIDDLE, HIGH];

export function markerStyle(lead: Scored): MarkerStyle {
  return BAND_STYLES[markerBand(lead)]!;
}

export function markerRadius(lead: Scored): number {
  return lead.audited ? 6 + Math.round(lead.score / 25) : 6;
}

export const MARKER_WEIGHT = 2;

export function markerFillOpacity(style: MarkerStyle): number {
  return style.hollow ? 0.15 : 0.85;
}

export const LEGEND: readonly { label: string; style: MarkerStyle }[] = [
  { label: '70+', style: HIGH },
  { label: '45–69', style: MIDDLE },
  { label: 'under 45', style: LOW },
  { label: 'not audited', style: UNAUDITED },
];

// The home search radius and the home point.
export const RADIUS_STYLE = { color: '#8a88a0', weight: 1, dashArray: '4 6', fill: false, interactive: false } as const;
export const HOME_STYLE = { radius: 6, color: '#000000', weight: 3, fillColor: '#ffffff', fillOpacity: 1 } as const;

export interface LatLng {
  lat: number;
  lng: number;
}

export function placed<T extends Pick<LeadSummary, 'lat' | 'lng'>>(lead: T): lead is T & LatLng {
  return lead.lat !== null && lead.lng !== null && Number.isFinite(lead.lat) && Number.isFinite(lead.lng);
}

export type MapView =
  | { bounds: [number, number][]; padding: number; maxZoom: number }
  | { center: [number, number]; zoom: number };

// The whole of the United States, when there is nothing to show.
export const COUNTRY_VIEW: MapView = { center: [39.5, -98.35], zoom: 4 };

// All the points (home included) in view; one point close up.
export function mapView(points: readonly LatLng[]): MapView {
  if (points.length > 1) return { bounds: points.map((p) => [p.lat, p.lng]), padding: 30, maxZoom: 14 };
  const [one] = points;
  if (one) return { center: [one.lat, one.lng], zoom: 13 };
  return COUNTRY_VIEW;
}

function triggerValues(lead: Pick<LeadSummary, 'tags'>): string[] {
  return lead.tags.filter((t) => t.trigger).map((t) => t.value);
}

// ---- tooltip and pop-up: text nodes only, so a name's markup stays text ----

export function tooltipNode(text: string, doc: Document = document): HTMLElement {
  const span = doc.createElement('span');
  span.textContent = text;
  return span;
}

function popupLine(lead: Pick<LeadSummary, 'industry' | 'audited' | 'score'>): string {
  const rating = lead.audited ? `score ${lead.score}` : 'not audited';
  return lead.industry ? `${lead.industry} · ${rating}` : rating;
}

// The "Open lead" button carries the lead's id; the map's click handler reads it.
export const OPEN_LEAD_ATTRIBUTE = 'data-lead-id';

export function popupNode(lead: LeadSummary, doc: Document = document): HTMLElement {
  const box = doc.createElement('div');
  box.className = 'map-pop';
  const name = doc.createElement('strong');
  name.textContent = lead.name;
  const line = doc.createElement('div');
  line.className = 'map-pop-line';
  line.textContent = popupLine(lead);
  box.append(name, line);
  const triggers = triggerValues(lead);
  if (triggers.length) {
    const tags = doc.createElement('div');
    tags.className = 'map-pop-tags';
    tags.textContent = triggers.join(', ');
    box.append(tags);
  }
  const open = doc.createElement('button');
  open.type = 'button';
  open.className = 'primary';
  open.setAttribute(OPEN_LEAD_ATTRIBUTE, lead.id);
  open.textContent = 'Open lead';
  box.append(open);
  return box;
}
