// Measures, in Chromium, how soon a page that joins a shared session late
// shows the screen the session has: a first page shows 2,000 lines and a
// mark; then, again and again, a new page opens the console and the time
// runs from its WebSocket's creation to the first frame with the mark in
// its terminal (and, beside it, from the start of the page's navigation).
//
//   PELICORN_PYTHON=.venv/bin/python node bench/join.mjs [--quick] [--json PATH]
//
// Needs tests/browser's packages (npm ci --prefix tests/browser) and pelicorn
// installed in that Python. Prints one JSON object; writes it to PATH too.
import { launchBrowser, openTerminal, startConsole, typeLine, waitForLine } from '../tests/browser/harness.mjs';
import { median, printReport, quick } from './report.mjs';

const ROUNDS = quick ? 3 : 20;
const SCREEN_LINES = 2000; // more than a screen: the joiner gets scrollback too
const GOAL_MS = 150;

/** Runs in the page before its script: notes when its first WebSocket is made. */
function noteConnect() {
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      window.pelicornConnectAt ??= performance.now();
    }
  };
}

/** Resolves, in the page, on the first frame whose terminal holds `mark`: its time. */
function markShown(mark) {
  return new Promise((resolve) => {
    const look = () => {
      const buffer = window.pelicorn?.terminal.buffer.active;
      for (let row = buffer ? buffer.length - 1 : -1; row >= 0; row--) {
        if (buffer.getLine(row)?.translateToString(true) === mark) {
          resolve(performance.now());
          return;
        }
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
}

const server = await startConsole({ call: 'serve', shared: true });
const browser = await launchBrowser();
const fromConnectMs = [];
const fromNavigationMs = [];
try {
  const context = await browser.newContext({ viewport: { width: 900, height: 560 } });
  await context.addInitScript(noteConnect);
  const writer = await openTerminal(context, server.url);
  await typeLine(writer, `seq 1 ${SCREEN_LINES}; echo "joined-$((6*7))"`);
  await waitForLine(writer, 'joined-42');
  for (let round = 0; round < ROUNDS; round++) {
    const joiner = await context.newPage();
    await joiner.goto(server.url, { waitUntil: 'commit' });
    // performance.now() in the page counts from the start of its navigation.
    const shownAt = await joiner.evaluate(markShown, 'joined-42');
    fromNavigationMs.push(shownAt);
    fromConnectMs.push(shownAt - (await joiner.evaluate(() => window.pelicornConnectAt)));
    await joiner.close({ runBeforeUnload: false });
  }
} finally {
  await browser.close();
  await server.stop();
}

const report = {
  rounds: ROUNDS,
  screen_lines: SCREEN_LINES,
  from_connect_samples_ms: fromConnectMs,
  from_navigation_samples_ms: fromNavigationMs,
  from_connect_p50_ms: median(fromConnectMs),
  from_navigation_p50_ms: median(fromNavigationMs),
  goal_met: median(fromConnectMs) < GOAL_MS,
};
printReport(report);
