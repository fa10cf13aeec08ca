// Sessions that survive the page's connection: a network cut through a relay
// the test controls, a reload, and a duplicated tab that takes the session over.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  WAIT_TIMEOUT_MS, openTerminal, shellPid, startConsole, startRelay, typeLine, useBrowser,
  waitForLine, waitForPrompt, waitForState, waitForText,
} from './harness.mjs';

const browser = useBrowser();
const VIEWPORT = { viewport: { width: 900, height: 560 } };
const CUT_MS = 1500;
const LAST_NUMBER = 200_000;

/** The Sec-WebSocket-Accept answer to a WebSocket key (RFC 6455). */
function acceptKey(key) {
  return createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
}

/**
 * Stands in for a console older than the page: serves `pageHtml`, accepts
 * WebSocket upgrades without selecting a subprotocol, and answers a plain
 * request of its WebSocket path with a 426 that names none.
 */
async function startOlderConsole(pageHtml) {
  const server = createServer((request, response) => {
    if (request.url.startsWith('/ws')) {
      response.writeHead(426, { Upgrade: 'websocket', Connection: 'Upgrade' }).end();
    } else {
      response.writeHead(200, { 'Content-Type': 'text/html' }).end(pageHtml);
    }
  });
  server.on('upgrade', (request, socket) => {
    socket.end('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
      + `Sec-WebSocket-Accept: ${acceptKey(request.headers['sec-websocket-key'])}\r\n\r\n`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

/** Runs `test` with a console (started with `settings`) reached through a relay, and a browser context; cleans up. */
async function withRelayedConsole(test, settings = {}) {
  const server = await startConsole(settings);
  const relay = await startRelay(server.url);
  const context = await browser().newContext(VIEWPORT);
  try {
    await test({ server, relay, context });
  } finally {
    await context.close();
    await relay.close();
    await server.stop();
  }
}

/** Cuts the connection, keeps it cut a while, then lets the page reconnect. */
async function cutAndRestore(page, relay, whileCut = async () => {}) {
  relay.cut();
  await waitForState(page, 'lost');
  await whileCut();
  await new Promise((resolve) => setTimeout(resolve, CUT_MS));
  relay.restore();
  await waitForState(page, 'live');
}

/** The tab's sessionStorage, as a duplicate of the tab gets it. */
function tabStorage(page) {
  return page.evaluate(() => JSON.stringify(Object.entries(sessionStorage)));
}

/** Opens `url` in a new tab with `storage` (from tabStorage) copied, as duplicating a tab does; waits until it is live. */
async function duplicateTab(context, url, storage) {
  const duplicate = await context.newPage();
  await duplicate.addInitScript((entries) => {
    for (const [key, value] of JSON.parse(entries)) {
      sessionStorage.setItem(key, value);
    }
  }, storage);
  await duplicate.goto(url);
  await waitForState(duplicate, 'live');
  return duplicate;
}

/** Polls `condition` until it holds; fails naming `what` after a generous bound. */
async function waitUntil(condition, what) {
  const deadline = Date.now() + WAIT_TIMEOUT_MS;
  while (!condition()) {
    assert.ok(Date.now() < deadline, `timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** Records, in window.received, the text of every output frame the page hands to the terminal. */
function recordReceivedOutput() {
  window.received = [];
  const terminal = window.pelicorn.terminal;
  const write = terminal.write.bind(terminal);
  const decoder = new TextDecoder();
  terminal.write = (data, callback) => {
    window.received.push(typeof data === 'string' ? data : decoder.decode(data, { stream: true }));
    write(data, callback);
  };
}

describe('a session across a dropped connection', () => {
  test('vim keeps its text and the shell its pid, and keys typed meanwhile arrive', async () => {
    await withRelayedConsole(async ({ relay, context }) => {
      const page = await openTerminal(context, relay.url);
      const pid = await shellPid(page);
      await typeLine(page, 'vim -u NONE -N');
      await page.keyboard.type('ifirst line before the cut');
      await page.keyboard.press('Escape');
      await waitForText(page, 'first line before the cut');

      await cutAndRestore(page, relay, async () => {
        assert.match(await page.locator('#status').innerText(),
          /lost[\s\S]*Reconnecting[\s\S]*holds the session for \d+ s more/);
        await page.keyboard.type('oand a line typed while cut');
        await page.keyboard.press('Escape');
        assert.match(await page.locator('#status').innerText(), /\d+ bytes typed will be sent/);
      });
      await waitForText(page, 'and a line typed while cut');
      await waitForText(page, 'first line before the cut');
      await page.keyboard.type('oand after');
      await page.keyboard.press('Escape');
      await waitForText(page, 'and after');
      await page.keyboard.type(':q!');
      await page.keyboard.press('Enter');
      // Back on the shell's screen, and its prompt drawn: vim has let the
      // terminal go, and what is typed next reaches the shell.
      await page.waitForFunction(() => window.pelicorn.terminal.buffer.active.type === 'normal');
      await waitForPrompt(page);
      assert.equal(await shellPid(page), pid);
    });
  });

  test('every number of a long output arrives once and in order across a cut', async () => {
    await withRelayedConsole(async ({ relay, context }) => {
      const page = await openTerminal(context, relay.url);
      await page.evaluate(recordReceivedOutput);
      await typeLine(page, `seq 1 ${LAST_NUMBER}; echo "all-$((6*7))"`);
      await page.waitForFunction(() => window.received.join('').includes('\n1000\r'));
      await cutAndRestore(page, relay);
      await waitForLine(page, 'all-42');
      const text = await page.evaluate(() => window.received.join(''));
      const numbers = [...text.matchAll(/(?<=[\r\n])(\d+)\r\n/g)].map((match) => Number(match[1]));
      assert.equal(numbers.length, LAST_NUMBER);
      assert.ok(numbers.every((number, index) => number === index + 1), 'the numbers come in order, each once');
    });
  });
});

describe('coming back after an outage', () => {
  test('the card counts down the grace period the console holds the session for', async () => {
    await withRelayedConsole(async ({ relay, context }) => {
      const page = await openTerminal(context, relay.url);
      relay.cut();
      await waitForState(page, 'lost');
      const held = /holds the session for (\d+) s more/.exec(await page.locator('#status').innerText());
      assert.ok(held, 'the card says how long the session is held');
      assert.ok(Number(held[1]) <= 5, `a console that holds sessions for 5 s, not ${held[1]} s`);
      relay.restore();
      await waitForState(page, 'live');
    }, { call: 'serve', grace: '5s' });
  });

  test('the page tries again every moment through outages of 1, 4 and 10 s, and is live after each', async () => {
    await withRelayedConsole(async ({ relay, context }) => {
      const page = await openTerminal(context, relay.url);
      const pid = await shellPid(page);
      for (const outage of [1000, 4000, 10_000]) {
        relay.cut();
        await waitForState(page, 'lost');
        const refusedBefore = relay.refused;
        await new Promise((resolve) => setTimeout(resolve, outage));
        const attempts = relay.refused - refusedBefore;
        relay.restore();
        await waitForState(page, 'live');
        // About five a second (web/src/backoff.ts); delays that doubled from
        // a second would make three or four in 10 s. The bound leaves room
        // for a loaded machine's slow timers, which the time to come back
        // after an outage measures more than it measures the page.
        assert.ok(attempts >= outage / 1000, `${attempts} attempts to reconnect in a ${outage / 1000} s outage`);
      }
      assert.equal(await shellPid(page), pid);
    });
  });
});

describe('the end of the grace period', () => {
  test('a session whose page does not come back gets SIGHUP', async () => {
    const directory = mkdtempSync(join(tmpdir(), 'pelicorn-grace-'));
    const marker = join(directory, 'hung-up');
    const command = ['sh', '-c', `trap 'echo hup > ${marker}; exit' HUP; echo ready; while :; do sleep 0.1; done`];
    const server = await startConsole({ command, call: 'serve', grace: '1500ms' });
    const context = await browser().newContext(VIEWPORT);
    try {
      const page = await context.newPage();
      await page.goto(server.url);
      await waitForLine(page, 'ready');
      await page.close();
      await waitUntil(() => server.output().includes('is held for'), 'the session is held');
      assert.equal(existsSync(marker), false, 'hung up before the grace period ended');
      await waitUntil(() => existsSync(marker), 'the command got SIGHUP');
      assert.match(server.output(), /no page returned within the grace period: hanging up/);
    } finally {
      await context.close();
      await server.stop();
      rmSync(directory, { recursive: true, force: true });
    }
  });
});

describe('a session across a reload', () => {
  test('the reloaded page shows the screen it had and the same shell', async () => {
    await withRelayedConsole(async ({ relay, context }) => {
      const page = await openTerminal(context, relay.url);
      page.on('dialog', (dialog) => dialog.accept()); // the warning before leaving a live session
      const pid = await shellPid(page);
      await typeLine(page, 'echo "before-$((6*7))"');
      await waitForLine(page, 'before-42');
      await page.reload();
      await waitForState(page, 'live');
      await waitForLine(page, 'before-42');
      assert.equal(await shellPid(page), pid);
    });
  });

  test('every mode of the screen comes back after a reload and in a duplicated tab', async () => {
    // Each mode a program can leave the terminal in, the sequence that sets
    // it, and what the terminal says of it once set.
    const modes = [
      { mode: 'alternate screen', set: '\\e[?1049h', expected: 'alternate' },
      { mode: 'cursor hidden', set: '\\e[?25l', expected: true },
      { mode: 'cursor style', set: '\\e[4 q', expected: 'underline, steady' },
      { mode: 'mouse tracking and encoding', set: '\\e[?1002h\\e[?1006h', expected: 'drag, SGR' },
      { mode: 'bracketed paste', set: '\\e[?2004h', expected: true },
      { mode: 'application cursor keys', set: '\\e[?1h', expected: true },
      { mode: 'application keypad', set: '\\e=', expected: true },
      { mode: 'scroll region', set: '\\e[3;10r', expected: '3-10' },
      { mode: 'cursor position', set: '\\e[7;12H', expected: '12,7' },
    ];
    /** What the page's terminal says of each mode, by name. */
    const readModes = (page) => page.evaluate(() => {
      const terminal = window.pelicorn.terminal;
      const core = terminal._core;
      const buffer = terminal.buffer.active;
      return {
        'alternate screen': buffer.type,
        'cursor hidden': core.coreService.isCursorHidden,
        'cursor style': `${terminal.options.cursorStyle}, ${terminal.options.cursorBlink ? 'blinking' : 'steady'}`,
        'mouse tracking and encoding': `${terminal.modes.mouseTrackingMode}, ${core.coreMouseService.activeEncoding}`,
        'bracketed paste': terminal.modes.bracketedPasteMode,
        'application cursor keys': terminal.modes.applicationCursorKeysMode,
        'application keypad': terminal.modes.applicationKeypadMode,
        'scroll region': `${core.buffer.scrollTop + 1}-${core.buffer.scrollBottom + 1}`,
        'cursor position': `${buffer.cursorX + 1},${buffer.cursorY + 1}`,
      };
    });
    const expected = Object.fromEntries(modes.map(({ mode, expected: value }) => [mode, value]));

    await withRelayedConsole(async ({ relay, context }) => {
      const page = await openTerminal(context, relay.url);
      page.on('dialog', (dialog) => dialog.accept()); // sleep is a job: leaving asks
      // The modes are set, then a job holds the terminal without a word.
      await typeLine(page, `printf '${modes.map(({ set }) => set).join('')}'; exec sleep 600`);
      await page.waitForFunction(() => window.pelicorn.terminal.buffer.active.type === 'alternate');
      assert.deepEqual(await readModes(page), expected, 'the program set every mode');

      // The page saves its screen once output is quiet, which a duplicate copies.
      await page.waitForFunction(() => JSON.parse(sessionStorage.getItem('pelicorn.session') ?? '{}').screen?.includes('\x1b[3;10r'));
      const saved = await tabStorage(page);
      await page.reload();
      await waitForState(page, 'live');
      assert.deepEqual(await readModes(page), expected, 'after a reload');

      const duplicate = await duplicateTab(context, relay.url, saved);
      assert.deepEqual(await readModes(duplicate), expected, 'in a duplicated tab');
    });
  });

  test('a duplicated tab takes the session over and the first says why', async () => {
    await withRelayedConsole(async ({ relay, context }) => {
      const first = await openTerminal(context, relay.url);
      const pid = await shellPid(first);
      const saved = await tabStorage(first);
      const duplicate = await duplicateTab(context, relay.url, saved);
      assert.equal(await shellPid(duplicate), pid);

      await waitForState(first, 'taken-over');
      const status = first.locator('#status');
      assert.match(await status.innerText(), /taken over by another page/);
      await status.getByRole('button', { name: 'Start a new session' }).click();
      await waitForState(first, 'live');
      await waitForPrompt(first);
      assert.notEqual(await shellPid(first), pid);
    });
  });
});

describe('pages and consoles of different protocol versions', () => {
  test('a page whose console is older says so, with a reload', async () => {
    const current = await startConsole();
    const older = await startOlderConsole(await (await fetch(current.url)).text());
    const context = await browser().newContext(VIEWPORT);
    try {
      const page = await context.newPage();
      await page.goto(older.url);
      await waitForState(page, 'outdated');
      const status = page.locator('#status');
      assert.match(await status.innerText(), /older than this page/);
      assert.equal(await status.getByRole('button', { name: 'Reload' }).isVisible(), true);
    } finally {
      await context.close();
      await older.close();
      await current.stop();
    }
  });
});
