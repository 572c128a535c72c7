import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The executable embeds exactly three files: the page, one script module and one stylesheet.
export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  base: '/',
  publicDir: false,
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  server: { port: 1428, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 100_000_000,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js'],
  },
}));
