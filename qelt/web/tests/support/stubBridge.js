// A stand-in for the desktop shell's `window.qeltBridge`: canned replies per command, a record
// of every call, and events sent on demand. Loaded as a plain script by the browser tests, so
// it is written without imports or exports.
(function install(root) {
  function createStubBridge(replies) {
    const calls = [];
    const listeners = new Map();
    const table = { ...(replies || {}) };
    const bridge = {
      calls,
      replies: table,
      invoke(command, args) {
        calls.push({ command, args });
        if (!(command in table)) return Promise.reject(`Command ${command} not found`);
        const reply = table[command];
        if (typeof reply === 'function') {
          try {
            return Promise.resolve(reply(args));
          } catch (error) {
            return Promise.reject(error);
          }
        }
        if (reply && typeof reply === 'object' && Object.keys(reply).length === 1) {
          if ('reject' in reply) return Promise.reject(reply.reject);
          if ('pending' in reply) return new Promise(() => {});
        }
        return Promise.resolve(reply === undefined ? null : JSON.parse(JSON.stringify(reply)));
      },
      listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        return Promise.resolve(() => listeners.get(event).delete(handler));
      },
      emit(event, payload) {
        for (const handler of [...(listeners.get(event) || [])]) handler(JSON.parse(JSON.stringify(payload)));
      },
      listenerCount(event) {
        return (listeners.get(event) || new Set()).size;
      },
    };
    return bridge;
  }
  root.createStubBridge = createStubBridge;
})(globalThis);
