// The lead map on Leaflet: tiles through the tile cache, every lead a circle marker on one canvas
// (thousands of SVG paths make drawing and panning slow), one tooltip and one pop-up shared by
// all markers. Only the map's own chunk imports this, so Leaflet stays out of the main script.

import * as L from 'leaflet';
import { openUrl } from '../../../framework/js/opener';
import { OSM_ELEMENT_BASE, TILE_BASE } from '../../core/settings/config';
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
import type { LeadSummary } from '../shared/types';

const ATTRIBUTION = `<a href="${OSM_ELEMENT_BASE}copyright">OpenStreetMap contributors</a>`;

// Tiles come from fetchTile as object URLs, never from the web view itself. A tile dropped
// before it arrived (panned off, zoomed away, the map closed) cancels its request.
class CachedTileLayer extends L.TileLayer {
  private readonly requests = new WeakMap<HTMLElement, AbortController>();

  constructor(options: L.TileLayerOptions = {}) {
    // Tiles are asked for once a pan or zoom ends, not along the way: the window paints without a
    // GPU compositor, and each frame of a pan is already a full repaint of the map.
    super(`${TILE_BASE}/{z}/{x}/{y}.png`, { maxZoom: 19, attribution: ATTRIBUTION, updateWhenIdle: true, ...options });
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
  options: L.PathOptions;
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

// A plain circle marker's look, or null for a layer Leaflet should draw itself.
function lookOf(layer: Drawn): string | null {
  if (!(layer instanceof L.CircleMarker) || layer instanceof L.Circle) return null;
  const o = layer.options;
  if (!o.fill || !o.stroke || o.dashArray) return null;
  return `${o.fillColor}|${o.fillOpacity}|${o.color}|${o.opacity}|${o.weight}`;
}

interface Sprite {
  image: HTMLCanvasElement;
  // Its side in CSS pixels, even, so the centre falls on a pixel corner.
  size: number;
}

// Leaflet's canvas fills and strokes an arc for each circle, and with thousands of leads that is
// nearly all of a redraw. This one paints each circle of one look and radius once, into a small
// sprite, and copies the sprite for every marker; the drawing order, and so the marker a click
// finds (the last drawn under the pointer), stay Leaflet's. Other shapes Leaflet draws itself.
export class MarkerCanvas extends L.Canvas {
  private readonly sprites = new Map<string, Sprite>();

  private sprite(look: string, radius: number, o: L.PathOptions): Sprite {
    // The canvas is drawn at twice its size on a high-density screen; so are the sprites.
    const scale = L.Browser.retina ? 2 : 1;
    const key = `${look}|${radius}|${scale}`;
    const known = this.sprites.get(key);
    if (known) return known;
    const weight = o.weight ?? 3;
    const size = 2 * (radius + Math.ceil(weight / 2) + 1);
    const image = document.createElement('canvas');
    image.width = image.height = size * scale;
    const ctx = image.getContext('2d');
    if (ctx) {
      ctx.scale(scale, scale);
      ctx.beginPath();
      ctx.arc(size / 2, size / 2, radius, 0, Math.PI * 2);
      ctx.globalAlpha = o.fillOpacity ?? 0.2;
      ctx.fillStyle = o.fillColor ?? o.color ?? '';
      ctx.fill();
      ctx.globalAlpha = o.opacity ?? 1;
      ctx.lineWidth = weight;
      ctx.strokeStyle = o.color ?? '';
      ctx.stroke();
    }
    const made = { image, size };
    this.sprites.set(key, made);
    return made;
  }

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
    for (let order = self._drawFirst; order; order = order.next) {
      const layer = order.layer;
      if (bounds && !(layer._pxBounds && layer._pxBounds.intersects(bounds))) continue;
      const look = lookOf(layer);
      if (look === null) {
        layer._updatePath();
        continue;
      }
      if (layer._empty()) continue;
      const { image, size } = this.sprite(look, Math.max(Math.round(layer._radius), 1), layer.options);
      const p = layer._point;
      ctx.drawImage(image, Math.round(p.x) - size / 2, Math.round(p.y) - size / 2, size, size);
    }
    self._drawing = false;
    ctx.restore();
  }
}

interface LeadLayer {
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

// Lowest band first and, within a band, lowest score first: the best leads are drawn on top.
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
  // No fading in of tiles: each step of the fade would repaint the whole map on the CPU.
  const map = L.map(el, {
    renderer,
    preferCanvas: true,
    zoomControl: true,
    attributionControl: true,
    worldCopyJump: true,
    fadeAnimation: false,
  });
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
