// The dead session: the server revoked it, the web app still thinks it is
// signed in, cannot load its own user and shows a blank page. Only a
// definite answer wipes the session; a slow or failed read leaves it alone.

let resetRunning = false;

function errorMentionsDeadSession(error) {
  if (!isObject(error)) return false;
  if (error.code === 401 || error.code === 406) return true;
  const texts = [error.type, error.message].filter((text) => typeof text === "string");
  return texts.some((text) => DEAD_SESSION_ERRORS.some((name) => text.includes(name)));
}

// The own user record, or null when the web app definitely has none.
// Throws when it cannot tell.
async function readOwnUserRecord(timeoutMs) {
  if (!hasManagerMethod("appUsersManager", "getSelf")) throw new Error("appUsersManager.getSelf is missing");
  const self = await withTimeout(callManager("appUsersManager", "getSelf", [], undefined), timeoutMs, "own user read");
  return isObject(self) ? self : null;
}

function crashText(reason) {
  if (isObject(reason)) {
    const message = typeof reason.message === "string" ? reason.message : "";
    const stack = typeof reason.stack === "string" ? reason.stack : "";
    return { message, all: `${message}\n${stack}` };
  }
  const text = reason === undefined || reason === null ? "" : String(reason);
  return { message: text, all: text };
}

async function checkCrash(reason) {
  const { message, all } = crashText(reason);
  if (!all.includes("emoji_status") && !all.includes("updateMyOnlineStatus")) return;
  let self;
  try {
    self = await readOwnUserRecord(CRASH_SELF_READ_TIMEOUT_MS);
  } catch (error) {
    logWarn("Crash check inconclusive (session left intact):", errorText(error));
    return;
  }
  if (self) return;
  await startSessionReset("crash: " + message.slice(0, 80));
}

function installCrashTrap() {
  const add = methodOf(globalThis, "addEventListener");
  if (!add) return;
  add.call(globalThis, "error", (event) => {
    const reason = isObject(event) ? event.error ?? event.message : event;
    checkCrash(reason).catch((error) => logError("crash check error", error));
  });
  add.call(globalThis, "unhandledrejection", (event) => {
    checkCrash(isObject(event) ? event.reason : event).catch((error) => logError("crash check error", error));
  });
}

async function probeSessionAfterStart() {
  if (!(await isSignedIn())) return;
  try {
    if (await readOwnUserRecord(SELF_PROBE_TIMEOUT_MS)) return;
  } catch (_) {
    // the server's answer below decides
  }
  let users;
  try {
    users = await withTimeout(
      callManager("appUsersManager", "getApiUsers", [[{ _: "inputUserSelf" }]], undefined),
      SELF_PROBE_TIMEOUT_MS, "self probe");
  } catch (error) {
    if (errorMentionsDeadSession(error)) {
      await startSessionReset("startup probe: server rejected self");
      return;
    }
    logWarn("Self probe inconclusive (session left intact):", errorText(error));
    return;
  }
  if (Array.isArray(users) ? users.some(isObject) : isObject(users)) return;
  logWarn("Self probe inconclusive (session left intact):", "no user in the answer");
}

function deleteDatabase(factory, name) {
  return new Promise((resolve) => {
    try {
      const request = factory.deleteDatabase(name);
      request.onsuccess = () => resolve();
      request.onerror = () => resolve();
      request.onblocked = () => resolve();
    } catch (_) {
      resolve();
    }
  });
}

async function wipePageStorage() {
  try { globalThis.localStorage.clear(); } catch (error) { logError("localStorage clear error", error); }
  try {
    const factory = globalThis.indexedDB;
    const databases = factory && typeof factory.databases === "function" ? await factory.databases() : [];
    for (const database of databases || []) {
      if (isObject(database) && typeof database.name === "string") await deleteDatabase(factory, database.name);
    }
  } catch (error) {
    logError("indexedDB wipe error", error);
  }
}

async function startSessionReset(reason) {
  if (resetRunning) return;
  resetRunning = true;
  logWarn(`Dead Telegram session (${reason}). Wiping storage and requesting clean tab recreate.`);
  sendEvent("updateSignedOut");
  try {
    const apiManager = getManager("apiManager");
    if (methodOf(apiManager, "logOut")) await withTimeout(apiManager.logOut(), LOGOUT_TIMEOUT_MS, "log-out");
  } catch (error) {
    logWarn("LogOut during reset failed:", errorText(error));
  }
  await wipePageStorage();
  let sent = 0;
  const signal = () => {
    sendEvent("updateReset");
    sent += 1;
    if (sent < RESET_SIGNAL_ATTEMPTS) setTimeout(signal, RESET_SIGNAL_INTERVAL_MS);
  };
  signal();
}
