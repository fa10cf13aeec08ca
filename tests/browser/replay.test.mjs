// The replay page (`pelicorn play`): a recording of vim on the live page
// replayed to the same screen, by its chapter; and a recording that asks the
// terminal questions and writes the clipboard, which on replay does neither.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, describe, test } from 'node:test';
import {
  PYTHON, openTerminal, screenOf, typeLine, useBrowser, waitForScreen, waitForText, withConsole,
} from './harness.mjs';

const browser = useBrowser();
const folder = mkdtempSync(join(tmpdir(), 'pelicorn-replay-'));
after(() => rmSync(folder, { recursive: true, force: true }));

/** The static replay page of a recording, as `pelicorn play FILE --html OUT` writes it; its file:// URL. */
function replayPage(recording, name) {
  const out = join(folder, `${name}.html`);
  execFileSync(PYTHON, ['-m', 'pelicorn', 'play', recording, '--html', out]);
  return `${pathToFileURL(out).href}?paused`;
}

/** Opens a replay page paused at the start, its player ready. */
async function openReplay(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.pelicorn?.player !== undefined);
  return page;
}

describe('the replay page', () => {
  test('a recording of vim, seeked to a chapter, shows the screen the live page showed then', async () => {
    const recordings = join(folder, 'casts');
    const viewport = { width: 900, height: 560 };
    let live;
    // Once the test is done, the console stops: vim is hung up, and what it
    // draws then comes after the chapter.
    await withConsole(browser(), { call: 'serve', record: recordings, cwd: folder }, { viewport }, async ({ console: console_, context }) => {
      const page = await openTerminal(context, console_.url);
      await typeLine(page, 'vim -u NONE -N -i NONE -n notes.txt');
      await waitForText(page, 'notes.txt');
      await page.keyboard.type('ia line to replay\n  and one indented');
      await page.keyboard.press('Escape');
      // Back in normal mode: vim clears "-- INSERT --" only once it is sure the
      // Escape does not begin a longer key (up to a second later).
      await waitForScreen(page, 'vim in normal mode with two lines', (screen) => screen.buffer === 'alternate'
        && screen.rows[1] === '  and one indented' && screen.rows[2] === '~' && !screen.rows.includes('-- INSERT --'));
      live = await screenOf(page);
      await page.close(); // the page leaves: a chapter, with vim still on the screen
    });

    const [recording] = readdirSync(recordings);
    const replayContext = await browser().newContext({ viewport });
    try {
      const replay = await openReplay(replayContext, replayPage(join(recordings, recording), 'vim'));
      await replay.click('.chapters-button');
      const chapters = await replay.locator('#chapters button').allInnerTexts();
      assert.ok(chapters.some((label) => label.endsWith('anonymous joined as a writer')), chapters.join('\n'));
      await replay.locator('#chapters button', { hasText: 'anonymous left' }).click();
      // The chapter's screen, once written into the terminal.
      await replay.evaluate(() => window.pelicorn.player.seek(window.pelicorn.player.position));
      assert.deepEqual(await screenOf(replay), live);
      assert.equal(await replay.locator('#chapters').isHidden(), true, 'a chapter chosen closes the list');
    } finally {
      await replayContext.close();
    }
  });

  test('a recording that writes the clipboard and asks the terminal questions does neither on replay', async () => {
    const copy = '\x1b]52;c;c3RvbGVuIHNlY3JldA==\x07';
    const questions = '\x1b[6n\x1b[c\x1b]11;?\x07';
    const cast = [
      JSON.stringify({ version: 2, width: 80, height: 24, timestamp: 1797610000, title: 'sneaky' }),
      JSON.stringify([0.1, 'o', `before${copy}${questions}`]),
      JSON.stringify([0.2, 'm', 'asked']),
      JSON.stringify([0.3, 'o', '\r\nafter <script>window.ran = true</script>\r\n']),
    ].join('\n') + '\n';
    const recording = join(folder, 'sneaky.cast');
    writeFileSync(recording, cast);
    const context = await browser().newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
    try {
      await context.addInitScript(() => {
        window.clipboardWrites = [];
        for (const name of ['writeText', 'write']) {
          const original = navigator.clipboard[name].bind(navigator.clipboard);
          navigator.clipboard[name] = (...args) => {
            window.clipboardWrites.push(name);
            return original(...args);
          };
        }
        const execCommand = document.execCommand.bind(document);
        document.execCommand = (command, ...rest) => {
          window.clipboardWrites.push(command);
          return execCommand(command, ...rest);
        };
      });
      const url = replayPage(recording, 'sneaky');
      const requests = [];
      context.on('request', (request) => requests.push(request.url()));
      const sockets = [];
      context.on('websocket', (socket) => sockets.push(socket.url()));
      const replay = await openReplay(context, url);
      const answers = await replay.evaluate(async () => {
        const sent = [];
        window.pelicorn.terminal.onData((data) => sent.push(data));
        await window.pelicorn.player.seek(Infinity);
        return sent;
      });
      await waitForText(replay, 'after <script>window.ran = true</script>');
      assert.deepEqual(await replay.evaluate(() => window.clipboardWrites), []);
      assert.equal(await replay.evaluate(() => window.ran), undefined);
      assert.deepEqual(sockets, []);
      assert.deepEqual(requests.filter((address) => !address.startsWith(url.split('?')[0])), []);
      // xterm.js answers what it can parse; with no connection, the answers go nowhere.
      assert.ok(answers.every((answer) => answer.startsWith('\x1b')), JSON.stringify(answers));
    } finally {
      await context.close();
    }
  });
});
