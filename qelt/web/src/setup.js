import { mount } from 'svelte';
import { applyThemeFromQuery } from './lib/index.js';
import Page from './pages/Setup.svelte';

applyThemeFromQuery();
mount(Page, { target: document.getElementById('app') });
