// The request handlers behind guardedRequest: the front end's twelve and the
// agent's four. Handlers that answer check the sign-in first.

let openChatSequence = 0;

async function requestOpenChat(args) {
  const peerId = Number(isObject(args) ? args.peerId : undefined);
  openChatSequence += 1;
  const mine = openChatSequence;
  let waited = 0;
  for (;;) {
    if (mine !== openChatSequence) return;
    if (readGlobal("appImManager") && await isSignedIn()) break;
    if (waited >= OPEN_CHAT_MAX_WAIT_MS) {
      logWarn("openChat dropped: appImManager is not ready");
      return;
    }
    await delay(OPEN_CHAT_POLL_MS);
    waited += OPEN_CHAT_POLL_MS;
  }
  if (mine !== openChatSequence) return;
  const imManager = readGlobal("appImManager");
  await methodOf(imManager, "setPeer").call(imManager, { peerId });
}

async function setOwnOnline(online) {
  if (!(await isSignedIn())) return;
  const self = await callManager("appUsersManager", "getSelf", [], undefined);
  if (!isObject(self)) return;
  await callManager("appUsersManager", "updateMyOnlineStatus", [!online], undefined);
}

// A missing manager or method is an error here: the request did nothing.
async function callLoggingErrors(managerName, method, label) {
  try {
    const target = getManager(managerName);
    await target[method]();
  } catch (error) {
    logError(label, error);
  }
}

const REQUEST_HANDLERS = Object.assign(Object.create(null), {
  async me() {
    const myId = await getMyId();
    sendEvent("responseMe", myId > 0 ? { userId: peerIdText(myId) } : "unauthorized");
  },
  async allChats() {
    if (!(await isSignedIn())) {
      sendEvent("responseAllChats", "unauthorized");
      return;
    }
    sendEvent("responseAllChats", await fullChatList());
  },
  async chats(args) {
    if (!(await isSignedIn())) {
      sendEvent("responseChats", "unauthorized");
      return;
    }
    const ids = isObject(args) ? args.ids : undefined;
    if (!Array.isArray(ids)) return;
    sendEvent("responseChats", await lookUpChats(ids));
  },
  openChat: requestOpenChat,
  async avatar(args) {
    const peerId = isObject(args) ? args.peerId : undefined;
    const payload = (await isSignedIn()) ? await avatarOf(peerId) : "unauthorized";
    sendEvent("responseAvatar", { peerId, payload });
  },
  async theme(args) {
    try {
      const controller = readGlobal("themeController");
      await controller.switchTheme(isObject(args) ? args.theme : undefined);
    } catch (error) {
      logError("Theme request err:", error);
    }
  },
  async lang(args) {
    try {
      const i18n = readGlobal("I18n");
      if (!isObject(i18n) && typeof i18n !== "function") throw new Error("Telegram I18n is not ready");
      await i18n.getLangPackAndApply(isObject(args) ? args.langCode : undefined, true);
    } catch (error) {
      logError("Lang request err:", error);
    }
  },
  async online() {
    await setOwnOnline(true);
  },
  async offline() {
    await setOwnOnline(false);
  },
  signOut: () => callLoggingErrors("apiManager", "logOut", "LogOut request err:"),
  async connection() {
    await reportConnection(true);
  },
  reconnect: () => callLoggingErrors("networkerFactory", "forceReconnectTimeout", "Reconnect request err:"),
  agentListChats: agentHandler(agentListChats),
  agentListUnreadChats: agentHandler(agentListUnreadChats),
  agentChatMessages: agentHandler(agentChatMessages),
  agentUnreadMessages: agentHandler(agentUnreadMessages),
});

// The one entry through which the native side asks anything of the page.
function guardedRequest(request) {
  const { requestName, ensureBridge = true, args } = isObject(request) ? request : {};
  // One text: a console line with several values costs the engine more to carry.
  logInfo(`Request ${String(requestName)} ${String(ensureBridge)}`);
  let retries = 0;
  const attempt = () => {
    const handler = typeof requestName === "string" ? REQUEST_HANDLERS[requestName] : undefined;
    const ready = typeof handler === "function" && (ensureBridge === false || bridgeReady());
    if (ready) {
      try {
        Promise.resolve(handler(args)).catch((error) => logError(`request.${requestName} failed`, error));
      } catch (error) {
        logError(`request.${requestName} failed`, error);
      }
      return;
    }
    if (retries >= REQUEST_MAX_ATTEMPTS) {
      logError(`request.${requestName} timed out while waiting for page readiness`);
      return;
    }
    retries += 1;
    setTimeout(attempt, REQUEST_RETRY_DELAY_MS);
  };
  attempt();
}
