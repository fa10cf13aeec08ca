// The terminal page end to end: a console started through start_web_console,
// the page in headless Chromium, typing and reading its xterm.js buffer.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  launchBrowser, openTerminal, saveScreenshot, startConsole, typeLine, waitForLine, waitForState, waitForText, withConsole,
} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const DESKTOP = { viewport: { width: 900, height: 560 } };

/** Records the type and length of each frame the page sends, in window.sentFrames. */
function recordSentFrames() {
  window.sentFrames = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    const bytes = ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : new Uint8Array(data);
    window.sentFrames.push({ type: bytes[0], length: bytes.length });
    return send.call(this, data);
  };
}

const INPUT_MESSAGE = 0x00;
const MAX_MESSAGE_BYTES = 64 * 1024;

describe('a writable shell', () => {
  test('runs what is typed and follows the program title', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      assert.notEqual(await page.title(), '', 'the hello title names the command');
      assert.equal(await page.locator('#read-only').isVisible(), false);
      assert.equal(await page.locator('#key-bar').isVisible(), false, 'no touch keys with a mouse');

      await typeLine(page, 'echo $((6*7))');
      await waitForLine(page, '42');

      await typeLine(page, "printf '\\033]0;%s\\007' 'build logs'");
      await page.waitForFunction(() => document.title === 'build logs');

      await typeLine(page, "printf '\\033[1;32m%s\\033[0m wide: %s\\n' green 漢字🙂");
      await waitForText(page, 'green wide: 漢字🙂');
      const screenshot = await saveScreenshot(page, 'terminal.png');
      console.log(`screenshot: ${screenshot} (renderer: ${await page.evaluate(() => window.pelicorn.rendererKind)})`);
    });
  });

  test('sends its size and follows the window', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      for (const viewport of [{ width: 640, height: 360 }, { width: 1200, height: 700 }]) {
        const before = await page.evaluate(() => [window.pelicorn.terminal.cols, window.pelicorn.terminal.rows]);
        await page.setViewportSize(viewport);
        await page.waitForFunction(([cols, rows]) => window.pelicorn.terminal.cols !== cols && window.pelicorn.terminal.rows !== rows, before);
        const [cols, rows] = await page.evaluate(() => [window.pelicorn.terminal.cols, window.pelicorn.terminal.rows]);
        await typeLine(page, 'stty size');
        await waitForLine(page, `${rows} ${cols}`);
      }
    });
  });

  test('splits a long paste into messages the server accepts and delivers all of it', async () => {
    const lineCount = 3000;
    const line = `${'x'.repeat(99)}\n`;
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      await context.addInitScript(recordSentFrames);
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'wc -c');
      // The shell stops asking for bracketed paste once wc runs: the paste then arrives as is.
      await page.waitForFunction(() => !window.pelicorn.terminal.modes.bracketedPasteMode);
      await page.evaluate((text) => window.pelicorn.terminal.paste(text), line.repeat(lineCount));
      await page.keyboard.press('Control+D');
      await waitForLine(page, String(line.length * lineCount));

      const inputs = await page.evaluate(() => window.sentFrames.filter((frame) => frame.type === 0x00));
      assert.ok(inputs.length >= Math.ceil((line.length * lineCount) / MAX_MESSAGE_BYTES), `${inputs.length} input messages`);
      assert.ok(inputs.every((frame) => frame.length <= MAX_MESSAGE_BYTES), 'every input message within 64 KiB');
    });
  });
});

describe('a read-only console', () => {
  test('shows the read-only badge and sends nothing typed, but still resizes', async () => {
    await withConsole(browser, { writable: false }, DESKTOP, async ({ console: server, context }) => {
      await context.addInitScript(recordSentFrames);
      const page = await openTerminal(context, server.url);
      assert.equal(await page.locator('#read-only').isVisible(), true);

      const before = await page.evaluate(() => window.pelicorn.terminal.buffer.active.cursorY);
      await typeLine(page, 'echo typed');
      await page.setViewportSize({ width: 500, height: 300 });
      // Frames go out in order, so the resize that follows shows typing is done.
      await page.waitForFunction(() => window.sentFrames.filter((frame) => frame.type === 0x01).length >= 2);
      const sent = await page.evaluate(() => window.sentFrames);
      assert.deepEqual(sent.filter((frame) => frame.type === INPUT_MESSAGE), []);
      assert.equal(await page.evaluate(() => window.pelicorn.terminal.buffer.active.cursorY), before);
    });
  });
});

describe('the end of a session', () => {
  test('shows the exit status, and Enter starts a new session', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'exit 3');
      await waitForState(page, 'exited');
      const overlay = page.locator('#status');
      assert.match(await overlay.innerText(), /status 3/);
      assert.match(await overlay.innerText(), /press Enter to reconnect/i);

      await page.keyboard.press('Enter');
      await waitForState(page, 'live');
      assert.equal(await overlay.isVisible(), false);
      await typeLine(page, 'echo $((6*7))');
      await waitForLine(page, '42');
      assert.equal(await page.evaluate(() => window.pelicorn.terminal.buffer.active.getLine(0).translateToString(true).includes('exit 3')), false,
        'the new session starts on a clear screen');
    });
  });

  test('warns before leaving a live session, not an ended one', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'true');
      const dialogs = [];
      page.on('dialog', (dialog) => {
        dialogs.push(dialog.type());
        dialog.dismiss();
      });
      await page.close({ runBeforeUnload: true });
      await page.waitForEvent('dialog').catch(() => {});
      assert.deepEqual(dialogs, ['beforeunload']);

      const ended = await openTerminal(context, server.url);
      await typeLine(ended, 'exit');
      await waitForState(ended, 'exited');
      ended.on('dialog', (dialog) => assert.fail(`unexpected ${dialog.type()} dialog`));
      await ended.close({ runBeforeUnload: true });
      await ended.waitForEvent('close');
    });
  });

  test('a lost connection shows an overlay, then reconnects once the console is back', async () => {
    const first = await startConsole();
    const context = await browser.newContext(DESKTOP);
    let second;
    try {
      const page = await openTerminal(context, first.url);
      await first.stop();
      await waitForState(page, 'lost');
      assert.match(await page.locator('#status').innerText(), /lost[\s\S]*Reconnecting/);

      second = await startConsole({ port: Number(new URL(first.url).port) });
      await waitForState(page, 'live');
      assert.equal(await page.locator('#status').isVisible(), false);
      await typeLine(page, 'echo $((6*7))');
      await waitForLine(page, '42');
    } finally {
      await context.close();
      await first.stop();
      await second?.stop();
    }
  });
});
