#pragma once

#include <string_view>

namespace quorvane::ui::gtk {

// The name of the script message channel the page object posts to.
inline constexpr std::string_view kBridgeChannel = "qelt";

// The page-side object, injected into our own pages before their scripts run. Calls travel as
// one JSON text; answers come back as {"ok": value} or {"err": text}. Events arrive through
// __qeltEmit as JSON text the page parses itself: nothing the agent sends is ever run as code.
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qelt;
  if (!channel || window.qeltBridge) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  const invoke = (command, args) =>
    post(JSON.stringify({ command: String(command), args: args === undefined ? {} : args })).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
      return reply.ok;
    });
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => handler(payload);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { listeners.get(name).delete(entry); });
  };
  const emit = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const value = JSON.parse(payload);
    for (const handler of [...handlers]) {
      try { handler(value); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, 'qeltBridge', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__qeltEmit', { value: emit });
})();)JS";

inline constexpr std::string_view kEmitFunction = "window.__qeltEmit && window.__qeltEmit(event, payload);";

}  // namespace quorvane::ui::gtk
