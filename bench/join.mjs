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
import { openTerminal } from '../tests/browser/harness.mjs';
import { ROUNDS, fillScreen, inChromium, median, printReport, markShownAt } from './figures.mjs';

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

const fromConnectMs = [];
const fromNavigationMs = [];
await inChromium({ call: 'serve', shared: true }, async ({ server, context }) => {
  await context.addInitScript(noteConnect);
  const writer = await openTerminal(context, server.url);
  const mark = await fillScreen(writer, SCREEN_LINES, 'joined');
  for (let round = 0; round < ROUNDS; round++) {
    const joiner = await context.newPage();
    await joiner.goto(server.url, { waitUntil: 'commit' });
    // performance.now() in the page counts from the start of its navigation.
    const shown = await joiner.waitForFunction(markShownAt, mark, { polling: 'raf' });
    const shownAt = await shown.jsonValue();
    fromNavigationMs.push(shownAt);
    fromConnectMs.push(shownAt - (await joiner.evaluate(() => window.pelicornConnectAt)));
    await joiner.close({ runBeforeUnload: false });
  }
});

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
