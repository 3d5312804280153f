// Texts of model rows, sizes, durations and node names, shared by the three pages.

const quantWord = /(?<![A-Za-z0-9_])(I?Q\d+(?:_[A-Za-z0-9]+)*|BF16|F16|F32)(?![A-Za-z0-9_])/i;

// The quantisation of a GGUF file from its name, else its format: a transcriber's ".bin" is
// a GGML file, not a GGUF one.
export function quantLabel(fileName) {
  const name = String(fileName ?? '');
  const match = quantWord.exec(name);
  if (match) return match[1].toUpperCase();
  return /\.bin$/i.test(name) ? 'ggml' : 'gguf';
}

// What the engine of a served model does, from the same status `quorvane status` reads:
// { word, reason, tone } with word "starting", "serving", "stopped" or "crash loop"; null for a
// model that is not served (or still downloading).
export function engineState(status, model) {
  if (!model?.installed || !model.serving || model.progress) return null;
  const engines = Array.isArray(status?.engines) ? status.engines : [];
  const holder = engines.find((e) => Array.isArray(e.models) && model.alias != null && e.models.includes(model.alias));
  const crash = holder?.crash_loop ?? model.crash_loop;
  if (crash) {
    const reason = typeof crash === 'string' ? crash : typeof crash?.reason === 'string' ? crash.reason : 'the engine keeps failing';
    return { word: 'crash loop', reason, tone: 'bad' };
  }
  if (!holder?.running) return { word: 'stopped', reason: 'engine stopped', tone: 'bad' };
  if (model.state === 'loading') return { word: 'starting', reason: 'loading the model', tone: 'warn' };
  return { word: 'serving', reason: model.port ? `on port ${model.port}` : '', tone: 'accent' };
}

export function engineStateText(state) {
  if (!state) return '';
  return state.reason ? `${state.word} (${state.reason})` : state.word;
}

// Decimal units, one decimal.
export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  return `${(n / 1e6).toFixed(1)} MB`;
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  if (s < 60) return `${s} s`;
  const minutes = Math.ceil(s / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

export function displayName(model) {
  if (model.alias != null) return model.alias;
  return String(model.model_name ?? '').replace(/\.gguf$/i, '');
}

export function nodeName(deviceId, name) {
  if (typeof name === 'string' && name.length > 0) return name;
  return `node-${String(deviceId ?? '').slice(0, 4).toUpperCase()}`;
}

// The retry time as the user's clock shows it, rounded up to the minute the retry falls in.
function retryClock(unixSeconds) {
  const minute = Math.ceil(unixSeconds / 60) * 60;
  return new Date(minute * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

export function modelSubtitle(model, detail = false) {
  const parts = [quantLabel(model.model_name)];
  const progress = model.progress;
  if (progress) {
    parts.push(`${progress.stage} ${progress.pct}%`);
    if (detail && progress.bytes_per_sec) parts.push(`${formatSize(progress.bytes_per_sec)}/s`);
    if (detail && progress.eta_secs) parts.push(`${formatDuration(progress.eta_secs)} left`);
    return parts.join(' · ');
  }
  if (!detail) return parts[0];
  if (model.retry_at) {
    parts.push(`download retries at ${retryClock(model.retry_at)}`);
    return parts.join(' · ');
  }
  if (model.size_bytes) parts.push(formatSize(model.size_bytes));
  if (model.serving && model.context) parts.push(`${Math.round(model.context / 1024)}K context`);
  if (model.serving && typeof model.state === 'string' && model.state.length > 0) parts.push(model.state);
  return parts.join(' · ');
}

// How long ago a problem was recorded, from the page clock (milliseconds) and its Unix time.
export function problemAge(nowMs, atSeconds) {
  const age = Math.max(0, Math.floor(nowMs / 1000 - atSeconds));
  if (age < 60) return `${age}s ago`;
  if (age < 3600) return `${Math.floor(age / 60)}m ago`;
  if (age < 86400) return `${Math.floor(age / 3600)}h ago`;
  return `${Math.floor(age / 86400)}d ago`;
}

// A catalog row is recommended when it is the extra-small Gemma 4 build.
export function isRecommended(row) {
  const key = String(row.display_name ?? '').toLowerCase().replace(/[^a-z0-9]/g, '');
  return key.includes('gemma4') && (key.includes('xs') || key.includes('extrasmall'));
}
