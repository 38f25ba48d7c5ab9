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
      // The script's size budget is tight with React 19 inside; the browser
      // tests run against this very output.
      compress: {
        passes: 5,
        keep_fargs: false,
        unsafe: true,
        unsafe_arrows: true,
        unsafe_methods: true,
        unsafe_comps: true,
        pure_getters: true,
        hoist_funs: true,
      },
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
