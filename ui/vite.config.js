import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// public/ (overlay.html, favicon.png) is copied into dist/ unchanged.
export default defineConfig({
  plugins: [vue()],
  logLevel: 'warn',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.js', 'tests/**/*.test.js'],
    // the whole suite shares the machine with the native and whole-program tests
    testTimeout: 30000,
  },
});
