// A second oracle for the server's screen model: the pages' own emulator.
// The same raw output goes to one @xterm/headless terminal, and the model's
// serialisation of the screen that output left (tests/browser/screen_oracle.cpp,
// built here against the console's core) to another; both must show the same
// buffer: each row's text, each cell's characters, width, colours and
// attributes on the screen, the scrollback's lines, which buffer shows, and
// the cursor. Over the model's table of screens and the screen fuzzer's seed
// corpus. Needs no browser.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import headless from "@xterm/headless";

const { Terminal } = headless;
const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const core = ["screen_model", "screen_cells", "screen_serialiser", "hyperlinks", "output_guard", "line_gatherer", "utf8",
  "terminal_colours"].map((name) => join(root, "console", "core", `${name}.cpp`));

function serialisedScreens() {
  const folder = mkdtempSync(join(tmpdir(), "screen-oracle-"));
  try {
    const tool = join(folder, "screen-oracle");
    execFileSync(process.env.CXX ?? "g++", ["-std=c++17", "-O1", `-I${join(root, "console")}`,
      `-I${join(root, "console", "include")}`, "-o", tool,
      join(root, "tests", "browser", "screen_oracle.cpp"), ...core, "-lvterm"], { stdio: "inherit" });
    const corpus = join(root, "fuzz", "corpus", "screen_model");
    const inputs = readdirSync(corpus).sort().map((name) => join(corpus, name));
    const lines = execFileSync(tool, inputs, { maxBuffer: 64 << 20 }).toString().trim().split("\n");
    return lines.map((line) => JSON.parse(line));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

async function terminalShowing(columns, rows, bytes) {
  const terminal = new Terminal({ cols: columns, rows, scrollback: 1000, allowProposedApi: true });
  await new Promise((resolve) => terminal.write(bytes, resolve));
  return terminal;
}

// The attributes as shown: xterm.js answers with flag bits, whose values
// differ for one look (an underline from SGR 4 and one a fill copied).
function cellOf(cell) {
  const shown = [cell.isBold(), cell.isItalic(), cell.isUnderline(), cell.isBlink(), cell.isInverse(),
    cell.isStrikethrough()].map((flag) => (flag ? 1 : 0));
  return [cell.getChars(), cell.getWidth(), cell.getFgColorMode(), cell.getFgColor(),
    cell.getBgColorMode(), cell.getBgColor(), ...shown].join(" ");
}

// The first way two terminals' buffers differ, or "".
function difference(one, other) {
  const [a, b] = [one.buffer.active, other.buffer.active];
  if (a.type !== b.type) return `the buffer showing: ${a.type} against ${b.type}`;
  if (a.length !== b.length) return `the lines held: ${a.length} against ${b.length}`;
  for (let y = 0; y < a.length; y++) {
    const [lineA, lineB] = [a.getLine(y), b.getLine(y)];
    const [textA, textB] = [lineA.translateToString(true), lineB.translateToString(true)];
    if (textA !== textB) return `line ${y}'s text: ${JSON.stringify(textA)} against ${JSON.stringify(textB)}`;
    if (y < a.baseY) continue; // the scrollback by its text
    for (let x = 0; x < one.cols; x++) {
      const [cellA, cellB] = [cellOf(lineA.getCell(x)), cellOf(lineB.getCell(x))];
      if (cellA !== cellB) return `row ${y - a.baseY}, column ${x}: ${cellA} against ${cellB}`;
    }
  }
  // A cursor waiting to wrap at the right edge (xterm.js puts it past the
  // last column) is drawn in the last column: the model cannot tell it.
  const [xA, xB] = [Math.min(a.cursorX, one.cols - 1), Math.min(b.cursorX, one.cols - 1)];
  if (xA !== xB || a.cursorY !== b.cursorY) {
    return `the cursor: ${xA},${a.cursorY} against ${xB},${b.cursorY}`;
  }
  return "";
}

const hex = (text) => Buffer.from(text, "hex");

// Where this oracle found the model apart from xterm.js and it is not mended
// yet, each with what differs.
const mode47 = "mode 47 shows the alternate screen in xterm.js, as 1047 does; libvterm 0.1.4 " +
  "does not know it, and mixed with 1049 the model's screen behind the alternate one came out " +
  "wrong when it took 47 as 1047";
const known = {
  "an alternate screen left and shown again": mode47,
  "alternate-screen-left-never-shown": mode47,
  "mode-47-mixed-with-1049": mode47,
  pieces_0: mode47,
  "soft-reset-then-a-mark-in-the-last-column": "on two columns without wrapping, the text written " +
    "over the last column and its combining marks come out otherwise than in xterm.js",
  pieces_1: "a wide character drawn on the alternate screen, after modes 47 and 1049 mixed, is missing",
};
const knownDifference = (name) => known[name.split("/").pop()];

test("the model's screens replayed in xterm.js show what the output showed there", async (t) => {
  for (const screen of serialisedScreens()) {
    const name = screen.name.replace(`${root}/`, "");
    await t.test(name, { todo: knownDifference(name) }, async () => {
      const raw = await terminalShowing(screen.columns, screen.rows, hex(screen.output));
      const replayed = await terminalShowing(screen.columns, screen.rows, hex(screen.screen));
      assert.equal(difference(raw, replayed), "");
    });
  }
});
