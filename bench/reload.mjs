// Measures, in Chromium, how long a reload of the page takes to show the
// screen it had and to resume its session: the page saves its screen when it
// is unloaded and writes it back on load, before its connection resumes.
//
//   PELICORN_PYTHON=.venv/bin/python node bench/reload.mjs [--quick] [--json PATH]
//
// Needs tests/browser's packages (npm ci --prefix tests/browser) and pelicorn
// installed in that Python. Prints one JSON object; writes it to PATH too.
import { launchBrowser, openTerminal, startConsole, typeLine, waitForLine } from '../tests/browser/harness.mjs';
import { median, printReport, quick } from './report.mjs';

const ROUNDS = quick ? 3 : 20;
const SCREEN_LINES = 2000; // a shell's screen and a good part of its scrollback
const GOAL_MS = 500;

const server = await startConsole();
const browser = await launchBrowser();
const restoredMs = [];
const resumedMs = [];
try {
  const context = await browser.newContext({ viewport: { width: 900, height: 560 } });
  const page = await openTerminal(context, server.url);
  page.on('dialog', (dialog) => dialog.accept()); // the warning before leaving a live session
  await typeLine(page, `seq 1 ${SCREEN_LINES}; echo "end-of-$((6*7))"`);
  await waitForLine(page, 'end-of-42');
  for (let round = 0; round < ROUNDS; round++) {
    const start = performance.now();
    const reloaded = page.reload({ waitUntil: 'commit' });
    await reloaded;
    // The saved screen is written back before the page connects.
    await page.waitForFunction(() => {
      const buffer = window.pelicorn?.terminal.buffer.active;
      if (!buffer) {
        return false;
      }
      for (let row = buffer.length - 1; row >= 0; row--) {
        if (buffer.getLine(row)?.translateToString(true) === 'end-of-42') {
          return true;
        }
      }
      return false;
    }, undefined, { polling: 'raf' });
    restoredMs.push(performance.now() - start);
    await page.waitForFunction(() => window.pelicorn.state === 'live', undefined, { polling: 'raf' });
    resumedMs.push(performance.now() - start);
  }
} finally {
  await browser.close();
  await server.stop();
}

const report = {
  rounds: ROUNDS,
  screen_lines: SCREEN_LINES,
  restored_samples_ms: restoredMs,
  resumed_samples_ms: resumedMs,
  restored_p50_ms: median(restoredMs),
  resumed_p50_ms: median(resumedMs),
  goal_met: median(restoredMs) < GOAL_MS && median(resumedMs) < GOAL_MS,
};
printReport(report);
