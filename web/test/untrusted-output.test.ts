// What the page lets untrusted text do: a paste's markers, a link's target,
// a program's clipboard request.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { linkDecision } from '../src/links';
import { PASTE_END, PASTE_START, guardedInput, withoutPasteMarkers } from '../src/paste';
import { MAX_COPIED_CHARACTERS, clipboardRequest } from '../src/program-clipboard';

test('a paste keeps no bracketed-paste marker of its own, only the bracket around it', () => {
  const cases: [string, boolean, string][] = [
    ['plain text\r', true, 'plain text\r'],
    [`${PASTE_START}ls${PASTE_END}`, true, `${PASTE_START}ls${PASTE_END}`],
    [`${PASTE_START}safe${PASTE_END}rm -rf ~\r${PASTE_END}`, true, `${PASTE_START}saferm -rf ~\r${PASTE_END}`],
    [`${PASTE_START}a${PASTE_START}b${PASTE_END}`, true, `${PASTE_START}ab${PASTE_END}`],
    // Markers that removing another one would bring together.
    [`${PASTE_START}x\x1b[20\x1b[201~1~y${PASTE_END}`, true, `${PASTE_START}xy${PASTE_END}`],
    [`${PASTE_START}one-byte CSI \x9b201~ too${PASTE_END}`, true, `${PASTE_START}one-byte CSI  too${PASTE_END}`],
    // Without bracketed paste there is no bracket to keep.
    [`${PASTE_START}a${PASTE_END}`, false, 'a'],
    [PASTE_START + PASTE_END, true, PASTE_START + PASTE_END],
    [PASTE_END, true, ''],
    // Keys that look alike stay as they are: F9, F10, and an escape alone.
    ['\x1b[20~', true, '\x1b[20~'],
    ['\x1b[21~', true, '\x1b[21~'],
    ['\x1b', true, '\x1b'],
  ];
  for (const [input, bracketed, expected] of cases) {
    assert.equal(guardedInput(input, bracketed), expected, JSON.stringify(input));
  }
  assert.equal(withoutPasteMarkers('\x1b[20\x1b[20\x1b[201~0~1~'), '', 'removed until none is left');
});

test('links open for http, https and mailto only, at the target they really name', () => {
  const cases: [string, boolean, string][] = [
    ['https://example.com/a?b=c#d', true, 'https://example.com/a?b=c#d'],
    ['http://example.com', true, 'http://example.com/'],
    ['HTTPS://EXAMPLE.com', true, 'https://example.com/'],
    ['mailto:ada@example.com', true, 'mailto:ada@example.com'],
    // The name a browser would go to, not the one it looks like.
    ['https://exаmple.com/', true, 'https://xn--exmple-4nf.com/'],
    ['https://example.com@evil.example/', true, 'https://example.com@evil.example/'],
    ['javascript:alert(1)', false, 'javascript:alert(1)'],
    ['JavaScript:alert(1)', false, 'javascript:alert(1)'],
    [' java\tscript:alert(1)', false, 'javascript:alert(1)'],
    ['data:text/html,<script>alert(1)</script>', false, 'data:text/html,<script>alert(1)</script>'],
    ['file:///etc/passwd', false, 'file:///etc/passwd'],
    ['ftp://example.com/', false, 'ftp://example.com/'],
    ['vbscript:msgbox', false, 'vbscript:msgbox'],
    ['blob:https://example.com/1', false, 'blob:https://example.com/1'],
    ['/relative/path', false, '/relative/path'],
    ['', false, ''],
  ];
  for (const [uri, open, target] of cases) {
    assert.deepEqual(linkDecision(uri), { open, target }, JSON.stringify(uri));
  }
});

test('a program\'s clipboard request: writes decoded, reads recognised, anything else refused', () => {
  const base64 = (text: string) => Buffer.from(text, 'utf8').toString('base64');
  const cases: [string, ReturnType<typeof clipboardRequest>][] = [
    [`c;${base64('yanked line')}`, { kind: 'write', text: 'yanked line' }],
    [`;${base64('default clipboard')}`, { kind: 'write', text: 'default clipboard' }],
    [`pc;${base64('漢字 🙂')}`, { kind: 'write', text: '漢字 🙂' }],
    ['c;', { kind: 'write', text: '' }],
    ['c;?', { kind: 'read' }],
    [';?', { kind: 'read' }],
    ['c', { kind: 'invalid', why: 'it names no clipboard' }],
    ['x;aGk=', { kind: 'invalid', why: 'it names no clipboard' }],
    ['c;not base64!', { kind: 'invalid', why: 'its text is not base64' }],
    ['c;aGk', { kind: 'invalid', why: 'its text is not base64' }],
    [`c;${'A'.repeat(MAX_COPIED_CHARACTERS * 4 + 4)}`, { kind: 'invalid', why: 'it is larger than 1 MiB' }],
    [`c;${base64('a'.repeat(MAX_COPIED_CHARACTERS + 1))}`, { kind: 'invalid', why: `it is longer than ${MAX_COPIED_CHARACTERS} characters` }],
  ];
  for (const [payload, expected] of cases) {
    assert.deepEqual(clipboardRequest(payload), expected, payload.slice(0, 40));
  }
});
