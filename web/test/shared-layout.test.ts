// How much a shared terminal is scaled down to fit the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MIN_READABLE_FONT_PX, fittingScale } from '../src/shared-layout';

test('a terminal is fitted whole while its text stays readable, else across down to the readable size', () => {
  const font = 15;
  const readable = MIN_READABLE_FONT_PX / font;
  const cases: [string, { width: number; height: number }, { width: number; height: number }, number][] = [
    ['smaller than the page: its own size', { width: 600, height: 400 }, { width: 900, height: 560 }, 1],
    ['a little larger: all of it', { width: 1200, height: 700 }, { width: 900, height: 560 }, 0.75],
    ['a little taller: all of it, by its height', { width: 900, height: 700 }, { width: 900, height: 560 }, 0.8],
    ['wide on a phone: readable text, scrolled across', { width: 1250, height: 700 }, { width: 390, height: 780 }, readable],
    ['whole it would be too small, across it fits: scrolled down', { width: 600, height: 2000 }, { width: 390, height: 500 }, 0.65],
    ['as wide as the page, whole too small: its own size, scrolled down', { width: 900, height: 1800 }, { width: 900, height: 560 }, 1],
  ];
  for (const [name, size, room, scale] of cases) {
    assert.ok(Math.abs(fittingScale(size, room, font) - scale) < 1e-9, `${name}: ${fittingScale(size, room, font)}`);
  }
});
