// Reading a recording for the replay: the header, each kind of event, and
// files that are no recording or were cut short.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clockText, parseRecording, stepsUntil } from '../src/recording';

const HEADER = '{"version": 2, "width": 100, "height": 30, "timestamp": 1797610000, "title": "build"}';

test('the output, sizes and markers become the timeline; input is left out', () => {
  const recording = parseRecording([
    HEADER,
    '[0.5, "o", "hello\\r\\n"]',
    '[0.75, "m", "ann typed"]',
    '[0.8, "i", "ls\\r"]',
    '[1.0, "r", "120x40"]',
    '[1.0, "r", "wide"]',
    '[2.5, "o", "\\u001b[1mbold"]',
    '',
  ].join('\n'));
  assert.deepEqual([recording.columns, recording.rows, recording.title, recording.duration], [100, 30, 'build', 2.5]);
  assert.deepEqual(recording.steps, [
    { time: 0.5, kind: 'output', data: 'hello\r\n' },
    { time: 1.0, kind: 'size', columns: 120, rows: 40 },
    { time: 2.5, kind: 'output', data: '\x1b[1mbold' },
  ]);
  assert.deepEqual(recording.chapters, [{ time: 0.75, label: 'ann typed' }]);
  assert.deepEqual([0, 0.5, 0.99, 1.0, 99].map((time) => stepsUntil(recording, time)), [0, 1, 1, 2, 3]);
});

test('a file cut mid-line ends there, and times never go back', () => {
  const recording = parseRecording([HEADER, '[2, "o", "a"]', '[1, "o", "b"]', '[3, "o", "c', '[4, "o", "d"]'].join('\n'));
  assert.deepEqual(recording.steps.map((step) => step.time), [2, 2]);
  assert.equal(recording.duration, 2);
});

test('what is no asciicast v2 is refused, saying so', () => {
  for (const [text, message] of [
    ['just text', /does not start with an asciicast header/],
    ['{"version": 1, "width": 80, "height": 24, "stdout": []}', /not an asciicast version 2/],
    ['null', /not an asciicast version 2/],
  ] as const) {
    assert.throws(() => parseRecording(text), message);
  }
  const odd = parseRecording('{"version": 2, "width": 0, "height": 99999}');
  assert.deepEqual([odd.columns, odd.rows], [80, 24]);
});

test('times read as the player shows them', () => {
  assert.deepEqual([0, 5.9, 65, 3600 * 12 + 3].map(clockText), ['0:00', '0:05', '1:05', '12:00:03']);
});
