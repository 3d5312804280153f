import { afterEach, describe, expect, it } from 'vitest';
import { applyThemeFromQuery } from '../../src/lib/theme.js';

afterEach(() => document.documentElement.removeAttribute('data-theme'));

describe('applyThemeFromQuery', () => {
  it.each([
    ['?theme=dark', 'dark'],
    ['?theme=light', 'light'],
    ['?theme=system', null],
    ['?theme=Dark', null],
    ['?theme=blue', null],
    ['', null],
    ['?other=dark', null],
  ])('%s gives %s', (search, theme) => {
    applyThemeFromQuery(search);
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme);
  });
});
