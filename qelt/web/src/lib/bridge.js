// The desktop shell gives every page one object, `window.qeltBridge`, before the page's own
// scripts run (it is injected by the shell, so it needs no inline script in the document):
//   invoke(command, args)  -> Promise of the command's JSON result; rejects with its error text
//   listen(event, handler) -> Promise of a function that stops listening; `handler` receives
//                             the event's payload (already parsed JSON)
// Pages never touch it directly: they go through `commands` and `subscribeStatus`.

const missing = 'the desktop bridge is not available';

function bridge() {
  return globalThis.qeltBridge;
}

// False when the page is opened outside the desktop shell (in a browser).
export function bridgeAvailable() {
  return bridge() != null;
}

export function invoke(command, args = {}) {
  const b = bridge();
  if (!b) return Promise.reject(missing);
  try {
    return Promise.resolve(b.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen(event, handler) {
  const b = bridge();
  if (!b) return Promise.reject(missing);
  try {
    return Promise.resolve(b.listen(event, handler));
  } catch (error) {
    return Promise.reject(error);
  }
}
