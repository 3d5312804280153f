// Status snapshots as the desktop UI sends them, for the page tests.

export const catalogRows = [
  { model_id: 'm-llama', display_name: 'Llama 3.2 3B Instruct', size_bytes: 2019377152, filename_on_server: 'Llama-3.2-3B-Instruct-Q4_K_M.gguf' },
  { model_id: 'm-gemma-xs', display_name: 'Gemma 4 XS', size_bytes: 830000000, filename_on_server: 'gemma-4-xs-it.Q8_0.gguf' },
  { model_id: 'm-qwen', display_name: 'Qwen 2.5 7B', size_bytes: 4683073536, filename_on_server: 'qwen2.5-7b-instruct-iq3_xxs.gguf' },
  { model_id: 'm-gemma-xs-2', display_name: 'Gemma-4 Extra Small (vision)', size_bytes: 1200000000, filename_on_server: 'gemma4-extrasmall-BF16.gguf' },
];

const base = {
  version: '2.0.0',
  edition: 'desktop',
  update_available: null,
  serve_port: 8100,
  hostname: 'atelier',
  health: { verdict: 'healthy', conditions: [], recent: [] },
  engines: [],
};

export const needsSetup = {
  ...base,
  phase: 'needs_setup',
  transport_connected: false,
  device: null,
  models: [],
  hostname: null,
};

export const enrolledOffline = {
  ...base,
  phase: 'idle',
  transport_connected: false,
  device: { device_id: 'ab12cd34-0000-4000-8000-000000000001', name: null },
  models: [
    { pipeline_id: 'm-llama', model_name: 'Llama-3.2-3B-Instruct-Q4_K_M.gguf', alias: null, installed: true, serving: false, progress: null, size_bytes: 2019377152 },
  ],
  gpus: [],
};

export const servingDownloading = {
  ...base,
  phase: 'serving',
  transport_connected: true,
  device: { device_id: 'ab12cd34-0000-4000-8000-000000000001', name: 'studio-mac' },
  update_available: '2.1.0',
  lan_api: 'http://192.168.1.20:8100/v1',
  gpus: [{ device: 'card0', name: 'Radeon RX 7800 XT', total_bytes: 17163091968, free_bytes: 12884901888 }],
  engines: [{ kind: 'llm', running: true, models: ['llama-3b'], contexts: { 'llama-3b': 8192 } }],
  models: [
    { pipeline_id: 'm-llama', model_name: 'Llama-3.2-3B-Instruct-Q4_K_M.gguf', alias: 'llama-3b', installed: true, serving: true, progress: null, context: 8192, size_bytes: 2019377152, state: 'ready' },
    {
      pipeline_id: 'm-gemma-xs', model_name: 'gemma-4-xs-it.Q8_0.gguf', alias: null, installed: false, serving: false,
      progress: { stage: 'downloading', pct: 42, bytes_per_sec: 12500000, eta_secs: 95 },
    },
  ],
};

const now = Math.floor(Date.now() / 1000);
export const healthWarnings = {
  ...servingDownloading,
  transport_connected: false,
  update_available: null,
  health: {
    verdict: 'warnings',
    conditions: ['Control Plane unreachable for 4 min', 'Disk almost full: 2.1 GB free'],
    recent: [
      { at: now - 30, severity: 'warning', message: 'bus connection lost; retrying in 8 s', count: 3 },
      { at: now - 400, severity: 'error', message: 'download of gemma-4-xs-it.Q8_0.gguf failed: <b>timeout</b>', count: 1 },
      { at: now - 7300, severity: 'warning', message: 'llama-server restarted', count: 2 },
      { at: now - 90000, severity: 'warning', message: 'membership credential refresh failed', count: 1 },
      { at: now - 100, severity: 'warning', message: 'fifth', count: 1 },
      { at: now - 100, severity: 'warning', message: 'sixth', count: 1 },
      { at: now - 100, severity: 'warning', message: 'seventh', count: 1 },
    ],
  },
};
