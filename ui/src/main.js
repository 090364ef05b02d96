import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './components/App.vue';
import { createPageI18n } from './i18n.js';
import { linkWebFontOnceLoaded } from './webFont.js';
import './styles/theme.css';
import './styles/controls.css';
import './styles/panel.css';

createApp(App).use(createPinia()).use(createPageI18n()).mount('#app');
linkWebFontOnceLoaded();
