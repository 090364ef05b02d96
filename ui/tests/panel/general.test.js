import { afterEach, describe, expect, it } from 'vitest';
import { placeholderSettings } from '../../src/stores/app.js';
import { chooseTab, flushPromises, mountPanel } from './fake-page.js';

let mounted;
afterEach(() => {
  mounted?.wrapper.unmount();
  mounted = undefined;
  delete window.__VOXTRELL__;
});

async function general(handlers) {
  mounted = await mountPanel(handlers);
  await chooseTab(mounted.wrapper, 'general');
  return mounted;
}

const options = (select) => select.findAll('option').map((o) => [o.element.value, o.element.textContent]);

describe('settings panel', () => {
  it('starts with list_audio_devices, then list_monitors, then the pull-progress listener', async () => {
    const { page } = (mounted = await mountPanel());
    const own = page.calls.map(([c]) => c).filter((c) => c.startsWith('list_'));
    expect(own).toEqual(['list_audio_devices', 'list_monitors']);
    expect(page.listeners['ollama-pull-progress']).toHaveLength(1);
  });

  it('a failed device list ends the start: no monitor list, no pull-progress listener', async () => {
    const { page } = (mounted = await mountPanel({
      list_audio_devices: () => {
        throw 'kein Gerät';
      },
    }));
    expect(page.sent('list_monitors')).toEqual([]);
    expect(page.listeners['ollama-pull-progress']).toBeUndefined();
  });

  it('shows seven tabs with their tooltips; the title line is absent on the dashboard', async () => {
    const { wrapper } = (mounted = await mountPanel());
    expect(wrapper.findAll('.tabs .tab').map((b) => b.attributes('title'))).toEqual([
      'Dashboard', 'Allgemein', 'Sprachmodell', 'Textbereinigung', 'Wörterbuch', 'Verlauf', 'Über Voxtrell',
    ]);
    expect(wrapper.findAll('.tab svg[width="20"]')).toHaveLength(7);
    expect(wrapper.find('.tab-title').exists()).toBe(false);
    await chooseTab(wrapper, 'about');
    expect(wrapper.get('.tab-title').text()).toBe('Über Voxtrell');
    expect(wrapper.get('.tab.active').attributes('data-tab')).toBe('about');
  });

  it.each([
    ['general', 'list_audio_devices'],
    ['models', 'get_model_status'],
    ['ollama', 'check_ollama_status'],
    ['dictionary', 'get_dictionary'],
    ['history', 'get_history'],
  ])('choosing %s again runs its load again (%s)', async (tab, cmd) => {
    const { wrapper, page } = (mounted = await mountPanel());
    const before = page.sent(cmd).length;
    await chooseTab(wrapper, tab);
    await chooseTab(wrapper, tab);
    expect(page.sent(cmd).length - before).toBe(2);
  });

  it('another tab starts at the top of its content; the shown one chosen again stays where it was', async () => {
    const { wrapper } = (mounted = await mountPanel());
    await chooseTab(wrapper, 'history');
    wrapper.get('.tab-content').element.scrollTop = 240;
    await chooseTab(wrapper, 'history');
    expect(wrapper.get('.tab-content').element.scrollTop).toBe(240);
    await chooseTab(wrapper, 'general');
    expect(wrapper.get('.tab-content').element.scrollTop).toBe(0);
  });

  it('choosing the shown dashboard again sends nothing; about loads nothing', async () => {
    const { wrapper, page } = (mounted = await mountPanel());
    const before = page.calls.length;
    await chooseTab(wrapper, 'dashboard');
    expect(page.calls.length).toBe(before);
    await chooseTab(wrapper, 'about');
    expect(page.calls.length).toBe(before);
  });

  it('follows every new ui_language, a value without a table falling back to English', async () => {
    const { wrapper, store } = await general();
    const label = () => wrapper.get('.setting-row .label').text();
    expect(label()).toBe('Eingabegerät');
    for (const [language, text] of [
      ['en', 'Input Device'],
      ['de', 'Eingabegerät'],
      ['fr', 'Input Device'],
      ['de', 'Eingabegerät'],
      ['de-AT', 'Input Device'],
      ['de', 'Eingabegerät'],
      ['de-CH', 'Input Device'],
      ['de-DE', 'Input Device'],
      ['', 'Input Device'],
      ['de', 'Eingabegerät'],
      ['EN', 'Input Device'],
    ]) {
      store.settings.ui_language = language;
      await flushPromises();
      expect(label(), language).toBe(text);
    }
  });
});

describe('general tab: choices', () => {
  it('lists the devices after the default entry and marks the system default', async () => {
    const devices = [
      { id: 'alsa_input.usb', name: 'USB Mikrofon', is_default: false },
      { id: 'alsa_input.pci', name: 'Eingebaut', is_default: true },
    ];
    const { wrapper, page, store } = await general({ list_audio_devices: devices });
    const select = wrapper.get('select[data-field="audio_device"]');
    expect(options(select)).toEqual([
      ['', 'Standard'],
      ['alsa_input.usb', 'USB Mikrofon'],
      ['alsa_input.pci', 'Eingebaut (Standard)'],
    ]);
    await select.setValue('alsa_input.usb');
    expect(store.settings.audio_device).toBe('alsa_input.usb');
    expect(page.sent('save_settings').at(-1).newSettings.audio_device).toBe('alsa_input.usb');
  });

  it('an empty device list still offers the default entry', async () => {
    const { wrapper } = await general({ list_audio_devices: [] });
    expect(options(wrapper.get('select[data-field="audio_device"]'))).toEqual([['', 'Standard']]);
  });

  const screen = (id, name) => ({ height: 1080, id, name, width: 1920, x: id * 1920, y: 0 });
  it.each([
    ['no monitors', [], false],
    ['one monitor', [screen(0, 'eDP-1')], false],
    ['a failed list', () => Promise.reject('kaputt'), false],
    ['two monitors', [screen(0, 'eDP-1'), screen(1, 'HDMI-1')], true],
  ])('the monitor row with %s', async (_, list, present) => {
    const { wrapper, page, store } = await general({ list_monitors: list });
    const select = wrapper.find('select[data-field="overlay_monitor"]');
    expect(select.exists()).toBe(present);
    if (!present) return;
    expect(options(select)).toEqual([
      ['-1', 'Standard (primärer Monitor)'],
      ['0', 'eDP-1 (1920x1080) '],
      ['1', 'HDMI-1 (1920x1080) '],
    ]);
    await select.setValue('1');
    expect(store.settings.overlay_monitor).toBe(1);
    expect(page.sent('save_settings').at(-1).newSettings.overlay_monitor).toBe(1);
  });

  it('offers the languages and themes with their values and saves the new choice', async () => {
    const { wrapper, page } = await general();
    expect(options(wrapper.get('select[data-field="language"]'))).toEqual([
      ['de', 'Deutsch'], ['en', 'English'], ['auto', 'Auto'],
    ]);
    expect(options(wrapper.get('select[data-field="ui_language"]'))).toEqual([['de', 'Deutsch'], ['en', 'English']]);
    expect(options(wrapper.get('select[data-field="theme"]'))).toEqual([
      ['light', 'Hell'], ['dark', 'Dunkel'], ['system', 'System'],
    ]);
    await wrapper.get('select[data-field="theme"]').setValue('dark');
    expect(page.sent('save_settings').at(-1).newSettings.theme).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    await wrapper.get('select[data-field="ui_language"]').setValue('en');
    await flushPromises();
    expect(page.sent('save_settings').at(-1).newSettings.ui_language).toBe('en');
    expect(wrapper.get('.tab-title').text()).toBe('General');
    expect(options(wrapper.get('select[data-field="theme"]'))[0]).toEqual(['light', 'Light']);
  });

  it('the auto-paste switch flips and saves on each click', async () => {
    const { wrapper, page } = await general();
    const toggle = wrapper.get('.toggle-row .toggle');
    expect(toggle.classes()).toContain('active');
    await toggle.trigger('click');
    expect(toggle.classes()).not.toContain('active');
    await toggle.trigger('click');
    expect(page.sent('save_settings').map((a) => a.newSettings.auto_paste)).toEqual([false, true]);
  });
});

describe('general tab: maximum duration', () => {
  const field = (wrapper) => wrapper.get('input[data-field="max_duration_secs"]');
  // the panel alone loads no settings; the record is set as a load would set it
  async function withStored(max, handlers) {
    const m = await general(handlers);
    m.store.settings = { ...placeholderSettings(), max_duration_secs: max };
    await flushPromises();
    return m;
  }

  it('carries the field attributes and shows the stored value', async () => {
    const { wrapper } = await withStored(120);
    const input = field(wrapper);
    expect(input.classes()).toContain('input');
    expect([input.attributes('type'), input.attributes('min'), input.attributes('max'), input.attributes('step')])
      .toEqual(['number', '10', '600', '10']);
    expect(input.element.value).toBe('120');
    expect(wrapper.get('.duration-unit').text()).toBe('Sekunden');
  });

  // typed, value stored before, value in the record and the field after, saved values
  it.each([
    ['0', 300, 10, [10]],
    ['5', 300, 10, [10]],
    ['-20', 300, 10, [10]],
    ['10', 300, 10, [10]],
    ['305', 300, 305, [305]],
    ['600', 300, 600, [600]],
    ['601', 300, 600, [600]],
    ['100000', 300, 600, [600]],
    ['1e3', 300, 600, [600]],
    // the record held the clamped value already: the field is set back all the same
    ['100000', 600, 600, [600]],
    ['12.6', 300, 13, [13]],
    ['12.4', 300, 12, [12]],
    ['9.5', 300, 10, [10]],
    ['', 300, 300, []],
    ['abc', 300, 300, []],
    ['', 45, 45, []],
  ])('"%s" over a stored %s keeps %s', async (typed, before, after, saved) => {
    const { wrapper, page, store } = await withStored(before);
    const input = field(wrapper);
    input.element.value = typed;
    await input.trigger('input');
    // nothing reaches the record (and the recording timer) before the field is committed
    expect(store.settings.max_duration_secs).toBe(before);
    await input.trigger('change');
    await flushPromises();
    expect(store.settings.max_duration_secs).toBe(after);
    expect(input.element.value).toBe(String(after));
    expect(page.sent('save_settings').map((a) => a.newSettings.max_duration_secs)).toEqual(saved);
  });

  it('keystrokes leave the record alone until the change', async () => {
    const { wrapper, page, store } = await withStored(300);
    const input = field(wrapper);
    for (const typed of ['', '1', '0', '']) {
      input.element.value = typed;
      await input.trigger('input');
      expect(store.settings.max_duration_secs, typed).toBe(300);
    }
    input.element.value = '120';
    await input.trigger('input');
    expect(page.sent('save_settings')).toEqual([]);
    await input.trigger('change');
    expect(page.sent('save_settings')).toEqual([{ newSettings: { ...placeholderSettings(), max_duration_secs: 120 } }]);
  });

  // written by an older version: shown as it is, not rewritten behind the user's back
  it.each([0, 5, 100000])('a stored %s is shown unchanged until the field is edited', async (max) => {
    const { wrapper, page, store } = await withStored(max);
    const input = field(wrapper);
    expect(input.element.value).toBe(String(max));
    await chooseTab(wrapper, 'about');
    await chooseTab(wrapper, 'general');
    expect(field(wrapper).element.value).toBe(String(max));
    expect(store.settings.max_duration_secs).toBe(max);
    expect(page.sent('save_settings')).toEqual([]);
    await field(wrapper).setValue(String(max));
    expect(store.settings.max_duration_secs).toBe(Math.min(600, Math.max(10, max)));
    expect(page.sent('save_settings')).toHaveLength(1);
  });

  it('a refused save keeps the committed value in the record and the field', async () => {
    const { wrapper, store } = await general({
      save_settings: () => Promise.reject('Datei konnte nicht geschrieben werden: No space left on device'),
    });
    await field(wrapper).setValue('0');
    await flushPromises();
    expect(store.settings.max_duration_secs).toBe(10);
    expect(field(wrapper).element.value).toBe('10');
    expect(store.toasts.map((t) => [t.message, t.type])).toEqual([['Fehler beim Speichern der Einstellungen', 'error']]);
  });
});

describe('general tab: hotkey capture', () => {
  const key = (k, mods = {}) => ({ key: k, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });

  it.each([
    ['Ctrl+Shift+S', key('S', { ctrlKey: true, shiftKey: true }), 'ctrl+shift+s'],
    ['Meta+F9', key('F9', { metaKey: true }), 'super+f9'],
    ['Alt+Ctrl+ArrowUp', key('ArrowUp', { ctrlKey: true, altKey: true }), 'ctrl+alt+up'],
    ['F7 alone', key('F7'), 'f7'],
    ['space alone', key(' '), 'space'],
    ['Pause alone', key('Pause'), 'pause'],
    ['Alt+a', key('a', { altKey: true }), 'alt+a'],
    ['all four with Enter', key('Enter', { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }), 'super+ctrl+alt+shift+enter'],
  ])('%s becomes %s and is saved', async (_, event, text) => {
    const { wrapper, page, store } = await general();
    const box = wrapper.get('.hotkey-capture');
    await box.trigger('click');
    expect(box.classes()).toContain('capturing');
    await box.trigger('keydown', event);
    await flushPromises();
    expect(store.settings.hotkey).toBe(text);
    expect(page.sent('save_settings').map((a) => a.newSettings.hotkey)).toEqual([text]);
    expect(box.classes()).not.toContain('capturing');
    expect(box.text()).toBe(text);
  });

  it.each([
    ['"a" alone', key('a'), true],
    ['Enter alone', key('Enter'), true],
    ['Shift alone', key('Shift', { shiftKey: true }), true],
    ['Control alone', key('Control', { ctrlKey: true }), true],
    ['Escape', key('Escape'), false],
    ['Ctrl+Escape', key('Escape', { ctrlKey: true }), false],
  ])('%s keeps the old hotkey and sends nothing', async (_, event, stillCapturing) => {
    const { wrapper, page, store } = await general();
    const box = wrapper.get('.hotkey-capture');
    await box.trigger('click');
    await box.trigger('keydown', event);
    await flushPromises();
    expect(store.settings.hotkey).toBe('super+shift+s');
    expect(page.sent('save_settings')).toEqual([]);
    expect(box.classes().includes('capturing')).toBe(stillCapturing);
    expect(box.find('.capture-hint').exists()).toBe(stillCapturing);
    if (stillCapturing) expect(box.get('.capture-hint').text()).toBe('Tastenkombination drücken...');
  });

  // WebKitGTK on X11: the Super key arrives as its own keydown/keyup, the key pressed with it
  // carries metaKey false
  const superDown = (k = 'Meta', code = 'MetaLeft') => ['keydown', key(k, { code })];
  const superUp = (k = 'Meta', code = 'MetaLeft') => ['keyup', key(k, { code })];
  it.each([
    ['Super, then F9', 'super+f9', [superDown(), ['keydown', key('F9')]]],
    ['right Super as "OS", then s', 'super+s', [superDown('OS', 'OSRight'), ['keydown', key('s')]]],
    ['Super known only by its code', 'super+f9', [superDown('Unidentified', 'MetaRight'), ['keydown', key('F9')]]],
    ['Super and Shift, then S', 'super+shift+s', [superDown(), ['keydown', key('Shift', { shiftKey: true })], ['keydown', key('S', { shiftKey: true })]]],
    ['Super released before F9', 'f9', [superDown(), superUp(), ['keydown', key('F9')]]],
    ['Super, the box left and entered again, then F9', 'f9', [superDown(), ['blur'], ['focus'], ['keydown', key('F9')]]],
  ])('%s gives %s', async (_, text, steps) => {
    const { wrapper, page, store } = await general();
    const box = wrapper.get('.hotkey-capture');
    await box.trigger('click');
    for (const [type, init] of steps) await box.trigger(type, init);
    await flushPromises();
    expect(store.settings.hotkey).toBe(text);
    expect(page.sent('save_settings').map((a) => a.newSettings.hotkey)).toEqual([text]);
  });

  it('Super held at the end of one capture is not carried into the next', async () => {
    const { wrapper, store } = await general();
    const box = wrapper.get('.hotkey-capture');
    await box.trigger('click');
    await box.trigger(...superDown());
    await box.trigger('keydown', key('Escape'));
    await box.trigger('click');
    await box.trigger('keydown', key('F9'));
    expect(store.settings.hotkey).toBe('f9');
  });

  it('swallows Tab only while capturing, and goes on after the box lost the focus', async () => {
    const { wrapper, store } = await general();
    const box = wrapper.get('.hotkey-capture');
    expect(box.attributes('tabindex')).toBe('0');
    const tab = () => {
      const e = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
      box.element.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(tab()).toBe(false);
    await box.trigger('click');
    expect(tab()).toBe(true);
    box.element.blur();
    await wrapper.get('select[data-field="language"]').trigger('focus');
    expect(box.classes()).toContain('capturing');
    await box.trigger('keydown', key('F12'));
    expect(store.settings.hotkey).toBe('f12');
  });

  it('the capture hint is in the interface language', async () => {
    const { wrapper, store } = await general();
    await wrapper.get('.hotkey-capture').trigger('click');
    const hint = () => wrapper.get('.hotkey-capture .capture-hint').text();
    expect(hint()).toBe('Tastenkombination drücken...');
    store.settings.ui_language = 'en';
    await flushPromises();
    expect(hint()).toBe('Press a key combination...');
  });

  it('the capture state survives a visit to another tab', async () => {
    const { wrapper } = await general();
    await wrapper.get('.hotkey-capture').trigger('click');
    await chooseTab(wrapper, 'about');
    await chooseTab(wrapper, 'general');
    expect(wrapper.get('.hotkey-capture').classes()).toContain('capturing');
  });
});
