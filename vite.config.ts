import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  root: here('./front'),
  // The app:// scheme serves the bundle from its root, so absolute asset paths resolve.
  base: '/',
  plugins: [react()],
  build: {
    // CMake passes its own --outDir; this is for a plain `npm run build`.
    outDir: here('./front-dist'),
    emptyOutDir: true,
    // The page runs under `script-src 'self'`: the preload polyfill would be an inline script.
    modulePreload: { polyfill: false },
  },
});
