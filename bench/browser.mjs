// Measures the page in Chromium against its own limit: output typed into the
// page beside the same bytes written straight into its terminal, and Ctrl-C
// under a flood to the prompt on screen. Prints one JSON object; bench/run.py
// drives it against a console running a shell that shows PROMPT.
//
//   node bench/browser.mjs URL PROMPT [--lines N] [--rounds N] [--interrupts N]
//                          [--flood BYTES] [--renderer webgl|dom] [--server-pid PID]
//
// With --server-pid, each throughput run also says where the machine's CPU
// time went: the console, the command it runs, Chromium, the kernel's workers
// (which move a terminal's output to its reader).
//
// Uses the browser tests' Playwright and Chromium (`npm ci --prefix tests/browser`).
import { readdirSync, readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { launchBrowser } from '../tests/browser/harness.mjs';

const VIEWPORT = { width: 900, height: 560 };
const TIMEOUT_MS = 120_000;
/** Printed after the output; the typed command line cannot show it, as its quotes split it. */
const DONE = 'pelicorn-bench-done';

/**
 * Runs in the page: wraps the terminal's write to count output bytes, keep
 * the chunks of a run, and time when a marker reaches the screen; records
 * the time of the last keydown.
 */
function installProbes() {
  const terminal = window.pelicorn.terminal;
  const write = terminal.write.bind(terminal);
  const encoder = new TextEncoder();
  const probes = {
    bytes: 0,
    chunks: undefined,
    keydownAt: 0,
    bytesAtKeydown: 0,
    watch: undefined,
    /** Resolves with the time of the first frame drawn after `marker` is parsed. */
    onScreen(marker) {
      return new Promise((resolve) => {
        probes.watch = { marker: encoder.encode(marker), tail: new Uint8Array(0), resolve };
      });
    },
  };
  const found = (watch, data) => {
    const joined = new Uint8Array(watch.tail.length + data.length);
    joined.set(watch.tail);
    joined.set(data, watch.tail.length);
    watch.tail = joined.slice(Math.max(0, joined.length - watch.marker.length + 1));
    const [first, ...rest] = watch.marker;
    for (let start = joined.indexOf(first); start >= 0; start = joined.indexOf(first, start + 1)) {
      if (rest.every((byte, i) => joined[start + 1 + i] === byte)) {
        return true;
      }
    }
    return false;
  };
  terminal.write = (data, callback) => {
    probes.bytes += data.length;
    probes.chunks?.push(data);
    const watch = probes.watch;
    if (watch && found(watch, data)) {
      probes.watch = undefined;
      write(data, () => {
        callback?.();
        requestAnimationFrame(() => watch.resolve(performance.now()));
      });
    } else {
      write(data, callback);
    }
  };
  window.addEventListener('keydown', () => {
    probes.keydownAt = performance.now();
    probes.bytesAtKeydown = probes.bytes;
  }, { capture: true });
  window.benchProbes = probes;
}

const CLOCK_TICKS_PER_SECOND = 100; // USER_HZ on Linux

/** Every process's /proc/PID/stat fields after the command name, by pid. */
function processStats() {
  const stats = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) {
      continue;
    }
    try {
      const text = readFileSync(`/proc/${name}/stat`, 'utf8');
      const command = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
      stats.set(Number(name), { command, fields: text.slice(text.lastIndexOf(')') + 2).split(' ') });
    } catch {
      // gone meanwhile
    }
  }
  return stats;
}

/**
 * CPU seconds used so far, by process: the console (`serverPid`), the
 * processes it started (with their reaped children, so a finished `seq`
 * counts through its shell), Chromium (this process's descendants) and the
 * kernel's workers; and the whole machine's clock ticks, busy and in all.
 */
function cpuSnapshot(serverPid) {
  const stats = processStats();
  const seconds = (fields, withChildren) => (Number(fields[11]) + Number(fields[12]) +
    (withChildren ? Number(fields[13]) + Number(fields[14]) : 0)) / CLOCK_TICKS_PER_SECOND;
  const descendsFrom = (pid, ancestor) => {
    for (let at = stats.get(pid); at; at = stats.get(Number(at.fields[1]))) {
      if (Number(at.fields[1]) === ancestor) {
        return true;
      }
    }
    return false;
  };
  const processes = new Map();
  for (const [pid, { command, fields }] of stats) {
    if (pid === serverPid) {
      processes.set(pid, { party: 'server', seconds: seconds(fields, false) });
    } else if (descendsFrom(pid, serverPid)) {
      processes.set(pid, { party: 'command', seconds: seconds(fields, true) });
    } else if (descendsFrom(pid, process.pid)) {
      processes.set(pid, { party: 'chromium', seconds: seconds(fields, true) });
    } else if (command.startsWith('kworker')) {
      processes.set(pid, { party: 'kernel_workers', seconds: seconds(fields, false) });
    }
  }
  // In clock ticks, whole numbers, so that a run's busy share is exact: in
  // seconds, rounding could put an all-busy run a hair above 1.
  const [, ...machine] = readFileSync('/proc/stat', 'utf8').split('\n')[0].split(/\s+/).map(Number);
  const idle = machine[3] + machine[4]; // idle and waiting for I/O
  return { processes, machine: { idle, busy: machine.reduce((sum, ticks) => sum + ticks, 0) - idle } };
}

/**
 * What `measure` took of the CPU, by party, beside its own result; nothing
 * without a server pid. A process that ends during the run takes its time
 * with it, unless its parent reaps it (as a shell does its commands).
 */
async function withCpu(serverPid, measure) {
  if (!serverPid) {
    return measure();
  }
  const before = cpuSnapshot(serverPid);
  const result = await measure();
  const after = cpuSnapshot(serverPid);
  const cpu = { server: 0, command: 0, chromium: 0, kernel_workers: 0 };
  for (const [pid, { party, seconds }] of after.processes) {
    cpu[party] += seconds - (before.processes.get(pid)?.seconds ?? 0);
  }
  // The kernel's count of time waiting for I/O may step back; idle time never adds up below 0.
  const busy = after.machine.busy - before.machine.busy;
  const idle = Math.max(0, after.machine.idle - before.machine.idle);
  const share = busy + idle > 0 ? busy / (busy + idle) : null; // null: shorter than a clock tick
  return { ...result, cpu_seconds: cpu, machine_busy_share: share };
}

/** Types a command and times it from the Enter keydown until DONE is on screen. */
async function throughThePage(page, lines, serverPid) {
  await page.keyboard.type(`seq 1 ${lines}; echo pelicorn-bench-''done`);
  return withCpu(serverPid, () => enterAndTime(page));
}

async function enterAndTime(page) {
  const done = page.evaluate((marker) => {
    const probes = window.benchProbes;
    probes.chunks = [];
    return probes.onScreen(marker).then((at) => ({
      ms: at - probes.keydownAt,
      bytes: probes.chunks.reduce((sum, chunk) => sum + chunk.length, 0),
    }));
  }, DONE);
  await page.keyboard.press('Enter');
  return done;
}

/** Writes the chunks of the last run straight into the terminal, as fast as it takes them. */
async function straightIn(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const probes = window.benchProbes;
    const chunks = probes.chunks;
    probes.chunks = undefined;
    const terminal = window.pelicorn.terminal;
    const start = performance.now();
    let left = chunks.length;
    for (const chunk of chunks) {
      terminal.write(chunk, () => {
        if (--left === 0) {
          requestAnimationFrame(() => resolve({
            ms: performance.now() - start,
            bytes: chunks.reduce((sum, piece) => sum + piece.length, 0),
          }));
        }
      });
    }
  }));
}

/** Floods with `yes`, presses Ctrl-C after `flood` bytes, times the keydown to the prompt on screen. */
async function interrupt(page, prompt, flood) {
  const floodStart = await page.evaluate(() => window.benchProbes.bytes);
  await page.keyboard.type('yes');
  await page.keyboard.press('Enter');
  await page.waitForFunction(([start, bytes]) => window.benchProbes.bytes - start >= bytes, [floodStart, flood],
    { polling: 'raf' });
  const back = page.evaluate((marker) => window.benchProbes.onScreen(marker).then((at) => {
    const probes = window.benchProbes;
    return { ms: at - probes.keydownAt, drainedBytes: probes.bytes - probes.bytesAtKeydown };
  }), prompt);
  await page.keyboard.press('Control+C');
  return back;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}

/** Per party, the median CPU seconds of these runs, and the median busy share of the machine. */
function medianCpu(runs) {
  if (!runs[0].cpu_seconds) {
    return undefined;
  }
  const parties = Object.keys(runs[0].cpu_seconds);
  return {
    cpu_seconds: Object.fromEntries(parties.map((party) => [party, median(runs.map((run) => run.cpu_seconds[party]))])),
    machine_busy_share: median(runs.map((run) => run.machine_busy_share).filter((share) => share !== null)) ?? null,
  };
}

async function main() {
  const { positionals: [url, prompt], values } = parseArgs({
    allowPositionals: true,
    options: {
      lines: { type: 'string', default: '1000000' },
      rounds: { type: 'string', default: '3' },
      interrupts: { type: 'string', default: '20' },
      flood: { type: 'string', default: '1000000' },
      renderer: { type: 'string' },
      'server-pid': { type: 'string' },
    },
  });
  if (!url || !prompt) {
    throw new Error('usage: node bench/browser.mjs URL PROMPT [options]');
  }
  const browser = await launchBrowser();
  try {
    const page = await (await browser.newContext({ viewport: VIEWPORT })).newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    await page.goto(values.renderer ? `${url}?renderer=${values.renderer}` : url);
    await page.waitForFunction(() => window.pelicorn?.state === 'live');
    await page.evaluate(installProbes);
    await page.locator('.xterm-helper-textarea').focus();
    // The first output after the hello is the prompt.
    await page.waitForFunction(() => window.benchProbes.bytes > 0 || window.pelicorn.terminal.buffer.active.cursorX > 0);

    const serverPid = Number(values['server-pid'] ?? 0);
    const console_ = [];
    const direct = [];
    for (let round = 0; round < Number(values.rounds); round++) {
      console_.push(await throughThePage(page, Number(values.lines), serverPid));
      direct.push(await withCpu(serverPid, () => straightIn(page)));
    }
    const interrupts = [];
    for (let round = 0; round < Number(values.interrupts); round++) {
      interrupts.push(await interrupt(page, prompt, Number(values.flood)));
    }
    const rate = (run) => run.bytes / (run.ms / 1000);
    const consoleRate = median(console_.map(rate));
    const directRate = median(direct.map(rate));
    console.log(JSON.stringify({
      renderer: await page.evaluate(() => window.pelicorn.rendererKind),
      bytes: console_[0].bytes,
      console_bytes_per_second: consoleRate,
      terminal_write_bytes_per_second: directRate,
      ratio: consoleRate / directRate,
      console_cpu: medianCpu(console_),
      terminal_write_cpu: medianCpu(direct),
      interrupt_p50_ms: median(interrupts.map((run) => run.ms)),
      interrupt_max_ms: Math.max(...interrupts.map((run) => run.ms)),
      drained_p50_bytes: median(interrupts.map((run) => run.drainedBytes)),
      drained_max_bytes: Math.max(...interrupts.map((run) => run.drainedBytes)),
      console_runs: console_,
      terminal_write_runs: direct,
      interrupts,
    }));
  } finally {
    await browser.close();
  }
}

await main();
