import { createI18n } from 'vue-i18n';
import de from './locales/de.js';
import en from './locales/en.js';

// German first, English for every locale without a table of its own (such as "fr").
export function createPageI18n() {
  return createI18n({
    legacy: false,
    locale: 'de',
    fallbackLocale: 'en',
    messages: { de, en },
    missingWarn: false,
    fallbackWarn: false,
  });
}
