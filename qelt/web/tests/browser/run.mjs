// Renders every page in Debian's Chromium under the content-security policy the desktop shell
// sends, with the stub bridge and the fixture snapshots, checks the key texts, and saves one
// screenshot per page, state and theme.
//
//   node tests/browser/run.mjs <dist dir> <screenshot dir>
//
// Exits 0 when every check passed, 1 otherwise, 77 (skipped) without Chromium.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { scenarios } from './scenarios.mjs';

const [distArg, shotsArg] = process.argv.slice(2);
const dist = resolve(distArg ?? '../../build/web/dist');
const shots = resolve(shotsArg ?? '../../build/web/screenshots');
const stubPath = fileURLToPath(new URL('../support/stubBridge.js', import.meta.url));

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      const path = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
      if (path) return path;
    } catch {
      // try the next name
    }
  }
  return null;
}

function filesOf(dir, prefix = '') {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? filesOf(full, `${prefix}/${name}`) : [`${prefix}/${name}`];
  });
}

// The same policy the shell builds from the asset set's script hashes.
function policy() {
  const hashes = filesOf(dist)
    .filter((p) => p.endsWith('.js'))
    .map((p) => `'sha256-${createHash('sha256').update(readFileSync(join(dist, p))).digest('base64')}'`);
  return `default-src 'self'; script-src 'self' ${hashes.join(' ')}; object-src 'none'; base-uri 'none'`;
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml', '.ico': 'image/x-icon' };

function serve() {
  const csp = policy();
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://localhost').pathname;
    const file = join(dist, path);
    if (!file.startsWith(dist + '/') || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream', 'content-security-policy': csp });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

const paperOf = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-paper').trim().toLowerCase());

// A page without a pinned theme follows the desktop's scheme at once; a pinned one stays, until
// the desktop UI rewrites the attribute.
async function themeFollowsDesktop(page, theme) {
  const problems = [];
  await page.emulateMedia({ colorScheme: theme === 'system-dark' ? 'light' : 'dark' });
  const after = await paperOf(page);
  const expected = theme === 'light' ? '#ffffff' : theme === 'dark' ? '#0e0e0d' : '#ffffff';
  if (after !== expected) problems.push(`after the desktop scheme changed --color-paper is ${after}`);
  if (theme === 'dark') {
    await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
    if ((await paperOf(page)) !== '#ffffff') problems.push('setting data-theme to light did not switch the page');
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
    if ((await paperOf(page)) !== '#0e0e0d') problems.push('removing data-theme did not follow the dark desktop');
  }
  return problems;
}

// Every visible text of the page against what it is drawn on: WCAG's contrast ratio, at least
// 4.5:1 for body text and 3:1 for large text (24 px, or 18.66 px bold), and no body text under
// 12 px. Controls that are disabled are left out, as WCAG leaves them out. The texts with their
// ratios, the lowest first.
function measureTexts(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = /rgba?\(([^)]+)\)/.exec(text);
      if (!m) return null;
      const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    };
    const channel = (v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    const over = (top, bottom) => {
      const a = top[3];
      return [top[0] * a + bottom[0] * (1 - a), top[1] * a + bottom[1] * (1 - a), top[2] * a + bottom[2] * (1 - a), 1];
    };
    // The colours under an element, composited from the page up to it, each layer faded by the
    // opacity of the elements it is drawn in.
    const backdrop = (element) => {
      const chain = [];
      for (let e = element; e; e = e.parentElement) chain.push(e);
      let base = [255, 255, 255, 1];
      let fade = 1;
      const fades = chain.map((e) => Number(getComputedStyle(e).opacity));
      const cumulative = [];
      for (let i = chain.length - 1; i >= 0; i--) {
        fade *= fades[i];
        cumulative[i] = fade;
      }
      for (let i = chain.length - 1; i >= 0; i--) {
        const bg = parse(getComputedStyle(chain[i]).backgroundColor);
        if (bg && bg[3] > 0) base = over([bg[0], bg[1], bg[2], bg[3] * cumulative[i]], base);
      }
      return { base, fade: cumulative[0] };
    };
    const results = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (!text) continue;
      const element = node.parentElement;
      if (!element || !element.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      if (element.closest(':disabled')) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const box = range.getBoundingClientRect();
      if (box.width < 1 || box.height < 1) continue;
      const style = getComputedStyle(element);
      const fg = parse(style.color);
      if (!fg) continue;
      const { base, fade } = backdrop(element);
      const drawn = over([fg[0], fg[1], fg[2], fg[3] * fade], base);
      const [a, b] = [luminance(drawn), luminance(base)];
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      const size = parseFloat(style.fontSize);
      const bold = Number(style.fontWeight) >= 700;
      const large = size >= 24 || (bold && size >= 18.66);
      results.push({ text: text.slice(0, 40), ratio, size, large, selector: element.className || element.tagName });
    }
    return results.sort((x, y) => x.ratio - y.ratio);
  });
}

function contrastProblems(texts) {
  const problems = [];
  for (const t of texts) {
    const needed = t.large ? 3 : 4.5;
    if (t.ratio < needed) problems.push(`contrast ${t.ratio.toFixed(2)}:1 < ${needed}:1 for ${JSON.stringify(t.text)} (${t.selector}, ${t.size}px)`);
    if (!t.large && t.size < 12) problems.push(`text under 12 px: ${t.size}px for ${JSON.stringify(t.text)} (${t.selector})`);
  }
  return problems;
}

async function main() {
  const executablePath = findChromium();
  if (!executablePath) {
    console.log('SKIP: no chromium on PATH (scripts/install-deps with QELT_EDITION=desktop installs it)');
    return 77;
  }
  if (!existsSync(join(dist, 'setup.html'))) {
    console.error(`no web build in ${dist}`);
    return 1;
  }
  mkdirSync(shots, { recursive: true });
  const server = await serve();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'] });
  let failures = 0;
  const lowest = [];
  let measured = 0;
  try {
    for (const scenario of scenarios) {
      for (const theme of scenario.themes ?? ['light', 'dark']) {
        const name = `${scenario.page}-${scenario.name}-${theme}`;
        const problems = [];
        const context = await browser.newContext({
          viewport: scenario.viewport,
          deviceScaleFactor: 1,
          colorScheme: theme === 'system-dark' ? 'dark' : 'light',
        });
        const page = await context.newPage();
        page.on('console', (msg) => {
          if (msg.type() === 'error' || /Content Security Policy/i.test(msg.text())) problems.push(`console: ${msg.text()}`);
        });
        page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
        page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
        page.on('response', (response) => {
          if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
        });
        if (!scenario.noBridge) await page.addInitScript({ path: stubPath });
        if (!scenario.noBridge) await page.addInitScript(
          ([replies, clock]) => {
            if (clock) Date.now = ((real) => () => real() + clock)(Date.now);
            globalThis.qeltBridge = globalThis.createStubBridge(replies);
            document.addEventListener('securitypolicyviolation', (e) => console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`));
          },
          [scenario.replies, scenario.clockOffsetMs ?? 0],
        );
        const query = theme === 'light' || theme === 'dark' ? `?theme=${theme}` : '';
        try {
          await page.goto(`${origin}/${scenario.page}.html${query}`, { waitUntil: 'load' });
          await page.evaluate(() => document.fonts.ready);
          if (scenario.act) await scenario.act(page);
          await page.waitForTimeout(50);
          const text = await page.evaluate(() => document.body.innerText);
          for (const expected of scenario.texts) {
            if (!text.includes(expected)) problems.push(`missing text: ${JSON.stringify(expected)}`);
          }
          for (const absent of scenario.absent ?? []) {
            if (text.includes(absent)) problems.push(`unexpected text: ${JSON.stringify(absent)}`);
          }
          const fonts = await page.evaluate(() => ['Inter', 'Inter Tight', 'JetBrains Mono'].filter((f) => ![...document.fonts].some((face) => face.family.replace(/"/g, '') === f && face.status === 'loaded')));
          if (fonts.length > 0 && scenario.fontsUsed !== false) problems.push(`fonts not loaded: ${fonts.join(', ')}`);
          const pinned = await page.evaluate(() => document.documentElement.dataset.theme ?? null);
          if (pinned !== (query ? theme : null)) problems.push(`data-theme is ${pinned}`);
          const paper = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-paper').trim().toLowerCase());
          const dark = theme === 'dark' || theme === 'system-dark';
          if (paper !== (dark ? '#0e0e0d' : '#ffffff')) problems.push(`--color-paper is ${paper}`);
          if (scenario.check) problems.push(...(await scenario.check(page)));
          const texts = await measureTexts(page);
          problems.push(...contrastProblems(texts));
          if (texts.length > 0) {
            lowest.push({ name, ratio: texts[0].ratio, text: texts[0].text });
            measured += texts.length;
          }
          await page.screenshot({ path: join(shots, `${name}.png`) });
          problems.push(...(await themeFollowsDesktop(page, theme)));
        } catch (error) {
          problems.push(String(error));
        }
        await context.close();
        if (problems.length > 0) {
          failures += 1;
          console.log(`FAIL ${name}\n  ${problems.join('\n  ')}`);
        } else {
          console.log(`ok   ${name}`);
        }
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  lowest.sort((x, y) => x.ratio - y.ratio);
  if (lowest.length > 0) {
    console.log(`contrast: ${measured} texts measured; lowest ${lowest[0].ratio.toFixed(2)}:1 (${lowest[0].name}: ${JSON.stringify(lowest[0].text)})`);
    for (const theme of ['light', 'dark']) {
      const of = lowest.filter((l) => l.name.endsWith(`-${theme}`));
      if (of.length) console.log(`contrast ${theme}: lowest ${of[0].ratio.toFixed(2)}:1 (${of[0].name})`);
    }
  }
  console.log(`screenshots in ${shots}`);
  return failures === 0 ? 0 : 1;
}

process.exitCode = await main();
