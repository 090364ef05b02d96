import { createApp } from 'vue';
import { createPinia } from 'pinia';
import { createI18n } from 'vue-i18n';
import App from './components/App.vue';
import de from './locales/de.js';
import en from './locales/en.js';

export const i18n = createI18n({
  legacy: false,
  locale: 'de',
  fallbackLocale: 'en',
  messages: { de, en },
});

createApp(App).use(createPinia()).use(i18n).mount('#app');
