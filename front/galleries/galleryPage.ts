// The client's gallery page (index.html in the gallery's folder on the clients site) and the short
// page that replaces it once the gallery has closed.
//
// All photo data is inline. The grid is windowed: the script works out every photo's box from its
// known aspect ratio (a masonry of columns, each photo into the shortest column so the order still
// reads across) and keeps only the figures within two screens of the viewport in the document, so
// a page of a thousand photos builds and paints like one of two dozen.

import { escapeHtml } from '../core/lib/html';
import type { Settings } from '../core/settings/settings';
import { themeOf } from '../core/settings/theme';
import { clientPageShell, inboxPhpPath, postScript, simpleMarkdown } from '../pages/clientSite';
import { httpLink, scriptJson } from '../pages/pageParts';
import { formatMoney } from '../work/shared/money';
import {
  type Gallery,
  type GalleryPhoto,
  type LockState,
  bareName,
  cleanFolderName,
  hasFullSize,
  isSafeId,
  shortHash,
  variantTime,
  zipInfo,
  zipName,
} from './galleries';

export const CLOSED_TEXT = 'This gallery has closed. Reply to my email if you need the photos again.';
export const PRINT_LOCKED_TEXT = 'Printing is turned on once the gallery is paid in full.';

// The thumbnail's longest side.
const THUMB_SIDE = 1200;
const MAX_COLS = 12;

type DownloadKind = 'full' | 'web' | 'none';

interface PagePhoto {
  id: string;
  w: number;
  h: number;
  n: string;
  s: string;
}

interface PageData {
  slug: string;
  inbox: string;
  dl: DownloadKind;
  exp: string | null;
  photos: PagePhoto[];
  v: string;
  // The gallery's file key, for the full-size files' names: only while the page offers them.
  k?: string;
}

// At least 1,000,000,000 bytes in GB with one decimal, else whole MB (never 0). A size that rounds
// to 1000 MB reads as "1.0 GB".
export function formatZipSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  const mb = Math.round(n / 1e6);
  if (n >= 1e9 || mb >= 1000) return `${(n / 1e9).toFixed(1)} GB`;
  return `${Math.max(1, mb)} MB`;
}

const isDownloadKind = (v: unknown): v is DownloadKind => v === 'full' || v === 'web' || v === 'none';

// A stored size the layout can divide by: a positive finite number, else the 3 : 2 fallback.
const side = (v: number | null, fallback: number) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : fallback);

// The download name: the file name without its last extension, as a JPEG.
const downloadName = (fileName: string): string => `${bareName(fileName)}.jpg`;

// Whether the page may name the full-size files and the zip: an open gallery with full downloads,
// files under its key, and its closing date not yet passed. Past it the page's script hides the
// downloads too, but a page built after the date never carries the names at all.
function offersFullSize(gallery: Gallery, lock: LockState): boolean {
  const closes = gallery.expiresAt ? Date.parse(gallery.expiresAt) : Number.NaN;
  return !lock.locked && gallery.downloads === 'full' && isSafeId('fileKey', gallery.fileKey) && !(Date.now() > closes);
}

// What a photo's download link may offer: only files that are on the site and may be named, so
// full downloads over copies without full-size files (not yet sent again) offer the large copy.
function downloadsOf(gallery: Gallery, lock: LockState): DownloadKind {
  if (lock.locked || !isDownloadKind(gallery.downloads)) return 'none';
  if (gallery.downloads !== 'full') return gallery.downloads;
  return hasFullSize(gallery.variant) && offersFullSize(gallery, lock) ? 'full' : 'web';
}

function pageData(gallery: Gallery, photos: readonly GalleryPhoto[], lock: LockState): PageData {
  const shown = photos.filter((p) => p.uploaded).sort((a, b) => a.sort - b.sort);
  const dl = downloadsOf(gallery, lock);
  return {
    slug: gallery.slug,
    inbox: inboxPhpPath(2),
    dl,
    ...(dl === 'full' ? { k: gallery.fileKey } : {}),
    exp: gallery.expiresAt || null,
    photos: shown.map((p) => ({
      id: p.id,
      w: side(p.width, 3),
      h: side(p.height, 2),
      n: downloadName(p.fileName),
      s: shortHash(p.srcSig).slice(0, 6),
    })),
    v: encodeURIComponent(variantTime(gallery.variant)),
  };
}

function pageCss(settings: Settings, locked: boolean): string {
  const t = themeOf(settings);
  const gap = t.galleryGap ?? 10;
  const heartRadius = t.btnRadius ?? 999;
  const lightbox = t.lightboxBg ?? 'rgba(10,10,12,.96)';
  return [
    '[hidden]{display:none!important}',
    `main{max-width:${t.galleryWidth ?? 1440}px}`,
    '@media (max-width:767px){main{padding-left:10px;padding-right:10px}}',
    '.note{display:flex;gap:14px 20px;align-items:center;justify-content:space-between;flex-wrap:wrap}',
    '.note p{margin:0;flex:1 1 320px}',
    '.tools{display:flex;flex-wrap:wrap;align-items:center;gap:8px 14px;margin:22px 0 12px;color:var(--muted);font-size:14px}',
    '.tools .grow{flex:1}',
    '#favn{color:var(--ink);font-weight:600}',
    '.small{font-size:14px}',
    '.printonly{display:none}',
    '#grid{position:relative}',
    '#grid figure{position:absolute;margin:0;overflow:hidden;background:var(--line);cursor:zoom-in}',
    '#grid .ar{display:block}',
    '#grid img{position:absolute;top:0;left:0;width:100%;height:100%;object-fit:cover;display:block;opacity:0;transition:opacity .4s}',
    '#grid img.in{opacity:1}',
    '#grid .muted{position:static}',
    `.heart{position:absolute;right:6px;bottom:6px;width:34px;height:34px;padding:0;border:0;border-radius:${heartRadius}px;` +
      'background:rgba(0,0,0,.45);color:#fff;font-size:18px;line-height:34px;text-align:center;cursor:pointer}',
    `#lb{position:fixed;top:0;left:0;width:100%;height:100%;max-width:none;max-height:none;margin:0;padding:16px;border:0;background:${lightbox};` +
      'display:none;flex-direction:column;align-items:center;justify-content:center;gap:14px}',
    '#lb[open]{display:flex}',
    `#lb::backdrop{background:${lightbox}}`,
    '#lbimg{max-width:94vw;max-height:82vh;object-fit:contain;display:block}',
    '#lb .bar{display:flex;flex-wrap:wrap;gap:10px;justify-content:center}',
    locked
      ? '#grid img,#lbimg{-webkit-user-drag:none;user-select:none;-webkit-user-select:none;-webkit-touch-callout:none;pointer-events:none}\n' +
        '@media print{#grid,#lb,.note{display:none!important}.printonly{display:block}}'
      : '',
  ]
    .filter(Boolean)
    .join('\n');
}

// Locked pages only: no context menu on the photos, no dragging them out, no Save or Print keys.
const LOCK_SCRIPT = `(function () {
  function stop(e) { e.preventDefault(); }
  ["grid", "lb"].forEach(function (id) {
    var el = document.getElementById(id);
    if (el) el.addEventListener("contextmenu", stop);
  });
  document.addEventListener("dragstart", function (e) {
    if (e.target && e.target.tagName === "IMG") e.preventDefault();
  });
  document.addEventListener("keydown", function (e) {
    if ((e.metaKey || e.ctrlKey) && /^[sp]$/i.test(e.key || "")) e.preventDefault();
  });
})();`;

// Reads D (the page data) and L (columns, gap, image sizes); posts through vl. Plain old
// JavaScript for any browser. Every storage access and post may fail; the page works without them.
const PAGE_SCRIPT = `(function () {
  var $ = function (id) { return document.getElementById(id); };
  var P = D.photos, grid = $("grid"), lb = $("lb"), FAV_KEY = "f" + D.slug;
  var raf = window.requestAnimationFrame ? function (f) { window.requestAnimationFrame(f); } : function (f) { setTimeout(f, 16); };
  function post(kind, data) {
    try { vl(D.inbox, D.slug, kind, data).catch(function () {}); } catch (e) {}
  }

  var favs = {};
  try {
    var saved = JSON.parse(localStorage.getItem(FAV_KEY) || "{}");
    if (saved && typeof saved === "object" && !(saved instanceof Array)) favs = saved;
  } catch (e) {}

  // Past the closing date the page offers nothing until the closed page replaces it: the
  // downloads, the hearts and every trace of the photos leave the document, and the data too.
  if (D.exp) {
    var end = Date.parse(D.exp);
    if (!isNaN(end) && Date.now() > end) {
      var closed = document.createElement("p");
      closed.className = "muted";
      closed.textContent = ${JSON.stringify(CLOSED_TEXT)};
      grid.textContent = "";
      grid.appendChild(closed);
      ["zipnote", "count", "favn", "favonly", "lb", "gd"].forEach(function (id) {
        var el = $(id);
        if (el) el.parentNode.removeChild(el);
      });
      P.length = 0;
      D = G = null;
      return;
    }
  }

  // Who this browser is to the heart counts: a visitor takes back only the hearts it gave.
  // Without storage it lasts the visit.
  var me = "";
  try { me = JSON.parse(localStorage.getItem("u" + D.slug) || '""'); } catch (e) {}
  if (typeof me !== "string" || !/^[a-z0-9]{16}$/.test(me)) {
    me = "";
    var c = window.crypto && window.crypto.getRandomValues ? window.crypto.getRandomValues(new Uint8Array(16)) : null;
    for (var m = 0; m < 16; m++) me += "abcdefghijklmnopqrstuvwxyz0123456789".charAt((c ? c[m] : Math.floor(Math.random() * 256)) % 36);
    try { localStorage.setItem("u" + D.slug, JSON.stringify(me)); } catch (e) {}
  }

  var seen = false;
  try { seen = !!sessionStorage.getItem("v" + D.slug); } catch (e) {}
  if (!seen) {
    try { sessionStorage.setItem("v" + D.slug, "1"); } catch (e) {}
    post("view", { t: "gallery" });
  }

  function isFav(p) { return favs[p.id] === true; }
  function heart(on) { return on ? "\\u2665" : "\\u2661"; }
  function src(kind, p) {
    var key = kind === "f" ? "-" + encodeURIComponent(D.k) : "";
    return kind + "-" + encodeURIComponent(p.id) + key + ".jpg?v=" + D.v + p.s;
  }

  // ---- the windowed masonry ----
  var order = [], only = false;
  var cols = 0, width = -1, assign = null, boxes = [];
  var live = {}, loaded = {};
  for (var i = 0; i < P.length; i++) order.push(i);

  function colCount() {
    var w = window.innerWidth || document.documentElement.clientWidth || 0;
    return w <= 767 ? 1 : w <= 1024 ? 2 : L.cols;
  }
  function gridWidth() { return grid.clientWidth || window.innerWidth || 0; }

  // Columns are chosen by summed aspect ratio, so they depend only on the column count and the
  // photos shown; the pixel boxes follow the grid's width.
  function place() {
    var n = colCount(), c, k;
    if (n !== cols || !assign) {
      cols = n;
      assign = [];
      var sums = [];
      for (c = 0; c < n; c++) sums.push(0);
      for (k = 0; k < order.length; k++) {
        var p = P[order[k]], best = 0;
        for (c = 1; c < n; c++) if (sums[c] < sums[best]) best = c;
        assign.push(best);
        sums[best] += p.h / p.w;
      }
    }
    width = gridWidth();
    var cw = Math.max(0, (width - L.gap * (cols - 1)) / cols), tops = [], tallest = 0;
    for (c = 0; c < cols; c++) tops.push(0);
    boxes = [];
    for (k = 0; k < order.length; k++) {
      var q = P[order[k]], col = assign[k], h = cw * q.h / q.w;
      boxes.push({ i: order[k], x: col * (cw + L.gap), y: tops[col], w: cw, h: h });
      tops[col] += h + L.gap;
      if (tops[col] > tallest) tallest = tops[col];
    }
    grid.style.height = Math.max(0, tallest - L.gap) + "px";
  }

  function figure(i) {
    var p = P[i];
    var f = document.createElement("figure"), ar = document.createElement("div");
    var img = document.createElement("img"), b = document.createElement("button");
    f.setAttribute("data-i", String(i));
    f.tabIndex = 0;
    ar.className = "ar";
    ar.style.paddingTop = (p.h / p.w * 100) + "%";
    img.setAttribute("loading", "lazy");
    img.setAttribute("decoding", "async");
    img.setAttribute("sizes", L.sizes);
    img.setAttribute("srcset", src("t", p) + " " + Math.round(p.w / Math.max(p.w, p.h) * ${THUMB_SIDE}) + "w, " + src("l", p) + " " + p.w + "w");
    img.alt = "";
    if (loaded[i]) img.className = "in";
    else img.onload = function () { loaded[i] = true; img.className = "in"; };
    img.src = src("t", p);
    b.type = "button";
    b.className = "heart";
    b.setAttribute("aria-label", "Favorite");
    b.setAttribute("aria-pressed", String(isFav(p)));
    b.textContent = heart(isFav(p));
    f.appendChild(ar);
    f.appendChild(img);
    f.appendChild(b);
    return f;
  }

  // Only the figures within two screens above and below the viewport stay in the document.
  function render() {
    var top = grid.getBoundingClientRect().top, vh = window.innerHeight || 800;
    var from = -top - 2 * vh, to = -top + 3 * vh, want = {}, i, k;
    for (k = 0; k < boxes.length; k++) {
      var b = boxes[k];
      if (b.y + b.h >= from && b.y <= to) want[b.i] = b;
    }
    for (i in live) if (!want[i]) { grid.removeChild(live[i]); delete live[i]; }
    for (i in want) {
      var f = live[i] || figure(Number(i)), at = want[i];
      f.style.left = at.x + "px";
      f.style.top = at.y + "px";
      f.style.width = at.w + "px";
      if (!live[i]) { grid.appendChild(f); live[i] = f; }
    }
  }

  var queued = false, dirty = false;
  function frame(relayout) {
    if (relayout) dirty = true;
    if (queued) return;
    queued = true;
    raf(function () {
      queued = false;
      // A scroll bar that came or went changes the grid's width without a window resize.
      if (dirty || gridWidth() !== width || colCount() !== cols) place();
      dirty = false;
      render();
    });
  }
  window.addEventListener("scroll", function () { frame(false); });
  window.addEventListener("resize", function () { frame(true); });
  if (window.ResizeObserver) new ResizeObserver(function () { frame(false); }).observe(grid);

  function relayout() {
    assign = null;
    place();
    // The grid's new height may have brought a scroll bar that narrows it.
    if (gridWidth() !== width) place();
    render();
  }

  // ---- favourites ----
  function showCount() {
    var n = 0;
    for (var k = 0; k < P.length; k++) if (isFav(P[k])) n++;
    $("favn").textContent = n ? n + " favorite" + (n === 1 ? "" : "s") : "";
    // Still offered while filtered, so the way back to all photos never disappears.
    $("favonly").hidden = !(n > 0 || only);
  }

  var cur = -1;
  function isOpen() { return lb.hasAttribute("open"); }
  function lbFav() { $("lbfav").textContent = heart(isFav(P[order[cur]])) + " Favorite"; }

  function toggle(i) {
    var p = P[i], on = !isFav(p);
    favs[p.id] = on;
    try { localStorage.setItem(FAV_KEY, JSON.stringify(favs)); } catch (e) {}
    showCount();
    post("fav", { id: p.id, on: on, u: me });
    var b = live[i] && live[i].querySelector(".heart");
    if (b) { b.textContent = heart(on); b.setAttribute("aria-pressed", String(on)); }
    if (isOpen() && order[cur] === i) lbFav();
  }

  // ---- the lightbox ----
  var overflow = "";
  function show(k) {
    if (!order.length) return;
    cur = ((k % order.length) + order.length) % order.length;
    var p = P[order[cur]], dl = $("lbdl");
    $("lbimg").src = src("l", p);
    lbFav();
    if (D.dl === "none") dl.hidden = true;
    else {
      dl.hidden = false;
      dl.href = src(D.dl === "full" ? "f" : "l", p);
      dl.setAttribute("download", p.n);
    }
    if (isOpen()) return;
    overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    if (typeof lb.showModal === "function") {
      try { lb.showModal(); } catch (e) { lb.setAttribute("open", ""); }
    } else lb.setAttribute("open", "");
  }
  function restore() { document.body.style.overflow = overflow; }
  function close() {
    if (!isOpen()) return;
    if (typeof lb.close === "function") lb.close();
    if (isOpen()) lb.removeAttribute("open");
    restore();
  }
  // Closed by the browser itself (Escape on a modal dialog).
  lb.addEventListener("close", restore);

  grid.addEventListener("click", function (e) {
    var t = e.target, f = t && t.closest ? t.closest("figure") : null;
    if (!f) return;
    var i = Number(f.getAttribute("data-i"));
    if (t.closest(".heart")) toggle(i);
    else show(order.indexOf(i));
  });
  grid.addEventListener("keydown", function (e) {
    var t = e.target;
    if ((e.key === "Enter" || e.key === " ") && t && t.tagName === "FIGURE") {
      e.preventDefault();
      show(order.indexOf(Number(t.getAttribute("data-i"))));
    }
  });
  $("lbp").addEventListener("click", function () { show(cur - 1); });
  $("lbn").addEventListener("click", function () { show(cur + 1); });
  $("lbx").addEventListener("click", close);
  $("lbfav").addEventListener("click", function () { if (cur >= 0) toggle(order[cur]); });
  lb.addEventListener("click", function (e) { if (e.target === lb) close(); });
  document.addEventListener("keydown", function (e) {
    if (!isOpen()) return;
    if (e.key === "Escape") { e.preventDefault(); close(); }
    else if (e.key === "ArrowLeft") show(cur - 1);
    else if (e.key === "ArrowRight") show(cur + 1);
  });

  // The shown set is fixed when the button is pressed, so un-hearting a photo doesn't pull it
  // out from under the pointer.
  $("favonly").addEventListener("click", function () {
    only = !only;
    this.textContent = only ? "Show all" : "Show favorites";
    order = [];
    for (var k = 0; k < P.length; k++) if (!only || isFav(P[k])) order.push(k);
    relayout();
    showCount();
  });

  showCount();
  relayout();
})();`;

export function galleryHtml(
  settings: Settings,
  gallery: Gallery,
  photos: readonly GalleryPhoto[],
  projectPageUrl: string,
  lock: LockState,
): string {
  const locked = lock.locked;
  const data = pageData(gallery, photos, lock);
  const count = data.photos.length;
  const zip = offersFullSize(gallery, lock) ? zipInfo(gallery) : null;
  const project = httpLink(projectPageUrl);
  const t = themeOf(settings);
  const cols = Math.min(MAX_COLS, Math.max(1, Math.round(Number(t.galleryCols ?? 4)) || 4));
  const layout = {
    cols,
    gap: Math.max(0, Number(t.galleryGap ?? 10) || 0),
    sizes: `(max-width:767px) 100vw, (max-width:1024px) 50vw, ${Math.round(100 / cols)}vw`,
  };

  const body: string[] = [`<h1>${escapeHtml(gallery.title)}</h1>`];
  const message = String(gallery.message ?? '');
  if (message.trim()) body.push(`<div class="msg">${simpleMarkdown(message)}</div>`);
  if (zip) {
    body.push(
      '<div class="card note" id="zipnote">' +
        `<p><strong>Your photos are ready.</strong> All ${count} at full resolution in one zip (${formatZipSize(zip.bytes)}).` +
        ' You can also open any photo to download just that one.</p>' +
        `<a class="btn" href="${zipName(gallery.fileKey)}?v=${escapeHtml(encodeURIComponent(String(zip.v)))}" download="${escapeHtml(`${cleanFolderName(gallery.title)}.zip`)}">Download all</a>` +
        '</div>',
    );
  }
  if (locked) {
    const due = lock.dueCents > 0 ? ` of ${formatMoney(lock.dueCents)}` : '';
    body.push(
      '<div class="card note">' +
        '<p><strong>These are watermarked proofs.</strong> Heart your favorites now. The full-size photos, without watermarks,' +
        ` unlock here as soon as the balance${escapeHtml(due)} is paid.</p>` +
        (project ? `<a class="btn" href="${escapeHtml(project)}">Pay the balance</a>` : '') +
        '</div>',
    );
  }
  const canDownload = !locked && data.dl !== 'none';
  body.push(
    '<div class="tools">' +
      `<span id="count">${count} photos · tap ♡ to mark favorites${canDownload ? ' · open a photo to download it' : ''}</span>` +
      '<span id="favn"></span>' +
      '<button type="button" id="favonly" class="btn ghost" hidden>Show favorites</button>' +
      '<span class="grow"></span>' +
      (project ? `<a class="small" href="${escapeHtml(project)}">Project page</a>` : '') +
      '</div>',
  );
  if (locked) body.push(`<p class="printonly">${escapeHtml(PRINT_LOCKED_TEXT)}</p>`);
  body.push('<div id="grid"></div>');
  // Data, not code: the browser's JSON reader takes a thousand photos' worth in a fraction of the
  // time the script parser takes for the same literal. `<` is escaped, so nothing in it ends the
  // element.
  body.push(`<script type="application/json" id="gd">${scriptJson({ D: data, L: layout })}</script>`);
  body.push(
    '<dialog id="lb" aria-modal="true" aria-label="Photo">' +
      '<img id="lbimg" alt="">' +
      '<div class="bar">' +
      '<button type="button" id="lbp" class="btn" aria-label="Previous">←</button>' +
      '<button type="button" id="lbfav" class="btn">♡ Favorite</button>' +
      '<a id="lbdl" class="btn" href="#" download hidden>Download</a>' +
      '<button type="button" id="lbn" class="btn" aria-label="Next">→</button>' +
      '<button type="button" id="lbx" class="btn">Close</button>' +
      '</div>' +
      '</dialog>',
  );

  return clientPageShell(settings, {
    title: gallery.title,
    wide: true,
    extraHead: `<style>\n${pageCss(settings, locked)}\n</style>`,
    body: body.join('\n'),
    script: [
      'var G = JSON.parse(document.getElementById("gd").textContent), D = G.D, L = G.L;',
      postScript,
      locked ? LOCK_SCRIPT : '',
      PAGE_SCRIPT,
    ]
      .filter(Boolean)
      .join('\n'),
  });
}

// What stays at the gallery's address once its photos came off the site.
export function closedGalleryPage(settings: Settings, gallery: Gallery, projectPageUrl: string): string {
  const email = String(settings.fromEmail ?? '').trim();
  const project = httpLink(projectPageUrl);
  const reach = email
    ? ` If you need any of them, email me at <a href="mailto:${escapeHtml(email)}">${escapeHtml(email)}</a>.`
    : ' If you need any of them, reply to one of my emails.';
  return clientPageShell(settings, {
    title: gallery.title,
    body: [
      `<h1>${escapeHtml(gallery.title)}</h1>`,
      `<div class="card"><p>This gallery has closed and the photos are no longer online.${reach}</p></div>`,
      project ? `<p class="small"><a href="${escapeHtml(project)}">Project page</a></p>` : '',
    ]
      .filter(Boolean)
      .join('\n'),
  });
}
