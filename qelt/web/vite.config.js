import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

// The fonts keep the family and the nominal weight in their names, so that a file in the
// embedded set says what it is without the style sheet beside it.
const fontStems = [
  [/^inter-tight-latin-wght-normal/, 'inter-tight-700'],
  [/^inter-latin-wght-normal/, 'inter-400'],
  [/^jetbrains-mono-latin-wght-normal/, 'jetbrains-mono-400'],
];

function assetName(info) {
  const name = info.names?.[0] ?? info.name ?? '';
  for (const [pattern, stem] of fontStems) {
    if (pattern.test(name)) return `assets/${stem}-[hash][extname]`;
  }
  return 'assets/[name]-[hash][extname]';
}

// Three shared chunks: everything every page needs (named after the checkbox, its most visible
// member), the deploy tracker that only the two pages with a catalog load, and the product
// mark that only the pages showing it load.
function chunkFor(id) {
  if (id.includes('/src/lib/deployTracker')) return 'deployTracker';
  if (id.includes('/src/lib/quorvane-mark-white')) return 'quorvane-mark-white';
  if (id.includes('/src/lib/') || id.includes('/node_modules/svelte/') || id.includes('/node_modules/esm-env/')) return 'Checkbox';
  return undefined;
}

export default defineConfig({
  root: here('.'),
  base: '/',
  publicDir: here('public'),
  // The build output never lands in the source tree; CMake passes its own folder.
  cacheDir: process.env.QELT_WEB_CACHE_DIR || here('node_modules/.vite'),
  plugins: [svelte()],
  build: {
    outDir: process.env.QELT_WEB_OUT_DIR || here('../../build/web/dist'),
    emptyOutDir: true,
    // Fonts and images must stay files: the pages run under a policy that refuses data: URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        setup: here('setup.html'),
        preferences: here('preferences.html'),
        popover: here('popover.html'),
      },
      output: {
        manualChunks: chunkFor,
        assetFileNames: assetName,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : {},
});
