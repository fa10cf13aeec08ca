// What a transfer shows and saves under: remote names made plain file names,
// sizes and durations as read, and the progress's rate and time left.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TransferProgress, formatBytes, formatDuration, namesSummary, plainFileName } from '../src/transfer-format';

test('a remote name becomes a plain file name: never a path, a hidden file, a control or a reordering mark', () => {
  const cases: [string, string][] = [
    ['report.pdf', 'report.pdf'],
    ['café über.txt', 'café über.txt'],
    ['/etc/passwd', 'passwd'],
    ['../../.ssh/authorized_keys', 'authorized_keys'],
    ['dir\\sub\\name.txt', 'name.txt'],
    ['trailing/', 'trailing'],
    ['.bashrc', 'bashrc'],
    ['..', 'download'],
    ['', 'download'],
    ['a\u0000b\u001b[31mc\u009bd\u007f', 'ab[31mcd'],
    ['invoice\u202eexe.pdf', 'invoiceexe.pdf'],
    ['con:tro|l?*<>"s', 'con_tro_l_____s'],
    ['  padded  ', 'padded'],
    [`${'x'.repeat(300)}.bin`, 'x'.repeat(200)],
  ];
  for (const [remote, expected] of cases) {
    assert.equal(plainFileName(remote), expected, JSON.stringify(remote));
  }
});

test('sizes and durations read as people say them, as the console\'s note writes sizes', () => {
  assert.deepEqual([0, 999, 1000, 2_101_248, 10_000_000, 3_000_000_000].map(formatBytes),
    ['0 B', '999 B', '1.0 kB', '2.1 MB', '10 MB', '3.0 GB']);
  assert.deepEqual([0, 0.2, 59, 60, 185, 3600, 7_830].map(formatDuration),
    ['0 s', '1 s', '59 s', '1 min 00 s', '3 min 05 s', '1 h 00 min', '2 h 10 min']);
  assert.deepEqual([['one.txt'], ['a', 'b', 'c']].map(namesSummary), ['one.txt', '3 files']);
});

test('progress: the rate over the last seconds, the time left at it, and nothing claimed without a total', () => {
  let now = 0;
  const progress = new TransferProgress(10_000_000, () => now);
  assert.equal(progress.describe(), '0 B of 10 MB', 'no rate before any time has passed');
  now = 1000;
  progress.add(1_000_000);
  assert.equal(progress.rate, 1_000_000);
  assert.equal(progress.secondsLeft, 9);
  assert.equal(progress.describe(), '1.0 MB of 10 MB, 1.0 MB/s, 9 s left');
  // A stall long past: the rate follows what came lately, not the average since the start.
  now = 20_000;
  progress.add(0);
  now = 22_000;
  progress.add(4_000_000);
  assert.ok(Math.abs(progress.rate - 2_000_000) < 1, `rate ${progress.rate}`);
  assert.equal(progress.fraction, 0.5);

  const unknown = new TransferProgress(0, () => now);
  now += 1000;
  unknown.add(500);
  assert.equal(unknown.fraction, undefined);
  assert.equal(unknown.secondsLeft, undefined);
  assert.equal(unknown.describe(), '500 B, 500 B/s');
});
