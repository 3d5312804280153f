import { describe, expect, it } from 'vitest';
import { humanError } from '../../src/lib/errors.js';

describe('humanError', () => {
  it.each([
    [
      'refused connection names the host',
      'http: error sending request for url (https://control.acme.test/api/v1/auth/device/code): Failed to connect to control.acme.test port 443 (os error 111)',
      {},
      "Can't reach the control plane at control.acme.test. Check the address or your network.",
    ],
    ['a 503 page is not shown as the sentence', 'control api: 503 <html><body><h1>Service Unavailable</h1></body></html>', {}, 'The control plane is having trouble (error 503). Try again in a few minutes.'],
    ['a declined sign-in', 'onboarding: authorization denied', {}, 'The sign-in was declined in the browser. Start again and approve the request.'],
    ['an expired code', 'onboarding: the device code expired', {}, 'The sign-in code expired before it was approved. Start again to get a new code.'],
    ['a timeout', 'http: operation timed out after 30000 ms (https://control.acme.test/x)', {}, "The control plane at control.acme.test didn't answer in time. Try again in a moment."],
    ['an uninstall the service manager refused', 'the uninstall could not be started: systemd-run exited with exit status: 1: Failed to connect to bus', {}, "The uninstall couldn't be started. See Details, or run `quorvane uninstall` in a terminal."],
    ['a folder that is missing', 'io: No such file or directory (os error 2)', { what: 'save the diagnostics' }, "Couldn't save the diagnostics: the folder doesn't exist. Check your Downloads folder setting and try again."],
    ['a local engine that is down', 'chat didn\'t answer: http: Failed to connect to 127.0.0.1 port 8100 (os error 111) (http://127.0.0.1:8100/v1/chat/completions)', { service: "the model's engine" }, "Can't reach the model's engine at 127.0.0.1:8100. Check the address or your network."],
    ['anything else names what was tried', 'something odd', { what: 'save the diagnostics' }, "Couldn't save the diagnostics. Try again, or see Details."],
  ])('%s', (_, raw, options, summary) => {
    const shown = humanError(raw, options);
    expect(shown.summary).toBe(summary);
    expect(shown.detail).toBe(raw);
  });
});
