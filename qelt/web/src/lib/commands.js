import { invoke, listen } from './bridge.js';

// One method per command of the desktop UI. No time limit, retry or queue: calls run
// concurrently and a failure rejects with the command's own error text.
export const commands = {
  status: () => invoke('status'),
  catalog: () => invoke('catalog'),
  requestDeploy: (modelId) => invoke('request_deploy', { modelId }),
  setServing: (pipelineId, serve) => invoke('set_serving', { pipelineId, serve }),
  removeModel: (pipelineId) => invoke('remove_model', { pipelineId }),
  applyUpdate: () => invoke('apply_update'),
  quit: () => invoke('quit_app'),
  setupBegin: () => invoke('setup_begin'),
  setupWait: () => invoke('setup_wait'),
  testModel: (alias) => invoke('test_model', { alias }),
  saveDiagnostics: () => invoke('save_diagnostics'),
  openSetup: () => invoke('open_setup'),
  closeSetup: () => invoke('close_setup'),
  setupActive: () => invoke('setup_active'),
  openPreferences: () => invoke('open_preferences'),
  openLogs: () => invoke('open_logs'),
  openControl: () => invoke('open_control'),
  openWorkspace: () => invoke('open_workspace'),
  openVerification: (url) => invoke('open_verification', { url }),
  runAtLogin: () => invoke('run_at_login'),
  setRunAtLogin: (enabled) => invoke('set_run_at_login', { enabled }),
  uninstall: () => invoke('uninstall_device'),
  getTheme: () => invoke('get_theme'),
  setTheme: (theme) => invoke('set_theme', { theme }),
};

// Follows the agent's status: one `status` call, then every "status" event. The reply and the
// first events are not ordered; whichever arrives last is the page's status. Nothing reaches
// the callback once the returned function has been called.
export function subscribeStatus(callback) {
  let open = true;
  const deliver = (snapshot) => {
    if (open) callback(snapshot);
  };
  commands.status().then(deliver, () => {});
  // Without the bridge there is nothing to stop listening to; the rejection is taken here.
  const registration = listen('status', deliver).catch(() => null);
  return () => {
    open = false;
    registration.then((stop) => stop?.());
  };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The agent applies a serving change on its next turn; waiting a little lets the following
// status show it instead of flickering back.
export async function setServingAndSettle(pipelineId, serve) {
  await commands.setServing(pipelineId, serve);
  await sleep(600);
}

// One operation per key at a time: a second click while one is in flight does nothing. The
// key is always released (after the optional step), and a failure passes on to the caller.
export async function runExclusive(busy, key, action, after) {
  if (busy.has(key)) return;
  busy.add(key);
  try {
    await action();
  } finally {
    try {
      if (after) await after();
    } finally {
      busy.delete(key);
    }
  }
}

// For call sites that show nothing on failure: the status shows the real state afterwards.
export const quietly = (promise) => Promise.resolve(promise).catch(() => {});
