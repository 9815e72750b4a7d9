import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { type Plugin, defineConfig } from 'vite';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

/** What jsPDF's html2canvas and canvg imports resolve to in the app's bundle. */
export const JSPDF_LEFT_OUT = '\0jspdf-left-out';
const LEFT_OUT_MESSAGE =
  "jsPDF's html() and addSvgAsImage() are not in this build: html2canvas and canvg are left out of the bundle.";

/**
 * jsPDF imports html2canvas (for html()) and canvg (for addSvgAsImage()) on demand. The agreement
 * PDF draws only text in its own fonts and calls neither, yet left to Vite both packages ship as
 * chunks of their own, about 340 KiB that nothing loads. Here they are one module that fails to
 * load, so a call to either says why rather than the bundle carrying them.
 */
function jspdfWithoutHtmlAndSvg(): Plugin {
  return {
    name: 'vistrel:jspdf-without-html-and-svg',
    enforce: 'pre',
    resolveId(source, importer) {
      if ((source === 'html2canvas' || source === 'canvg') && importer?.includes('/node_modules/jspdf/')) {
        return JSPDF_LEFT_OUT;
      }
      return null;
    },
    load(id) {
      if (id !== JSPDF_LEFT_OUT) return null;
      return `throw new Error(${JSON.stringify(LEFT_OUT_MESSAGE)});\nexport {};\n`;
    },
  };
}

const FEATURE_INDEX = /\/front\/[^/]+\/[^/]+\/index\.ts$/;

export default defineConfig({
  root: here('./front'),
  // The app:// scheme serves the bundle from its root, so absolute asset paths resolve.
  base: '/',
  plugins: [react(), jspdfWithoutHtmlAndSvg()],
  build: {
    // CMake passes its own --outDir; this is for a plain `npm run build`.
    outDir: here('./front-dist'),
    emptyOutDir: true,
    // The page runs under `script-src 'self'`: the preload polyfill would be an inline script.
    modulePreload: { polyfill: false },
    rollupOptions: {
      // A feature folder's index only re-exports its modules. Said so, a screen that imports one
      // function through it takes that module alone: otherwise every module the index names would
      // be tied to the chunk loaded at start.
      treeshake: { moduleSideEffects: (id) => !FEATURE_INDEX.test(id) },
    },
  },
});
