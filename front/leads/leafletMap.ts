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
      for (const lead of leads) {
        if (!placed(lead)) continue;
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
  const renderer = L.canvas();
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
