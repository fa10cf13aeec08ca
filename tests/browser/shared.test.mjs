// Shared sessions in real pages: every page shows the one terminal at the
// console's size (scaled down on a small page, with a margin on a large one),
// late joiners see the screen at once, viewers change nothing, presence is
// listed, a stalled page skips ahead to the screen as it is, and a program's
// question to its terminal is answered once.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  WAIT_TIMEOUT_MS, assertDrawn, saveScreenshot, screenOf, screenshotPixels, startConsole, typeLine, useBrowser, waitForLine,
  waitForPrompt, waitForScreen, waitForState, waitForText,
} from './harness.mjs';

const browser = useBrowser();
const DESKTOP = { viewport: { width: 900, height: 560 } };
const LARGE_RETINA = { viewport: { width: 1400, height: 900 }, deviceScaleFactor: 2 };
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const PHONE_RATIO_3 = { ...PHONE, deviceScaleFactor: 3 };
/** The smallest text a page scales a shared terminal down to, in CSS pixels. */
const READABLE_FONT_PX = 9;
const WRITER = { username: 'ada', password: 'open sesame' };
const VIEWER = { username: 'bob', password: 'just looking' };
const POLL_MS = 100;
const SCREEN_MESSAGE = 0x06;
/** Long enough for a page that would act on it to have done so, on a loaded machine. */
const SETTLE_MS = 1500;

/** Records the type of each frame the page receives, in window.receivedTypes. */
function recordReceivedTypes() {
  window.receivedTypes = [];
  const Native = WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        if (event.data instanceof ArrayBuffer) {
          window.receivedTypes.push(new Uint8Array(event.data)[0]);
        }
      });
    }
  };
}

/**
 * Runs `test` with a shared console started from `settings` (in a scratch
 * folder, its cwd) and `open(contextOptions)`, which opens a page in a
 * context of its own and waits until it is live; cleans up, and checks that
 * no page threw.
 */
async function withSharedConsole(settings, test) {
  const folder = mkdtempSync(join(tmpdir(), 'pelicorn-shared-'));
  const server = await startConsole({ call: 'serve', shared: true, cwd: folder, ...settings });
  const contexts = [];
  const pageErrors = [];
  const open = async (contextOptions, { initScript } = {}) => {
    const context = await browser().newContext(contextOptions);
    contexts.push(context);
    context.on('weberror', (error) => pageErrors.push(String(error.error())));
    if (initScript) {
      await context.addInitScript(initScript);
    }
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_TIMEOUT_MS);
    await page.goto(server.url);
    await waitForState(page, 'live');
    return page;
  };
  try {
    await test({ server, open, folder });
    assert.deepEqual(pageErrors, [], 'the pages threw no uncaught errors');
  } finally {
    for (const context of contexts) {
      await context.close();
    }
    await server.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

/** Waits until every page shows what the first shows, and until `ready(screen)` holds of it; returns that screen. */
async function waitForSameScreen(pages, what, ready = () => true) {
  const deadline = Date.now() + WAIT_TIMEOUT_MS;
  for (;;) {
    const screens = await Promise.all(pages.map(screenOf));
    const differing = screens.findIndex((screen) => JSON.stringify(screen) !== JSON.stringify(screens[0]));
    if (differing < 0 && ready(screens[0])) {
      return screens[0];
    }
    if (Date.now() > deadline) {
      const show = (screen) => `${screen.size}, cursor ${screen.cursor}, ${screen.buffer}:\n${screen.rows.join('\n')}`;
      assert.fail(`timed out waiting for ${what}; page 1 shows ${show(screens[0])}\n`
        + (differing > 0 ? `page ${differing + 1} shows ${show(screens[differing])}` : 'and every page shows the same'));
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

/** Where the terminal is drawn on the page, and how much it is scaled. */
function layoutOf(page) {
  return page.evaluate(() => {
    const box = window.pelicorn.terminal.element.querySelector('.xterm-screen').getBoundingClientRect();
    const room = document.getElementById('terminal').getBoundingClientRect();
    return {
      left: box.left - room.left, right: room.right - box.right, top: box.top - room.top, bottom: room.bottom - box.bottom,
      scale: box.width / window.pelicorn.terminal.element.querySelector('.xterm-screen').offsetWidth,
    };
  });
}

/**
 * Where the cell at `column` (from 0) of the row showing `text` is on the
 * page, and the visible part of the terminal's container (its scroll bars
 * left out).
 */
function cellAndRoom(page, text, column) {
  return page.evaluate(([text, column]) => {
    const terminal = window.pelicorn.terminal;
    const buffer = terminal.buffer.active;
    const screen = terminal.element.querySelector('.xterm-screen').getBoundingClientRect();
    const container = document.getElementById('terminal');
    const room = container.getBoundingClientRect();
    const width = screen.width / terminal.cols;
    const height = screen.height / terminal.rows;
    for (let row = 0; row < terminal.rows; row++) {
      if (buffer.getLine(buffer.viewportY + row)?.translateToString(true) === text) {
        return {
          cell: { x: screen.left + column * width, y: screen.top + row * height, width, height },
          room: { left: room.left + container.clientLeft, top: room.top + container.clientTop,
            right: room.left + container.clientLeft + container.clientWidth, bottom: room.top + container.clientTop + container.clientHeight },
        };
      }
    }
    return undefined;
  }, [text, column]);
}

/** Scrolls the terminal's container as far across as it goes: 'start' or 'end'. */
async function scrollAcross(page, to) {
  await page.evaluate((to) => {
    const container = document.getElementById('terminal');
    container.scrollLeft = to === 'end' ? container.scrollWidth : 0;
  }, to);
}

/**
 * Fails unless the cell at `column` of `text`'s row lies inside the visible
 * container and its glyph (a W, as wide as its cell) is drawn across it: a
 * cell cut at the edge loses its right part.
 */
async function assertCellDrawn(page, text, column, name) {
  const deadline = Date.now() + WAIT_TIMEOUT_MS;
  for (;;) {
    const found = await cellAndRoom(page, text, column);
    let problem = found ? '' : `no row shows ${JSON.stringify(text)}`;
    if (found) {
      const { cell, room } = found;
      if (cell.x < room.left - 0.5 || cell.x + cell.width > room.right + 0.5 || cell.y < room.top - 0.5 || cell.y + cell.height > room.bottom + 0.5) {
        problem = `the cell ${JSON.stringify(cell)} lies outside what the page shows, ${JSON.stringify(room)}`;
      } else {
        const pixels = await screenshotPixels(page, await page.screenshot({ clip: cell }));
        const drawnIn = (from, to) => {
          for (let y = Math.floor(pixels.height * 0.15); y < Math.ceil(pixels.height * 0.85); y++) {
            for (let x = Math.floor(from * pixels.width); x < Math.ceil(to * pixels.width); x++) {
              if (pixels.drawn(x, y)) {
                return true;
              }
            }
          }
          return false;
        };
        if (!drawnIn(0, 0.3) || !drawnIn(0.7, 1)) {
          problem = `the cell's glyph is not drawn across it (left ${drawnIn(0, 0.3)}, right ${drawnIn(0.7, 1)})`;
        }
      }
    }
    if (!problem) {
      return;
    }
    if (Date.now() > deadline) {
      assert.fail(`${problem}; the page is in ${await saveScreenshot(page, name)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

/** Fails if the page is ever not live from now until `stop()`: a page that reconnects, even briefly, would. */
async function watchStaysLive(page) {
  await page.evaluate(() => {
    window.leftLive = false;
    window.liveWatch = setInterval(() => {
      window.leftLive ||= window.pelicorn.state !== 'live';
    }, 5);
  });
  return async () => {
    assert.equal(await page.evaluate(() => {
      clearInterval(window.liveWatch);
      return window.leftLive || window.pelicorn.state !== 'live';
    }), false, 'the page stayed live');
  };
}

describe('a shared console', () => {
  test('pages of every size show a writer\'s vim: a viewer joining late at once and changing nothing, the last writer\'s size, a reload no one notices', async () => {
    const logins = { credential: `${WRITER.username}:${WRITER.password}`, viewer_credential: `${VIEWER.username}:${VIEWER.password}` };
    await withSharedConsole(logins, async ({ open }) => {
      const writer = await open({ ...DESKTOP, httpCredentials: WRITER });
      await waitForPrompt(writer);
      const large = await open({ ...LARGE_RETINA, httpCredentials: WRITER });
      assert.equal(await large.locator('#presence button').innerText(), '2 watching');

      // Typing makes the writer's size the terminal's.
      await typeLine(writer, 'vim -u NONE -N -i NONE notes.txt');
      // Not the command line's echo: vim's own empty screen, before any key
      // (keys typed while vim starts can reach it before its insert mode).
      await waitForSameScreen([writer], 'vim to start', (screen) => screen.buffer === 'alternate' && screen.rows[1] === '~');
      await writer.keyboard.type('ishared line one\nshared line two');
      await writer.keyboard.press('Escape');
      // Back in normal mode: vim clears "-- INSERT --" only once it is sure the
      // Escape does not begin a longer key (up to a second later).
      const vim = (screen) => screen.buffer === 'alternate' && screen.rows[1] === 'shared line two' && screen.rows[2] === '~'
        && !screen.rows.includes('-- INSERT --');
      await waitForSameScreen([writer, large], 'the larger page to show vim as the writer does', vim);
      const fitted = await layoutOf(writer);
      assert.ok(fitted.scale === 1 && fitted.left < 20, `the writer's page draws its own size: ${JSON.stringify(fitted)}`);
      // The larger page draws it centred in a margin.
      const margin = await layoutOf(large);
      assert.equal(margin.scale, 1);
      assert.ok(margin.left > 100 && Math.abs(margin.left - margin.right) <= 20, `centred across: ${JSON.stringify(margin)}`);
      assert.ok(margin.top > 50 && Math.abs(margin.top - margin.bottom) <= 20, `centred down: ${JSON.stringify(margin)}`);

      // A viewer joining late on a phone gets vim's screen at once, colours
      // and cursor included, at the writer's size, scaled down to the phone
      // (to its smallest readable text, then it scrolls).
      const writerSize = await writer.evaluate(() => window.pelicorn.terminal.cols);
      const phone = await open({ ...PHONE, httpCredentials: VIEWER });
      const shown = await waitForSameScreen([writer, large, phone], 'the late joiner to show vim', vim);
      assert.ok(shown.size.startsWith(`${writerSize}x`), `a viewer's page does not set the size: ${shown.size}`);
      assert.match(shown.styles[2], /^[1-9]/, 'vim\'s ~ lines are coloured, for the late joiner too');
      await phone.locator('#presence button').click();
      assert.deepEqual(await phone.locator('#presence li').allInnerTexts(), ['ada, writer (2 pages)', 'bob, viewer (you)']);
      await phone.locator('#presence button').click();
      assert.equal(await phone.locator('#presence ul').isVisible(), false);
      assert.equal(await phone.locator('#read-only').innerText(), 'VIEW ONLY');
      assert.equal(await phone.locator('#key-bar').isVisible(), false, 'a viewer has no key bar');
      const scaled = await layoutOf(phone);
      assert.ok(scaled.scale < 0.9 && scaled.left >= 0, `scaled down: ${JSON.stringify(scaled)}`);

      // The viewer types and resizes, and even sends a resize its page would not: nothing changes.
      await phone.locator('.xterm-helper-textarea').focus();
      await phone.keyboard.type('dd');
      await phone.setViewportSize({ width: 360, height: 640 });
      await phone.evaluate(() => window.pelicorn.client.sendResize(30, 10));
      await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
      assert.deepEqual(await waitForSameScreen([writer, large, phone], 'vim as it was', vim), shown);

      for (const [page, name] of [[writer, 'ratio-1'], [large, 'margin-ratio-2'], [phone, 'phone-scaled']]) {
        await assertDrawn(page, 'shared line one', `shared-${name}.png`);
      }
      // On the scaled terminal a double click selects the word under the pointer.
      const word = await phone.evaluate(() => {
        const terminal = window.pelicorn.terminal;
        const box = terminal.element.querySelector('.xterm-screen').getBoundingClientRect();
        const cell = { width: box.width / terminal.cols, height: box.height / terminal.rows };
        return { x: box.left + cell.width * 9.5, y: box.top + cell.height * 0.5 };
      });
      await phone.mouse.dblclick(word.x, word.y);
      assert.equal(await phone.evaluate(() => window.pelicorn.terminal.getSelection()), 'line');

      // The large page types: every page follows its size, the writer's scaled down.
      await large.locator('.xterm-helper-textarea').focus();
      await large.keyboard.type('G');
      await waitForSameScreen([writer, large, phone], 'the size of the page that typed last',
        (screen) => vim(screen) && Number(screen.size.split('x')[0]) > writerSize + 20);
      const shrunk = await layoutOf(writer);
      assert.ok(shrunk.scale < 1 && shrunk.right >= 0 && shrunk.bottom >= 0, `the writer's page scales it down: ${JSON.stringify(shrunk)}`);
      assert.equal((await layoutOf(large)).scale, 1);
      await assertDrawn(writer, 'shared line one', 'shared-ratio-1-scaled.png');

      // The writer's reload resumes the session; the other pages never notice.
      const stops = await Promise.all([large, phone].map(watchStaysLive));
      await writer.reload();
      await waitForState(writer, 'live');
      await waitForSameScreen([writer, large, phone], 'vim after the writer\'s reload', vim);
      for (const stop of stops) {
        await stop();
      }
      assert.equal(await writer.locator('#status').isVisible(), false, 'the reload resumed: no notice of a new session');

      // A writer's window resized: its new size is every page's.
      const columnsBefore = await writer.evaluate(() => window.pelicorn.terminal.cols);
      await writer.setViewportSize({ width: 600, height: 420 });
      await waitForSameScreen([writer, large, phone], 'the size of the writer that resized',
        (screen) => vim(screen) && Number(screen.size.split('x')[0]) < columnsBefore - 10);
      assert.equal((await layoutOf(writer)).scale, 1, 'the writer\'s page draws its own new size');

      await writer.locator('.xterm-helper-textarea').focus();
      await writer.keyboard.type(':q!\n');
      // The shell's screen is back on every page, the late joiner's too: it
      // got the shell's screen behind vim's. (The colours of blank cells are
      // each page's own: its terminal was resized from sizes of its own.)
      for (const page of [writer, large, phone]) {
        await page.waitForFunction(() => window.pelicorn.terminal.buffer.active.type === 'normal');
        await waitForPrompt(page);
      }
      const [shell, ...others] = await Promise.all([writer, large, phone].map(screenOf));
      assert.ok(shell.rows.some((row) => row.endsWith('vim -u NONE -N -i NONE notes.txt')), shell.rows.join('\n'));
      for (const other of others) {
        assert.deepEqual([other.rows, other.cursor], [shell.rows, shell.cursor]);
      }
    });
  });

  test('a phone shows a wide terminal from its top, across at readable text or at its own size, its last column reachable, after a resize too', async () => {
    const logins = { credential: `${WRITER.username}:${WRITER.password}`, viewer_credential: `${VIEWER.username}:${VIEWER.password}` };
    await withSharedConsole(logins, async ({ open }) => {
      const writer = await open({ viewport: { width: 1400, height: 800 }, httpCredentials: WRITER });
      await waitForPrompt(writer);
      const phone = await open({ ...PHONE_RATIO_3, httpCredentials: VIEWER });
      const viewButton = phone.locator('#view-button');

      for (const step of ['wide', 'resized']) {
        // A W in the first and the last column, for the writer's width.
        await typeLine(writer, 'clear; printf "W%$((COLUMNS-2))sW\\n" ""');
        const columns = await writer.evaluate(() => window.pelicorn.terminal.cols);
        const row = `W${' '.repeat(columns - 2)}W`;
        await waitForLine(writer, row);
        await waitForLine(phone, row);
        assert.equal(await phone.evaluate(() => window.pelicorn.terminal.cols), columns);

        await scrollAcross(phone, 'start');
        const fitted = await layoutOf(phone);
        assert.ok(fitted.top >= 0 && fitted.top <= 3, `${step}: the first row at the top: ${JSON.stringify(fitted)}`);
        const fontSize = await phone.evaluate(() => window.pelicorn.terminal.options.fontSize);
        assert.ok(fitted.scale < 1 && fitted.scale * fontSize >= READABLE_FONT_PX - 0.01,
          `${step}: scaled down to readable text at least: ${fitted.scale} of ${fontSize} px`);
        assert.equal(await viewButton.innerText(), '1:1');
        await assertCellDrawn(phone, row, 0, `shared-phone-${step}-first-column.png`);
        await scrollAcross(phone, 'end');
        await assertCellDrawn(phone, row, columns - 1, `shared-phone-${step}-last-column.png`);

        // At its own size it scrolls further, and its last column is there too.
        await viewButton.click();
        assert.equal(await viewButton.innerText(), 'Fit');
        assert.equal((await layoutOf(phone)).scale, 1);
        await scrollAcross(phone, 'end');
        await assertCellDrawn(phone, row, columns - 1, `shared-phone-${step}-actual-last-column.png`);
        await viewButton.click();
        assert.ok((await layoutOf(phone)).scale < 1, 'fitted again');

        if (step === 'wide') {
          // The writer's window narrows: the terminal takes its size on every page.
          await writer.setViewportSize({ width: 1000, height: 600 });
          await waitForSameScreen([writer, phone], 'the writer\'s new size', (screen) => Number(screen.size.split('x')[0]) < columns);
        }
      }
    });
  });

  test('a program that asks where the cursor is gets one answer, from the console, however many pages draw it', async () => {
    await withSharedConsole({}, async ({ open }) => {
      const pages = [await open(DESKTOP), await open(PHONE)];
      await waitForPrompt(pages[0]);
      // Each page's terminal sees the question; a second answer would reach the second read.
      await typeLine(pages[0], 'clear; printf \'\\033[5;9H\\033[6n\'; IFS= read -rs -d R -t 5 r; '
        + 'IFS= read -rs -t 1 more; echo "answer<${r#?}|$more>"');
      for (const page of pages) {
        await waitForText(page, 'answer<[5;9|>');
      }
    });
  });

  for (const [theme, background] of [[undefined, 'dark'], ['light', 'light']]) {
    test(`vim takes the ${background} background of the console's ${theme ?? 'default'} theme, as the page shows it`, async () => {
      await withSharedConsole(theme ? { theme } : {}, async ({ open }) => {
        const page = await open(DESKTOP);
        await waitForPrompt(page);
        await typeLine(page, 'TERM=xterm-256color vim -u NONE -N -i NONE');
        await waitForScreen(page, 'vim to start', (screen) => screen.buffer === 'alternate' && screen.rows[1] === '~');
        // Vim asks for the background colour as it starts and takes the
        // answer a moment later (v:termrbgresp holds it): asked until it has.
        const said = (screen) => screen.rows.find((row) => /^background=\w+ answered=1$/.test(row));
        const deadline = Date.now() + WAIT_TIMEOUT_MS;
        let answer;
        while (!answer && Date.now() < deadline) {
          await page.keyboard.type(":echo 'background=' . &background . ' answered=' . (v:termrbgresp != '')\n");
          for (const asked = Date.now(); !answer && Date.now() - asked < 1000; await new Promise((resolve) => setTimeout(resolve, POLL_MS))) {
            answer = said(await screenOf(page));
          }
        }
        assert.equal(answer, `background=${background} answered=1`);
        const pageBackground = await page.evaluate(() => window.pelicorn.terminal.options.theme.background);
        assert.equal(Number.parseInt(pageBackground.slice(1, 3), 16) > 128, background === 'light', `the page's background ${pageBackground}`);
        await page.keyboard.type(':q!\n');
        await waitForPrompt(page);
      });
    });
  }

  test('viewers type and resize to no effect, see who watches, and one that stalls skips ahead to the screen', async () => {
    const credential = { username: 'ada', password: 'open sesame' };
    // The command waits for the test's go, floods the terminal, then draws a last screen and waits.
    const script = 'while [ ! -e go ]; do sleep 0.1; done; for i in $(seq 40); do seq -f "flood-$i-%g" 3000; done; '
      + 'clear; printf "\\033[31mFINAL\\033[0m screen\\n"; exec sleep 3600';
    await withSharedConsole({ writable: false, credential: `${credential.username}:${credential.password}`, command: ['bash', '-c', script] },
      async ({ open, folder }) => {
        const viewer = await open({ ...PHONE, httpCredentials: credential }, { initScript: recordReceivedTypes });
        const staller = await open({ ...DESKTOP, httpCredentials: credential }, { initScript: recordReceivedTypes });
        for (const page of [viewer, staller]) {
          await page.waitForFunction(() => document.querySelector('#presence button')?.textContent === '2 watching');
        }
        await viewer.locator('#presence button').click();
        assert.deepEqual(await viewer.locator('#presence li').allInnerTexts(), ['ada, viewer (2 pages, one of them you)']);
        await viewer.locator('#presence button').click(); // the list closes, uncovering the terminal's first row
        assert.equal(await viewer.locator('#read-only').innerText(), 'VIEW ONLY');
        assert.equal(await viewer.locator('#key-bar').isVisible(), false, 'a viewer has no key bar');

        // Typing goes nowhere, and a viewer's resize, even one its page is made to send, changes no one's size.
        const before = await screenOf(staller);
        await viewer.locator('.xterm-helper-textarea').focus();
        await viewer.keyboard.type('touch typed\n');
        await viewer.setViewportSize({ width: 300, height: 500 });
        await viewer.evaluate(() => window.pelicorn.client.sendResize(30, 10));
        await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
        assert.deepEqual(await screenOf(staller), before);
        assert.deepEqual(await screenOf(viewer), before);

        // The staller's script stops while the command floods its terminal.
        const cdp = await staller.context().newCDPSession(staller);
        await cdp.send('Debugger.enable');
        await cdp.send('Debugger.pause');
        writeFileSync(join(folder, 'go'), '');
        await waitForText(viewer, 'FINAL screen');
        await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
        await cdp.send('Debugger.resume');
        const final = await waitForSameScreen([viewer, staller], 'the stalled page to catch up',
          (screen) => screen.rows[0] === 'FINAL screen');
        assert.match(final.styles[0], /^[1-9]/, 'in colour');
        assert.ok((await staller.evaluate(() => window.receivedTypes)).includes(SCREEN_MESSAGE), 'the stalled page skipped ahead');
        // Whether the page that kept up ever fell a window behind during the
        // flood depends on how busy the machine is, so it may have skipped
        // ahead too: the test asks nothing of it here.

        // A viewer selects as anyone does, on its scaled terminal.
        const word = await viewer.evaluate(() => {
          const box = window.pelicorn.terminal.element.querySelector('.xterm-screen').getBoundingClientRect();
          return { x: box.left + (box.width / window.pelicorn.terminal.cols) * 2.5, y: box.top + (box.height / window.pelicorn.terminal.rows) * 0.5 };
        });
        await viewer.mouse.dblclick(word.x, word.y);
        assert.equal(await viewer.evaluate(() => window.pelicorn.terminal.getSelection()), 'FINAL');

        await staller.context().close();
        await viewer.waitForFunction(() => document.querySelector('#presence button')?.textContent === '1 watching');
      });
  });
});
