// Whether a Chromium page plays. Its media elements are watched from an
// isolated world of every document (the page's own scripts can neither call
// that world's binding nor remove its listeners); its audio contexts through
// the WebAudio domain, which Chromium reports as their state changes. Only
// media elements inside the document count (one never inserted, or inside a
// shadow root, is not seen), and playing is not being heard: a silent or
// muted element that plays counts.

#include "platform/cef/chromium/engine_internal.hpp"
#include "util/log.hpp"

namespace bc::platform::cef::chromium {

namespace {

constexpr std::string_view k_audio_log = "cef.chromium.audio";
constexpr std::string_view k_audio_binding = "__bcAudio";
// The display handler hears at most one change in this long per browser; a
// later change waits for the rest of it and carries the newest state.
constexpr std::chrono::milliseconds k_audio_report_gap{250};
// What one page may make us keep: documents with playing elements, running
// audio contexts, and the length of one report.
constexpr std::size_t k_max_audio_documents = 256;
constexpr std::size_t k_max_audio_contexts = 256;
constexpr std::size_t k_max_audio_report = 8;

// In the watch's world: the number of the document's media elements that
// play, sent when it changes (a media event, or a removal while one plays).
constexpr std::string_view k_audio_watch = R"JS((() => {
  const report = globalThis.__bcAudio;
  if (typeof report !== 'function') return;
  let last = 0, queued = false;
  const read = () => {
    queued = false;
    let n = 0;
    for (const e of document.querySelectorAll('audio,video')) if (!e.paused && !e.ended) n += 1;
    n = Math.min(n, 9999);
    if (n !== last) { last = n; report(String(n)); }
  };
  const later = () => { if (!queued) { queued = true; setTimeout(read, 0); } };
  for (const t of ['play', 'playing', 'pause', 'ended', 'emptied', 'abort', 'error']) document.addEventListener(t, later, true);
  new MutationObserver((records) => {
    if (last > 0 && records.some((r) => r.removedNodes.length > 0)) later();
  }).observe(document, {childList: true, subtree: true});
})())JS";

void report_audio(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state) {
    auto& watch = state->audio;
    const bool now = watch.playing();
    if (now == watch.reported || state->closed) return;
    watch.reported = now;
    watch.last_report = std::chrono::steady_clock::now();
    auto h = client_handlers(state->client);
    if (h.display) h.display->on_audio_state_change(browser_facade(core, state), now);
}

void audio_changed(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state) {
    auto& watch = state->audio;
    if (watch.armed || watch.playing() == watch.reported) return;
    const auto since = std::chrono::steady_clock::now() - watch.last_report;
    if (since >= k_audio_report_gap) {
        report_audio(core, state);
        return;
    }
    watch.armed = true;
    std::weak_ptr<BrowserState> weak = state;
    std::weak_ptr<EngineCore> weak_core = core;
    core->post_delayed(
        [weak, weak_core] {
            auto s = weak.lock();
            auto c = weak_core.lock();
            if (!s || !c) return;
            s->audio.armed = false;
            report_audio(c, s);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(k_audio_report_gap - since) +
            std::chrono::milliseconds(1));
}

void refuse_audio_report(BrowserState& state, std::string_view what) {
    if (const auto told = state.audio.refused.add(std::chrono::steady_clock::now())) {
        log::warn(k_audio_log, "browser {}: {} dropped ({} since the last warning)", state.id, what, *told);
    }
}

}  // namespace

void watch_audio(Profile& profile, const std::shared_ptr<BrowserState>& state, const std::string& session) {
    // A new session is a new page: nothing of the old one plays.
    state->audio.elements.clear();
    state->audio.running.clear();
    profile.send("Runtime.addBinding",
                 Json{{"name", std::string(k_audio_binding)}, {"executionContextName", std::string(k_audio_world)}},
                 session);
    profile.send("Page.addScriptToEvaluateOnNewDocument",
                 Json{{"source", std::string(k_audio_watch)}, {"worldName", std::string(k_audio_world)}}, session);
    profile.send("WebAudio.enable", Json::object(), session);
    audio_changed(profile.core->shared_from_this(), state);
}

bool audio_event(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                 const DevToolsEvent& event) {
    const auto& m = event.method;
    const auto& p = event.params;
    auto& watch = state->audio;
    if (m == "Runtime.bindingCalled") {
        if (p.value("name", "") != k_audio_binding) return false;
        const auto payload = p.find("payload");
        const int context = p.value("executionContextId", 0);
        if (payload == p.end() || !payload->is_string() ||
            payload->get_ref<const std::string&>().size() > k_max_audio_report) {
            refuse_audio_report(*state, "a malformed playing report");
            return true;
        }
        const auto& text = payload->get_ref<const std::string&>();
        int count = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') {
                refuse_audio_report(*state, "a malformed playing report");
                return true;
            }
            count = count * 10 + (c - '0');
        }
        if (count == 0) {
            watch.elements.erase(context);
        } else if (watch.elements.contains(context) || watch.elements.size() < k_max_audio_documents) {
            watch.elements[context] = count;
        } else {
            refuse_audio_report(*state, "a playing report of one document too many");
            return true;
        }
        audio_changed(core, state);
        return true;
    }
    if (m == "WebAudio.contextCreated" || m == "WebAudio.contextChanged") {
        const auto ctx = p.value("context", Json::object());
        const std::string id = ctx.is_object() ? ctx.value("contextId", "") : std::string();
        if (id.empty() || id.size() > 128) return true;
        if (ctx.value("contextType", "") == "realtime" && ctx.value("contextState", "") == "running") {
            if (watch.running.size() >= k_max_audio_contexts && !watch.running.contains(id)) {
                refuse_audio_report(*state, "an audio context too many");
                return true;
            }
            watch.running.insert(id);
        } else {
            watch.running.erase(id);
        }
        audio_changed(core, state);
        return true;
    }
    if (m == "WebAudio.contextWillBeDestroyed") {
        watch.running.erase(p.value("contextId", ""));
        audio_changed(core, state);
        return true;
    }
    if (m.starts_with("WebAudio.")) return true;  // the graph's nodes: not read
    if (m == "Runtime.executionContextDestroyed") {
        if (watch.elements.erase(p.value("executionContextId", 0)) > 0) audio_changed(core, state);
    } else if (m == "Runtime.executionContextsCleared") {
        // The main document went: its audio contexts with it.
        watch.elements.clear();
        watch.running.clear();
        audio_changed(core, state);
    }
    return false;
}

}  // namespace bc::platform::cef::chromium
