// Start: attach to the web app once it is up, subscribe to its events and
// say "ready".

const subscribedImManagers = new WeakSet();
let imManagerWaitRunning = false;

function listen(target, name, handler) {
  target.addEventListener(name, (payload) => {
    try {
      const result = handler(payload);
      if (result && typeof result.catch === "function") result.catch((error) => logError(`${name} handler error`, error));
    } catch (error) {
      logError(`${name} handler error`, error);
    }
  });
}

function subscribeImManager(imManager) {
  if (subscribedImManagers.has(imManager)) return;
  if (!methodOf(imManager, "addEventListener")) {
    logWarn("No appImMamanger for subscribing to events");
    return;
  }
  subscribedImManagers.add(imManager);
  listen(imManager, "peer_changed", (peer) => {
    const peerId = isObject(peer) ? peer.peerId : peer;
    sendEvent("updateSelectChat", { id: peerIdText(peerId) });
  });
  listen(imManager, "tab_changing", (tab) => {
    if (isFiniteNumber(tab) && tab <= 0) sendEvent("updateSelectChat", {});
  });
}

// The chat view exists only after sign-in; it is waited for without a limit.
function waitForImManager() {
  if (imManagerWaitRunning) return;
  imManagerWaitRunning = true;
  const poll = () => {
    const imManager = readGlobal("appImManager");
    if (isObject(imManager)) {
      imManagerWaitRunning = false;
      subscribeImManager(imManager);
      return;
    }
    setTimeout(poll, IM_MANAGER_POLL_MS);
  };
  poll();
}

async function arrangeChatViewSubscription() {
  if (!getRootScope()) {
    logWarn("No rootScope for subscribing to chat view events");
    return;
  }
  if (await isSignedIn()) waitForImManager();
}

function userIdOfAuth(payload) {
  const id = isObject(payload) ? payload.id ?? payload.userId : payload;
  return isFiniteNumber(id) ? id : Number(id);
}

function firstPeerId(payload) {
  if (isObject(payload)) return payload.peerId ?? payload.migrateFrom ?? payload.id;
  return payload;
}

function subscribeToWebApp() {
  const rootScope = getRootScope();
  if (!rootScope || !methodOf(rootScope, "addEventListener")) {
    logWarn("No rootScope for subscribing to events");
    return;
  }
  resetNotificationCutoff();
  refreshServerTimeOffset();

  listen(rootScope, "user_auth", (payload) => {
    const id = userIdOfAuth(payload);
    resetNotificationCutoff();
    refreshServerTimeOffset();
    sendEvent("updateSignedIn");
    sendEvent("updateMe", { userId: peerIdText(id) });
    if (id > 0) waitForImManager();
  });
  listen(rootScope, "logging_out", () => sendEvent("updateSignedOut"));
  listen(rootScope, "dialogs_multiupdate", (dialogs) => {
    const keys = isMap(dialogs) ? [...dialogs.keys()] : isObject(dialogs) ? Object.keys(dialogs) : [];
    return sendChangedChats(keys.map(Number).filter(Number.isFinite));
  });
  listen(rootScope, "dialog_unread", (payload) => sendChangedChats([Number(firstPeerId(payload))])
    .catch((error) => logError("dialog_unread update error", error)));
  listen(rootScope, "dialog_draft", (payload) => sendChangedChats([Number(firstPeerId(payload))]));
  listen(rootScope, "dialog_drop", (payload) => scheduleRemovalCheck(firstPeerId(payload)));
  listen(rootScope, "peer_deleted", (payload) => scheduleRemovalCheck(firstPeerId(payload)));
  listen(rootScope, "dialog_migrate", (payload) => scheduleRemovalCheck(firstPeerId(payload)));
  listen(rootScope, "peer_typings", reportTyping);
  listen(rootScope, "user_update", reportUserStatus);
  listen(rootScope, "avatar_update", async (payload) => {
    const peerId = firstPeerId(payload);
    sendEvent("updateAvatar", { peerId, payload: await avatarOf(peerId) });
  });
  listen(rootScope, "connection_status_change", (status) => {
    if (isObject(status) && status.isFileNetworker) return undefined;
    return reportConnection(false);
  });
  listen(rootScope, "state_synchronizing", () => refreshServerTimeOffset());
  listen(rootScope, "history_multiappend", onNewMessage);
  listen(rootScope, "message_edit", onMessageEdit);
  listen(rootScope, "history_delete", onHistoryDelete);
  listen(rootScope, "notification_cancel", onNotificationCancel);
  listen(rootScope, "messages_reactions", onMessagesReactions);
}

async function attachToWebApp() {
  arrangeChatViewSubscription().catch((error) => logError("chat view subscription error", error));
  subscribeToWebApp();
  hideChatList();
  logInfo("Telegram injection procceeded");
  defineGlobal("__telegramChatProbeInstalled", true);
  sendEvent("ready");
  await probeSessionAfterStart();
}

function waitForWebApp() {
  let waited = 0;
  const timer = setInterval(() => {
    waited += TIMING.rootScopePollMs;
    if (getManagers()) {
      clearInterval(timer);
      attachToWebApp().catch((error) => logError("attach error", error));
      return;
    }
    if (waited >= TIMING.rootScopeMaxWaitMs) {
      clearInterval(timer);
      logWarn("Telegram injection timeout");
    }
  }, TIMING.rootScopePollMs);
}

function startTelegramInjection() {
  if (readGlobal("__brindlecourtTabId") !== TAB_ID) return;
  logInfo("start trying telegram injection");
  if (readGlobal("__telegramChatProbeInstalled") || Object.getOwnPropertyDescriptor(globalThis, "guardedRequest")) {
    logInfo("Telegram injection was proceeded before");
    return;
  }
  defineGlobal("guardedRequest", guardedRequest);
  defineGlobal("__rafStats", frameStats);
  installCrashTrap();
  installFrameFallback();
  waitForWebApp();
}

startTelegramInjection();
