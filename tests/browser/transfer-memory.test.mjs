// The page's memory while a large file moves each way by trzsz (trz, tsz) and
// ZMODEM (rz, sz): the files stream through in pieces, so the JavaScript
// heap that is still live (sampled after a forced collection, as the
// transfer runs) stays far below the file's size, and the file arrives whole
// (sha256).
//
// 64 MB is big enough that a page holding the file, or the protocol's
// largest piece several times over in the forms it passes through (bytes,
// binary string, base64, messages), stands out against the bound, and small
// enough to move in well under a minute a direction on a loaded machine.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, isAbsolute, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PYTHON, launchBrowser, openTerminal, shellAnswers, startConsole, typeLine } from './harness.mjs';

const FILE_BYTES = 64 * 1000 * 1000;
const MB = 1000 * 1000;
/**
 * What the page's live heap may grow by over its level before the transfer,
 * a quarter of the file for an upload, 40 MB for a download. An upload's
 * pieces are the page's own choice (a megabyte): the bound leaves room for
 * a few in flight in their several forms and the page's working set, and
 * fails a page that sends in trzsz.js's default pieces of 10 MiB (it grew by
 * 20 MB) or keeps the file.
 * A download's pieces are the sending command's (tsz's 10 MiB by default),
 * each held whole as text and as bytes while it is checked and written (it
 * grew by up to 29 MB): the bound fails a page that keeps the file.
 */
const GROWTH_BOUND_BYTES = { upload: 16 * MB, download: 40 * MB };
const TRANSFER_TIMEOUT_MS = 120_000;
const SAMPLE_MS = 200;

const WITH_TRZSZ = { PATH: [isAbsolute(PYTHON) ? dirname(PYTHON) : '', process.env.PATH].filter(Boolean).join(':') };

let scratch;
let local;
let server;
let browser;
before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'pelicorn-transfer-memory-'));
  local = { path: join(scratch, 'large.bin'), bytes: randomBytes(FILE_BYTES) };
  writeFileSync(local.path, local.bytes);
  local.sha256 = sha256(local.bytes);
  server = await startConsole({ env: WITH_TRZSZ });
  browser = await launchBrowser(['--enable-precise-memory-info', '--js-flags=--expose-gc']);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

/** The page's live JavaScript heap: what is left after a full collection. */
function liveHeap(page) {
  return page.evaluate(() => {
    globalThis.gc();
    return performance.memory.usedJSHeapSize;
  });
}

/** Samples the live heap until `done` settles; resolves to the largest sample. */
async function peakLiveHeapUntil(page, done) {
  let over = false;
  const ended = done.finally(() => { over = true; });
  let peak = 0;
  while (!over) {
    peak = Math.max(peak, await liveHeap(page));
    await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, SAMPLE_MS))]);
  }
  await ended;
  return peak;
}

/** Runs `command`, accepts its offer (choosing `choose` for an upload) and resolves to how much the live heap grew while it ran. */
async function heapGrowthDuring(page, command, choose) {
  await typeLine(page, command);
  await page.locator('#transfer[data-state="asking"]').waitFor({ timeout: TRANSFER_TIMEOUT_MS });
  const before = await liveHeap(page);
  const accepted = choose
    ? Promise.all([page.waitForEvent('filechooser'), page.locator('.transfer-accept').click()])
      .then(([chooser]) => chooser.setFiles(choose))
    : page.locator('.transfer-accept').click();
  const over = accepted.then(() => page.locator('#transfer[data-state="over"]').waitFor({ timeout: TRANSFER_TIMEOUT_MS }));
  const peak = await peakLiveHeapUntil(page, over);
  const said = await page.locator('#transfer .transfer-status').innerText();
  await page.locator('.transfer-cancel').click();
  return { growth: peak - before, said };
}

const PROTOCOLS = [
  { name: 'trzsz', upload: 'trz', download: 'tsz' },
  { name: 'ZMODEM', upload: 'rz', download: 'sz' },
];

describe('a large file through the page', { timeout: 4 * TRANSFER_TIMEOUT_MS }, () => {
  for (const { name, upload, download } of PROTOCOLS) {
    test(`by ${name}: up and down, the page's live heap stays far below the file's size`, async (t) => {
      const context = await browser.newContext({ acceptDownloads: true });
      try {
        const page = await openTerminal(context, server.url);
        const remote = join(scratch, name);
        mkdirSync(remote);
        await shellAnswers(page, 'in-remote', `cd '${remote}' && `);

        const up = await heapGrowthDuring(page, upload, [local.path]);
        assert.equal(sha256(readFileSync(join(remote, 'large.bin'))), local.sha256, `${upload}: ${up.said}`);
        t.diagnostic(`${upload}: live heap grew by ${(up.growth / MB).toFixed(1)} MB`);
        assert.ok(up.growth < GROWTH_BOUND_BYTES.upload,
          `${upload}: the live heap grew by ${(up.growth / MB).toFixed(1)} MB for a ${FILE_BYTES / MB} MB file`);

        await shellAnswers(page, 'after-upload');
        const saved = new Promise((resolve) => page.once('download', resolve));
        const down = await heapGrowthDuring(page, `${download} '${local.path}'`);
        const path = join(scratch, `${name}-downloaded.bin`);
        await (await saved).saveAs(path);
        assert.equal(sha256(readFileSync(path)), local.sha256, `${download}: ${down.said}`);
        t.diagnostic(`${download}: live heap grew by ${(down.growth / MB).toFixed(1)} MB`);
        assert.ok(down.growth < GROWTH_BOUND_BYTES.download,
          `${download}: the live heap grew by ${(down.growth / MB).toFixed(1)} MB for a ${FILE_BYTES / MB} MB file`);
      } finally {
        await context.close();
      }
    });
  }
});
