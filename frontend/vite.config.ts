import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// One index.html, one script module and one stylesheet, referenced relatively
// under ./assets/ so the shell can serve them from its own scheme.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    minify: 'terser',
    terserOptions: {
      module: true,
      ecma: 2020,
      toplevel: true,
      compress: { passes: 3 },
      format: { comments: false },
    },
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index.js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
});
