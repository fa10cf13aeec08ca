// The terminal page end to end: a console started through start_web_console,
// the page in headless Chromium, typing and reading its xterm.js buffer.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  WAIT_TIMEOUT_MS, bufferLines, launchBrowser, openTerminal, saveScreenshot, startConsole, typeLine,
  waitForLine, waitForLineCount, waitForPrompt, waitForState, waitForText, withConsole,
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
/** The largest input message the console takes: its type and 64 KiB of payload. */
const MAX_MESSAGE_BYTES = 64 * 1024 + 1;
const FLOOD_SECONDS = 3;

describe('a writable shell', () => {
  test('runs what is typed and follows the program title', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const requests = [];
      context.on('request', (request) => requests.push(request.url()));
      const page = await openTerminal(context, server.url);
      assert.deepEqual(requests, [server.url], 'one self-contained document: no script, style, font or icon fetched');
      assert.match(await page.title(), /bash/, 'the hello title names the command');
      assert.equal(await page.locator('#read-only').isVisible(), false);
      assert.equal(await page.locator('#key-bar').isVisible(), false, 'no touch keys with a mouse');

      await typeLine(page, 'echo $((6*7))');
      await waitForLine(page, '42');

      await typeLine(page, "printf '\\033]0;%s\\007' 'build logs'");
      await page.waitForFunction(() => document.title === 'build logs');

      await typeLine(page, "printf '\\033[1;32m%s\\033[0m wide: %s\\n' green 漢字🙂");
      await waitForText(page, 'green wide: 漢字🙂');
      const emojiWidth = await page.evaluate(() => {
        const buffer = window.pelicorn.terminal.buffer.active;
        for (let row = 0; row < buffer.length; row++) {
          const line = buffer.getLine(row);
          if (line.translateToString(true).startsWith('green wide:')) {
            return line.getCell('green wide: 漢字'.length + 2).getWidth();
          }
        }
      });
      assert.equal(emojiWidth, 2, 'Unicode 11 widths: an emoji takes two cells');
      const screenshot = await saveScreenshot(page, 'terminal.png');
      console.log(`screenshot: ${screenshot} (renderer: ${await page.evaluate(() => window.pelicorn.rendererChosen)})`);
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
      // Without echo the count is the only output: a terminal's echo of a long
      // paste, flushed as room allows, may otherwise land amid wc's answer.
      await typeLine(page, 'stty -echo; wc -c; stty echo');
      // The shell stops asking for bracketed paste once wc runs: the paste then arrives as is.
      await page.waitForFunction(() => !window.pelicorn.terminal.modes.bracketedPasteMode);
      await page.evaluate((text) => window.pelicorn.terminal.paste(text), line.repeat(lineCount));
      await page.keyboard.press('Control+D');
      await waitForLine(page, String(line.length * lineCount));

      const inputs = await page.evaluate(() => window.sentFrames.filter((frame) => frame.type === 0x00));
      assert.ok(inputs.length >= Math.ceil((line.length * lineCount) / MAX_MESSAGE_BYTES), `${inputs.length} input messages`);
      assert.ok(inputs.every((frame) => frame.length <= MAX_MESSAGE_BYTES), 'every input message within the console\'s limit');
    });
  });
});

describe('desktop keys', () => {
  test('Ctrl+Shift+C copies the selection and Ctrl+Shift+V pastes it', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'echo clip-$((20+1))');
      await waitForLine(page, 'clip-21');
      await page.evaluate(() => {
        const buffer = window.pelicorn.terminal.buffer.active;
        for (let row = 0; row < buffer.length; row++) {
          if (buffer.getLine(row).translateToString(true) === 'clip-21') {
            window.pelicorn.terminal.select(0, row, 'clip-21'.length);
          }
        }
      });
      await page.keyboard.press('Control+Shift+C');
      await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'clip-21');

      await page.keyboard.type('echo ');
      await page.keyboard.press('Control+Shift+V');
      await page.keyboard.press('Enter');
      await waitForLineCount(page, 'clip-21', 2);
    });
  });

  test('an input method composes CJK text into the command line', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await page.locator('.xterm-helper-textarea').focus();
      await page.keyboard.type('echo ');
      const devtools = await context.newCDPSession(page);
      await devtools.send('Input.imeSetComposition', { text: 'かん', selectionStart: 2, selectionEnd: 2 });
      await devtools.send('Input.imeSetComposition', { text: 'かんじ', selectionStart: 3, selectionEnd: 3 });
      await devtools.send('Input.insertText', { text: '漢字' });
      // xterm.js sends a composition's text a task after it ends: Enter waits for it.
      await waitForText(page, 'echo 漢字');
      await page.keyboard.press('Enter');
      await waitForLine(page, '漢字');
    });
  });

  test('Ctrl+Shift+F finds text in the scrollback', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'seq 1 300 | sed s/^/line-/');
      await waitForLine(page, 'line-300');
      await page.keyboard.press('Control+Shift+F');
      await page.keyboard.type('line-17');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.pelicorn.terminal.getSelection() === 'line-17');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#search').isVisible(), false);
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), true, 'the focus goes back to the terminal');
    });
  });
});

/** Pixels of a PNG within a small distance of `rgb`, counted by the page's own decoder. */
async function pixelsOfColour(page, png, rgb) {
  return page.evaluate(async ({ base64, rgb }) => {
    const bytes = Uint8Array.from(atob(base64), (character) => character.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const context = new OffscreenCanvas(image.width, image.height).getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, image.width, image.height);
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      count += Math.abs(data[i] - rgb[0]) + Math.abs(data[i + 1] - rgb[1]) + Math.abs(data[i + 2] - rgb[2]) <= 6 ? 1 : 0;
    }
    return count;
  }, { base64: png.toString('base64'), rgb });
}

describe('the search bar', () => {
  /** The selection's colour (web/src/main.ts's theme). */
  const SELECTION = [0x4c, 0x56, 0x6a];

  test('leaves no selection drawn once the screen is cleared and the window resized', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'for i in $(seq 1 30); do echo line-$i; done');
      await waitForLine(page, 'line-30');
      await page.keyboard.press('Control+Shift+F');
      await page.keyboard.type('line-17');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.pelicorn.terminal.getSelection() === 'line-17');
      await page.keyboard.press('Escape');
      await typeLine(page, 'clear');
      await page.waitForFunction(() => window.pelicorn.terminal.buffer.active.length === window.pelicorn.terminal.rows);
      await page.setViewportSize({ width: 700, height: 400 });
      await page.waitForFunction(() => window.pelicorn.terminal.cols < 90);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const screen = await page.locator('.xterm-screen').screenshot();
      assert.equal(await pixelsOfColour(page, screen, SELECTION), 0, 'no selection-coloured bar is left');
    });
  });
});

describe('behind a reverse proxy', () => {
  test('a page served under a sub-path opens its WebSocket under that path', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const pageUrl = new URL('console/', server.url).href;
      await context.route(pageUrl, async (route) => route.fulfill({ response: await route.fetch({ url: server.url }) }));
      const requested = [];
      await context.routeWebSocket(/./, (socket) => {
        requested.push(socket.url());
        socket.close();
      });
      const page = await context.newPage();
      await page.goto(pageUrl);
      await page.waitForFunction(() => window.pelicorn?.state === 'lost');
      assert.equal(requested[0], new URL('console/ws', server.url.replace(/^http/, 'ws')).href);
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
      assert.match(await overlay.innerText(), /Press Enter to start it again/);
      assert.equal(await overlay.getByRole('button').innerText(), 'Start it again');

      await page.keyboard.press('Enter');
      await waitForState(page, 'live');
      assert.equal(await overlay.isVisible(), false);
      await typeLine(page, 'echo $((6*7))');
      await waitForLine(page, '42');
      assert.equal(await page.evaluate(() => window.pelicorn.terminal.buffer.active.getLine(0).translateToString(true).includes('exit 3')), false,
        'the new session starts on a clear screen');
    });
  });

  test('a console that serves one session says it has stopped, and Enter starts nothing', async () => {
    await withConsole(browser, { once: true }, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'exit 4');
      const overlay = page.locator('#status');
      await page.waitForFunction(() => /This console served its one session, and has stopped/.test(document.getElementById("status").innerText));
      assert.match(await overlay.innerText(), /status 4/);
      assert.doesNotMatch(await overlay.innerText(), /Enter/);
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => window.pelicorn.state), 'exited', 'no new attempt: a start would be under way by now');
      assert.equal(await overlay.getByRole('button').innerText(), 'Reload');
    });
  });

  test('asks before leaving only while a job other than the shell runs', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      /** Closes `page` as a user would and returns the dialogs it raised. */
      async function dialogsOnClose(page) {
        const dialogs = [];
        page.on('dialog', (dialog) => {
          dialogs.push(dialog.type());
          dialog.accept();
        });
        await page.close({ runBeforeUnload: true });
        await page.waitForEvent('close');
        return dialogs;
      }

      const idle = await openTerminal(context, server.url);
      await typeLine(idle, 'true');
      assert.deepEqual(await dialogsOnClose(idle), [], 'a shell at its prompt loses nothing: a reload resumes it');

      const busy = await openTerminal(context, server.url);
      await typeLine(busy, 'sleep 60');
      await busy.waitForFunction(() => window.pelicorn.client.jobRunning);
      assert.deepEqual(await dialogsOnClose(busy), ['beforeunload'], 'a running job would be hung up');

      const ended = await openTerminal(context, server.url);
      await typeLine(ended, 'sleep 60');
      await ended.waitForFunction(() => window.pelicorn.client.jobRunning);
      await ended.keyboard.press('Control+C');
      await ended.waitForFunction(() => !window.pelicorn.client.jobRunning);
      await typeLine(ended, 'exit');
      await waitForState(ended, 'exited');
      assert.deepEqual(await dialogsOnClose(ended), []);
    });
  });

  test('a stopped console is said to have ended the session; once it is back, a new one starts below the old text, and the page says so', async () => {
    const first = await startConsole();
    const context = await browser.newContext(DESKTOP);
    let second;
    try {
      const page = await openTerminal(context, first.url);
      await typeLine(page, 'echo before-$((6*7))');
      await waitForLine(page, 'before-42');
      await first.stop();
      await waitForState(page, 'lost');
      // Well past the first retries: the card still tells the truth.
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const card = await page.locator('#status').innerText();
      assert.match(card, /The console stopped, and ended this session with it[\s\S]*Reconnecting/);
      assert.doesNotMatch(card, /holds the session/);
      assert.match(await page.title(), /^⟳ /, 'the tab\'s title shows the page is reconnecting');

      second = await startConsole({ port: Number(new URL(first.url).port) });
      await waitForState(page, 'live');
      // A line at the foot of the page, over a live terminal, that goes at the first key.
      const notice = page.locator('#banner');
      assert.match(await notice.innerText(), /This is a new session: the previous one ended, or its console is gone\./);
      assert.equal(await page.locator('#status').isVisible(), false);
      await page.keyboard.press('Shift');
      assert.equal(await notice.isVisible(), false);
      assert.doesNotMatch(await page.title(), /⟳/);
      await typeLine(page, 'echo $((6*7))');
      await waitForLine(page, '42');
      const lines = await bufferLines(page);
      const divider = lines.findIndex((line) => line.includes('a new session: the previous one ended, or its console is gone'));
      assert.ok(divider > 0, 'a line says a new session started');
      assert.ok(lines.indexOf('before-42') < divider && lines.indexOf('42') > divider, 'the old text stays above it');
    } finally {
      await context.close();
      await first.stop();
      await second?.stop();
    }
  });
});

describe('a console behind Basic credentials', () => {
  const credential = { username: 'ada', password: 'open sesame' };
  const settings = { credential: `${credential.username}:${credential.password}` };

  test('works when the browser holds the credentials, for the page and its WebSocket', async () => {
    await withConsole(browser, settings, { ...DESKTOP, httpCredentials: credential }, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'echo $((6*7))');
      await waitForLine(page, '42');
    });
  });
});

describe('heavy output', () => {
  /** Fails instead of hanging when the page stops answering. */
  async function assertResponsive(page) {
    let timer;
    const stuck = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('the page stopped answering during the flood')), WAIT_TIMEOUT_MS);
    });
    try {
      await Promise.race([page.evaluate(() => window.pelicorn.state), stuck]);
    } finally {
      clearTimeout(timer);
    }
  }

  test('a flood keeps the page responsive, and Ctrl-C brings the prompt back', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      await context.addInitScript(recordSentFrames);
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'yes');
      await waitForLine(page, 'y');
      for (let second = 0; second < FLOOD_SECONDS; second++) {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        await assertResponsive(page);
      }
      await page.keyboard.press('Control+C');
      await typeLine(page, 'echo flood-$((40+2))');
      await waitForLine(page, 'flood-42');
      await waitForPrompt(page);
      const acks = await page.evaluate(() => window.sentFrames.filter((frame) => frame.type === 0x02).length);
      assert.ok(acks > 0, 'the page acknowledged the output it rendered');
    });
  });
});

describe('on a touch screen', () => {
  const TOUCH = { viewport: { width: 420, height: 700 }, hasTouch: true, isMobile: true };
  const key = (page, name) => page.locator('#key-bar button', { hasText: name });

  test('the key bar sends cursor keys and a latched Ctrl', async () => {
    await withConsole(browser, {}, TOUCH, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      assert.equal(await page.locator('#key-bar').isVisible(), true);

      await typeLine(page, 'echo $((6*7))');
      await waitForLine(page, '42');
      await key(page, '↑').tap();
      await page.keyboard.press('Enter');
      await waitForLineCount(page, '42', 2);

      await typeLine(page, 'sleep 600');
      await key(page, 'Ctrl').tap();
      await page.keyboard.type('c');
      await typeLine(page, 'echo after-$((1+1))');
      await waitForLine(page, 'after-2');
    });
  });
});

describe('the key bar\'s Alt, function keys and paste', () => {
  const TOUCH = { viewport: { width: 390, height: 700 }, hasTouch: true, isMobile: true };
  const key = (page, name) => page.locator('#key-bar button', { hasText: new RegExp(`^${name}$`) });

  test('send what a terminal sends, and paste the clipboard as a paste', async () => {
    await withConsole(browser, {}, TOUCH, async ({ console: server, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'cat -v');
      await key(page, 'Alt').tap();
      await page.keyboard.type('x');
      await key(page, 'F').tap();
      await key(page, 'F5').tap();
      await key(page, 'F1').tap();
      await key(page, 'Alt').tap();
      await key(page, '←').tap();
      await page.keyboard.press('Enter');
      await waitForLine(page, '^[x^[[15~^[OP^[^[[D');
      await page.keyboard.press('Control+D');

      await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((2+3))'));
      await key(page, 'Paste').tap();
      await waitForText(page, 'echo pasted-$((2+3))');
      await page.keyboard.press('Enter');
      await waitForLine(page, 'pasted-5');
    });
  });
});

describe('the page\'s settings and help', () => {
  const terminalOption = (page, name) => page.evaluate((option) => window.pelicorn.terminal.options[option], name);

  test('Ctrl +, Ctrl − and Ctrl 0 size the text, and the size outlives a reload', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      const initial = { size: await terminalOption(page, 'fontSize'), cols: await page.evaluate(() => window.pelicorn.terminal.cols) };
      await page.keyboard.press('Control+=');
      await page.keyboard.press('Control+=');
      assert.equal(await terminalOption(page, 'fontSize'), initial.size + 2);
      await page.waitForFunction((cols) => window.pelicorn.terminal.cols < cols, initial.cols);
      await page.keyboard.press('Control+-');
      assert.equal(await terminalOption(page, 'fontSize'), initial.size + 1);
      await typeLine(page, 'echo typed-$((6*7))');
      await waitForLine(page, 'typed-42'); // the keys went to the page, not to the shell

      await page.reload();
      await waitForState(page, 'live');
      assert.equal(await terminalOption(page, 'fontSize'), initial.size + 1, 'kept by the browser');
      await page.keyboard.press('Control+0');
      assert.equal(await terminalOption(page, 'fontSize'), initial.size);
      await page.waitForFunction((cols) => window.pelicorn.terminal.cols === cols, initial.cols);
    });
  });

  test('the theme and copy on select are set by touch, and the help lists the keys', async () => {
    const TOUCH = { viewport: { width: 420, height: 700 }, hasTouch: true, isMobile: true };
    await withConsole(browser, {}, TOUCH, async ({ console: server, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const page = await openTerminal(context, server.url);
      await page.locator('#menu-button').tap();
      await page.locator('#settings input[name="light-theme"]').tap();
      assert.equal((await terminalOption(page, 'theme')).background, '#fafafa');
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(250, 250, 250)');
      await page.locator('#settings input[name="copy-on-select"]').tap();

      await typeLine(page, 'echo copy-$((6*7))');
      await waitForLine(page, 'copy-42');
      await page.evaluate(() => {
        const terminal = window.pelicorn.terminal;
        const buffer = terminal.buffer.active;
        for (let row = 0; row < buffer.length; row++) {
          if (buffer.getLine(row).translateToString(true) === 'copy-42') {
            terminal.select(0, row, 'copy-42'.length);
          }
        }
      });
      await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'copy-42');

      await page.locator('#settings .show-help').tap(); // the settings stay open until the button closes them
      const help = page.locator('#help');
      assert.equal(await help.isVisible(), true);
      for (const key of ['Ctrl+Shift+C', 'Shift+Insert', 'Ctrl+Shift+F', 'Ctrl 0', 'Enter', 'key bar']) {
        assert.ok((await help.innerText()).includes(key), `the help names ${key}`);
      }
      await help.getByRole('button', { name: 'Close' }).tap();
      assert.equal(await help.isVisible(), false);

      await page.reload();
      await waitForState(page, 'live');
      assert.equal((await terminalOption(page, 'theme')).background, '#fafafa', 'the theme is kept');
    });
  });

  test('the settings panel closes with Esc and with a click outside it', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      const panel = page.locator('#settings');
      await page.locator('#menu-button').click();
      await panel.waitFor();
      await page.keyboard.press('Escape');
      await panel.waitFor({ state: 'hidden' });
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), true, 'the focus goes back to the terminal');
      assert.equal(await page.locator('#menu-button').getAttribute('aria-expanded'), 'false');

      await page.locator('#menu-button').click();
      await panel.waitFor();
      await panel.locator('input[name="copy-on-select"]').click();
      assert.equal(await panel.isVisible(), true, 'a click inside keeps it open');
      await page.locator('.xterm-screen').click();
      await panel.waitFor({ state: 'hidden' });
    });
  });

  test('the screen reader mode puts the terminal\'s text in the accessibility tree, from the panel or the operator\'s setting', async () => {
    /** Whether Chromium's accessibility tree has the text, as a screen reader would read it. */
    const spoken = async (page) => {
      const devtools = await page.context().newCDPSession(page);
      const { nodes } = await devtools.send('Accessibility.getFullAXTree');
      await devtools.detach();
      return nodes.some((node) => !node.ignored && String(node.name?.value ?? '').includes('spoken-42'));
    };
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'echo spoken-$((6*7))');
      await waitForLine(page, 'spoken-42');
      assert.equal(await spoken(page), false, 'off by default');
      await page.locator('#menu-button').click();
      await page.locator('#settings input[name="screen-reader"]').click();
      await page.waitForFunction(() => window.pelicorn.terminal.options.screenReaderMode);
      await page.waitForFunction(() => document.querySelector('.xterm-accessibility-tree')?.textContent.includes('spoken-42'));
      assert.equal(await spoken(page), true);
    });
    await withConsole(browser, { call: 'serve', screen_reader: true }, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'echo spoken-$((6*7))');
      await waitForLine(page, 'spoken-42');
      await page.waitForFunction(() => document.querySelector('.xterm-accessibility-tree')?.textContent.includes('spoken-42'));
      assert.equal(await spoken(page), true, 'on from the start with the operator\'s setting');
    });
  });

  test('Ctrl+Shift+? opens the help and Esc closes it', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await page.keyboard.press('Control+Shift+?');
      await page.locator('#help').waitFor({ state: 'visible' });
      await page.keyboard.press('Escape');
      await page.locator('#help').waitFor({ state: 'hidden' });
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), true);
    });
  });
});

describe('pictures in the terminal', () => {
  /** A shell command that draws a sixel image of `width` × `height` pixels in one colour (percentages of red, green, blue). */
  function sixelSquare(width, height, [red, green, blue]) {
    // Each band is six rows of pixels, all set, in colour 1.
    return `printf '\\ePq"1;1;${width};${height}#1;2;${red};${green};${blue}'; `
      + `for band in $(seq ${Math.ceil(height / 6)}); do printf '#1!${width}~-'; done; printf '\\e\\\\'`;
  }

  test('a sixel image is drawn as its pixels, and one beyond the page\'s bounds is dropped', async () => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, server.url);
      await typeLine(page, `${sixelSquare(48, 48, [100, 0, 0])}; echo; echo after-red`);
      await waitForLine(page, 'after-red');
      // An image larger than a 4K screen: not decoded, no memory taken.
      await typeLine(page, `${sixelSquare(4200, 2400, [0, 100, 0])}; echo; echo after-green`);
      await waitForLine(page, 'after-green');
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const screen = await page.locator('.xterm-screen').screenshot();
      const red = await pixelsOfColour(page, screen, [255, 0, 0]);
      assert.ok(Math.abs(red - 48 * 48) <= 48 * 2, `a 48 × 48 red square drawn: ${red} red pixels`);
      assert.equal(await pixelsOfColour(page, screen, [0, 255, 0]), 0, 'the oversized image is not drawn');
    });
  });
});

describe('rendering', () => {
  test('falls back to the DOM renderer when the WebGL context is lost', async (t) => {
    await withConsole(browser, {}, DESKTOP, async ({ console: server, context }) => {
      const page = await openTerminal(context, `${server.url}?renderer=webgl`);
      if ((await page.evaluate(() => window.pelicorn.rendererChosen)) !== 'webgl') {
        t.skip('WebGL does not draw in this browser: the page already draws with the DOM renderer');
        return;
      }
      await page.evaluate(() => {
        // Asking a canvas for the kind of context it already has returns that context.
        const gl = [...document.querySelectorAll('.xterm-screen canvas')].map((canvas) => canvas.getContext('webgl2')).find(Boolean);
        gl.getExtension('WEBGL_lose_context').loseContext();
      });
      await page.waitForFunction(() => window.pelicorn.rendererKind === 'dom');
      await typeLine(page, 'echo $((6*7))');
      await page.waitForFunction(() => [...document.querySelectorAll('.xterm-rows > div')].some((row) => row.textContent.trim() === '42'));
    });
  });
});
