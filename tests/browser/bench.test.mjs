// The benchmark's browser figure (bench/browser.mjs through bench/run.py), run
// at tiny sizes so that it keeps working. Speed is never checked here.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const repositoryRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const PYTHON = process.env.PELICORN_PYTHON ?? 'python3';

test('the browser figure measures the page against its own terminal.write', () => {
  const results = join(mkdtempSync(join(tmpdir(), 'pelicorn-bench-')), 'bench.json');
  const run = spawnSync(PYTHON, [join(repositoryRoot, 'bench', 'run.py'), '--quick', '--only', 'browser', '--json', results],
    { encoding: 'utf8', timeout: 300_000 });
  assert.equal(run.status, 0, run.stderr);
  const figure = JSON.parse(readFileSync(results, 'utf8')).figures.browser;
  assert.match(run.stdout, /\| 9 page throughput/);
  assert.match(run.stdout, /\| 9a page CPU per run/);
  assert.match(run.stdout, /\| 10 page Ctrl-C/);
  // At least `seq 1 10000` on the terminal (each LF sent as CR LF), and the
  // same bytes written straight in as came through the console.
  figure.console_runs.forEach((run, round) => {
    assert.ok(run.bytes >= 58_894, `${run.bytes} bytes`);
    assert.equal(figure.terminal_write_runs[round].bytes, run.bytes);
  });
  assert.ok(figure.bare_pty_runs.length > 0 && figure.bare_pty_runs.every((bare) => bare.bytes >= 58_894));
  // Where each run's CPU time went, by party.
  for (const cpu of [figure.console_cpu, figure.terminal_write_cpu]) {
    assert.deepEqual(Object.keys(cpu.cpu_seconds).sort(), ['chromium', 'command', 'kernel_workers', 'server']);
    assert.ok(Object.values(cpu.cpu_seconds).every((seconds) => seconds >= 0), JSON.stringify(cpu));
    const share = cpu.machine_busy_share;
    assert.ok(share === null || (share >= 0 && share <= 1), JSON.stringify(cpu));
  }
  assert.equal(figure.interrupts.length, 2);
  assert.ok(figure.interrupts.every((round) => round.ms > 0 && round.drainedBytes > 0));
});
