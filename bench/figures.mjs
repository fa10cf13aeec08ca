// What the Chromium figures run by hand (reload, reconnect, join) share: a
// console and a browser for the run, a screen filled up to a mark, the
// median, and their report printed as JSON and written to --json PATH.
import { writeFileSync } from 'node:fs';

import { launchBrowser, startConsole, typeLine, waitForLine } from '../tests/browser/harness.mjs';

export const quick = process.argv.includes('--quick');
export const ROUNDS = quick ? 3 : 20;

/** Runs measure({ server, context }) with a console started with these
 *  settings and a browser context of a laptop's window; stops both after. */
export async function inChromium(settings, measure) {
  const server = await startConsole(settings);
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 900, height: 560 } });
    await measure({ server, context });
  } finally {
    await browser.close();
    await server.stop();
  }
}

/** Has the page's shell print `lines` lines and then a mark, and waits for
 *  the mark: `${word}-42`, returned. (The command line typed does not hold
 *  the mark itself, so only the output can match.) */
export async function fillScreen(page, lines, word) {
  const mark = `${word}-42`;
  await typeLine(page, `seq 1 ${lines}; echo "${word}-$((6*7))"`);
  await waitForLine(page, mark);
  return mark;
}

/** Runs in the page (polled by waitForFunction each frame): the time, on
 *  the page's clock, once its terminal has a line that is exactly `mark`. */
export function markShownAt(mark) {
  const buffer = window.pelicorn?.terminal.buffer.active;
  for (let row = buffer ? buffer.length - 1 : -1; row >= 0; row--) {
    if (buffer.getLine(row)?.translateToString(true) === mark) {
      return performance.now();
    }
  }
  return false;
}

export function median(samples) {
  const ordered = [...samples].sort((a, b) => a - b);
  return ordered[Math.floor((ordered.length - 1) / 2)];
}

export function printReport(report) {
  const text = JSON.stringify(report, null, 2);
  const jsonAt = process.argv.indexOf('--json');
  if (jsonAt > 0) {
    writeFileSync(process.argv[jsonAt + 1], `${text}\n`);
  }
  console.log(text);
}
