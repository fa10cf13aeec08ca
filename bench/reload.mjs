// Measures, in Chromium, how long a reload of the page takes to show the
// screen it had and to resume its session: the page saves its screen when it
// is unloaded and writes it back on load, before its connection resumes.
//
//   PELICORN_PYTHON=.venv/bin/python node bench/reload.mjs [--quick] [--json PATH]
//
// Needs tests/browser's packages (npm ci --prefix tests/browser) and pelicorn
// installed in that Python. Prints one JSON object; writes it to PATH too.
import { openTerminal } from '../tests/browser/harness.mjs';
import { ROUNDS, fillScreen, inChromium, median, printReport, markShownAt } from './figures.mjs';

const SCREEN_LINES = 2000; // a shell's screen and a good part of its scrollback
const GOAL_MS = 500;

const restoredMs = [];
const resumedMs = [];
await inChromium({}, async ({ server, context }) => {
  const page = await openTerminal(context, server.url);
  page.on('dialog', (dialog) => dialog.accept()); // the warning before leaving a live session
  const mark = await fillScreen(page, SCREEN_LINES, 'end-of');
  for (let round = 0; round < ROUNDS; round++) {
    const start = performance.now();
    await page.reload({ waitUntil: 'commit' });
    // The saved screen is written back before the page connects.
    await page.waitForFunction(markShownAt, mark, { polling: 'raf' });
    restoredMs.push(performance.now() - start);
    await page.waitForFunction(() => window.pelicorn.state === 'live', undefined, { polling: 'raf' });
    resumedMs.push(performance.now() - start);
  }
});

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
