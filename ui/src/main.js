import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './components/App.vue';
import { createPageI18n } from './i18n.js';

createApp(App).use(createPinia()).use(createPageI18n()).mount('#app');
