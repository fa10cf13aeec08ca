// What the page draws, read from screenshots rather than xterm.js's buffer: a
// known line must light its cells, and only those, at each device pixel ratio,
// on a desktop and a phone, with each renderer that draws there.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  assertDrawn, launchBrowser, openTerminal, repositoryRoot, rowBox, saveScreenshot, screenshotPixels, startConsole,
  typeLine, waitForLine,
} from './harness.mjs';

const RATIOS = [1, 1.25, 1.5, 2, 3];
const DESKTOP_VIEWPORT = { width: 900, height: 560 };
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
/** Gaps of one, two and three cells: a row drawn shifted, scaled or not at all lights the wrong cells. */
const LINE = 'MW #  H@H   WM';

/**
 * How the page is shown. `webgl: 'draws'` says WebGL must hold there when
 * asked for; elsewhere the page may fall back to the DOM renderer (with a
 * ratio emulated from the start Chromium misreports the canvas's device
 * pixels), as long as the text shows.
 */
const CONFIGS = [
  ...RATIOS.map((ratio) => ({
    name: `ratio ${ratio} set by the browser`,
    browserArgs: [`--force-device-scale-factor=${ratio}`, `--window-size=${DESKTOP_VIEWPORT.width},${DESKTOP_VIEWPORT.height}`],
    // Without a viewport of its own, a context shows the browser's window as
    // it is; with one, Playwright would emulate ratio 1 over the browser's.
    context: { viewport: null },
    webgl: 'draws',
  })),
  ...RATIOS.map((ratio) => ({
    name: `ratio ${ratio} emulated from the start`,
    context: { viewport: DESKTOP_VIEWPORT, deviceScaleFactor: ratio },
    webgl: ratio === 1 ? 'draws' : 'may fall back',
  })),
  { name: 'a phone, emulated', context: PHONE, webgl: 'may fall back' },
  { name: 'ratio changed from 1 to 2 while open', context: { viewport: DESKTOP_VIEWPORT }, ratioChange: 2, webgl: 'draws' },
];
const RENDERERS = ['dom', 'webgl'];

let server;
const browsers = new Map();

/** One browser per set of switches, shared by the configurations that use it. */
async function browserFor(args = []) {
  const key = args.join(' ');
  if (!browsers.has(key)) {
    browsers.set(key, await launchBrowser(args));
  }
  return browsers.get(key);
}

before(async () => {
  server = await startConsole({});
});
after(async () => {
  for (const browser of browsers.values()) {
    await browser.close();
  }
  await server?.stop();
});

async function changeRatio(context, page, ratio) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setDeviceMetricsOverride', { ...DESKTOP_VIEWPORT, deviceScaleFactor: ratio, mobile: false });
  await page.waitForFunction((expected) => window.devicePixelRatio === expected, ratio);
}

describe('the drawn terminal', () => {
  for (const config of CONFIGS) {
    for (const renderer of RENDERERS) {
      test(`${config.name}, ${renderer} renderer`, async () => {
        const browser = await browserFor(config.browserArgs);
        const context = await browser.newContext(config.context);
        try {
          const page = await openTerminal(context, `${server.url}?renderer=${renderer}`);
          // Chosen once the prompt is drawn: what draws the line is the renderer chosen.
          const kind = await page.evaluate(() => window.pelicorn.rendererChosen);
          if (config.ratioChange) {
            await changeRatio(context, page, config.ratioChange);
          }
          await typeLine(page, `echo '${LINE}'`);
          await waitForLine(page, LINE);
          const slug = `${config.name}-${renderer}`.replace(/[^a-z0-9.]+/gi, '-');
          await assertDrawn(page, LINE, `pixels-${slug}.png`);
          if (renderer === 'dom' || config.webgl === 'draws') {
            assert.equal(kind, renderer, 'the renderer asked for is the one drawing');
          }
        } finally {
          await context.close();
        }
      });
    }
  }
});

describe('wide characters', () => {
  /**
   * For each two-cell character of a row's screenshot: which pixels are
   * drawn, as a string of 0 and 1, whether both of its cells have any, and
   * how many of its pixels are strongly coloured (a colour emoji's are; text
   * in the terminal's grey is not).
   */
  function wideGlyphs(pixels, characters) {
    const glyphWidth = pixels.width / characters;
    return Array.from({ length: characters }, (_, index) => {
      let mask = '';
      const halves = [0, 0];
      let coloured = 0;
      for (let y = 0; y < pixels.height; y++) {
        for (let x = Math.floor(index * glyphWidth); x < Math.floor((index + 1) * glyphWidth); x++) {
          const drawn = pixels.drawn(x, y);
          mask += drawn ? '1' : '0';
          halves[x < (index + 0.5) * glyphWidth ? 0 : 1] += drawn ? 1 : 0;
          coloured += Math.max(...pixels.rgb(x, y)) - Math.min(...pixels.rgb(x, y)) > 100 ? 1 : 0;
        }
      }
      return { mask, bothCells: halves[0] > 0 && halves[1] > 0, coloured };
    });
  }

  test('CJK and emoji fall back to the system\'s fonts and are drawn across two cells', async () => {
    const browser = await browserFor();
    const context = await browser.newContext({ viewport: DESKTOP_VIEWPORT });
    try {
      const page = await openTerminal(context, server.url);
      const text = '漢字🙂';
      await typeLine(page, `echo '${text}'`);
      await waitForLine(page, text);
      const cells = await page.evaluate((text) => {
        const buffer = window.pelicorn.terminal.buffer.active;
        for (let row = buffer.length - 1; row >= 0; row--) {
          const line = buffer.getLine(row);
          if (line.translateToString(true) === text) {
            return [0, 2, 4].map((column) => line.getCell(column).getWidth());
          }
        }
      }, text);
      assert.deepEqual(cells, [2, 2, 2], 'each takes two cells');
      const box = await rowBox(page, text);
      // rowBox counts a cell for each UTF-16 unit of the text; here are six cells.
      const wide = { ...box, width: (box.width / text.length) * 6 };
      const [han, zi, emoji] = wideGlyphs(await screenshotPixels(page, await page.screenshot({ clip: wide })), 3);
      assert.ok(han.bothCells && zi.bothCells && emoji.bothCells, 'each is drawn across both its cells');
      assert.notEqual(han.mask, zi.mask, 'two different characters, not the same missing-glyph box twice');
      assert.ok(emoji.coloured > 20, `the emoji is drawn in colour (${emoji.coloured} coloured pixels)`);
      assert.equal(han.coloured + zi.coloured, 0, 'the text is drawn in the terminal\'s colour');
    } finally {
      await context.close();
    }
  });
});

describe('the page\'s controls', () => {
  const VIEWPORTS = { 'a 1280 × 800 desktop': { viewport: { width: 1280, height: 800 } }, 'a phone': PHONE };

  for (const [name, contextOptions] of Object.entries(VIEWPORTS)) {
    test(`cover no cell of the terminal on ${name}, search box and badges shown`, async () => {
      const browser = await browserFor();
      const context = await browser.newContext(contextOptions);
      try {
        const page = await openTerminal(context, server.url);
        const columns = await page.evaluate(() => window.pelicorn.terminal.cols);
        const row = 'M'.repeat(columns);
        // The first row full from edge to edge, where the controls are.
        await typeLine(page, "clear; printf 'M%.0s' $(seq 1 $COLUMNS); echo");
        await waitForLine(page, row);
        await page.keyboard.press('Control+Shift+F');
        await page.evaluate(() => {
          document.getElementById('read-only').hidden = false;
          document.querySelector('#presence').hidden = false;
          document.querySelector('#presence button').textContent = '3 watching';
        });
        const slug = name.replace(/[^a-z0-9]+/gi, '-');
        await assertDrawn(page, row, `controls-${slug}.png`);
        const overlaps = await page.evaluate(() => {
          const screen = document.querySelector('.xterm-screen').getBoundingClientRect();
          return ['#read-only', '#presence', '#search', '#menu-button', '#key-bar'].filter((selector) => {
            const element = document.querySelector(selector);
            const box = element.getBoundingClientRect();
            const shown = !element.hidden && box.width > 0;
            return shown && box.left < screen.right && box.right > screen.left && box.top < screen.bottom && box.bottom > screen.top;
          });
        });
        assert.deepEqual(overlaps, [], 'no control lies over the terminal\'s cells');
        await saveScreenshot(page, `controls-${slug}-page.png`);
      } finally {
        await context.close();
      }
    });
  }
});

describe("the README's screenshot", () => {
  // docs/screenshot.png is this file, copied by hand when the page's look changes.
  test('shows a coloured shell session, drawn at ratio 2', async () => {
    const readme = await startConsole({ cwd: repositoryRoot });
    const browser = await browserFor(['--force-device-scale-factor=2', '--window-size=960,300']);
    const context = await browser.newContext({ viewport: null });
    try {
      const page = await openTerminal(context, readme.url);
      await typeLine(page, `echo '${LINE}'`);
      await waitForLine(page, LINE);
      await assertDrawn(page, LINE, 'screenshot-failed.png');
      await typeLine(page, "PS1='\\[\\e[1;32m\\]ann@demo\\[\\e[0m\\]:\\[\\e[1;34m\\]~/pelicorn\\[\\e[0m\\]$ '; clear");
      await typeLine(page, 'ls --color=always -F');
      await typeLine(page, 'git --no-pager log --color=always -6 --format="%C(yellow)%h%C(reset) %<(72,trunc)%s"');
      // Done when the third prompt stands alone on the cursor's line.
      await page.waitForFunction(() => {
        const buffer = window.pelicorn.terminal.buffer.active;
        const line = (row) => buffer.getLine(row)?.translateToString(true) ?? '';
        const prompts = Array.from({ length: buffer.length }, (_, row) => line(row)).filter((text) => text.startsWith('ann@demo:'));
        return prompts.length === 3 && line(buffer.baseY + buffer.cursorY) === 'ann@demo:~/pelicorn$ ';
      });
      console.log(`screenshot: ${await saveScreenshot(page, 'screenshot.png', page.locator('#screen'))}`);
    } finally {
      await context.close();
      await readme.stop();
    }
  });
});
