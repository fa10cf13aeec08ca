// How the presence list names who watches a shared session.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { describePages } from '../src/presence';

const page = (name: string, writer: boolean, you = false) => ({ name, writer, you });

test('each login and role is listed once, with its pages when it has several', () => {
  const cases: [string, ReturnType<typeof page>[], string[]][] = [
    ['one page each', [page('ada', true, true), page('bob', false)], ['ada, writer (you)', 'bob, viewer']],
    ['two pages of a login', [page('ada', true), page('bob', false, true), page('ada', true)],
      ['ada, writer (2 pages)', 'bob, viewer (you)']],
    ['this page among several', [page('', false), page('', false, true), page('', false)],
      ['anonymous, viewer (3 pages, one of them you)']],
    ['a login as writer and as viewer', [page('ada', true), page('ada', false)], ['ada, writer', 'ada, viewer']],
  ];
  for (const [name, pages, lines] of cases) {
    assert.deepEqual(describePages(pages), lines, name);
  }
});
