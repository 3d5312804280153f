import './shared.css';

export { commands, subscribeStatus, setServingAndSettle, runExclusive, quietly, sleep } from './commands.js';
export { quantLabel, formatSize, formatDuration, displayName, nodeName, modelSubtitle, problemAge, isRecommended } from './format.js';
export { applyThemeFromQuery } from './theme.js';
export { BUILD_CHANNEL, channelLabel } from './channel.js';
export { default as Checkbox } from './Checkbox.svelte';
