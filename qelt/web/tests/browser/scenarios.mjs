// The page states the browser test renders: which page, the bridge's canned replies, what the
// user does first, and the texts that must show.
import { catalogRows, enrolledOffline, healthWarnings, needsSetup, servingDownloading } from '../support/fixtures.js';

const prompt = { user_code: 'WDJB-MJHT', verification_uri: 'https://control.quorvane.example/device', verification_uri_complete: 'https://control.quorvane.example/device?code=WDJB-MJHT' };
const setupReplies = (status, extra = {}) => ({
  status, setup_begin: prompt, setup_wait: null, open_verification: null, catalog: catalogRows, request_deploy: null,
  set_serving: null, open_control: null, close_setup: null, ...extra,
});
const prefsReplies = (status, extra = {}) => ({
  status, get_theme: 'system', catalog: catalogRows, run_at_login: true, request_deploy: null, set_theme: null, ...extra,
});
const signIn = async (page) => {
  await page.getByRole('button', { name: 'Sign in with Quorvane' }).click();
  await page.getByText('STEP 2 · MODELS').waitFor();
};
const cont = async (page, times) => {
  for (let i = 0; i < times; i++) await page.getByRole('button', { name: 'Continue' }).click();
};

const setupView = { width: 900, height: 720 };
const prefsView = { width: 640, height: 700 };
const popoverView = { width: 340, height: 500 };

// Nothing may stick out of the window sideways: a clipped page scrolls inside its container.
const noSidewaysOverflow = async (page) => {
  const wide = await page.evaluate(() => [...document.querySelectorAll('body *')].filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5).map((el) => el.className || el.tagName));
  return wide.length ? [`outside the window: ${wide.slice(0, 5).join(', ')}`] : [];
};

export const scenarios = [
  {
    page: 'setup', name: 'connect', viewport: setupView, replies: setupReplies(needsSetup), themes: ['light', 'dark', 'system-dark'],
    texts: ['SETUP ASSISTANT', 'Quorvane', 'Connect', 'Models', 'Serving', 'Finish', 'configuring node', 'STEP 1 · CONNECT', 'Sign in to Quorvane', 'Sign in with Quorvane', 'Step 1 of 4'],
    absent: ['Continue', 'Back'],
    check: noSidewaysOverflow,
  },
  {
    page: 'setup', name: 'waiting', viewport: setupView, replies: setupReplies(needsSetup, { setup_wait: { pending: true } }),
    act: async (page) => {
      await page.getByRole('button', { name: 'Sign in with Quorvane' }).click();
      await page.getByText('WDJB-MJHT').waitFor();
    },
    // The address and the code for a person whose browser did not open, each with a copy button.
    texts: ['Authorize this node in the browser tab that just opened, then come back here.', 'WDJB-MJHT', 'Confirm the code matches. Click it to reopen the page.', 'Waiting for authorization…', 'No browser opened?', 'https://control.quorvane.example/device'],
    check: async (page) => ((await page.getByRole('button', { name: 'Copy the address https://control.quorvane.example/device' }).count()) === 1 && (await page.getByRole('button', { name: 'Copy the code WDJB-MJHT' }).count()) === 1 ? [] : ['no copy buttons for the address and the code']),
  },
  {
    // The sentence a person can act on, and the agent's own text once "Details" is opened.
    page: 'setup', name: 'error', viewport: setupView,
    replies: setupReplies(needsSetup, { setup_begin: { reject: 'http: error sending request for url (https://control.acme.test/api/v1/auth/device/code): Failed to connect to control.acme.test port 443 after 3 ms: Couldn\'t connect to server (os error 111) <b>x</b>' } }),
    act: async (page) => {
      await page.getByRole('button', { name: 'Sign in with Quorvane' }).click();
      await page.locator('.error-note').waitFor();
      await page.getByText('Details').click();
    },
    texts: ["Can't reach the control plane at control.acme.test. Check the address or your network.", 'Details', '(os error 111) <b>x</b>', 'Sign in with Quorvane'],
    check: async (page) => ((await page.locator('.error-note b').count()) ? ['error text rendered as markup'] : []),
  },
  {
    page: 'setup', name: 'models-offline', viewport: setupView, replies: setupReplies(enrolledOffline), act: signIn,
    texts: ['STEP 2 · MODELS', 'Download models', 'Connecting to Control… You can pick models as soon as this device is connected.', 'Gemma 4 XS', 'RECOMMENDED', 'Will start once connected', 'Installed', 'Q4_K_M', '4.7 GB', 'connecting to Control…', 'Step 2 of 4', 'Continue'],
    absent: ['Back', 'node connected'],
    check: noSidewaysOverflow,
  },
  {
    page: 'setup', name: 'models-downloading', viewport: setupView, replies: setupReplies(servingDownloading), act: signIn,
    texts: ['Gemma 4 XS', '42%', 'Installed', 'Qwen 2.5 7B'],
    absent: ['Will start once connected', 'Connecting to Control'],
  },
  {
    page: 'setup', name: 'serving', viewport: setupView, replies: setupReplies(servingDownloading),
    act: async (page) => {
      await signIn(page);
      await cont(page, 1);
    },
    texts: ['STEP 3 · SERVE', 'Start serving', 'Served models answer OpenAI-compatible requests on port 8100.', 'llama-3b', 'Back', 'Continue', 'Step 3 of 4'],
  },
  {
    page: 'setup', name: 'finish', viewport: setupView, replies: setupReplies(servingDownloading),
    act: async (page) => {
      await signIn(page);
      await cont(page, 2);
    },
    texts: ['STEP 4 · FINISH', 'All set', 'This node is registered and managed from your Control Plane.', 'studio-mac', 'ab12cd34-0000-4000-8000-000000000001', '1 installed · 1 serving', 'Open Control Plane', 'Finish'],
  },
  {
    page: 'preferences', name: 'serving', viewport: prefsView, replies: prefsReplies(servingDownloading), themes: ['light', 'dark', 'system-dark'],
    texts: ['Preferences', 'DEVICE', 'studio-mac', '2.0.0 (desktop)', 'serving', 'Update to v2.1.0', 'http://localhost:8100/v1', 'Radeon RX 7800 XT (card0), 12.9 GB free', 'connected', 'healthy', 'MODELS', 'llama-3b', 'Test', 'Remove', 'AVAILABLE TO DOWNLOAD', 'Download', 'GENERAL', 'Start at login', 'System follows your desktop theme', 'DANGER ZONE', 'Uninstall Quorvane Qelt…'],
    absent: ['Alpha'],
    check: noSidewaysOverflow,
  },
  {
    // A model marked served whose engine has stopped says so, as `quorvane status` does.
    page: 'preferences', name: 'engine-stopped', viewport: prefsView,
    replies: prefsReplies({ ...servingDownloading, engines: [{ kind: 'llm', running: false, models: ['llama-3b'], contexts: {} }] }),
    texts: ['llama-3b', 'stopped (engine stopped)'],
  },
  {
    page: 'preferences', name: 'diagnostics-failed', viewport: prefsView,
    replies: prefsReplies(servingDownloading, { save_diagnostics: { reject: 'io: No such file or directory (os error 2)' } }),
    act: async (page) => {
      await page.getByRole('button', { name: 'Save diagnostics' }).click();
      await page.locator('.error-note').waitFor();
      await page.getByText('Details').click();
      await page.locator('.error-note').scrollIntoViewIfNeeded();
    },
    texts: ["Couldn't save the diagnostics: the folder doesn't exist. Check your Downloads folder setting and try again.", 'No such file or directory (os error 2)'],
  },
  {
    page: 'preferences', name: 'warnings', viewport: prefsView, replies: prefsReplies(healthWarnings, { uninstall_device: { pending: true } }),
    act: async (page) => {
      await page.getByText('Recent problems (7)').click();
      await page.getByRole('button', { name: 'Uninstall Quorvane Qelt…' }).click();
      await page.getByRole('button', { name: 'Uninstall Quorvane Qelt', exact: true }).click();
      await page.evaluate(() => document.querySelector('.prefs').scrollTo(0, 0));
    },
    texts: ['warnings', 'Control Plane unreachable for 4 min', 'Recent problems (7)', 'bus connection lost; retrying in 8 s (x3)', '<b>timeout</b>', 'View logs', 'disconnected', 'Connecting to Control… Downloads are available as soon as this device is connected.', 'Connecting…', 'Removing…'],
  },
  {
    // The smallest size the preferences window allows.
    page: 'preferences', name: 'narrow', viewport: { width: 560, height: 560 }, replies: prefsReplies(healthWarnings), themes: ['light'],
    texts: ['Preferences', 'Recent problems (7)', 'Theme'],
    check: noSidewaysOverflow,
  },
  {
    page: 'preferences', name: 'unpaired', viewport: prefsView, replies: prefsReplies({ ...needsSetup, health: { verdict: 'healthy', conditions: [], recent: [] } }),
    texts: ['Not paired yet. Set up Qelt from the tray.', 'No models on this node yet.', 'Theme'],
  },
  {
    page: 'popover', name: 'serving', viewport: popoverView, replies: { status: servingDownloading, setup_active: false },
    texts: ['Quorvane', 'ONLINE', 'Node', 'studio-mac', 'Base URL', 'atelier.local:8100', '1 serving', 'ON THIS NODE', 'SERVE', 'llama-3b', 'Use in Workspace →', 'Q8_0 · downloading 42%', 'Open Control Plane', 'Preferences…', 'Quit'],
    check: noSidewaysOverflow,
  },
  {
    page: 'popover', name: 'engine-stopped', viewport: popoverView,
    replies: { status: { ...servingDownloading, engines: [{ kind: 'llm', running: false, models: ['llama-3b'], contexts: {} }] }, setup_active: false },
    texts: ['llama-3b', 'stopped (engine stopped)', '0 serving'], absent: ['Use in Workspace →'],
  },
  {
    page: 'popover', name: 'offline', viewport: popoverView, replies: { status: enrolledOffline, setup_active: false },
    texts: ['OFFLINE', 'node-AB12', 'atelier.local:8100', '0 serving', 'Llama-3.2-3B-Instruct-Q4_K_M'],
  },
  {
    page: 'popover', name: 'needs-setup', viewport: popoverView, replies: { status: needsSetup, setup_active: false },
    texts: ['OFFLINE', 'Set Up Qelt', 'Quit'], absent: ['Preferences…', 'Base URL'], fontsUsed: false,
  },
  // Opened in a browser, outside the desktop shell: no uncaught error, and a plain word of why
  // nothing works instead of a wrong state.
  {
    page: 'setup', name: 'no-bridge', viewport: setupView, replies: {}, noBridge: true, themes: ['light'],
    texts: ['This page only works inside Quorvane Qelt. Open it from the tray icon.'],
  },
  {
    page: 'preferences', name: 'no-bridge', viewport: prefsView, replies: {}, noBridge: true, themes: ['light'],
    texts: ['This page only works inside Quorvane Qelt. Open it from the tray icon.'], absent: ['Not paired yet'],
  },
];
