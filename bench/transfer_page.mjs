// Files through the page, in Chromium, on one console: the rate of a 200 MB
// download and upload by trzsz (tsz, trz) and ZMODEM (sz, rz), against the
// rate at which the same page takes the console's output (figure 1's kind of
// load: `cat` of text, until its last line is on screen), and the page's peak
// JavaScript heap during each transfer. Prints one JSON object.
//
//   node bench/transfer_page.mjs [--megabytes N] [--json PATH]
//
// Needs lrzsz, and trzsz beside PELICORN_PYTHON (scripts/setup --tests).
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, isAbsolute, join } from 'node:path';
import { parseArgs } from 'node:util';

import { PYTHON, launchBrowser, openTerminal, startConsole, typeLine } from '../tests/browser/harness.mjs';
import { markShownAt, printReport } from './figures.mjs';

const { values } = parseArgs({ options: { megabytes: { type: 'string', default: '200' }, json: { type: 'string' } } });
const BYTES = Number(values.megabytes) * 1000 * 1000;
const TIMEOUT_MS = 600_000;
const HEAP_POLL_MS = 250;
const MB = 1000 * 1000;

/** Samples the page's JS heap until stopped; resolves to its peak in MB. */
function watchHeap(page) {
  let peak = 0;
  let running = true;
  const done = (async () => {
    while (running) {
      const used = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0).catch(() => 0);
      peak = Math.max(peak, used);
      await new Promise((resolve) => setTimeout(resolve, HEAP_POLL_MS));
    }
  })();
  return async () => {
    running = false;
    await done;
    return Math.round((peak / MB) * 10) / 10;
  };
}

/** One transfer from the dialog's Accept to its end: MB/s and the peak heap. */
async function timedTransfer(page, command, choose) {
  await typeLine(page, command);
  await page.locator('#transfer[data-state="asking"]').waitFor({ timeout: TIMEOUT_MS });
  const peakHeap = watchHeap(page);
  const started = performance.now();
  if (choose) {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('.transfer-accept').click()]);
    await chooser.setFiles(choose);
  } else {
    await page.locator('.transfer-accept').click();
  }
  await page.locator('#transfer[data-state="over"]').waitFor({ timeout: TIMEOUT_MS });
  const seconds = (performance.now() - started) / 1000;
  const said = await page.locator('#transfer .transfer-status').innerText();
  await page.locator('.transfer-cancel').click();
  return { rate_mb_s: Math.round((BYTES / MB / seconds) * 10) / 10, peak_heap_mb: await peakHeap(), said };
}

/** The page's rate for output: `cat` of a text file of BYTES, until its mark is on screen. */
async function outputRate(page, textFile) {
  const started = performance.now();
  await typeLine(page, `cat '${textFile}'; echo "output-$((6*7))"`);
  await page.waitForFunction(markShownAt, 'output-42', { timeout: TIMEOUT_MS, polling: 200 });
  return Math.round((statSync(textFile).size / MB / ((performance.now() - started) / 1000)) * 10) / 10;
}

const scratch = mkdtempSync(join(tmpdir(), 'pelicorn-transfer-bench-'));
const withTrzsz = { PATH: [isAbsolute(PYTHON) ? dirname(PYTHON) : '', process.env.PATH].filter(Boolean).join(':') };
const server = await startConsole({ env: withTrzsz });
const browser = await launchBrowser(['--enable-precise-memory-info']);
try {
  const local = join(scratch, 'local.bin');
  writeFileSync(local, randomBytes(BYTES));
  const lines = [];
  for (let size = 0, n = 0; size < BYTES; n++) {
    const line = `${String(n).padStart(10, '0')} the quick brown fox jumps over the lazy dog\n`;
    lines.push(line);
    size += line.length;
  }
  const textFile = join(scratch, 'text.txt');
  writeFileSync(textFile, lines.join(''));
  const context = await browser.newContext({ viewport: { width: 900, height: 560 }, acceptDownloads: true });
  const page = await openTerminal(context, server.url);
  page.on('download', (download) => void download.delete());
  const remote = join(scratch, 'remote');
  await typeLine(page, `mkdir '${remote}' && cd '${remote}'`);

  const output = await outputRate(page, textFile);
  const report = { file_mb: BYTES / MB, page_output_mb_s: output };
  for (const [protocol, download, upload] of [['trzsz', 'tsz', 'trz'], ['zmodem', 'sz', 'rz']]) {
    const down = await timedTransfer(page, `${download} '${local}'`);
    await typeLine(page, `rm -f '${remote}/local.bin'`);
    const up = await timedTransfer(page, upload, [local]);
    await typeLine(page, `rm -f '${remote}/local.bin'`);
    report[protocol] = {
      download: { ...down, ratio_to_output: Math.round((down.rate_mb_s / output) * 100) / 100 },
      upload: { ...up, ratio_to_output: Math.round((up.rate_mb_s / output) * 100) / 100 },
    };
  }
  printReport(report);
} finally {
  await browser.close();
  await server.stop();
  rmSync(scratch, { recursive: true, force: true });
}
