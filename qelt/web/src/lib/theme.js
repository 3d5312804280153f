// A window opened with a fixed theme carries it in its address ("?theme=dark"); without it
// the page follows the desktop's colour scheme through the style sheet.
export function applyThemeFromQuery(search = globalThis.location?.search ?? '') {
  const theme = new URLSearchParams(search).get('theme');
  if (theme === 'light' || theme === 'dark') document.documentElement.dataset.theme = theme;
}
