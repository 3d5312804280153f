import { SvelteSet } from 'svelte/reactivity';
import { commands } from './commands.js';

const TICK_MS = 5000;
const STALL_MS = 60000;

// Deployment requests sent from one page. A request counts until it fails; one that the agent
// has not picked up within a minute is stalled and may be sent again. `canSend` says whether a
// request may go out now (the pages pass "connected to Control"). Call `stop` when the page goes.
export function createDeployTracker(canSend) {
  let now = $state(Date.now());
  const requestedIds = new SvelteSet();
  const sentAt = new Map();
  const timer = setInterval(() => {
    now = Date.now();
  }, TICK_MS);

  const requested = (id) => requestedIds.has(id);
  const stalled = (id) => requested(id) && now - (sentAt.get(id) ?? now) > STALL_MS;

  async function deploy(row) {
    const id = row.model_id;
    if (requested(id) && !stalled(id)) return;
    if (!canSend()) return;
    sentAt.set(id, Date.now());
    requestedIds.add(id);
    try {
      await commands.requestDeploy(id);
    } catch {
      // The row simply goes back to its not-requested state; the status tells the rest.
      requestedIds.delete(id);
    }
  }

  return {
    get now() {
      return now;
    },
    requested,
    stalled,
    deploy,
    stop: () => clearInterval(timer),
  };
}
