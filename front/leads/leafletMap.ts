// The lead map on Leaflet: tiles through the tile cache, every lead a circle marker on one canvas
// (thousands of SVG paths make drawing and panning slow), one tooltip and one pop-up shared by
// all markers. Only the map's own chunk imports this, so Leaflet stays out of the main script.

import * as L from 'leaflet';
import { openUrl } from '../../framework/js/opener';
import { OSM_ELEMENT_BASE, TILE_BASE } from '../core/config';
import {
  COUNTRY_VIEW,
  HOME_STYLE,
  type LatLng,
  MARKER_WEIGHT,
  type MapView,
  mapView,
  OPEN_LEAD_ATTRIBUTE,
  RADIUS_STYLE,
  markerBand,
  markerFillOpacity,
  markerRadius,
  markerStyle,
  placed,
  popupNode,
  tooltipNode,
} from './mapStyle';
import { fetchTile } from './tiles';
import type { LeadSummary } from './types';

const ATTRIBUTION = `<a href="${OSM_ELEMENT_BASE}copyright">OpenStreetMap contributors</a>`;

// Tiles come from fetchTile as object URLs, never from the web view itself. A tile dropped
// before it arrived (panned off, zoomed away, the map closed) cancels its request.
export class CachedTileLayer extends L.TileLayer {
  private readonly requests = new WeakMap<HTMLElement, AbortController>();

  constructor(options: L.TileLayerOptions = {}) {
    super(`${TILE_BASE}/{z}/{x}/{y}.png`, { maxZoom: 19, attribution: ATTRIBUTION, ...options });
    const cancel = (e: L.TileEvent) => this.requests.get(e.tile)?.abort();
    this.on('tileunload', cancel);
    this.on('tileabort', cancel);
  }

  override createTile(coords: L.Coords, done: L.DoneCallback): HTMLElement {
    const tile = document.createElement('img');
    tile.alt = '';
    const controller = new AbortController();
    this.requests.set(tile, controller);
    fetchTile(coords.z, coords.x, coords.y, controller.signal).then(
      (url) => {
        if (controller.signal.aborted) return;
        tile.onload = () => done(undefined, tile);
        tile.onerror = () => done(new Error('tile unreadable'), tile);
        tile.src = url;
      },
      (e: unknown) => {
        if (!controller.signal.aborted) done(e instanceof Error ? e : new Error(String(e)), tile);
      },
    );
    return tile;
  }
}

// What the canvas renderer keeps of a drawn layer; Leaflet's own fields (version pinned).
interface Drawn {
  options: L.PathOptions & { fillRule?: CanvasFillRule };
  _point: L.Point;
  _radius: number;
  _pxBounds?: L.Bounds;
  _empty(): boolean;
  _updatePath(): void;
}

interface CanvasInternals {
  _ctx: CanvasRenderingContext2D;
  _redrawBounds: L.Bounds | null;
  _drawing: boolean;
  _drawFirst: { layer: Drawn; next: CanvasInternals['_drawFirst'] } | null;
}

// A plain circle marker's look: markers that share it are painted together.
function lookOf(layer: Drawn): string | null {
  if (!(layer instanceof L.CircleMarker) || layer instanceof L.Circle) return null;
  const o = layer.options;
  if (!o.fill || !o.stroke || o.dashArray) return null;
  return `${o.fillColor}|${o.fillOpacity}|${o.color}|${o.opacity}|${o.weight}`;
}

// Leaflet's canvas fills and strokes each circle on its own, and with thousands of leads that
// is nearly all of a redraw. This one paints each run of consecutive markers of one look as one
// path, with one fill and one stroke, so drawing order, and the marker a click finds (the last
// drawn under the pointer), stay Leaflet's. Markers are added one band after another, so a
// redraw is a handful of runs.
export class MarkerCanvas extends L.Canvas {
  protected _draw(): void {
    const self = this as unknown as CanvasInternals;
    const ctx = self._ctx;
    const bounds = self._redrawBounds;
    ctx.save();
    if (bounds?.min) {
      const size = bounds.getSize();
      ctx.beginPath();
      ctx.rect(bounds.min.x, bounds.min.y, size.x, size.y);
      ctx.clip();
    }
    self._drawing = true;
    let run: Drawn[] = [];
    let runLook: string | null = null;
    const paint = () => {
      const first = run[0];
      if (!first) return;
      ctx.beginPath();
      for (const layer of run) {
        const p = layer._point;
        const r = Math.max(Math.round(layer._radius), 1);
        ctx.moveTo(p.x + r, p.y);
        ctx.arc(p.x, p.y, r, 0, Math.PI * 2);
      }
      const o = first.options;
      ctx.globalAlpha = o.fillOpacity ?? 0.2;
      ctx.fillStyle = o.fillColor ?? o.color ?? '';
      // Nonzero: overlapping circles of one path fill as their union, never as holes.
      ctx.fill('nonzero');
      ctx.setLineDash([]);
      ctx.globalAlpha = o.opacity ?? 1;
      ctx.lineWidth = o.weight ?? 3;
      ctx.strokeStyle = o.color ?? '';
      ctx.stroke();
      run = [];
    };
    for (let order = self._drawFirst; order; order = order.next) {
      const layer = order.layer;
      if (bounds && !(layer._pxBounds && layer._pxBounds.intersects(bounds))) continue;
      const look = lookOf(layer);
      if (look === null) {
        paint();
        runLook = null;
        layer._updatePath();
        continue;
      }
      if (layer._empty()) continue;
      if (look !== runLook) {
        paint();
        runLook = look;
      }
      run.push(layer);
    }
    paint();
    self._drawing = false;
    ctx.restore();
  }
}

export interface LeadLayer {
  group: L.FeatureGroup;
  // Clears and draws the markers; answers the points drawn, home included.
  draw(leads: readonly LeadSummary[], home: LatLng | null, radiusKm: number): LatLng[];
}

// One marker group drawn by `renderer`. Its tooltip and pop-up are built when shown, from text
// nodes, so no lead's text is ever read as markup.
export function leadLayer(map: L.Map, renderer: L.Renderer): LeadLayer {
  const group = L.featureGroup().addTo(map);
  let leadOf = new Map<L.Layer, LeadSummary>();
  group.bindTooltip((layer) => tooltipNode(leadOf.get(layer)?.name ?? 'Home'), { direction: 'top', offset: [0, -8] });
  const popup = L.popup({ maxWidth: 280, minWidth: 180 });
  group.on('click', (e: L.LeafletMouseEvent) => {
    const marker = e.propagatedFrom as L.CircleMarker | undefined;
    const lead = marker && leadOf.get(marker);
    if (lead) popup.setLatLng(marker.getLatLng()).setContent(popupNode(lead)).openOn(map);
  });

  return {
    group,
    draw(leads, home, radiusKm) {
      map.closePopup(popup);
      group.clearLayers();
      leadOf = new Map();
      const points: LatLng[] = [];
      if (home) {
        group.addLayer(L.circle([home.lat, home.lng], { ...RADIUS_STYLE, radius: radiusKm * 1000, renderer }));
        group.addLayer(L.circleMarker([home.lat, home.lng], { ...HOME_STYLE, renderer }));
        points.push(home);
      }
      for (const lead of drawOrder(leads)) {
        const style = markerStyle(lead);
        const marker = L.circleMarker([lead.lat, lead.lng], {
          renderer,
          radius: markerRadius(lead),
          color: style.stroke,
          weight: MARKER_WEIGHT,
          fillColor: style.fill,
          fillOpacity: markerFillOpacity(style),
        });
        leadOf.set(marker, lead);
        group.addLayer(marker);
        points.push({ lat: lead.lat, lng: lead.lng });
      }
      return points;
    },
  };
}

// Lowest band first and, within a band, lowest score first: the best leads are drawn on top,
// and markers of one look come together.
function drawOrder(leads: readonly LeadSummary[]): (LeadSummary & LatLng)[] {
  return leads.filter(placed).sort((a, b) => markerBand(a) - markerBand(b) || a.score - b.score);
}

export function fitView(map: L.Map, view: MapView): void {
  if ('bounds' in view) map.fitBounds(view.bounds, { padding: [view.padding, view.padding], maxZoom: view.maxZoom });
  else map.setView(view.center, view.zoom);
}

export interface LeadMapView {
  map: L.Map;
  show(leads: readonly LeadSummary[], home: LatLng | null, radiusKm: number): void;
  resize(): void;
  destroy(): void;
}

// Links in the map (the attribution, say) open in the system browser, never in the web view;
// the pop-up's "Open lead" hands its id to `onOpen`. Answers the function that stops listening.
export function routeMapClicks(el: HTMLElement, onOpen: (id: string) => void): () => void {
  const onClick = (e: MouseEvent) => {
    const target = e.target instanceof Element ? e.target : null;
    const open = target?.closest(`button[${OPEN_LEAD_ATTRIBUTE}]`);
    if (open && el.contains(open)) {
      e.preventDefault();
      onOpen(open.getAttribute(OPEN_LEAD_ATTRIBUTE) ?? '');
      return;
    }
    const link = target?.closest('a[href]');
    if (!link || !el.contains(link)) return;
    const href = link.getAttribute('href') ?? '';
    // The map's own buttons ("#", "#close") are Leaflet's to handle.
    if (href.startsWith('#')) return;
    e.preventDefault();
    if (/^https?:\/\//i.test(href)) void openUrl(href).catch(() => {});
  };
  // Capturing, so no handler inside the map can stop it first.
  el.addEventListener('click', onClick, true);
  return () => el.removeEventListener('click', onClick, true);
}

export function createLeadMap(el: HTMLElement, onOpen: (id: string) => void): LeadMapView {
  const renderer = new MarkerCanvas();
  const map = L.map(el, { renderer, preferCanvas: true, zoomControl: true, attributionControl: true, worldCopyJump: true });
  map.attributionControl.setPrefix(false);
  fitView(map, COUNTRY_VIEW);
  new CachedTileLayer().addTo(map);
  const leads = leadLayer(map, renderer);
  const stopClicks = routeMapClicks(el, onOpen);
  return {
    map,
    show(list, home, radiusKm) {
      fitView(map, mapView(leads.draw(list, home, radiusKm)));
    },
    resize() {
      map.invalidateSize();
    },
    destroy() {
      stopClicks();
      map.remove();
    },
  };
}
