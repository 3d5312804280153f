// The agent's error texts are written for logs ("http: error sending request for url (…)").
// A person gets one sentence saying what failed and what to do; the raw text stays
// available behind "Details" for a bug report.

function hostOf(text) {
  const match = /\b(https?:\/\/[^\s)"'<>]+)/i.exec(text);
  if (!match) return null;
  try {
    return new URL(match[1]).host;
  } catch {
    return null;
  }
}

function httpStatus(text) {
  const match = /\b(?:control api: |HTTP status |status )?([45]\d\d)\b/.exec(text);
  return match ? Number(match[1]) : null;
}

// `what` names what the person tried ("save the diagnostics"); `service` what was asked
// ("the control plane", "the model's engine").
export function humanError(raw, { what = 'finish that', service = 'the control plane' } = {}) {
  const detail = String(raw ?? '').trim();
  const controlPlane = (host) => (host ? `${service} at ${host}` : service);
  const Service = service[0].toUpperCase() + service.slice(1);
  const host = hostOf(detail);
  const lower = detail.toLowerCase();
  let summary;
  // The local tools first: their own reasons may read like a network failure.
  if (/systemd-run|uninstall could not be started/.test(lower)) {
    summary = "The uninstall couldn't be started. See Details, or run `quorvane uninstall` in a terminal.";
  } else if (/systemctl/.test(lower)) {
    summary = 'The user service manager refused the change. See Details, or install the service with `quorvane service install`.';
  } else if (/os error 111|connection refused|failed to connect|couldn't connect|could not connect/.test(lower)) {
    summary = `Can't reach ${controlPlane(host)}. Check the address or your network.`;
  } else if (/could not resolve|name or service not known|resolve host|os error -2|dns/.test(lower)) {
    summary = `Can't find ${controlPlane(host)}. Check the address or your network.`;
  } else if (/timed out|timeout|operation too slow/.test(lower)) {
    summary = `${host ? `${Service} at ${host}` : Service} didn't answer in time. Try again in a moment.`;
  } else if (/certificate|ssl|tls/.test(lower)) {
    summary = `Couldn't set up a secure connection to ${controlPlane(host)}. Check the address, or ask your administrator.`;
  } else if (/authorization denied|access_denied|denied/.test(lower)) {
    summary = 'The sign-in was declined in the browser. Start again and approve the request.';
  } else if (/expired/.test(lower)) {
    summary = 'The sign-in code expired before it was approved. Start again to get a new code.';
  } else if (lower === 'not onboarded') {
    summary = "This device isn't paired yet. Set up Qelt from the tray first.";
  } else if (lower === 'channel closed') {
    summary = 'The agent is stopping, so it could not take this. Start Quorvane Qelt again and retry.';
  } else if (/the desktop bridge is not available/.test(lower)) {
    summary = 'This page only works inside Quorvane Qelt. Open it from the tray icon.';
  } else if (/no space left|os error 28/.test(lower)) {
    summary = `Couldn't ${what}: the disk is full. Free some space and try again.`;
  } else if (/permission denied|os error 13|read-only file system|os error 30/.test(lower)) {
    summary = `Couldn't ${what}: the folder can't be written. Check its permissions and try again.`;
  } else if (/no such file|os error 2\b|not a directory|os error 20/.test(lower)) {
    summary = `Couldn't ${what}: the folder doesn't exist. Check your Downloads folder setting and try again.`;
  } else {
    const status = httpStatus(detail);
    if (status != null && status >= 500) {
      summary = `${host ? `${Service} at ${host}` : Service} is having trouble (error ${status}). Try again in a few minutes.`;
    } else if (status === 401 || status === 403) {
      summary = `${Service} refused this device. Pair it again from the tray, or ask your administrator.`;
    } else if (status === 404) {
      summary = `${Service} doesn't know this item any more. Refresh the list and try again.`;
    } else if (status != null) {
      summary = `${Service} turned the request down (error ${status}). Try again, or see Details.`;
    } else {
      summary = `Couldn't ${what}. Try again, or see Details.`;
    }
  }
  return { summary, detail };
}
