// The operator's settings as a person sees them in Chromium: the page's look
// (font size, theme, title, scrollback), the reason a limit hung the session
// up, and the page in a frame of a listed site, refused from another.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { describe, test } from 'node:test';
import {
  WAIT_TIMEOUT_MS, openTerminal, saveScreenshot, typeLine, useBrowser, waitForLine, waitForState,
  withConsole,
} from './harness.mjs';

const browser = useBrowser();
const DESKTOP = { viewport: { width: 900, height: 560 } };

/** The colour of the terminal's background where nothing is written, and its cells' height, as drawn. */
async function drawnBackgroundAndCellHeight(page) {
  const png = await page.locator('#terminal').screenshot();
  return page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (character) => character.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const context = new OffscreenCanvas(image.width, image.height).getContext('2d');
    context.drawImage(image, 0, 0);
    // Bottom right: below and beside the prompt, nothing is written there.
    const [red, green, blue] = context.getImageData(image.width - 5, image.height - 5, 1, 1).data;
    const screen = document.querySelector('.xterm-screen').getBoundingClientRect();
    return { background: [red, green, blue], cellHeight: screen.height / window.pelicorn.terminal.rows };
  }, png.toString('base64'));
}

/** A site at an origin of its own whose page frames whatever `frame(url)` last chose. */
async function startDashboard() {
  let framed = 'about:blank';
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(`<!doctype html><title>dashboard</title><iframe src="${framed}" width="800" height="400"></iframe>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    frame(url) {
      framed = url;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

describe('the operator\'s settings', () => {
  test('draw the page in the chosen font size and theme, under the chosen title', async () => {
    const settings = { call: 'serve', font_size: 24, theme: 'light', title: 'Kiosk', scrollback: 50 };
    await withConsole(browser(), settings, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      assert.equal(await page.title(), 'Kiosk');
      const { background, cellHeight } = await drawnBackgroundAndCellHeight(page);
      assert.ok(background.every((channel) => channel > 200), `a light background is drawn: ${background}`);
      assert.ok(cellHeight >= 24, `cells fit a 24 px font: ${cellHeight} px high`);
      await saveScreenshot(page, 'settings-light.png', page.locator('#screen'));

      await typeLine(page, 'for i in $(seq 1 300); do echo line $i; done');
      await waitForLine(page, 'line 300');
      const kept = await page.evaluate(() => window.pelicorn.terminal.buffer.active.length - window.pelicorn.terminal.rows);
      assert.ok(kept <= 50, `at most 50 lines above the screen, not ${kept}`);

      await typeLine(page, "printf '\\033]0;%s\\007' 'my program'");
      await page.waitForFunction(() => document.title === 'my program');
    });
  });

  test('say why an idle session was hung up', async () => {
    await withConsole(browser(), { call: 'serve', idle_timeout: '2s' }, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await waitForState(page, 'hung-up');
      await page.locator('#status', { hasText: 'The session was idle for 2 s: the console hung it up.' })
        .waitFor({ timeout: WAIT_TIMEOUT_MS });
      await page.locator('#status button', { hasText: 'Start a new session' }).click();
      await waitForState(page, 'live');
    });
  });

  test('let a listed site show the page in a frame and no other', async () => {
    const listed = await startDashboard();
    const other = await startDashboard();
    try {
      const settings = { call: 'serve', frame_ancestors: listed.origin };
      await withConsole(browser(), settings, DESKTOP, async ({ console: server, context }) => {
        listed.frame(server.url);
        other.frame(server.url);
        const page = await context.newPage();
        page.setDefaultTimeout(WAIT_TIMEOUT_MS);
        await page.goto(listed.origin);
        const frame = page.frames().find((candidate) => candidate !== page.mainFrame());
        await frame.waitForFunction(() => window.pelicorn?.state === 'live');

        const messages = [];
        page.on('console', (message) => messages.push(message.text()));
        await page.goto(other.origin);
        const deadline = Date.now() + WAIT_TIMEOUT_MS;
        while (!messages.some((text) => text.includes('frame-ancestors'))) {
          assert.ok(Date.now() < deadline, `no refusal logged: ${messages.join('\n')}`);
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        const refused = page.frames().find((candidate) => candidate !== page.mainFrame());
        assert.equal(await refused.evaluate(() => typeof window.pelicorn).catch(() => 'undefined'), 'undefined');
      });
    } finally {
      await listed.close();
      await other.close();
    }
  });
});
