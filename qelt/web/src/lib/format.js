// Texts of model rows, sizes, durations and node names, shared by the three pages.

const quantWord = /(?<![A-Za-z0-9_])(I?Q\d+(?:_[A-Za-z0-9]+)*|BF16|F16|F32)(?![A-Za-z0-9_])/i;

export function quantLabel(fileName) {
  const match = quantWord.exec(String(fileName ?? ''));
  return match ? match[1].toUpperCase() : 'gguf';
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
