// A tab that is not shown gets no animation frames from the engine, and the
// web app's start-up waits for them: each request also starts a timer, and
// whichever comes first calls back once. The delay is well above a frame,
// so a visible tab keeps its engine frames.

const frameStats = { native: 0, fallback: 0 };

function installFrameFallback() {
  const nativeRequest = methodOf(globalThis, "requestAnimationFrame");
  const nativeCancel = methodOf(globalThis, "cancelAnimationFrame");
  if (!nativeRequest) {
    logWarn("No native requestAnimationFrame to wrap");
    return;
  }
  const pending = new Map();
  let nextHandle = FIRST_OWN_FRAME_HANDLE;
  const pageNow = () => {
    try { return globalThis.performance.now(); } catch (_) { return Date.now(); }
  };
  globalThis.requestAnimationFrame = function requestAnimationFrame(callback) {
    const handle = nextHandle;
    nextHandle += 1;
    const parts = { engine: 0, timer: 0 };
    const deliver = (source, time) => {
      if (!pending.has(handle)) return;
      pending.delete(handle);
      if (source === "native") clearTimeout(parts.timer);
      else if (nativeCancel) nativeCancel.call(globalThis, parts.engine);
      frameStats[source] += 1;
      callback(time);
    };
    pending.set(handle, parts);
    parts.engine = nativeRequest.call(globalThis, (time) => deliver("native", time));
    parts.timer = setTimeout(() => deliver("fallback", pageNow()), RAF_FALLBACK_MS);
    return handle;
  };
  globalThis.cancelAnimationFrame = function cancelAnimationFrame(handle) {
    const parts = pending.get(handle);
    if (!parts) {
      if (nativeCancel) nativeCancel.call(globalThis, handle);
      return;
    }
    pending.delete(handle);
    clearTimeout(parts.timer);
    if (nativeCancel) nativeCancel.call(globalThis, parts.engine);
  };
}

function hideChatList() {
  try {
    const doc = globalThis.document;
    if (!doc || doc.getElementById(SIDEBAR_STYLE_ID)) return;
    const style = doc.createElement("style");
    style.id = SIDEBAR_STYLE_ID;
    style.textContent = "#column-left, .back-unread-badge { display: none !important; }";
    (doc.head || doc.documentElement).appendChild(style);
  } catch (error) {
    logError("hide chat list error", error);
  }
}
