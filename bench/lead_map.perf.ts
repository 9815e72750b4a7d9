// The lead map with 5,000 leads in the real window: drawing every marker with the map's one
// canvas renderer against Leaflet's SVG renderer on the same leads (the peer, same run), and the
// frames while the map pans with its tiles coming through the HTTP bridge and the test web proxy
// from a loopback tile stub.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { type TileStub, startTileStub } from '../tests/js/tileStub';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { type ProxiedWindow, hostPort, windowBehindProxy } from '../tests/e2e/webproxy';
import { machineLine, median, ms1, report } from './figures';
import { random } from './random';

const LEADS = 5000;
const RUNS = 7;
const DRAW_GOAL = 0.3;
// One frame at 60 Hz: the window's frames can't come closer together than that.
const FRAME_MS = 1000 / 60;
const HOME = { lat: 39.9526, lng: -75.1652 };
const RADIUS_KM = 40;

let tiles: TileStub;
let app: ProxiedWindow;

beforeAll(async () => {
  tiles = await startTileStub();
  app = await windowBehindProxy('vistrel-bench-map-', { 'tile.openstreetmap.org': hostPort(tiles.url) });
  await app.session.setWindowRect({ width: 1400, height: 900 });
});

afterAll(async () => {
  await app?.close();
  await tiles?.close();
});

// Leads spread over a metro area, a third unaudited, scores across the bands.
function leads() {
  const rnd = random(118);
  return Array.from({ length: LEADS }, (_, i) => {
    const r = Math.sqrt(rnd()) * 0.55;
    const a = rnd() * 2 * Math.PI;
    return {
      id: `l${i}`,
      placeId: null,
      name: `Lead ${i}`,
      address: '',
      lat: HOME.lat + r * Math.sin(a),
      lng: HOME.lng + r * 1.3 * Math.cos(a),
      industry: 'Cafe',
      distanceKm: null,
      status: 'new',
      score: Math.floor(rnd() * 101),
      tags: [],
      email: '',
      contactName: '',
      snapshotSlug: '',
      createdAt: '2026-12-01T10:00:00.000Z',
      event: null,
      shows: [],
      audited: rnd() > 0.33,
    };
  });
}

// In the window: a fixed box over the app, Leaflet's style sheet, and helpers.
const SETUP = `
  const [data, home, radiusKm, css, kinds, runs] = args;
  const style = document.createElement('style');
  style.textContent = css;
  document.head.append(style);
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;left:0;top:0;width:1200px;height:760px;z-index:99999;background:#eee';
  document.body.append(box);
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const L = map.L;
  const points = [home, ...data.map((l) => ({ lat: l.lat, lng: l.lng }))];
  function mapIn(renderer) {
    const el = document.createElement('div');
    el.style.cssText = 'position:absolute;inset:0';
    box.append(el);
    const m = L.map(el, { renderer });
    map.fitView(m, map.mapView(points));
    return { el, m };
  }`;

// Time from the draw call until two frames later (the canvas draws on the next frame; the SVG
// paths are laid out and painted before the second), on a map already at the fitted view.
const DRAW_BODY = `${SETUP}
  const out = { canvas: [], plain: [], svg: [], canvasJs: [], plainJs: [], svgJs: [], canvasRedraw: [], plainRedraw: [] };
  for (let run = 0; run < runs + 1; run++) {
    for (const kind of kinds) {
      const renderer = kind === 'canvas' ? new map.MarkerCanvas() : kind === 'plain' ? L.canvas() : L.svg();
      const { el, m } = mapIn(renderer);
      const layer = map.leadLayer(m, renderer);
      await frame(); await frame();
      const t = performance.now();
      layer.draw(data, home, radiusKm);
      const js = performance.now() - t;
      await frame(); await frame();
      const ms = performance.now() - t;
      if (layer.group.getLayers().length !== data.length + 2) throw new Error('not every marker was drawn');
      // A whole repaint of the canvas, as after each pan or zoom.
      if (kind !== 'svg' && run > 0) {
        const r0 = performance.now();
        renderer._redraw();
        out[kind + 'Redraw'].push(performance.now() - r0);
      }
      m.remove(); el.remove();
      // The first round warms the code paths up.
      if (run > 0) { out[kind].push(ms); out[kind + 'Js'].push(js); }
    }
  }
  box.remove(); style.remove();
  return out;`;

// Frame-to-frame times while the map pans back and forth, each pan animated over 0.4 s; with the
// real map (tiles through the bridge), the markers alone on Leaflet's SVG renderer, or an empty map.
const PAN_BODY = `${SETUP}
  const out = {};
  for (const kind of kinds) {
    let m, el, tilesLoaded = 0;
    if (kind === 'canvas') {
      el = document.createElement('div');
      el.style.cssText = 'position:absolute;inset:0';
      box.append(el);
      const view = map.createLeadMap(el, () => {});
      view.show(data, home, radiusKm);
      m = view.map;
      m.eachLayer((l) => l.on && l.on('tileload', () => tilesLoaded++));
      out.destroy = () => view.destroy();
    } else {
      const renderer = L.svg();
      ({ el, m } = mapIn(renderer));
      if (kind === 'svg') map.leadLayer(m, renderer).draw(data, home, radiusKm);
    }
    // Let the first tiles arrive and the first draw settle.
    for (let i = 0; i < 90; i++) await frame();
    const deltas = [];
    let last = null;
    let running = true;
    const tick = (t) => { if (last !== null) deltas.push(t - last); last = t; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const steps = [[320, 0], [0, 220], [-320, 0], [0, -220]];
    for (let i = 0; i < 16; i++) {
      await new Promise((r) => { m.once('moveend', r); m.panBy(steps[i % 4], { animate: true, duration: 0.4 }); });
    }
    running = false;
    await frame();
    if (kind === 'canvas') out.destroy(); else m.remove();
    el.remove();
    out[kind] = { deltas, tilesLoaded };
  }
  delete out.destroy;
  box.remove(); style.remove();
  return out;`;

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)]!;

it(`draws ${LEADS} leads on one canvas within ${DRAW_GOAL} of the SVG renderer's time, and pans at the frame rate`, async () => {
  const code = await bundle(
    `export * as L from '${root}/node_modules/leaflet/dist/leaflet-src.js';
     export { MarkerCanvas, createLeadMap, fitView, leadLayer } from '${root}/front/leads/map/leafletMap';
     export { mapView } from '${root}/front/leads/map/mapStyle';`,
    { name: 'map' },
  );
  const css = readFileSync(join(root, 'node_modules/leaflet/dist/leaflet.css'), 'utf8');
  const data = leads();
  const run = <T>(body: string, kinds: string[], runs = RUNS) =>
    runBundled<T>(app.session, code, body, data, HOME, RADIUS_KM, css, kinds, runs);

  const draw = await run<Record<'canvas' | 'plain' | 'svg' | 'canvasJs' | 'plainJs' | 'svgJs' | 'canvasRedraw' | 'plainRedraw', number[]>>(DRAW_BODY, ['canvas', 'plain', 'svg']);
  expect(draw.canvas).toHaveLength(RUNS);
  const canvasMs = median(draw.canvas);
  const svgMs = median(draw.svg);
  const ratio = canvasMs / svgMs;

  const pan = await run<Record<'canvas' | 'svg' | 'bare', { deltas: number[]; tilesLoaded: number }>>(PAN_BODY, ['canvas', 'svg', 'bare']);
  const canvasP95 = pct(pan.canvas.deltas, 95);
  const svgP95 = pct(pan.svg.deltas, 95);
  const long = (xs: number[]) => xs.filter((d) => d > 2 * FRAME_MS).length;
  expect(pan.canvas.tilesLoaded).toBeGreaterThan(0);
  const agents = new Set(tiles.requests.map((r) => r.headers['user-agent']));
  expect([...agents]).toEqual(['VISTREL/1.0 (lead map; https://vistrel.app/contact)']);

  console.log({ draw, canvasP95, svgP95, tiles: tiles.requests.length });
  const section = [
    '',
    '## Lead map',
    '',
    `${LEADS} leads around one home (a third unaudited, scores across the bands) on the lead map in the real window ` +
      `(the map's modules bundled by Vite and run by WebDriver in a 1200 × 760 box over the app). Drawing: the map's ` +
      `\`leadLayer\` on its one canvas renderer (\`MarkerCanvas\`: each marker copied from a circle drawn once per look and size) ` +
      `against the same layer on Leaflet's SVG renderer (a path element per marker), same leads, same fitted view, ` +
      `same run; each the median of ${RUNS} draws after a warm-up, timed from the draw call until two frames later, so ` +
      `the canvas's drawing frame and the SVG's layout and paint are counted. Leaflet's own canvas renderer (a fill and ` +
      `a stroke per marker) is measured alongside. Panning: 16 animated pans of 0.4 s back and forth; the times ` +
      `between animation frames. The map pans with its tiles fetched through the HTTP bridge and the test web proxy ` +
      `from a loopback tile stub (${tiles.requests.length} tile requests, every one with the map's user agent). The ` +
      `window runs without the GPU compositor, so every frame of a pan repaints the map box on the CPU.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| Draw ${LEADS} markers | ≤ ${DRAW_GOAL}× the peer | ${ms1(canvasMs)} (×${ratio.toFixed(2)}; script ${ms1(median(draw.canvasJs))}) | ${ratio <= DRAW_GOAL ? 'met' : 'missed'} | Leaflet's SVG renderer: ${ms1(svgMs)} (script ${ms1(median(draw.svgJs))}) |`,
    `| Repaint of all ${LEADS} markers (after a pan or zoom) | | ${ms1(median(draw.canvasRedraw))} | | Leaflet's canvas renderer: ${ms1(median(draw.plainRedraw))}; its whole draw ${ms1(median(draw.plain))} |`,
    `| Frames while panning, 95th percentile | ≤ 16 ms (one 60 Hz frame, ${ms1(FRAME_MS)}) | ${ms1(canvasP95)} over ${pan.canvas.deltas.length} frames (median ${ms1(median(pan.canvas.deltas))}), ${long(pan.canvas.deltas)} longer than two frames | ${canvasP95 <= FRAME_MS + 0.5 ? 'met' : 'missed'} | SVG renderer, no tiles: ${ms1(svgP95)} (median ${ms1(median(pan.svg.deltas))}), ${long(pan.svg.deltas)} longer than two frames |`,
    '',
    `- The same pans of an empty map (no tiles, no markers): 95th percentile ${ms1(pct(pan.bare.deltas, 95))}, median ${ms1(median(pan.bare.deltas))}.`,
    `- Draw times, canvas: ${draw.canvas.map(ms1).join(', ')}; SVG: ${draw.svg.map(ms1).join(', ')}.`,
    machineLine(),
    '',
  ].join('\n');
  report(section);
});
