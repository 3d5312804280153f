import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../support/stubBridge.js';
import { createDeployTracker } from '../../src/lib/deployTracker.svelte.js';

let bridge;
let tracker;
let connected;
const row = { model_id: 'm1' };

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-26T12:00:00Z'));
  bridge = globalThis.createStubBridge({ request_deploy: null });
  globalThis.qeltBridge = bridge;
  connected = true;
  tracker = createDeployTracker(() => connected);
});
afterEach(() => {
  tracker.stop();
  delete globalThis.qeltBridge;
  vi.useRealTimers();
});

const sent = () => bridge.calls.filter((c) => c.command === 'request_deploy').length;

describe('deploy tracker', () => {
  it('sends one request per model until it stalls after a minute, then allows a retry', async () => {
    await tracker.deploy(row);
    await tracker.deploy(row);
    expect(sent()).toBe(1);
    expect(bridge.calls[0].args).toEqual({ modelId: 'm1' });
    expect(tracker.requested('m1')).toBe(true);

    await vi.advanceTimersByTimeAsync(60000);
    expect(tracker.stalled('m1')).toBe(false); // exactly 60 s is not yet past the limit
    await vi.advanceTimersByTimeAsync(5000);
    expect(tracker.stalled('m1')).toBe(true);

    await tracker.deploy(row);
    expect(sent()).toBe(2);
    expect(tracker.stalled('m1')).toBe(false);
    expect(tracker.requested('m1')).toBe(true);
  });

  it('shows a stall only at a clock tick, between 60 and 65 s after the request', async () => {
    await vi.advanceTimersByTimeAsync(3000);
    await tracker.deploy(row);
    await vi.advanceTimersByTimeAsync(62000); // 65 s after creation: the tick at 65 s has run
    expect(tracker.stalled('m1')).toBe(true);
  });

  it('drops the mark of a failed request so the row can be ticked again', async () => {
    bridge.replies.request_deploy = { reject: 'control api: 503 unavailable' };
    await tracker.deploy(row);
    expect(tracker.requested('m1')).toBe(false);
    bridge.replies.request_deploy = null;
    await tracker.deploy(row);
    expect(sent()).toBe(2);
    expect(tracker.requested('m1')).toBe(true);
  });

  it('sends nothing and leaves no mark while the device is not connected', async () => {
    connected = false;
    await tracker.deploy(row);
    expect(sent()).toBe(0);
    expect(tracker.requested('m1')).toBe(false);
  });

  it('advances its clock every 5 s until stopped', async () => {
    const start = tracker.now;
    await vi.advanceTimersByTimeAsync(4999);
    expect(tracker.now).toBe(start);
    await vi.advanceTimersByTimeAsync(1);
    expect(tracker.now).toBe(start + 5000);
    tracker.stop();
    await vi.advanceTimersByTimeAsync(10000);
    expect(tracker.now).toBe(start + 5000);
  });
});
