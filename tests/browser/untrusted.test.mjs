// What text from outside may do in the page: a paste that holds the
// bracketed-paste end marker, links of every scheme in the output.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  bufferLines, openTerminal, rowBox, typeLine, useBrowser, waitForLine, waitForText, withConsole,
} from './harness.mjs';

const browser = useBrowser();
const DESKTOP = { viewport: { width: 900, height: 560 } };

describe('a hostile paste', () => {
  // Were the marker left in, the shell would take the paste as over at it:
  // Ctrl-U would clear the line and the command after it would run.
  const HOSTILE = 'harmless \x1b[201~\x15echo ran-$((2+2))\r';
  const PASTES = {
    'the browser\'s paste (Ctrl+Shift+V)': async (page) => {
      await page.evaluate((text) => navigator.clipboard.writeText(text), HOSTILE);
      await page.keyboard.press('Control+Shift+V');
    },
    'the terminal\'s own paste': (page) => page.evaluate((text) => window.pelicorn.terminal.paste(text), HOSTILE),
  };

  for (const [path, paste] of Object.entries(PASTES)) {
    test(`through ${path} runs nothing after the end marker`, async () => {
      await withConsole(browser(), {}, DESKTOP, async ({ console: server, context }) => {
        await context.grantPermissions(['clipboard-read', 'clipboard-write']);
        const page = await openTerminal(context, server.url);
        await page.waitForFunction(() => window.pelicorn.terminal.modes.bracketedPasteMode);
        await page.locator('.xterm-helper-textarea').focus();
        await paste(page);
        await waitForText(page, 'harmless');
        await page.keyboard.press('Control+C'); // the line the paste left, unrun
        await typeLine(page, 'echo after-$((3+3))');
        await waitForLine(page, 'after-6');
        assert.ok(!(await bufferLines(page)).includes('ran-4'), 'the text after the marker did not run');
      });
    });
  }
});

/** Keeps what the page asks window.open for, instead of opening it. */
function recordOpenedWindows() {
  window.opened = [];
  window.open = (url, target, features) => {
    window.opened.push({ url: String(url), target, features });
    return null;
  };
}

/** Points at the link on the row showing `text` until the terminal takes it as one, then clicks it. */
async function clickLink(page, text) {
  await page.waitForFunction((text) => {
    const buffer = window.pelicorn.terminal.buffer.active;
    for (let row = 0; row < window.pelicorn.terminal.rows; row++) {
      if (buffer.getLine(buffer.viewportY + row)?.translateToString(true) === text) {
        return true;
      }
    }
    return false;
  }, text);
  const box = await rowBox(page, text);
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  // xterm.js finds the link under the pointer as it moves, a moment later.
  await page.mouse.move(x, y + box.height);
  await page.mouse.move(x, y);
  await page.locator('.xterm-screen.xterm-cursor-pointer, .xterm-cursor-pointer .xterm-screen').waitFor();
  await page.mouse.click(x, y);
}

describe('links in the output', () => {
  const prompt = (page) => page.locator('#link-prompt');
  const CASES = [
    { uri: 'https://example.com/a?b=1', opens: true },
    { uri: 'http://example.com/plain', opens: true },
    { uri: 'mailto:ada@example.com', opens: true },
    { uri: 'javascript:alert(document.domain)', opens: false },
    { uri: 'data:text/html,<script>alert(1)</script>', opens: false },
    { uri: 'file:///etc/passwd', opens: false },
  ];

  test('an OSC 8 link shows its real target, and only http, https and mailto ones open', async () => {
    await withConsole(browser(), {}, DESKTOP, async ({ console: server, context }) => {
      await context.addInitScript(recordOpenedWindows);
      const page = await openTerminal(context, server.url);
      for (const [index, { uri, opens }] of CASES.entries()) {
        const text = `link-${index}`;
        await typeLine(page, `clear; printf '\\e]8;;%s\\e\\\\%s\\e]8;;\\e\\\\\\n' '${uri}' ${text}`);
        await clickLink(page, text);
        await prompt(page).waitFor();
        assert.equal(await prompt(page).locator('.link-target').innerText(), uri, 'the card shows where the link goes');
        if (opens) {
          await prompt(page).getByRole('button', { name: 'Open' }).click();
          await prompt(page).waitFor({ state: 'hidden' });
        } else {
          assert.equal(await prompt(page).getByRole('button', { name: 'Open' }).isVisible(), false, `${uri}: nothing to open it with`);
          await page.keyboard.press('Escape');
          await prompt(page).waitFor({ state: 'hidden' });
        }
      }
      const opened = await page.evaluate(() => window.opened);
      assert.deepEqual(opened.map(({ url }) => url), CASES.filter(({ opens }) => opens).map(({ uri }) => uri));
      assert.ok(opened.every(({ target, features }) => target === '_blank' && /noopener/.test(features)), 'each in a tab of its own');
    });
  });

  test('a link found in the text follows the same rule, and a click outside the card closes it', async () => {
    await withConsole(browser(), {}, DESKTOP, async ({ console: server, context }) => {
      await context.addInitScript(recordOpenedWindows);
      const page = await openTerminal(context, server.url);
      await typeLine(page, 'clear; echo https://example.com/found');
      await clickLink(page, 'https://example.com/found');
      await prompt(page).waitFor();
      assert.equal(await prompt(page).locator('.link-target').innerText(), 'https://example.com/found');
      await page.mouse.click(5, 300);
      await prompt(page).waitFor({ state: 'hidden' });
      assert.deepEqual(await page.evaluate(() => window.opened), [], 'closing opens nothing');
    });
  });
});

describe('a program\'s clipboard (OSC 52)', () => {
  const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
  const COPY = "printf '\\e]52;c;%s\\a' $(printf yanked-42 | base64)";
  // A device-attributes query after the request: its answer ends what the
  // shell reads, and shows whether any answer came before it. The quotes
  // keep the command line from showing the mark the answer's line starts with.
  const READ = "printf '\\e]52;c;?\\a\\e[c'; IFS= read -rsd c reply; printf 'rep''ly:%q\\n' \"$reply\"";

  test('a writer\'s page copies what the program sends and says so, and never answers a read', async () => {
    await withConsole(browser(), { call: 'serve', clipboard_writes: true }, DESKTOP, async ({ console: server, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const page = await openTerminal(context, server.url);
      await typeLine(page, COPY);
      await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'yanked-42');
      // The page says so once the browser has taken the text, a moment after the clipboard holds it.
      await page.locator('#banner', { hasText: 'The program copied 9 characters to the clipboard' }).waitFor();
      await typeLine(page, READ);
      await waitForText(page, 'reply:');
      const reply = (await bufferLines(page)).find((line) => line.startsWith('reply:'));
      assert.match(reply, /^reply:\$'\\E\[\?[\d;]+'$/, 'only the attributes came back');
    });
  });

  test('is left alone by default, and on a page that only views', async () => {
    const untouched = async (page, print) => {
      await page.evaluate(() => navigator.clipboard.writeText('before'));
      await print();
      assert.equal(await clipboard(page), 'before');
      assert.equal(await page.locator('#banner').isVisible(), false);
    };
    await withConsole(browser(), {}, DESKTOP, async ({ console: server, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const page = await openTerminal(context, server.url);
      await untouched(page, async () => {
        await typeLine(page, `${COPY}; echo done-$((1+1))`);
        await waitForLine(page, 'done-2');
      });
    });
    const command = ['sh', '-c', "printf '\\033]52;c;%s\\007' $(printf viewer | base64); echo printed; sleep 600"];
    await withConsole(browser(), { call: 'serve', command, writable: false, clipboard_writes: true }, DESKTOP, async ({ console: server, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const page = await context.newPage();
      await page.goto(server.url);
      await page.waitForFunction(() => window.pelicorn?.state === 'live');
      await untouched(page, () => waitForLine(page, 'printed'));
    });
  });
});
