import { createI18n } from 'vue-i18n';
import de from './locales/de.js';
import en from './locales/en.js';

const messages = { de, en };

// The kit would show German for "de-AT" through its implicit region fallback; a stored language
// counts only when it names a table exactly, anything else is English.
export function tableLocale(language) {
  return Object.hasOwn(messages, language) ? language : 'en';
}

// German first, English for every locale without a table of its own (such as "fr").
export function createPageI18n() {
  return createI18n({
    legacy: false,
    locale: 'de',
    fallbackLocale: 'en',
    messages,
    missingWarn: false,
    fallbackWarn: false,
  });
}
