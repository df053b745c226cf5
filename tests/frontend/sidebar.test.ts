import { test } from 'node:test';
import assert from 'node:assert/strict';
import { markedContextId } from '../../frontend/src/lib/sidebar';

const A = '0190a5f2-4f74-7c3e-9d1a-2b3c4d5e6f70';
const B = '0190a5f2-0000-7c3e-9d1a-2b3c4d5e6f71';

const APP = '0190a5f2-1111-7c3e-9d1a-2b3c4d5e6f72';

test('the sidebar marks the context whose page is shown, on every route of a context, else the active one', () => {
  const cases: [string, string | null, string | null][] = [
    // After Back the page shows A while B is still the active context.
    ['#/canvas/' + A, B, A],
    ['#/canvas/' + A + '/', B, A],
    ['#/canvas/' + A, null, A],
    ['#/split/' + A + '/' + APP, B, A],
    ['#/app/' + A + '/' + APP, B, A],
    ['#/files/' + A, B, A],
    ['#/agent/' + A, B, A],
    // Pages of no one context.
    ['#/', B, B],
    ['#/files', B, B],
    ['#/search/' + A, B, B],
    ['#/settings/permissions/' + APP, B, B],
    ['#/preview?path=%2Ftmp%2F' + A, B, B],
    ['#/canvas/not-an-id!', B, B],
    ['#/', null, null],
  ];
  for (const [at, active, marked] of cases) assert.equal(markedContextId(at, active), marked, at);
});

