// A program drives vim in a shared session (pelicorn.Console) while a real
// page watches it: both see the same screen, the page's size is the
// terminal's, the program lists the page, and the person at the page takes
// the session over and quits vim, which the program sees end.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { WAIT_TIMEOUT_MS, openTerminal, useBrowser } from './harness.mjs';

const browser = useBrowser();
const PYTHON = process.env.PELICORN_PYTHON ?? 'python3';
const POLL_MS = 100;

/** The program: a shared console of vim, and a session it drives on what stdin asks, one JSON line each. */
const PROGRAM = `
import json, sys, pelicorn
with pelicorn.Console(["vim", "-u", "NONE", "-N", "-i", "NONE"], port=0, shared=True) as console:
    session = console.open_session()
    print(json.dumps(console.url), flush=True)
    for line in sys.stdin:
        do, argument = json.loads(line)
        if do == "send":
            answer = session.send(argument)
        elif do == "expect":
            answer = session.expect(argument).group(0)
        elif do == "screen":
            screen = session.screen()
            answer = {"lines": screen.lines, "alternate": screen.alternate,
                      "size": [screen.columns, screen.rows]}
        elif do == "pages":
            answer = [page.role for page in session.pages]
        elif do == "wait":
            answer = session.wait(20)
        print(json.dumps(answer), flush=True)
`;

/** Starts the program; resolves to { url, ask(do, argument), stop() }. */
async function startProgram() {
  const child = spawn(PYTHON, ['-c', PROGRAM], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    assert.ok(!done, 'the program ended early');
    return JSON.parse(value);
  };
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    url: await next(),
    async ask(what, argument = null) {
      child.stdin.write(`${JSON.stringify([what, argument])}\n`);
      return next();
    },
    async stop() {
      child.stdin.end();
      return exited;
    },
  };
}

/** The rows the page shows, trailing blanks left off, as the program's lines are. */
async function visibleRows(page) {
  return page.evaluate(() => {
    const { terminal } = window.pelicorn;
    const buffer = terminal.buffer.active;
    const rows = [];
    for (let row = 0; row < terminal.rows; row++) {
      rows.push((buffer.getLine(buffer.viewportY + row)?.translateToString(true) ?? '').replace(/ +$/, ''));
    }
    return { rows, alternate: buffer.type === 'alternate', size: [terminal.cols, terminal.rows] };
  });
}

test('a program drives vim while a page watches, and the person at the page takes it over', async () => {
  const program = await startProgram();
  const context = await browser().newContext({ viewport: { width: 900, height: 560 } });
  try {
    await program.ask('expect', '^~');
    await program.ask('send', 'ihello from the program\x1b');
    await program.ask('expect', 'hello from the program');
    const page = await openTerminal(context, program.url);
    assert.deepEqual(await program.ask('pages'), ['writer']);

    await program.ask('send', 'oa second line\x1b');
    await program.ask('expect', '^a second line');
    const deadline = Date.now() + WAIT_TIMEOUT_MS;
    let shown;
    let driven;
    for (;;) {
      [shown, driven] = [await visibleRows(page), await program.ask('screen')];
      const same = JSON.stringify(shown.rows) === JSON.stringify(driven.lines);
      if ((same && driven.lines[1] === 'a second line') || Date.now() > deadline) {
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
    assert.deepEqual(shown.rows, driven.lines, 'the page and the program see the same screen');
    assert.deepEqual(shown.size, driven.size, "the page's size is the terminal's");
    assert.ok(shown.alternate && driven.alternate, "vim's alternate screen, on both");

    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.type(':q!');
    await page.keyboard.press('Enter');
    assert.equal(await program.ask('wait'), 0, 'vim quit by the person ended with status 0');
  } finally {
    await context.close();
    assert.equal(await program.stop(), 0, 'the program ended cleanly');
  }
});
