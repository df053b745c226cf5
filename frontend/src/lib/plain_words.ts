// What a person reads of a refusal. The core's own words stay where they are
// written for a person; texts written for its developers (record names with
// their ids, fixed codes, argument errors, exit statuses, folders under the
// data folder, engine internals) are said in plain words here, once for
// every page. Logs keep the raw text (bridge.ts: rawErrorText).

// A record kind of the core as a person names it.
const KINDS: Record<string, string> = {
  canvasApp: 'web app',
  canvasNote: 'note',
  canvasFile: 'file',
  canvasSplit: 'split view',
  canvasGroup: 'group',
  context: 'context',
  provider: 'AI provider',
  agent: 'agent',
  agentChat: 'chat',
  messengerAddedChat: 'chat',
  fileBrowser: 'file browser place',
  cefProfile: 'browser profile',
  cef_profile: 'browser profile',
  tab: 'web app',
  app: 'web app',
  note: 'note',
  file: 'file',
  split: 'split view',
  group: 'group',
};
const kindName = (raw: string) => KINDS[raw] ?? KINDS[raw.replace(/^canvas\s+/, '')] ?? null;

// The database's tables as a person names their rows.
const TABLES: Record<string, string> = {
  context: 'context',
  canvas_app: 'web app',
  canvas_note: 'note',
  cef_profile: 'browser profile',
  file_browser_link: 'link',
  llm_provider: 'AI provider',
  agent: 'agent',
};

// The core's fixed refusal codes.
const CODES: Record<string, string> = {
  'context.active_downloads': 'This context still has downloads running. Stop them first, then try again.',
  'cef_profile.active_downloads': 'This browser profile still has downloads running. Stop them first, then try again.',
  'cef_profile.context_active': 'This browser profile is used by the context that is open now.',
  'cef_profile.default_cannot_be_removed': 'The default browser profile cannot be removed.',
  'cef_profile.duplicate_name': 'A browser profile with this name already exists.',
  'cef_profile.not_found': 'This browser profile is no longer there.',
  'cef_profile.owner_mismatch': 'This browser profile belongs to another account.',
};

// The operating system's error texts, as the rest of a sentence.
const ERRNO: [RegExp, string][] = [
  [/^No such file or directory$/i, 'it is not there'],
  [/^Permission denied$|^Operation not permitted$/i, 'there is no permission for it'],
  [/^File exists$/i, 'it already exists'],
  [/^Directory not empty$/i, 'the folder is not empty'],
  [/^No space left on device$/i, 'the disk is full'],
  [/^Not a directory$/i, 'it is not a folder'],
  [/^Is a directory$/i, 'it is a folder'],
  [/^Read-only file system$/i, 'the disk is read-only'],
  [/^Invalid cross-device link$/i, 'it is on another disk'],
  [/^File name too long$/i, 'its name is too long'],
];

const ID = String.raw`(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-zA-Z_:.-]{1,80})`;
const QUOTED_ID = String.raw`(?:'[^']{0,200}'|\`[^\`]{0,200}\`|"[^"]{0,200}"|${ID})`;
const UUID_TEXT = '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}';
const UUID = new RegExp(UUID_TEXT, 'i');
const UUIDS = new RegExp(UUID_TEXT, 'gi');
// An absolute path in a message: up to a space, a quote or ": ".
const PATH = /(['"`]?)(\/(?:[^\s'"`:]|:(?! ))+)\1/g;

const TOO_LONG = 400;
const SOMETHING = 'Something went wrong in the application.';

// The last part of a path, quoted, as a person recognises the file.
function named(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  const last = parts.length > 0 ? parts[parts.length - 1] : '/';
  return '\u201c' + (UUID.test(last) ? 'this item' : last) + '\u201d';
}

function errnoWords(cause: string): string | null {
  for (const [re, words] of ERRNO) if (re.test(cause.trim())) return words;
  return null;
}

function capital(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function sentence(text: string): string {
  const t = capital(text.trim());
  return /[.!?]$/.test(t) ? t : t + '.';
}

type Rule = [RegExp, (m: RegExpExecArray) => string];

const RULES: Rule[] = [
  // The desktop's opener, from a core that still reports its status.
  [
    /^\S*xdg-open exited with status (\d+)/,
    (m) =>
      m[1] === '3'
        ? 'No application is set up to open this.'
        : m[1] === '2'
          ? 'The file is not there any more.'
          : 'The desktop could not open it.',
  ],
  [/^failed to run \S*xdg-open\b/, () => 'Nothing on this computer opens links and files: xdg-open cannot be started.'],
  // The sign-in service or another server out of reach (no network, a name
  // that does not resolve).
  [
    /^failed to discover OIDC provider: .*(?:Could not resolve host|Could not connect|Couldn't connect|timed out|Connection refused)/i,
    () => 'The sign-in service cannot be reached. Check the internet connection, then try again.',
  ],
  [/Could not resolve host: (\S+)/, () => 'The server cannot be reached: its name is not known here. Check the internet connection.'],
  [/^Not allowed to open url /, () => 'This address cannot be opened from here.'],
  [/^Not allowed to open path /, () => 'This file cannot be opened from here.'],
  [/^forbidden path: (.+)$/, (m) => named(m[1]) + ' is outside the folders this window may use.'],
  // Argument errors are the application's fault, never the person's.
  [/^invalid args `[^`]*` for command `[^`]*`/, () => SOMETHING + ' (A request of this page was not understood.)'],
  [
    /^(?:command|unknown command) `?[\w:|-]+`? (?:not found|is not allowed|is unknown)/i,
    () => SOMETHING + ' (This page asked for something the core does not offer.)',
  ],
  // Browser tabs by id.
  [new RegExp(String.raw`^tab ${QUOTED_ID} (?:not found|has no stream)$`), () => 'This web app\u2019s page is closed.'],
  [new RegExp(String.raw`^tab ${QUOTED_ID} is not shown$`), () => 'This web app\u2019s page is not shown right now.'],
  [new RegExp(String.raw`^tab ${QUOTED_ID} is suspended$`), () => 'This web app is suspended. Click it to wake it.'],
  [new RegExp(String.raw`^tab ${QUOTED_ID} is streamed to another connection$`), () => 'This web app is shown in another window.'],
  [new RegExp(String.raw`^too many input events for tab ${QUOTED_ID}$`), () => 'Too much input at once; some of it was not passed on.'],
  // Records by id.
  [
    new RegExp(String.raw`^([A-Za-z_]+(?: [A-Za-z_]+)?) ${QUOTED_ID} is missing or (?:unavailable|invalid)$`),
    (m) => {
      const k = kindName(m[1]);
      return k ? `This ${k} is no longer there.` : 'What this was about is no longer there.';
    },
  ],
  [
    new RegExp(String.raw`^([A-Za-z_]+) ${QUOTED_ID} (?:is missing or )?belongs to another context$`),
    (m) => `This ${kindName(m[1]) ?? 'item'} belongs to another context.`,
  ],
  [
    new RegExp(String.raw`^([A-Za-z_]+) link ${QUOTED_ID} is missing in context ${QUOTED_ID}$`),
    () => 'This place is no longer in the context.',
  ],
  // Engine and shell internals.
  [
    /APP_HANDLE is not set|Application is shutting down|the application is gone/i,
    () => 'The application is closing; try again after it starts.',
  ],
  [/\bCEF\b|UI thread|Profile manager is not available/, () => 'The browser engine did not answer. Try again in a moment.'],
  [/^webview not found$|^window is being destroyed$/, () => 'This window is closing.'],
  [/^Os Error$|^Unexpected internal error$|^Failed to execute command$/, () => SOMETHING],
  // The database's checks on what a person typed.
  [
    /violates check constraint "(\w+?)_(title|name|display_name)_check"/,
    (m) => {
      const kind = TABLES[m[1]] ?? 'item';
      const field = m[2] === 'title' ? 'title' : 'name';
      return `A ${kind} needs a ${field} of 1 to 255 characters, not only spaces.`;
    },
  ],
  // The same limits checked by the core before the database sees them.
  [/^title must not exceed 255 characters$/, () => 'A context needs a title of 1 to 255 characters, not only spaces.'],
  [/^description must not exceed 255 characters$/, () => 'This description is too long.'],
  [/violates check constraint "(\w+?)_url_check"/, () => 'This address cannot be used for a web app.'],
  [/violates check constraint "(\w+?)_color_check"/, () => 'This colour cannot be used.'],
  [/violates check constraint "(\w+?)_description_check"/, () => 'This description is too long.'],
  [/violates check constraint/, () => 'Nothing was changed: the database refused this value.'],
  [/violates unique constraint/, () => 'Nothing was changed: one like it exists already.'],
  [/violates foreign key constraint/, () => 'Nothing was changed: what it refers to is no longer there.'],
  [/^the transaction was rolled back because/, () => 'Nothing was changed: the change could not be saved.'],
  [
    /^embedded DB|^failed to (?:execute|query) (?:embedded|sync) /,
    () => 'The database could not do this. Try again; if it goes on, see Diagnostics.',
  ],
  // "failed to read <path>: No such file or directory" and the like.
  [
    /^failed to (\w+) (\/\S.*?) to (\/\S.*?): (.+)$/,
    (m) => {
      const cause = errnoWords(m[4]);
      return `Could not ${m[1]} ${named(m[2])} to ${named(m[3])}` + (cause ? `: ${cause}.` : '.');
    },
  ],
  [
    /^failed to (\w+)(?: folder)? (\/\S.*?): (.+)$/,
    (m) => {
      const cause = errnoWords(m[3]);
      return `Could not ${m[1]} ${named(m[2])}` + (cause ? `: ${cause}.` : '.');
    },
  ],
];

// Whether a text reads as written for a developer: ids, paths, codes, JSON.
function technical(text: string): boolean {
  return (
    UUID.test(text) ||
    /(^|\s)\/[^\s]*\//.test(text) ||
    /^[a-z_]+\.[a-z_]+$/.test(text) ||
    /^[[{]/.test(text) ||
    /exited with status \d+|killed by signal \d+/.test(text)
  );
}

// A raw failure text as a person reads it.
export function plainWords(raw: string): string {
  const text = raw.trim();
  if (text === '') return SOMETHING;
  if (CODES[text]) return CODES[text];
  // A mutation's refusal carries its code after the mutation's name.
  const code = /(?:^|: )([a-z_]+\.[a-z_]+)$/.exec(text);
  if (code && CODES[code[1]]) return CODES[code[1]];
  for (const [re, words] of RULES) {
    const m = re.exec(text);
    if (m) return words(m);
  }
  if (!technical(text)) return text.length > TOO_LONG ? text.slice(0, TOO_LONG) + '\u2026' : text;
  // The rest: ids left out, paths by their last part, statuses dropped.
  let said = text
    .replace(UUIDS, '')
    .replace(PATH, (_, _q, path: string) => named(path))
    .replace(/\s*\(?(?:exited with status \d+|was killed by signal \d+)\)?/g, ' stopped unexpectedly')
    .replace(/\s*''\s*/g, ' ')
    .replace(/\s{2,}/g, ' ')
    .trim();
  if (/^[[{]/.test(said)) return SOMETHING;
  if (said.length > TOO_LONG) said = said.slice(0, TOO_LONG) + '\u2026';
  return sentence(said);
}

// A failure value's text for a person: the core's error value (a text, or a
// record with a message), anything else said as something going wrong.
export function failureWords(error: unknown, raw: (error: unknown) => string): string {
  if (typeof error === 'string' || (error && typeof (error as { message?: unknown }).message === 'string')) {
    return plainWords(raw(error));
  }
  return SOMETHING;
}
