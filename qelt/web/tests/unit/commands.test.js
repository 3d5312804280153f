import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../support/stubBridge.js';
import { commands, subscribeStatus, runExclusive, setServingAndSettle } from '../../src/lib/commands.js';

let bridge;
beforeEach(() => {
  bridge = globalThis.createStubBridge({});
  globalThis.qeltBridge = bridge;
});
afterEach(() => {
  delete globalThis.qeltBridge;
  vi.useRealTimers();
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('commands', () => {
  it.each([
    [() => commands.setServing('p1', true), 'set_serving', { pipelineId: 'p1', serve: true }],
    [() => commands.removeModel('p1'), 'remove_model', { pipelineId: 'p1' }],
    [() => commands.requestDeploy('m1'), 'request_deploy', { modelId: 'm1' }],
    [() => commands.testModel('llama'), 'test_model', { alias: 'llama' }],
    [() => commands.openVerification('https://c/x'), 'open_verification', { url: 'https://c/x' }],
    [() => commands.setRunAtLogin(false), 'set_run_at_login', { enabled: false }],
    [() => commands.setTheme('dark'), 'set_theme', { theme: 'dark' }],
    [() => commands.quit(), 'quit_app', {}],
    [() => commands.uninstall(), 'uninstall_device', {}],
    [() => commands.status(), 'status', {}],
  ])('%#: calls %s with camelCase arguments', async (call, name, args) => {
    bridge.replies[name] = null;
    await call();
    expect(bridge.calls).toEqual([{ command: name, args }]);
  });

  it('rejects with the command error text unchanged', async () => {
    bridge.replies.setup_wait = { reject: 'no setup in progress' };
    await expect(commands.setupWait()).rejects.toBe('no setup in progress');
  });

  it('rejects when the page runs outside the desktop shell', async () => {
    delete globalThis.qeltBridge;
    await expect(commands.status()).rejects.toMatch(/bridge/);
  });
});

describe('subscribeStatus', () => {
  it('passes the first reply and every event on, and nothing after unsubscribing', async () => {
    bridge.replies.status = { phase: 'idle' };
    const seen = [];
    const stop = subscribeStatus((s) => seen.push(s.phase));
    await flush();
    bridge.emit('status', { phase: 'serving' });
    expect(seen).toEqual(['idle', 'serving']);
    stop();
    await flush();
    expect(bridge.listenerCount('status')).toBe(0);
    bridge.emit('status', { phase: 'deploying' });
    expect(seen).toEqual(['idle', 'serving']);
  });

  it('ignores a failed first status and waits for the event', async () => {
    bridge.replies.status = { reject: 'channel closed' };
    const seen = [];
    subscribeStatus((s) => seen.push(s.phase));
    await flush();
    expect(seen).toEqual([]);
    bridge.emit('status', { phase: 'idle' });
    expect(seen).toEqual(['idle']);
  });
});

describe('runExclusive', () => {
  it('runs one operation per key and ignores a second one while the first is in flight', async () => {
    const busy = new Set();
    let release;
    const action = vi.fn(() => new Promise((resolve) => (release = resolve)));
    const first = runExclusive(busy, 'p1', action);
    await runExclusive(busy, 'p1', action);
    expect(action).toHaveBeenCalledTimes(1);
    expect(busy.has('p1')).toBe(true);
    await runExclusive(busy, 'p2', async () => {});
    release();
    await first;
    expect(busy.size).toBe(0);
  });

  it('runs the after step and releases the key also when the action fails, then passes the failure on', async () => {
    const busy = new Set();
    const order = [];
    const run = runExclusive(
      busy,
      'p1',
      async () => {
        order.push('action');
        throw 'channel closed';
      },
      async () => {
        order.push(`after, busy=${busy.has('p1')}`);
      },
    );
    await expect(run).rejects.toBe('channel closed');
    expect(order).toEqual(['action', 'after, busy=true']);
    expect(busy.has('p1')).toBe(false);
  });
});

describe('setServingAndSettle', () => {
  it('waits 600 ms after the change before it resolves', async () => {
    vi.useFakeTimers();
    bridge.replies.set_serving = null;
    let done = false;
    setServingAndSettle('p1', true).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(599);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it('rejects at once when the change fails', async () => {
    vi.useFakeTimers();
    bridge.replies.set_serving = { reject: 'channel closed' };
    const result = setServingAndSettle('p1', false);
    await expect(result).rejects.toBe('channel closed');
  });
});
