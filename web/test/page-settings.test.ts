// The page's settings: what is kept, what is refused, and the font size keys.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  DEFAULT_PAGE_SETTINGS, MAX_FONT_SIZE, MIN_FONT_SIZE, fontSizeStep, loadPageSettings, savePageSettings, steppedFontSize,
} from '../src/page-settings';

/** A Storage of one map. */
function memoryStorage(entries: Record<string, string> = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
    removeItem: (key: string) => void map.delete(key),
  };
}

const OPERATOR = { fontSize: 18, theme: 'light', copyOnSelect: true, screenReader: true } as const;

test('stored settings override the initial ones; invalid or damaged ones are left out', () => {
  const cases: [string | undefined, object][] = [
    [undefined, OPERATOR],
    ['{"fontSize":12,"theme":"dark"}', { ...OPERATOR, fontSize: 12, theme: 'dark' }],
    ['{"fontSize":400,"copyOnSelect":false}', { ...OPERATOR, fontSize: MAX_FONT_SIZE, copyOnSelect: false }],
    ['{"fontSize":"12","theme":"purple","copyOnSelect":1,"screenReader":"yes"}', OPERATOR],
    ['{"screenReader":false}', { ...OPERATOR, screenReader: false }],
    ['not json', OPERATOR],
    ['null', OPERATOR],
  ];
  for (const [stored, expected] of cases) {
    const storage = memoryStorage(stored === undefined ? {} : { 'pelicorn.settings': stored });
    assert.deepEqual(loadPageSettings(OPERATOR, storage), expected, String(stored));
  }
  assert.deepEqual(loadPageSettings(DEFAULT_PAGE_SETTINGS, undefined), DEFAULT_PAGE_SETTINGS, 'no storage at all');
});

test('only what differs from the initial settings is kept', () => {
  const storage = memoryStorage();
  savePageSettings({ ...OPERATOR, fontSize: 20 }, OPERATOR, storage);
  assert.deepEqual(JSON.parse(storage.map.get('pelicorn.settings')!), { fontSize: 20 });
  savePageSettings(OPERATOR, OPERATOR, storage);
  assert.equal(storage.map.has('pelicorn.settings'), false);
  assert.doesNotThrow(() => savePageSettings(OPERATOR, DEFAULT_PAGE_SETTINGS, {
    setItem: () => { throw new Error('quota'); }, removeItem: () => {},
  }));
});

test('Ctrl +, Ctrl − and Ctrl 0 step the font size within bounds', () => {
  const key = (init: Partial<KeyboardEvent>) => ({ type: 'keydown', ctrlKey: true, altKey: false, metaKey: false, shiftKey: false, ...init }) as KeyboardEvent;
  assert.deepEqual(
    ['+', '=', '-', '0', 'a'].map((name) => fontSizeStep(key({ key: name }))),
    [1, 1, -1, 0, undefined],
  );
  assert.equal(fontSizeStep(key({ key: '=', ctrlKey: false })), undefined, 'without Ctrl the key is typed');
  assert.equal(fontSizeStep(key({ key: '-', type: 'keyup' })), undefined);
  assert.equal(steppedFontSize(15, 1, 18), 16);
  assert.equal(steppedFontSize(15, 0, 18), 18, 'Ctrl 0 goes back to the size the page started with');
  assert.equal(steppedFontSize(MAX_FONT_SIZE, 1, 18), MAX_FONT_SIZE);
  assert.equal(steppedFontSize(MIN_FONT_SIZE, -1, 18), MIN_FONT_SIZE);
});
