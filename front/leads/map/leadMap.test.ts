// @vitest-environment jsdom
// The map's rules, and its markers, tooltips, pop-ups and clicks on real Leaflet (SVG here:
// jsdom has no canvas; the canvas itself is drawn in the window benchmark and end-to-end test).

import * as L from 'leaflet';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { openUrl } from '../../../framework/js/opener';
import { MarkerCanvas, leadLayer, routeMapClicks } from './leafletMap';
import { LEGEND, mapView, markerRadius, markerStyle } from './mapStyle';
import type { LeadSummary } from '../shared/types';

vi.mock('../../../framework/js/opener', () => ({ openUrl: vi.fn(async () => {}) }));

function lead(over: Partial<LeadSummary> = {}): LeadSummary {
  return {
    id: 'l1',
    placeId: null,
    sentAt: null,
    name: 'Rye & Co',
    address: '1 Main St, Springfield, PA',
    lat: 40,
    lng: -75,
    industry: 'Bakery',
    distanceKm: 2,
    status: 'new',
    score: 50,
    tags: [],
    email: '',
    contactName: '',
    snapshotSlug: '',
    createdAt: '2026-12-01T10:00:00.000Z',
    event: null,
    shows: [],
    audited: true,
    ...over,
  };
}

const PINK = '#e0457b';
const AMBER = '#f0a33c';
const BLUE = '#7fb5c9';
const GREY = '#9a98a3';

describe('markers', () => {
  it.each([
    { name: 'audited 70 is pink', audited: true, score: 70, fill: PINK, hollow: false, radius: 9 },
    { name: 'audited 69 is amber', audited: true, score: 69, fill: AMBER, hollow: false, radius: 9 },
    { name: 'audited 45 is amber', audited: true, score: 45, fill: AMBER, hollow: false, radius: 8 },
    { name: 'audited 44 is blue', audited: true, score: 44, fill: BLUE, hollow: false, radius: 8 },
    { name: 'audited 100 is the largest', audited: true, score: 100, fill: PINK, hollow: false, radius: 10 },
    { name: 'audited 0 is the smallest', audited: true, score: 0, fill: BLUE, hollow: false, radius: 6 },
    { name: 'unaudited with a stored score is grey and hollow', audited: false, score: 85, fill: GREY, hollow: true, radius: 6 },
  ])('$name', ({ audited, score, fill, hollow, radius }) => {
    expect(markerStyle({ audited, score })).toMatchObject({ fill, hollow });
    expect(markerRadius({ audited, score })).toBe(radius);
  });

  it('has a legend entry for each band, the unaudited one hollow', () => {
    expect(LEGEND.map((l) => [l.label, l.style.fill, l.style.hollow])).toEqual([
      ['70+', PINK, false],
      ['45–69', AMBER, false],
      ['under 45', BLUE, false],
      ['not audited', GREY, true],
    ]);
  });
});

describe('the view', () => {
  const home = { lat: 40, lng: -75 };
  const far = { lat: 41, lng: -76 };
  it.each([
    { name: 'nothing placed: the whole country', points: [], view: { center: [39.5, -98.35], zoom: 4 } },
    { name: 'one point: close up', points: [far], view: { center: [41, -76], zoom: 13 } },
    {
      name: 'home and a lead: both, padded, at most zoom 14',
      points: [home, far],
      view: { bounds: [[40, -75], [41, -76]], padding: 30, maxZoom: 14 },
    },
  ])('$name', ({ points, view }) => {
    expect(mapView(points)).toEqual(view);
  });
});

// ---- on Leaflet ----

const maps: L.Map[] = [];
afterEach(() => {
  for (const m of maps.splice(0)) m.remove();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
  vi.mocked(openUrl).mockClear();
});

function leafletMap() {
  const el = document.createElement('div');
  document.body.append(el);
  const map = L.map(el).setView([40, -75], 10);
  maps.push(map);
  return { el, map, layer: leadLayer(map, L.svg()) };
}

const MARKUP = '<img src=x onerror="alert(1)"><b>Rye</b> & "Co"';

describe('drawn on the map', () => {
  it('draws each placed lead, home with its radius, and redraws from scratch', () => {
    const { layer } = leafletMap();
    const points = layer.draw([lead(), lead({ id: 'l2', lat: null, lng: null }), lead({ id: 'l3', lat: 40.2 })], { lat: 40.1, lng: -75.1 }, 25);
    expect(points).toEqual([
      { lat: 40.1, lng: -75.1 },
      { lat: 40, lng: -75 },
      { lat: 40.2, lng: -75 },
    ]);
    const layers = layer.group.getLayers();
    expect(layers).toHaveLength(4);
    const radius = layers[0] as L.Circle;
    expect(radius.getRadius()).toBe(25_000);
    expect(radius.options).toMatchObject({ dashArray: '4 6', fill: false, interactive: false, weight: 1, color: '#8a88a0' });
    expect((layers[1] as L.CircleMarker).options).toMatchObject({ radius: 6, weight: 3, fillColor: '#ffffff' });
    expect((layers[2] as L.CircleMarker).options).toMatchObject({ radius: 8, weight: 2, fillColor: AMBER, fillOpacity: 0.85 });

    layer.draw([lead({ audited: false })], null, 25);
    const [only] = layer.group.getLayers() as L.CircleMarker[];
    expect(layer.group.getLayers()).toHaveLength(1);
    expect(only!.options).toMatchObject({ fillColor: GREY, fillOpacity: 0.15 });
  });

  it('keeps markup in a lead’s name as text in its tooltip and pop-up', () => {
    const { el, map, layer } = leafletMap();
    const tagged = lead({
      name: MARKUP,
      industry: '<i>Bakery</i>',
      tags: [
        { group: 'signal', value: 'New <script>owner</script>', trigger: true },
        { group: 'signal', value: 'Hiring', trigger: true },
        { group: 'gap', value: 'Dark hero', severity: 'high' },
      ],
    });
    layer.draw([tagged], { lat: 40.1, lng: -75.1 }, 10);
    const [, dot, marker] = layer.group.getLayers() as L.CircleMarker[];

    marker!.fire('mouseover', { latlng: marker!.getLatLng() }, true);
    const tip = el.querySelector('.leaflet-tooltip')!;
    expect(tip.textContent).toBe(MARKUP);
    expect(tip.querySelector('img, b')).toBeNull();
    dot!.fire('mouseover', { latlng: dot!.getLatLng() }, true);
    expect(el.querySelector('.leaflet-tooltip')!.textContent).toBe('Home');

    marker!.fire('click', { latlng: marker!.getLatLng() }, true);
    const pop = el.querySelector('.leaflet-popup-content')!;
    expect(pop.querySelector('strong')!.textContent).toBe(MARKUP);
    expect(pop.querySelector('img, b, i, script')).toBeNull();
    expect([...pop.querySelectorAll('.map-pop-line, .map-pop-tags')].map((n) => n.textContent)).toEqual([
      '<i>Bakery</i> · score 50',
      'New <script>owner</script>, Hiring',
    ]);
    expect(pop.querySelector('button')!.textContent).toBe('Open lead');
    expect(pop.querySelector('button')!.getAttribute('data-lead-id')).toBe('l1');

    // Home has no pop-up.
    map.closePopup();
    dot!.fire('click', { latlng: dot!.getLatLng() }, true);
    expect(el.querySelector('.leaflet-popup')).toBeNull();
  });

  it.each([
    { name: 'audited', over: {}, line: 'Bakery · score 50' },
    { name: 'not audited', over: { audited: false, score: 80 }, line: 'Bakery · not audited' },
    { name: 'without an industry', over: { industry: '' }, line: 'score 50' },
  ])('says the score in the pop-up: $name', ({ over, line }) => {
    const { el, layer } = leafletMap();
    layer.draw([lead(over)], null, 10);
    const [marker] = layer.group.getLayers() as L.CircleMarker[];
    marker!.fire('click', { latlng: marker!.getLatLng() }, true);
    expect(el.querySelector('.map-pop-line')!.textContent).toBe(line);
    expect(el.querySelector('.map-pop-tags')).toBeNull();
  });
});

describe('the marker canvas', () => {
  // 2D contexts that write down what they paint: a sprite's circle, and on the map's canvas each
  // sprite copied (as its circle) and each path Leaflet strokes itself.
  function recordingCanvases() {
    const circles = new Map<HTMLCanvasElement, { fill: string; stroke: string; alpha: number[] }>();
    const painted: { canvas: HTMLCanvasElement; what: unknown[] }[] = [];
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
      const canvas = this;
      const state: Record<string | symbol, unknown> = {};
      const circle = { fill: '', stroke: '', alpha: [] as number[] };
      let dash: number[] = [];
      return new Proxy(state, {
        get(target, key) {
          if (key in target) return target[key];
          if (key === 'setLineDash') return (d: number[]) => (dash = d);
          if (key === 'fill')
            return () => {
              circle.fill = String(target.fillStyle);
              circle.alpha.push(Number(target.globalAlpha));
              circles.set(canvas, circle);
            };
          if (key === 'stroke')
            return () => {
              circle.stroke = String(target.strokeStyle);
              circles.set(canvas, circle);
              painted.push({ canvas, what: ['path', String(target.strokeStyle), dash.join(' ')] });
            };
          if (key === 'drawImage')
            return (image: HTMLCanvasElement, x: number, y: number, w: number) => {
              const c = circles.get(image)!;
              painted.push({ canvas, what: ['marker', c.fill, c.stroke, c.alpha[0], w] });
            };
          return () => {};
        },
      }) as unknown as RenderingContext;
    } as typeof HTMLCanvasElement.prototype.getContext);
    // What reached the map's canvas (the renderer's), not the sprites'.
    return (map: HTMLCanvasElement) => painted.filter((p) => p.canvas === map).map((p) => p.what);
  }

  it('copies one drawn circle per look and size for every marker, the best leads last', async () => {
    const paintedOn = recordingCanvases();
    const el = document.createElement('div');
    Object.defineProperty(el, 'clientWidth', { value: 800 });
    Object.defineProperty(el, 'clientHeight', { value: 600 });
    document.body.append(el);
    const renderer = new MarkerCanvas();
    const map = L.map(el, { renderer }).setView([40, -75], 10);
    maps.push(map);
    const layer = leadLayer(map, renderer);
    const onMap = () => paintedOn((renderer as unknown as { _container: HTMLCanvasElement })._container);
    layer.draw(
      [
        lead({ id: 'top', score: 90, lat: 40.01 }),
        lead({ id: 'new', score: 80, audited: false, lat: 40.02 }),
        lead({ id: 'low', score: 20, lat: 40.03 }),
        lead({ id: 'good', score: 75, lat: 40.04 }),
        lead({ id: 'new2', score: 10, audited: false, lat: 40.05 }),
      ],
      { lat: 40, lng: -75 },
      10,
    );
    // The canvas paints on the next frame.
    await vi.waitFor(() => expect(onMap().filter((p) => p[0] === 'marker')).toHaveLength(6));
    // Sprite sides: 2 × (radius + half the outline + 1).
    expect(onMap().filter((p) => p[0] === 'marker')).toEqual([
      ['marker', '#ffffff', '#000000', 1, 18],
      ['marker', GREY, '#6a6872', 0.15, 16],
      ['marker', GREY, '#6a6872', 0.15, 16],
      ['marker', BLUE, '#3f7f96', 0.85, 18],
      ['marker', PINK, '#a3164a', 0.85, 22],
      ['marker', PINK, '#a3164a', 0.85, 24],
    ]);
    // The dashed radius is Leaflet's own path, drawn first.
    expect(onMap()[0]).toEqual(['path', '#8a88a0', '4 6']);
    // The order a click searches in is the order drawn: the higher score wins where two overlap.
    const order = (layer.group.getLayers() as L.CircleMarker[]).slice(2).map((m) => m.getLatLng().lat);
    expect(order).toEqual([40.05, 40.02, 40.03, 40.04, 40.01]);
  });
});

describe('clicks in the map', () => {
  function box(html: string) {
    const el = document.createElement('div');
    el.innerHTML = html;
    document.body.append(el);
    const onOpen = vi.fn();
    const stop = routeMapClicks(el, onOpen);
    const click = (selector: string) => {
      const e = new MouseEvent('click', { bubbles: true, cancelable: true });
      el.querySelector(selector)!.dispatchEvent(e);
      return e.defaultPrevented;
    };
    return { onOpen, stop, click };
  }

  it('opens web links in the browser and never lets the view navigate', () => {
    const { click, onOpen } = box(
      '<a id="web" href="https://www.openstreetmap.org/copyright"><span>OpenStreetMap contributors</span></a>' +
        '<a id="js" href="javascript:alert(1)">x</a><a id="file" href="file:///etc/passwd">y</a><a id="own" href="#close">×</a>',
    );
    expect(click('#web span')).toBe(true);
    expect(openUrl).toHaveBeenCalledWith('https://www.openstreetmap.org/copyright');
    expect(click('#js')).toBe(true);
    expect(click('#file')).toBe(true);
    expect(openUrl).toHaveBeenCalledTimes(1);
    // Leaflet's own buttons are left to it.
    expect(click('#own')).toBe(false);
    expect(onOpen).not.toHaveBeenCalled();
  });

  it('hands the "Open lead" button’s id to onOpen, until stopped', () => {
    const { click, onOpen, stop } = box('<div class="map-pop"><button data-lead-id="lead-7">Open lead</button></div>');
    click('button');
    expect(onOpen).toHaveBeenCalledWith('lead-7');
    stop();
    click('button');
    expect(onOpen).toHaveBeenCalledTimes(1);
  });
});
