// Times opening the page to its prompt drawn, for two consoles in turns (a
// console of this build and one of an earlier commit, say), so that one run
// sets them side by side. Prints one JSON object; bench/run.py drives it.
//
//   node bench/page_open.mjs URL BASELINE_URL [--rounds N]
//
// Each round opens the page in a fresh browser context (nothing cached,
// nothing saved for a reload) and takes the time from the navigation's start
// to the first frame drawn after the shell's prompt reached the terminal.
//
// Uses the browser tests' Playwright and Chromium (`npm ci --prefix tests/browser`).
import { parseArgs } from 'node:util';
import { launchBrowser } from '../tests/browser/harness.mjs';

const VIEWPORT = { width: 900, height: 560 };
const TIMEOUT_MS = 60_000;

/**
 * Runs in the page before its own script: checks every frame for text on
 * the cursor's line of a live session, and notes the frame after it, which
 * has drawn it.
 */
function watchForPrompt() {
  const check = () => {
    const page = window.pelicorn;
    const buffer = page?.terminal.buffer.active;
    const line = buffer?.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true) ?? '';
    if (page?.state === 'live' && line !== '') {
      requestAnimationFrame(() => {
        window.promptDrawnAt = performance.now();
      });
    } else {
      requestAnimationFrame(check);
    }
  };
  requestAnimationFrame(check);
}

async function openToPrompt(browser, url) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    await context.addInitScript(watchForPrompt);
    const page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    await page.goto(url);
    return await page.waitForFunction(() => window.promptDrawnAt).then((handle) => handle.jsonValue());
  } finally {
    await context.close();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function main() {
  const { positionals: [url, baselineUrl], values } = parseArgs({
    allowPositionals: true,
    options: { rounds: { type: 'string', default: '20' } },
  });
  if (!url || !baselineUrl) {
    throw new Error('usage: node bench/page_open.mjs URL BASELINE_URL [--rounds N]');
  }
  const browser = await launchBrowser();
  try {
    // One of each first, uncounted: the browser's own start-up costs land there.
    await openToPrompt(browser, url);
    await openToPrompt(browser, baselineUrl);
    const runs = { console: [], baseline: [] };
    for (let round = 0; round < Number(values.rounds); round++) {
      runs.console.push(await openToPrompt(browser, url));
      runs.baseline.push(await openToPrompt(browser, baselineUrl));
    }
    const p50 = median(runs.console);
    const baselineP50 = median(runs.baseline);
    console.log(JSON.stringify({ open_to_prompt_p50_ms: p50, baseline_p50_ms: baselineP50, ratio: p50 / baselineP50, runs }));
  } finally {
    await browser.close();
  }
}

await main();
