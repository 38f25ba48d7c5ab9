import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const reactFiberFields = [
  'alternate',
  'childLanes',
  'containerInfo',
  'dependencies',
  'memoizedProps',
  'memoizedState',
  'pendingLanes',
  'pendingProps',
  'sibling',
  'stateNode',
  'subtreeFlags',
  'suspendedLanes',
  'updateQueue',
];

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
      // React's fiber fields are read and written only inside this bundle
      // (nothing outside it, the shell included, ever sees a fiber), so they
      // take short names: some 7 kB of the budget. Only these exact names; a
      // name here that a DOM or data object also used would break the page.
      mangle: {
        properties: {
          regex: new RegExp(`^(${reactFiberFields.join('|')})$`),
        },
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
