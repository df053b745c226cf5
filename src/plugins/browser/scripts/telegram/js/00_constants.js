// The messenger page script. These files are joined in name order inside one
// self-invoking function; the last one starts the script. Everything the web
// app offers is reached through guarded look-ups, because the web app is an
// outside application that may change under us.

const TIMING = Object.freeze({
  rootScopePollMs: 500,
  rootScopeMaxWaitMs: 30000,
  updateDebounceMs: 300,
});

const AGENT_PAGE_SIZE = 200;
const CONNECTION_STATUS_CONNECTED = 0;
const CONNECTION_STATUS_TIMEOUT_MS = 2000;
const SELF_PROBE_TIMEOUT_MS = 8000;
const CRASH_SELF_READ_TIMEOUT_MS = 1500;
const RESET_SIGNAL_ATTEMPTS = 12;
const RESET_SIGNAL_INTERVAL_MS = 700;
const LOGOUT_TIMEOUT_MS = 4000;
const OPEN_CHAT_POLL_MS = 100;
const OPEN_CHAT_MAX_WAIT_MS = 15000;
const REQUEST_MAX_ATTEMPTS = 10;
const REQUEST_RETRY_DELAY_MS = 100;
const RAF_FALLBACK_MS = 100;
const FIRST_OWN_FRAME_HANDLE = 1000000000;
const IM_MANAGER_POLL_MS = 100;
const NOTIFICATION_CUTOFF_SLACK_SEC = 2;
const UNREAD_MENTIONS_LIMIT = 100;
// A chat whose unread ids span more than this reads only its newest this
// many: its ids come from the web app and a gap of millions would have it
// load that many messages.
const UNREAD_HISTORY_MAX = 1000;
// Unread reads build their chats in parallel, but never more than this many
// at once, however many chat references the agent passes.
const AGENT_PARALLEL_BUILDS = 16;

const CHANNEL = "telegram";
const TAB_ID = "telegram";
const LOG_PREFIX = "[INJECTION] ";
const SIDEBAR_STYLE_ID = "__messenger-sidebar-hide";

const DEAD_SESSION_ERRORS = Object.freeze([
  "AUTH_KEY_UNREGISTERED",
  "AUTH_KEY_INVALID",
  "AUTH_KEY_PERM_EMPTY",
  "AUTH_KEY_DUPLICATED",
  "SESSION_REVOKED",
  "SESSION_EXPIRED",
  "USER_DEACTIVATED",
  "USER_DEACTIVATED_BAN",
]);
