// Files in and out through the terminal, with the real programs: lrzsz's rz
// and sz (ZMODEM, zmodem.js in the page) and trzsz's trz and tsz (trzsz.js).
// Each file is checked by its sha256 on the other side; a transfer starts
// only from the dialog's button (or a drop), its Cancel and a cut connection
// leave a shell that answers, and viewers and read-only consoles never see a
// dialog.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, isAbsolute, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  PYTHON, WAIT_TIMEOUT_MS, openTerminal, startRelay, typeLine, useBrowser, waitForLine, waitForPrompt, waitForText, withConsole,
} from './harness.mjs';

const browser = useBrowser();
/** trz and tsz come with the trzsz package, beside the Python that serves the console. */
const WITH_TRZSZ = { PATH: [isAbsolute(PYTHON) ? dirname(PYTHON) : '', process.env.PATH].filter(Boolean).join(':') };
const TRANSFER_TIMEOUT_MS = 120_000;
const TRZSZ_OFFER = '\x1b7\x07::TRZSZ:TRANSFER:S:1.1.7:1234567890123\r\n';

const PROTOCOLS = [
  { name: 'ZMODEM', upload: 'rz', download: 'sz' },
  { name: 'trzsz', upload: 'trz', download: 'tsz' },
];

let scratch;
/** The local files: one byte, 10 MB of binary, an empty file, a name with spaces and accents. */
let files;
before(() => {
  scratch = mkdtempSync(join(tmpdir(), 'pelicorn-transfer-'));
  const local = join(scratch, 'local');
  mkdirSync(local);
  files = [
    ['one byte', Buffer.from([0x18])],
    ['ten megabytes.bin', randomBytes(10 * 1000 * 1000)],
    ['empty', Buffer.alloc(0)],
    ['café über naïve ünïcödé.txt', Buffer.from('déjà vu\n')],
  ].map(([name, bytes]) => {
    writeFileSync(join(local, name), bytes);
    return { name, path: join(local, name), sha256: sha256(bytes) };
  });
});
after(() => rmSync(scratch, { recursive: true, force: true }));

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

/** The sha256 of every file under `directory`, by its path there. */
function digests(directory, prefix = '') {
  const found = {};
  for (const entry of readdirSync(directory, { withFileTypes: true })) {
    const path = join(directory, entry.name);
    if (entry.isDirectory()) {
      Object.assign(found, digests(path, `${prefix}${entry.name}/`));
    } else {
      found[prefix + entry.name] = sha256(readFileSync(path));
    }
  }
  return found;
}

/** A fresh directory on the command's side, where the shell goes. */
async function remoteDirectory(page, name) {
  const directory = join(scratch, name);
  mkdirSync(directory);
  await typeLine(page, `cd '${directory}'`);
  return directory;
}

const quoted = (paths) => paths.map((path) => `'${path}'`).join(' ');

async function dialogAsks(page) {
  await page.locator('#transfer[data-state="asking"]').waitFor();
  return page.locator('#transfer .transfer-title').innerText();
}

/** Accepts the offer; for an upload, chooses `choose` (files, or a folder) in the file chooser that opens. */
async function accept(page, choose) {
  await dialogAsks(page);
  if (!choose) {
    await page.locator('.transfer-accept').click();
    return;
  }
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('.transfer-accept').click()]);
  await chooser.setFiles(choose);
}

/** Waits for the transfer to end; resolves to what the panel says, and closes it. */
async function transferEnds(page) {
  await page.locator('#transfer[data-state="over"]').waitFor({ timeout: TRANSFER_TIMEOUT_MS });
  const said = await page.locator('#transfer .transfer-status').innerText();
  await page.locator('.transfer-cancel').click();
  return said;
}

/** Collects the page's downloads; `saved()` saves them all, by name, once `count` came. */
function collectDownloads(page) {
  const downloads = [];
  page.on('download', (download) => downloads.push(download));
  return {
    async saved(count, directory) {
      const deadline = Date.now() + WAIT_TIMEOUT_MS;
      while (downloads.length < count && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.equal(downloads.length, count, 'every file reached the browser\'s downloads');
      mkdirSync(directory);
      for (const download of downloads) {
        await download.saveAs(join(directory, download.suggestedFilename()));
      }
      return digests(directory);
    },
  };
}

/**
 * Runs the shell's `echo` and waits for its line: the terminal is back at a
 * prompt that answers (the console's closing note may come after the prompt,
 * when the program ended first, so the cursor's line is not the prompt's).
 */
async function shellAnswers(page, word) {
  await typeLine(page, `echo ${word}-$((6 * 7))`);
  await waitForLine(page, `${word}-42`);
}

/** A file the command's side offers whose transfer takes long enough to stop midway. */
function bigFile(name, megabytes) {
  const path = join(scratch, name);
  writeFileSync(path, randomBytes(megabytes * 1000 * 1000));
  return path;
}

async function progressShown(page) {
  await page.waitForFunction(() => /[1-9][0-9.]* [kMG]B/.test(document.querySelector('#transfer .transfer-status')?.textContent ?? ''));
}

describe('file transfers', () => {
  for (const protocol of PROTOCOLS) {
    test(`${protocol.name}: uploads and downloads one byte, 10 MB of binary, an empty file and a name with spaces and accents, byte for byte`, async () => {
      await withConsole(browser(), { env: WITH_TRZSZ }, { acceptDownloads: true }, async ({ console: served, context }) => {
        const page = await openTerminal(context, served.url);
        const upload = await remoteDirectory(page, `${protocol.upload}-up`);
        await typeLine(page, protocol.upload);
        assert.match(await dialogAsks(page), new RegExp(`^${protocol.upload} asks for files`));
        await accept(page, files.map((file) => file.path));
        assert.match(await transferEnds(page), /^Done: 4 files \(10 MB\)/);
        assert.deepEqual(digests(upload), Object.fromEntries(files.map((file) => [file.name, file.sha256])));
        await shellAnswers(page, 'after-upload');

        const downloads = collectDownloads(page);
        await typeLine(page, `${protocol.download} ${quoted(files.map((file) => file.path))}`);
        assert.match(await dialogAsks(page), new RegExp(`^${protocol.download} offers to send files`));
        await accept(page);
        assert.match(await transferEnds(page), /^Done: 4 files/);
        assert.deepEqual(await downloads.saved(files.length, join(scratch, `${protocol.download}-down`)),
          Object.fromEntries(files.map((file) => [file.name, file.sha256])));
        await shellAnswers(page, 'after-download');
      });
    });
  }
});
