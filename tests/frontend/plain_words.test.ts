import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorText, rawErrorText } from '../../frontend/src/bridge';
import { externalFailure } from '../../frontend/src/lib/page_requests';

// Refusals the pages meet, as the core words them, and what a person reads.
test('a refusal is read in plain words; the core\'s words for a person stay', () => {
  const id = '0190a5f2-4f74-7c3e-9d1a-2b3c4d5e6f70';
  const cases: [unknown, string][] = [
    // Written for a person: kept as they are.
    ['The app address is not a web page and cannot be opened for reading', 'The app address is not a web page and cannot be opened for reading'],
    [{ code: 403, message: 'This web app is shown in another window.' }, 'This web app is shown in another window.'],
    ['No application is set up for mailto: links', 'No application is set up for mailto: links'],
    // Exit statuses of the desktop's opener.
    ['/usr/bin/xdg-open exited with status 3', 'No application is set up to open this.'],
    ['/usr/bin/xdg-open exited with status 4', 'The desktop could not open it.'],
    // Servers out of reach; a sign-in failure of another kind keeps its words.
    ['failed to discover OIDC provider: failed to reach https://auth.test.example: Could not resolve host: auth.test.example',
      'The sign-in service cannot be reached. Check the internet connection, then try again.'],
    ['failed to discover OIDC provider: https://a.example/.well-known/openid-configuration answered 500',
      'failed to discover OIDC provider: https://a.example/.well-known/openid-configuration answered 500'],
    ['update check: Could not resolve host: updates.example', 'The server cannot be reached: its name is not known here. Check the internet connection.'],
    // Ids of tabs and records.
    [{ code: 403, message: `tab '${id}' is streamed to another connection` }, 'This web app is shown in another window.'],
    [{ code: 404, message: `tab '${id}' not found` }, 'This web app\u2019s page is closed.'],
    [`canvasApp ${id} is missing or unavailable`, 'This web app is no longer there.'],
    [`context ${id} is missing or unavailable`, 'This context is no longer there.'],
    [`canvasSplit ${id} belongs to another context`, 'This split view belongs to another context.'],
    [`widget ${id} is missing or unavailable`, 'What this was about is no longer there.'],
    // Fixed codes, alone or after a mutation's name.
    ['context.active_downloads', 'This context still has downloads running. Stop them first, then try again.'],
    ['failed to run mutation cefProfile.create: cef_profile.duplicate_name', 'A browser profile with this name already exists.'],
    // The database's checks.
    ['failed to execute embedded DB mutation SQL: new row for relation "context" violates check constraint "context_title_check"',
      'A context needs a title of 1 to 255 characters, not only spaces.'],
    ['failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "x_pkey"',
      'Nothing was changed: one like it exists already.'],
    ['failed to query embedded DB live snapshot: connection lost', 'The database could not do this. Try again; if it goes on, see Diagnostics.'],
    // Argument errors and internals.
    ['invalid args `id` for command `open_browser_tab`: invalid type: integer `5`, expected a string',
      'Something went wrong in the application. (A request of this page was not understood.)'],
    ['BrowserRequestHandler: APP_HANDLE is not set', 'The application is closing; try again after it starts.'],
    ['Failed to receive result from CEF UI thread', 'The browser engine did not answer. Try again in a moment.'],
    // Paths under the data folder: the item's own name only.
    [`failed to read /var/lib/brindlecourt/${id}/Downloads/report.pdf: No such file or directory`,
      'Could not read \u201creport.pdf\u201d: it is not there.'],
    [`failed to rename /var/lib/brindlecourt/${id}/a.txt to /var/lib/brindlecourt/${id}/b.txt: File exists`,
      'Could not rename \u201ca.txt\u201d to \u201cb.txt\u201d: it already exists.'],
    [`forbidden path: /var/lib/brindlecourt/${id}/db`, '\u201cdb\u201d is outside the folders this window may use.'],
    [`Not allowed to open path /var/lib/brindlecourt/${id}/x.bin`, 'This file cannot be opened from here.'],
    // What no rule knows: ids left out, paths by their last part, no status.
    [`copy of /var/lib/brindlecourt/${id}/Downloads/a.zip stopped: helper exited with status 9`,
      'Copy of \u201ca.zip\u201d stopped: helper stopped unexpectedly.'],
    // No text at all: never JSON.
    [{ code: 500 }, 'Something went wrong in the application.'],
    [{ kind: 'Io', detail: { errno: 2 } }, 'Something went wrong in the application.'],
    ['{"error":"x"}', 'Something went wrong in the application.'],
    ['', 'Something went wrong in the application.'],
  ];
  for (const [error, read] of cases) {
    assert.equal(errorText(error), read, JSON.stringify(error));
    assert.doesNotMatch(errorText(error), /[0-9a-f]{8}-[0-9a-f]{4}|\/var\/lib|exited with status|[{}]/);
  }
  // The log keeps what the core wrote.
  assert.equal(rawErrorText({ code: 404, message: `tab '${id}' not found` }), `tab '${id}' not found`);
  assert.equal(rawErrorText({ code: 500 }), '{"code":500}');
});

test('a text of any length or content comes back bounded and never throws', () => {
  const long = 'x'.repeat(2 * 1024 * 1024);
  assert.ok(errorText(long).length <= 401);
  assert.ok(errorText('failed to read /' + 'a/'.repeat(100000) + ': Permission denied').length < 500);
  assert.equal(typeof errorText('\ud800 lone surrogate'), 'string');
});

test('a link the desktop did not take is said in the core\'s words, bounded', () => {
  assert.equal(externalFailure('No application is set up for mailto: links'), 'No application is set up for mailto: links');
  assert.equal(externalFailure('a\u0000b\nc'), 'a b c');
  assert.equal(externalFailure(5), null);
  assert.equal(externalFailure('  '), null);
  assert.equal(externalFailure('y'.repeat(5000))?.length, 201);
});
