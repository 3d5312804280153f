import './shared.css';

export { commands, subscribeStatus, setServingAndSettle, runExclusive, quietly, sleep } from './commands.js';
export { quantLabel, formatSize, formatDuration, displayName, nodeName, modelSubtitle, problemAge, isRecommended, engineState, engineStateText } from './format.js';
export { humanError } from './errors.js';
export { copyText } from './clipboard.js';
export { bridgeAvailable } from './bridge.js';
export { default as ErrorNote } from './ErrorNote.svelte';
export { applyThemeFromQuery } from './theme.js';
export { channelLabel } from './channel.js';
export { default as Checkbox } from './Checkbox.svelte';
