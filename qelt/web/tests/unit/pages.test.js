import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import '../support/stubBridge.js';
import { catalogRows, enrolledOffline, healthWarnings, needsSetup, servingDownloading } from '../support/fixtures.js';
import Setup from '../../src/pages/Setup.svelte';
import Preferences from '../../src/pages/Preferences.svelte';
import Popover from '../../src/pages/Popover.svelte';

let bridge;
let app;
let target;

beforeEach(() => {
  target = document.createElement('div');
  document.body.appendChild(target);
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  target.remove();
  delete globalThis.qeltBridge;
  vi.useRealTimers();
});

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();
  }
};
const text = () => target.textContent.replace(/\s+/g, ' ');
const button = (label) => [...target.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
const calls = (name) => bridge.calls.filter((c) => c.command === name);

function start(Component, replies) {
  bridge = globalThis.createStubBridge(replies);
  globalThis.qeltBridge = bridge;
  app = mount(Component, { target });
}

async function signedIn(status, catalog = catalogRows) {
  start(Setup, {
    status,
    setup_begin: { user_code: 'WDJB-MJHT', verification_uri: 'https://control.quorvane.example/device', verification_uri_complete: null },
    setup_wait: null,
    open_verification: null,
    catalog,
    request_deploy: null,
  });
  await settle();
  button('Sign in with Quorvane').click();
  await settle();
}

describe('setup page', () => {
  it('signs in, then lists recommended models first and holds the first one until connected', async () => {
    await signedIn(enrolledOffline);
    expect(calls('open_verification')[0].args).toEqual({ url: 'https://control.quorvane.example/device' });
    expect(text()).toContain('STEP 2 · MODELS');
    const names = [...target.querySelectorAll('.card .model-name')].map((n) => n.textContent);
    expect(names).toEqual(['Gemma 4 XS', 'Gemma-4 Extra Small (vision)', 'Llama 3.2 3B Instruct', 'Qwen 2.5 7B']);
    expect(target.querySelectorAll('.badge')).toHaveLength(2);
    expect(text()).toContain('Will start once connected');
    expect(text()).toContain('Connecting to Control… You can pick models as soon as this device is connected.');
    expect(calls('request_deploy')).toHaveLength(0);

    // The other rows wait for Control; the held one stays ticked.
    const boxes = [...target.querySelectorAll('.card .checkbox')];
    expect(boxes[0].classList.contains('checked')).toBe(true);
    expect(boxes[0].disabled).toBe(true);
    // Llama is on the device already: ticked, not clickable.
    expect(boxes[2].classList.contains('checked')).toBe(true);
    expect(text()).toContain('Installed');
    for (const other of [boxes[1], boxes[3]]) {
      expect(other.title).toBe('Available once connected to Control');
      expect(other.classList.contains('disabled')).toBe(true);
      expect(other.disabled).toBe(true);
    }

    bridge.emit('status', { ...enrolledOffline, transport_connected: true });
    await settle();
    expect(calls('request_deploy').map((c) => c.args)).toEqual([{ modelId: 'm-gemma-xs' }]);
    expect(text()).toContain('Requested…');
  });

  it('does not hold a recommended model that is already downloading', async () => {
    await signedIn(servingDownloading);
    expect(text()).not.toContain('Will start once connected');
    expect(text()).toContain('42%');
    expect(calls('request_deploy')).toHaveLength(0);
  });

  it('shows the sign-in failure as text and offers the button again', async () => {
    start(Setup, { status: needsSetup, setup_begin: { reject: '<b>authorization denied</b>' } });
    await settle();
    expect(text()).toContain('configuring node');
    button('Sign in with Quorvane').click();
    await settle();
    // One sentence for the person, the agent's own text behind "Details".
    expect(target.querySelector('.error-summary').textContent).toBe(
      'The sign-in was declined in the browser. Start again and approve the request.',
    );
    expect(target.querySelector('.error-details summary').textContent).toBe('Details');
    expect(target.querySelector('.error-details pre').textContent).toBe('<b>authorization denied</b>');
    expect(target.querySelector('b')).toBeNull();
    expect(button('Sign in with Quorvane').disabled).toBe(false);
    expect(target.querySelector('.footer button')).toBeNull();
  });

  it('renders catalog names from outside as text, never as markup', async () => {
    await signedIn(enrolledOffline, [{ model_id: 'x', display_name: '<img src=x onerror=alert(1)>', size_bytes: 1, filename_on_server: 'x.gguf' }]);
    expect(target.querySelector('img[src="x"]')).toBeNull();
    expect(text()).toContain('<img src=x onerror=alert(1)>');
  });

  it('walks the serving and finish steps with the summary', async () => {
    await signedIn(servingDownloading);
    button('Continue').click();
    flushSync();
    expect(text()).toContain('requests on port 8100');
    expect(target.querySelectorAll('.card')).toHaveLength(1); // only installed models
    expect(text()).toContain('llama-3b');
    expect(button('Back')).toBeTruthy();
    button('Continue').click();
    flushSync();
    expect(text()).toContain('All set');
    expect(text()).toContain('studio-mac');
    expect(text()).toContain('1 installed · 1 serving');
    button('Back').click();
    button('Back').click();
    flushSync();
    expect(text()).toContain('STEP 2 · MODELS');
    expect(button('Back')).toBeUndefined();
  });

  it('says "Almost there" at the end while the node is offline, and the rail says it is connecting', async () => {
    await signedIn(enrolledOffline);
    expect(text()).toContain('connecting to Control…');
    expect(text()).not.toContain('node connected');
    button('Continue').click();
    button('Continue').click();
    flushSync();
    expect(text()).toContain('Almost there');
    expect(text()).not.toContain('All set');
  });

  it('leaves on Escape, except while the browser sign-in waits', async () => {
    start(Setup, { status: needsSetup, setup_begin: { user_code: 'UC', verification_uri: 'https://v/device' }, setup_wait: { pending: true }, open_verification: null, close_setup: null });
    await settle();
    button('Sign in with Quorvane').click();
    await settle();
    expect(text()).toContain('https://v/device');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(calls('close_setup')).toHaveLength(0);
    unmount(app);
    start(Setup, { status: needsSetup, close_setup: null });
    await settle();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(calls('close_setup')).toHaveLength(1);
  });
});

describe('preferences page', () => {
  const replies = (status) => ({ status, get_theme: 'dark', catalog: catalogRows, run_at_login: true, request_deploy: null });

  it('shows the device, the GPU, the update, the models and what is left to download', async () => {
    start(Preferences, replies(servingDownloading));
    await settle();
    const t = text();
    expect(t).toContain('studio-mac');
    expect(t).toContain('2.0.0 (desktop)');
    expect(t).not.toContain('Alpha');  // the agent runs the prod channel
    expect(t).toContain('Update to v2.1.0');
    expect(t).toContain('http://localhost:8100/v1');
    expect(t).toContain('http://192.168.1.20:8100/v1');
    expect(t).toContain('Radeon RX 7800 XT (card0), 12.9 GB free');
    expect(t).toContain('Q4_K_M · 2.0 GB · 8K context · ready');
    expect(t).toContain('downloading 42% · 12.5 MB/s · 2 min left');
    expect(button('Test')).toBeTruthy();
    // Catalog rows on the device leave the download list.
    const available = [...target.querySelectorAll('.list')[1].querySelectorAll('.model-name')].map((n) => n.textContent);
    expect(available).toEqual(['Qwen 2.5 7B', 'Gemma-4 Extra Small (vision)']);
    const downloading = [...target.querySelectorAll('.model-row')].find((r) => r.textContent.includes('gemma-4-xs'));
    expect([...downloading.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Remove').disabled).toBe(true);
    expect(target.querySelector('[role="radio"][aria-checked="true"]').textContent.trim()).toBe('Dark');
  });

  it('lists health warnings with five of the recent problems, as text', async () => {
    start(Preferences, replies(healthWarnings));
    await settle();
    const t = text();
    expect(t).toContain('Control Plane unreachable for 4 min');
    expect(t).toContain('Recent problems (7)');
    expect(target.querySelectorAll('details li')).toHaveLength(5);
    expect(t).toMatch(/\b3\ds ago warning bus connection lost/);
    expect(t).toContain('1d ago');
    expect(t).toContain('(x3)');
    expect(target.querySelector('details b')).toBeNull();
    expect(t).toContain('<b>timeout</b>');
    expect(t).toContain('Connecting to Control… Downloads are available as soon as this device is connected.');
    expect(button('Connecting…').disabled).toBe(true);
  });

  it('names the model on its row buttons and shows the engine state beside it', async () => {
    start(Preferences, replies({ ...servingDownloading, engines: [{ kind: 'llm', running: false, models: ['llama-3b'] }] }));
    await settle();
    const labels = [...target.querySelectorAll('.model-row [aria-label]')].map((b) => b.getAttribute('aria-label'));
    expect(labels).toContain('Stop serving llama-3b');
    expect(labels).toContain('Remove llama-3b');
    expect(labels).toContain('Test llama-3b');
    expect(target.querySelector('.engine-state').textContent).toBe('stopped (engine stopped)');
  });

  it('explains a dimmed start at login, and Escape backs out of the uninstall question', async () => {
    start(Preferences, { ...replies(servingDownloading), run_at_login: { reject: 'systemctl is-enabled: not-found' } });
    await settle();
    expect(text()).toContain('quorvane service install');
    button('Uninstall Quorvane Qelt…').click();
    flushSync();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(button('Uninstall Quorvane Qelt…')).toBeTruthy();
  });

  it('shows CPU only, and only the pairing hint without a device', async () => {
    start(Preferences, replies({ ...needsSetup, gpus: [] }));
    await settle();
    expect(text()).toContain('Not paired yet. Set up Qelt from the tray.');
    expect(text()).not.toContain('CPU only');
    unmount(app);
    start(Preferences, replies(enrolledOffline));
    await settle();
    expect(text()).toContain('CPU only');
    expect(text()).toContain('node-AB12');
  });

  it('keeps a saved diagnostics path after a later failure', async () => {
    let fail = false;
    start(Preferences, { ...replies(enrolledOffline), save_diagnostics: () => (fail ? Promise.reject('disk full') : '/home/u/Downloads/quorvane-diagnostics-1.txt') });
    await settle();
    button('Save diagnostics').click();
    await settle();
    fail = true;
    button('Save diagnostics').click();
    await settle();
    expect(text()).toContain('Diagnostics saved to /home/u/Downloads/quorvane-diagnostics-1.txt');
    expect(text()).not.toContain('disk full');
  });

  it('shows a model test result and a failed uninstall', async () => {
    start(Preferences, { ...replies(servingDownloading), test_model: { seconds: 1.234, tokens_per_second: 41.6 }, uninstall_device: { reject: 'systemd-run failed' } });
    await settle();
    button('Test').click();
    await settle();
    expect(text()).toContain('✓ Answered in 1.2 s · 42 tokens/s');
    button('Uninstall Quorvane Qelt…').click();
    flushSync();
    button('Uninstall Quorvane Qelt').click();
    await settle();
    expect(text()).toContain("The uninstall couldn't be started.");
    expect(target.querySelector('.error-details pre').textContent).toBe('systemd-run failed');
    expect(button('Uninstall Quorvane Qelt').disabled).toBe(false);
  });
});

describe('popover page', () => {
  it('shows the empty normal view before the first status', async () => {
    start(Popover, { status: { reject: 'not yet' }, setup_active: false });
    await settle();
    const t = text();
    expect(t).toContain('OFFLINE');
    expect(t).toContain('—');
    expect(t).toContain('…');
    expect(t).toContain('0 serving');
    expect(target.querySelector('.models')).toBeNull();
  });

  it('offers only set-up and quit while the device needs setup', async () => {
    start(Popover, { status: needsSetup, setup_active: true });
    await settle();
    expect(text()).toContain('Setup in progress…');
    expect(button('Quit')).toBeTruthy();
    expect(button('Preferences…')).toBeUndefined();
  });

  it('shows serving and downloading models with their switches', async () => {
    start(Popover, { status: servingDownloading, setup_active: false });
    await settle();
    const t = text();
    expect(t).toContain('ONLINE');
    expect(t).toContain('atelier.local:8100');
    expect(t).toContain('1 serving');
    expect(t).toContain('Use in Workspace →');
    expect(t).toContain('Q8_0 · downloading 42%');
    const boxes = target.querySelectorAll('.model-card .checkbox');
    expect(boxes[1].disabled).toBe(true);
    expect(target.querySelector('.status-dot.busy')).toBeTruthy();
  });

  it('does not call a model served while its engine has stopped', async () => {
    start(Popover, { status: { ...servingDownloading, engines: [{ kind: 'llm', running: false, models: ['llama-3b'] }] }, setup_active: false });
    await settle();
    expect(text()).toContain('stopped (engine stopped)');
    expect(text()).toContain('0 serving');
    expect(text()).not.toContain('Use in Workspace');
  });
});
