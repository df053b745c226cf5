// Console, timers, guarded access to the web app, the page bridge.

function logInfo(text, ...rest) {
  try { console.log(LOG_PREFIX + text, ...rest); } catch (_) { /* a broken console must not stop us */ }
}

function logWarn(text, ...rest) {
  try { console.warn(LOG_PREFIX + text, ...rest); } catch (_) { /* ignored */ }
}

function logError(text, ...rest) {
  try { console.error(LOG_PREFIX + text, ...rest); } catch (_) { /* ignored */ }
}

function errorText(error) {
  if (error && typeof error === "object") {
    if (typeof error.message === "string" && error.message) return error.message;
    if (typeof error.type === "string" && error.type) return error.type;
  }
  try { return String(error); } catch (_) { return "unknown error"; }
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function withTimeout(work, ms, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
    Promise.resolve(work).then(
      (value) => { clearTimeout(timer); resolve(value); },
      (error) => { clearTimeout(timer); reject(error); },
    );
  });
}

function defineGlobal(name, value) {
  Object.defineProperty(globalThis, name, {
    value,
    configurable: false,
    enumerable: false,
    writable: false,
  });
}

function isObject(value) {
  return value !== null && typeof value === "object";
}

function isPlainObject(value) {
  return isObject(value) && !Array.isArray(value);
}

function isFiniteNumber(value) {
  return typeof value === "number" && Number.isFinite(value);
}

// By tag, not instanceof: the web app's collections may come from another realm.
function isMap(value) {
  return Object.prototype.toString.call(value) === "[object Map]";
}

function isSet(value) {
  return Object.prototype.toString.call(value) === "[object Set]";
}

function readGlobal(name) {
  try { return globalThis[name]; } catch (_) { return undefined; }
}

function getRootScope() {
  const rootScope = readGlobal("rootScope");
  return isObject(rootScope) || typeof rootScope === "function" ? rootScope : null;
}

function getManagers() {
  const rootScope = getRootScope();
  try {
    const managers = rootScope && rootScope.managers;
    return isObject(managers) ? managers : null;
  } catch (_) {
    return null;
  }
}

function getManager(name) {
  const managers = getManagers();
  try {
    const found = managers && managers[name];
    return isObject(found) ? found : null;
  } catch (_) {
    return null;
  }
}

function methodOf(target, name) {
  try {
    const fn = target && target[name];
    return typeof fn === "function" ? fn : null;
  } catch (_) {
    return null;
  }
}

// The manager's method as a promise; a missing manager or method resolves to
// `fallback` so the caller's step is skipped instead of failing. Not an async
// function: a chat list makes thousands of these calls, one promise each.
function callManager(managerName, method, args, fallback) {
  const target = getManager(managerName);
  const fn = methodOf(target, method);
  if (!fn) return Promise.resolve(fallback);
  try {
    return Promise.resolve(fn.apply(target, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function hasManagerMethod(managerName, method) {
  return methodOf(getManager(managerName), method) !== null;
}

async function getMyId() {
  const rootScope = getRootScope();
  const fn = methodOf(rootScope, "getMyId");
  if (!fn) return 0;
  try {
    const id = await fn.call(rootScope);
    return isFiniteNumber(id) ? id : 0;
  } catch (_) {
    return 0;
  }
}

async function isSignedIn() {
  return (await getMyId()) > 0;
}

function bridgeReady() {
  try {
    const bridge = globalThis.__cefPageBridge;
    return !!bridge && typeof bridge.send === "function";
  } catch (_) {
    return false;
  }
}

// One page event: {"event"} for the unit events, {"event", "data"} otherwise.
function sendEvent(event, data) {
  if (!bridgeReady()) {
    logError("No page bridge, dropping", event);
    return;
  }
  try {
    globalThis.__cefPageBridge.send(CHANNEL, data === undefined ? { event } : { event, data });
  } catch (error) {
    logError("send failed", event, error);
  }
}

function peerIdText(id) {
  return String(id);
}

// At most `limit` of `items` are worked on at once; results keep their order.
async function mapLimited(items, limit, work) {
  const results = new Array(items.length);
  let next = 0;
  async function lane() {
    while (next < items.length) {
      const index = next;
      next += 1;
      results[index] = await work(items[index], index);
    }
  }
  const lanes = [];
  for (let i = 0; i < Math.min(limit, items.length); i += 1) lanes.push(lane());
  await Promise.all(lanes);
  return results;
}
