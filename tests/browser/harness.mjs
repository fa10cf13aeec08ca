// Starts consoles through the installed Python package and drives the page in
// Debian's Chromium.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer, connect as connectTcp } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const repositoryRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const testOutputDir = join(repositoryRoot, 'test-output');

export const PYTHON = process.env.PELICORN_PYTHON ?? 'python3';
const CHROMIUM = process.env.PELICORN_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
// Generous bounds that only keep a broken run from hanging.
export const STARTUP_TIMEOUT_MS = 20_000;
export const WAIT_TIMEOUT_MS = 20_000;
const POLL_INTERVAL_MS = 100;
const SCREEN_LINES_SHOWN = 20;
/** The page's background (web/src/main.ts), and how far from it a pixel must be to count as drawn. */
const BACKGROUND = [0x1b, 0x1d, 0x23];
const DRAWN_DISTANCE = 120;

const SERVING_LINE = /pelicorn: serving on (http:\/\/\S+\/)/;
/** A shell that reads no start-up files, so the user's settings cannot change what tests see. */
export const SHELL = ['bash', '--norc', '--noprofile'];

/** Child programs that serve a console, by the call they make: start_web_console or pelicorn.serve. */
const LAUNCHERS = {
  start_web_console: `
import json, sys
from pelicorn import start_web_console
sys.exit(0 if start_web_console(**json.loads(sys.argv[1])) else 1)
`,
  serve: `
import json, sys
from pelicorn import serve
sys.exit(0 if serve(**json.loads(sys.argv[1])) else 1)
`,
};

/**
 * Starts `start_web_console(command, port=0, ...)` (or, with `call: 'serve'`,
 * `pelicorn.serve`) in a child Python, with `env` added to its environment,
 * and resolves to { url, stop } once it serves.
 */
export async function startConsole({ command = SHELL, env = {}, call = 'start_web_console', ...settings } = {}) {
  const child = spawn(PYTHON, ['-c', LAUNCHERS[call], JSON.stringify({ cmd_args: command, port: 0, ...settings })], {
    env: { ...process.env, HISTFILE: '/dev/null', ...env },
    stdio: ['ignore', 'inherit', 'pipe'],
  });
  let stderr = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the console did not start in time; its output:\n${stderr}`)), STARTUP_TIMEOUT_MS);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const match = SERVING_LINE.exec(stderr);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    exited.then((code) => reject(new Error(`the console exited with ${code} before serving; its output:\n${stderr}`)));
  });
  return {
    url,
    output: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

/** Launches Chromium; `extraArgs` adds switches such as --force-device-scale-factor. */
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, args: [...CHROMIUM_ARGS, ...extraArgs], headless: true });
}

/** One browser for the tests of a file: launched before them, closed after; call the result to get it. */
export function useBrowser() {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

/** Opens the page and waits until its session with the console is live. */
export async function openTerminal(context, url) {
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_TIMEOUT_MS);
  await page.goto(url);
  await waitForState(page, 'live');
  await waitForPrompt(page);
  return page;
}

/** Waits until the shell shows its prompt: text on the cursor's line. */
export async function waitForPrompt(page) {
  await page.waitForFunction(() => {
    const buffer = window.pelicorn.terminal.buffer.active;
    return (buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true) ?? '') !== '';
  });
}

export async function waitForState(page, state) {
  await page.waitForFunction((expected) => window.pelicorn?.state === expected, state);
}

/** The terminal's buffer, scrollback included, one string per line. */
export async function bufferLines(page) {
  return page.evaluate(() => {
    const buffer = window.pelicorn.terminal.buffer.active;
    const lines = [];
    for (let row = 0; row < buffer.length; row++) {
      lines.push(buffer.getLine(row)?.translateToString(true) ?? '');
    }
    return lines;
  });
}

/** What a page's terminal shows: its size, its screen's rows with each cell's colours and weight, and the cursor. */
export function screenOf(page) {
  return page.evaluate(() => {
    const terminal = window.pelicorn.terminal;
    const buffer = terminal.buffer.active;
    const cell = buffer.getNullCell();
    const rows = [];
    const styles = [];
    for (let y = 0; y < terminal.rows; y++) {
      const line = buffer.getLine(buffer.baseY + y);
      // Trailing blanks alike, whether written as spaces or erased.
      rows.push((line?.translateToString(true) ?? '').trimEnd());
      let style = '';
      for (let x = 0; line && x < terminal.cols; x++) {
        line.getCell(x, cell);
        style += `${cell.getFgColorMode()}.${cell.getFgColor()}/${cell.getBgColorMode()}.${cell.getBgColor()}/${cell.isBold()} `;
      }
      styles.push(style);
    }
    return { size: `${terminal.cols}x${terminal.rows}`, rows, styles, cursor: `${buffer.cursorX},${buffer.cursorY}`, buffer: buffer.type };
  });
}

/** Reads `read()` until `ready(value)` holds; on time-out the error names `what` and says `shown(value)`. */
async function pollUntil(read, ready, what, shown) {
  const deadline = Date.now() + WAIT_TIMEOUT_MS;
  for (;;) {
    const value = await read();
    if (ready(value)) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}; ${shown(value)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_INTERVAL_MS));
  }
}

/** Polls the buffer until `predicate(lines)` holds; on time-out the error shows the screen. */
async function waitForLines(page, predicate, what) {
  await pollUntil(() => bufferLines(page), predicate, what,
    (lines) => `the terminal ends with:\n${lines.filter((line) => line !== '').slice(-SCREEN_LINES_SHOWN).join('\n')}`);
}

/** Polls what the page's terminal shows (screenOf) until `ready(screen)` holds; on time-out the error shows it. */
export async function waitForScreen(page, what, ready) {
  await pollUntil(() => screenOf(page), ready, what, (screen) => `the screen:\n${screen.rows.join('\n')}`);
}

/** Waits for a line that is exactly `line`. */
export async function waitForLine(page, line) {
  await waitForLines(page, (lines) => lines.includes(line), `the line ${JSON.stringify(line)}`);
}

/** Waits until exactly `count` lines of the buffer are `line`. */
export async function waitForLineCount(page, line, count) {
  await waitForLines(page, (lines) => lines.filter((candidate) => candidate === line).length === count,
    `${count} lines ${JSON.stringify(line)}`);
}

/** Waits for a line that contains `text`. */
export async function waitForText(page, text) {
  await waitForLines(page, (lines) => lines.some((line) => line.includes(text)), `a line with ${JSON.stringify(text)}`);
}

/** Types a command line into the terminal as a user would, Enter included. */
export async function typeLine(page, line) {
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

const SHELL_ATTEMPTS = 4;
const SHELL_ATTEMPT_MS = 5000;

/**
 * Runs the shell's `echo` until its line comes: the terminal is back at a
 * prompt that answers. Keys typed while the transfer's program still winds
 * down (it drains its input before it exits) are its, so the line is typed
 * again a few times. `first` runs before the `echo`, each time.
 */
export async function shellAnswers(page, word, first = '') {
  const line = `${word}-42`;
  for (let attempt = 1; ; attempt++) {
    await typeLine(page, `${first}echo ${word}-$((6 * 7))`);
    try {
      await page.waitForFunction((expected) => {
        const buffer = window.pelicorn.terminal.buffer.active;
        for (let row = 0; row < buffer.length; row++) {
          if (buffer.getLine(row)?.translateToString(true) === expected) {
            return true;
          }
        }
        return false;
      }, line, { timeout: SHELL_ATTEMPT_MS });
      return;
    } catch (error) {
      if (attempt === SHELL_ATTEMPTS) {
        throw error;
      }
    }
  }
}

/** Runs `test` with a console started from `settings` and a browser context from `contextOptions`, then cleans up. */
export async function withConsole(browser, settings, contextOptions, test) {
  const console_ = await startConsole(settings);
  const context = await browser.newContext(contextOptions);
  const pageErrors = [];
  context.on('weberror', (error) => pageErrors.push(String(error.error())));
  try {
    await test({ console: console_, context });
    assert.deepEqual(pageErrors, [], 'the page threw no uncaught errors');
  } finally {
    await context.close();
    await console_.stop();
  }
}

/** Saves a screenshot of the page, or of `locator`'s element, in test-output/. */
export async function saveScreenshot(page, name, locator = page) {
  mkdirSync(testOutputDir, { recursive: true });
  const path = join(testOutputDir, name);
  await locator.screenshot({ path });
  return path;
}

/**
 * A TCP relay in front of a console that the test can cut and restore, as a
 * network drop would: cut() resets every relayed connection and refuses new
 * ones; restore() lets them through again on the same port. `refused` counts
 * the connections refused while cut: the page's attempts to come back.
 */
export async function startRelay(targetUrl) {
  const target = new URL(targetUrl);
  const sockets = new Set();
  let open = true;
  let refused = 0;
  const server = createServer((client) => {
    if (!open) {
      refused++;
      client.resetAndDestroy();
      return;
    }
    const upstream = connectTcp(Number(target.port), target.hostname);
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      sockets.add(from);
      from.pipe(to);
      from.on('error', () => to.destroy());
      from.on('close', () => {
        sockets.delete(from);
        to.destroy();
      });
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = new URL(target);
  url.port = String(server.address().port);
  return {
    url: url.href,
    get refused() {
      return refused;
    },
    cut() {
      open = false;
      for (const socket of sockets) {
        socket.resetAndDestroy();
      }
    },
    restore() {
      open = true;
    },
    close() {
      this.cut();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/** The shell's pid, as `echo $$` shows it in the terminal. */
export async function shellPid(page) {
  const marker = `pid${Math.random().toString(36).slice(2, 8)}`;
  await typeLine(page, `echo ${marker}-$$`);
  const deadline = Date.now() + WAIT_TIMEOUT_MS;
  for (;;) {
    const found = (await bufferLines(page)).map((line) => new RegExp(`^${marker}-(\\d+)$`).exec(line)).find(Boolean);
    if (found) {
      return Number(found[1]);
    }
    assert.ok(Date.now() < deadline, 'the shell did not say its pid');
    await new Promise((resolve) => setTimeout(resolve, POLL_INTERVAL_MS));
  }
}

/** The box of the viewport row showing exactly `text`, in CSS pixels; undefined while none does. */
export async function rowBox(page, text) {
  return page.evaluate((text) => {
    const terminal = window.pelicorn.terminal;
    const buffer = terminal.buffer.active;
    const screen = terminal.element.querySelector('.xterm-screen').getBoundingClientRect();
    const cellWidth = screen.width / terminal.cols;
    const cellHeight = screen.height / terminal.rows;
    for (let row = 0; row < terminal.rows; row++) {
      if (buffer.getLine(buffer.viewportY + row)?.translateToString(true) === text) {
        return { x: screen.left, y: screen.top + row * cellHeight, width: cellWidth * text.length, height: cellHeight };
      }
    }
    return undefined;
  }, text);
}

/**
 * The pixels of a PNG screenshot, decoded by the browser (Node has no PNG
 * decoder of its own here): `rgb(x, y)`, and `drawn(x, y)`, whether a pixel
 * stands out from the terminal's background.
 */
export async function screenshotPixels(page, png) {
  const { width, height, rgba } = await page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (character) => character.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const context = new OffscreenCanvas(image.width, image.height).getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, image.width, image.height);
    let binary = '';
    for (let at = 0; at < data.length; at += 0x8000) {
      binary += String.fromCharCode(...data.subarray(at, at + 0x8000));
    }
    return { width: image.width, height: image.height, rgba: btoa(binary) };
  }, png.toString('base64'));
  const data = Buffer.from(rgba, 'base64');
  const rgb = (x, y) => [...data.subarray((y * width + x) * 4, (y * width + x) * 4 + 3)];
  const drawn = (x, y) => rgb(x, y).reduce((sum, value, channel) => sum + Math.abs(value - BACKGROUND[channel]), 0) > DRAWN_DISTANCE;
  return { width, height, rgb, drawn };
}

/**
 * For each cell of a screenshot of `cells` cells in a row, whether its middle
 * (half its width, most of its height, so that antialiased edges of its
 * neighbours do not count) has any drawn pixel.
 */
function drawnCells(pixels, cells) {
  const cellWidth = pixels.width / cells;
  return Array.from({ length: cells }, (_, cell) => {
    for (let y = Math.floor(pixels.height * 0.15); y < Math.ceil(pixels.height * 0.85); y++) {
      for (let x = Math.floor((cell + 0.25) * cellWidth); x < Math.ceil((cell + 0.75) * cellWidth); x++) {
        if (pixels.drawn(x, y)) {
          return true;
        }
      }
    }
    return false;
  });
}

/** Waits until the screenshot of `text`'s row lights exactly its non-blank cells; on time-out, saves what it saw. */
export async function assertDrawn(page, text, screenshotName) {
  const expected = [...text].map((character) => character !== ' ');
  const deadline = Date.now() + WAIT_TIMEOUT_MS;
  for (;;) {
    const box = await rowBox(page, text);
    const png = box && await page.screenshot({ clip: box });
    const drawn = png ? drawnCells(await screenshotPixels(page, png), text.length) : [];
    if (drawn.join() === expected.join()) {
      return;
    }
    if (Date.now() > deadline) {
      mkdirSync(testOutputDir, { recursive: true });
      const path = join(testOutputDir, screenshotName);
      writeFileSync(path, await page.screenshot());
      const shown = drawn.map((lit) => (lit ? '#' : '.')).join('');
      assert.fail(`the row ${JSON.stringify(text)} is drawn as ${JSON.stringify(shown)} (# drawn, . blank); the page is in ${path}`);
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_INTERVAL_MS));
  }
}
