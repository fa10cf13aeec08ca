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
  PYTHON, WAIT_TIMEOUT_MS, openTerminal, shellAnswers, startRelay, typeLine, useBrowser, waitForLine, waitForState, withConsole,
} from './harness.mjs';

const browser = useBrowser();
/** trz and tsz come with the trzsz package, beside the Python that serves the console. */
const WITH_TRZSZ = { PATH: [isAbsolute(PYTHON) ? dirname(PYTHON) : '', process.env.PATH].filter(Boolean).join(':') };
const TRANSFER_TIMEOUT_MS = 120_000;
/** What tsz and rz write as they offer: a file holding them is no transfer. */
const OFFERS = {
  trzsz: '\x1b7\x07::TRZSZ:TRANSFER:S:1.1.7:1234567890123\r\n',
  ZMODEM: 'rz\r**\x18B0100000023be50\r\x8a\x11',
};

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
  await shellAnswers(page, `in-${name}`, `cd '${directory}' && `);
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

  test('a folder goes up with trz -d from the folder chooser; dropped files and folders go up with trz at a prompt, and not while vim runs', async () => {
    await withConsole(browser(), { env: WITH_TRZSZ }, {}, async ({ console: served, context }) => {
      const page = await openTerminal(context, served.url);
      const folder = join(scratch, 'folder');
      mkdirSync(join(folder, 'inner', 'deeper'), { recursive: true });
      writeFileSync(join(folder, 'top.txt'), 'top\n');
      writeFileSync(join(folder, 'inner', 'deeper', 'bytes.bin'), randomBytes(100_000));
      const expected = Object.fromEntries(Object.entries(digests(folder)).map(([path, digest]) => [`folder/${path}`, digest]));

      const chosen = await remoteDirectory(page, 'trz-d');
      await typeLine(page, 'trz -d');
      assert.match(await dialogAsks(page), /^trz asks for a folder/);
      await accept(page, folder);
      assert.match(await transferEnds(page), /^Done/);
      assert.deepEqual(digests(chosen), expected);

      const dropped = await remoteDirectory(page, 'dropped');
      await noJob(page);
      await drop(page, [folder]);
      assert.match(await transferEnds(page), /^Done/);
      await shellAnswers(page, 'between-drops');
      await noJob(page);
      await drop(page, [files[1].path]);
      assert.match(await transferEnds(page), /^Done: ten megabytes.bin \(10 MB\)/);
      assert.deepEqual(digests(dropped), { ...expected, [files[1].name]: files[1].sha256 });

      await shellAnswers(page, 'before-vim');
      await typeLine(page, 'vim -u NONE -N -i NONE');
      await page.waitForFunction(() => window.pelicorn.terminal.buffer.active.type === 'alternate');
      await drop(page, [files[0].path]);
      await page.locator('#banner', { hasText: 'A full-screen program holds the terminal' }).waitFor();
      assert.equal(await page.locator('#transfer').isVisible(), false, 'no transfer started');
      await page.keyboard.type(':q!\n');
      await shellAnswers(page, 'after-vim');
      assert.deepEqual(Object.keys(digests(dropped)).sort(), [...Object.keys(expected), files[1].name].sort(), 'nothing more went up');
    });
  });

  // Cancel from the page midway: the program gives up, the shell answers, nothing half-made is kept.
  for (const { protocol, command, direction } of [
    { protocol: 'ZMODEM', command: 'sz', direction: 'download' },
    { protocol: 'trzsz', command: 'trz', direction: 'upload' },
  ]) {
    test(`${protocol}: Cancel midway through ${direction === 'upload' ? 'an' : 'a'} ${direction} leaves the shell at a prompt and no file`, async () => {
      await withConsole(browser(), { env: WITH_TRZSZ }, { acceptDownloads: true }, async ({ console: served, context }) => {
        const page = await openTerminal(context, served.url);
        const remote = await remoteDirectory(page, `cancel-${command}`);
        const big = bigFile(`cancelled-${command}.bin`, 100);
        let downloaded = 0;
        page.on('download', () => downloaded++);
        await typeLine(page, direction === 'download' ? `sz '${big}'` : command);
        await accept(page, direction === 'upload' ? [big] : undefined);
        await progressShown(page);
        await page.locator('.transfer-cancel').click();
        assert.equal(await transferEnds(page), 'Cancelled.');
        await shellAnswers(page, 'after-cancel');
        assert.equal(downloaded, 0, 'nothing reached the downloads');
        assert.ok(!Object.values(digests(remote)).includes(sha256(readFileSync(big))), 'the file did not go up whole');
      });
    });
  }

  test('a connection cut midway cuts the transfer: the page says so, sz gives up, and the page comes back to a shell that answers', async () => {
    await withConsole(browser(), { env: WITH_TRZSZ }, { acceptDownloads: true }, async ({ console: served, context }) => {
      const relay = await startRelay(served.url);
      try {
        const page = await openTerminal(context, relay.url);
        const big = bigFile('cut.bin', 30);
        await typeLine(page, `sz '${big}'`);
        await accept(page);
        await progressShown(page);
        relay.cut();
        await page.locator('#transfer .transfer-status', { hasText: 'The connection was lost: the transfer was cut.' }).waitFor();
        relay.restore();
        await waitForState(page, 'live');
        assert.equal(await page.locator('#transfer .transfer-status').innerText(), 'The connection was lost: the transfer was cut.',
          'the page back says what became of the transfer');
        await page.locator('.transfer-cancel').click();
        await shellAnswers(page, 'after-cut');
      } finally {
        await relay.close();
      }
    });
  });

  // zmodem.js takes a ZMODEM start only when it ends what the terminal read,
  // which a `cat` followed by the prompt seldom does: trzsz's start is the one
  // a `cat` shows.
  test('a `cat` of a file holding a trzsz offer only opens the dialog, whose Cancel leaves a prompt; a viewer of the same session sees none', async () => {
    const logins = { credential: 'ada:open sesame', viewer_credential: 'bob:just looking' };
    const writerLogin = { httpCredentials: { username: 'ada', password: 'open sesame' } };
    await withConsole(browser(), { call: 'serve', shared: true, ...logins }, writerLogin, async ({ console: served, context }) => {
      const writer = await openTerminal(context, served.url);
      const viewer = await openTerminal(await browser().newContext({ httpCredentials: { username: 'bob', password: 'just looking' } }), served.url);
      try {
        const path = join(scratch, 'holds an offer');
        writeFileSync(path, `before\n${OFFERS.trzsz}after\n`);
        await typeLine(writer, `cat '${path}'`);
        assert.match(await dialogAsks(writer), /^tsz offers to send files/);
        await writer.locator('.transfer-cancel').click();
        await shellAnswers(writer, 'after-cat');
        await waitForLine(viewer, 'after-cat-42');
        assert.equal(await viewer.locator('#transfer').isVisible(), false, 'the viewer is not asked');
        assert.doesNotMatch(served.output(), /downloads|uploads/, 'no transfer started');
      } finally {
        await viewer.context().close();
      }
    });
  });

  for (const { name, settings } of [
    { name: 'a read-only console', settings: { writable: false } },
    { name: 'a console with transfers off', settings: { file_transfer: false } },
  ]) {
    test(`${name} never shows the dialog`, async () => {
      const path = join(scratch, `offers for ${name}`);
      writeFileSync(path, `${Object.values(OFFERS).join('\n')}\nboth offers shown\n`);
      await withConsole(browser(), { call: 'serve', command: ['bash', '-c', `cat '${path}'; exec bash --norc --noprofile`], ...settings }, {},
        async ({ console: served, context }) => {
          const page = await openTerminal(context, served.url);
          await waitForLine(page, 'both offers shown');
          assert.equal(await page.locator('#transfer').isVisible(), false);
        });
    });
  }
});

/** Waits until the console says no program of the shell's holds the terminal (it says so a moment after one ends). */
async function noJob(page) {
  await page.waitForFunction(() => !window.pelicorn.client.jobRunning);
}

/** Drops `paths` (files or folders) on the terminal, as a person dragging them from the desktop would. */
async function drop(page, paths) {
  const devtools = await page.context().newCDPSession(page);
  const box = await page.locator('#terminal').boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await devtools.send('Input.dispatchDragEvent', { type, ...at, data });
  }
  await devtools.detach();
}
