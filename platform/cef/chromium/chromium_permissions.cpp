// Permission prompts on Chromium. Headless Chromium answers a request for a
// permission that stands at "prompt" at once, as if its prompt had been
// closed, and DevTools reports no such request. So a script that runs before
// each document's own wraps the APIs that ask (geolocation, notifications,
// camera and microphone, clipboard reading, MIDI, window management, local
// fonts, idle detection): when the permission stands at "prompt", the call
// waits and the engine is told over a binding. The tab's permission handler
// decides; an accept is stored as set_content_setting stores it, then the
// waiting call goes on and reads the new state. A deny or a close stores
// nothing here (a temporary tab's deny must not outlive it; a handler that
// wants a block kept sets it first), and the call goes on to Chromium's own
// answer, the engine's default.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/chromium/engine_internal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::cef::chromium {

// The held requests of one browser (UI thread).
struct PermissionWaits {
    struct Held {
        int context = 0;
        std::string origin;
        std::uint32_t bits = 0;
        // The page's numbers of the calls waiting on this prompt, and whether
        // any of them was made with a user gesture.
        std::vector<std::int64_t> calls;
        bool gesture = false;
    };
    std::map<std::uint64_t, Held> held;  // by prompt id
    std::size_t calls = 0;
    std::size_t refused = 0;
    std::chrono::steady_clock::time_point last_warning{};
};

namespace permission_prompts {

constexpr std::string_view k_log = "cef.chromium";
constexpr std::string_view k_ask_binding = "__bcPermissionAsk";
// A request is "<kinds> <number> <gesture>": a few words at most.
constexpr std::size_t k_max_request = 160;
// Prompts of one browser waiting at a time, and calls held behind them; a
// page asking for more has them answered at once, as the engine would.
constexpr std::size_t k_max_prompts = 8;
constexpr std::size_t k_max_calls = 64;
constexpr auto k_warning_interval = std::chrono::seconds(10);

struct Kind {
    std::string_view name;
    std::uint32_t bit;
};
constexpr Kind k_kinds[] = {
    {"geolocation", kPermissionRequestGeolocation},
    {"notifications", kPermissionRequestNotifications},
    {"camera", kPermissionRequestCameraStream},
    {"microphone", kPermissionRequestMicStream},
    {"clipboard-read", kPermissionRequestClipboard},
    {"midi", kPermissionRequestMidiSysex},
    {"window-management", kPermissionRequestWindowManagement},
    {"local-fonts", kPermissionRequestLocalFonts},
    {"idle-detection", kPermissionRequestIdleDetection},
};
constexpr std::uint32_t k_media_bits = kPermissionRequestCameraStream | kPermissionRequestMicStream;

// The page's side. The binding is taken out of the page's reach before any
// of its scripts runs. The answer function stays on the global object (not
// writable, not configurable); a page that calls it only lets its own
// waiting call go on early, to whatever the permission stands at: it grants
// nothing.
constexpr std::string_view k_permission_wrap = R"JS((() => {
  const ask = globalThis.__bcPermissionAsk;
  if (typeof ask !== 'function') return;
  try { delete globalThis.__bcPermissionAsk; } catch (e) {}
  const waiting = new Map();
  let next = 0;
  Object.defineProperty(globalThis, '__bcPermissionAnswer', {
    value: (n) => { const go = waiting.get(n); if (go) { waiting.delete(n); go(); } },
  });
  const perms = navigator.permissions;
  const query = perms && typeof perms.query === 'function' ? perms.query.bind(perms) : null;
  const standing = (d) => query ? query(d).then((s) => s.state, () => 'unknown') : Promise.resolve('unknown');
  // Waits for the answer when any of `asks` ([kind, descriptor] pairs, or a
  // promise of them) stands at "prompt".
  const held = (asks) => Promise.resolve(asks)
    .then((list) => Promise.all(list.map(([kind, d]) => standing(d).then((s) => (s === 'prompt' ? kind : null)))))
    .then((kinds) => {
      kinds = kinds.filter(Boolean);
      if (!kinds.length || waiting.size >= 64) return undefined;
      const gesture = !!(navigator.userActivation && navigator.userActivation.isActive);
      return new Promise((go) => {
        const n = ++next;
        waiting.set(n, go);
        try { ask(kinds.join(',') + ' ' + n + ' ' + (gesture ? 1 : 0)); } catch (e) { waiting.delete(n); go(); }
      });
    }, () => undefined);
  const define = (owner, name, fn) => {
    const was = owner && Object.getOwnPropertyDescriptor(owner, name);
    if (!was || typeof was.value !== 'function') return null;
    try { Object.defineProperty(owner, name, { ...was, value: fn }); } catch (e) { return null; }
    return was.value;
  };
  const wrap = (owner, name, asks) => {
    let original = null;
    const fn = { [name](...args) { return held(asks(...args)).then(() => original.apply(this, args)); } }[name];
    original = define(owner, name, fn);
  };
  const one = (kind, d) => () => [[kind, d]];
  const P = (c) => c && c.prototype;
  const own = (name) => (Object.prototype.hasOwnProperty.call(globalThis, name) ? globalThis : P(globalThis.Window));

  // notifications: Notification.requestPermission (the hook page
  // notifications build on).
  // The answer is what the site then holds, never Chromium's own request:
  // the full binary answers that with a denial nobody chose.
  if (globalThis.Notification) {
    const asks = one('notifications', { name: 'notifications' });
    const holds = () => standing({ name: 'notifications' }).then((s) => (s === 'granted' || s === 'denied' ? s : 'default'));
    define(Notification, 'requestPermission', { requestPermission(callback) {
      return held(asks()).then(holds).then((v) => { if (typeof callback === 'function') callback(v); return v; });
    } }.requestPermission);
  }

  const geo = P(globalThis.Geolocation);
  if (geo) {
    const asks = one('geolocation', { name: 'geolocation' });
    let get = null, watch = null, clear = null;
    const watches = new Map();
    let nextWatch = 0;
    get = define(geo, 'getCurrentPosition', function getCurrentPosition(...args) {
      if (typeof args[0] !== 'function') return get.apply(this, args);
      held(asks()).then(() => get.apply(this, args));
      return undefined;
    });
    // A watch's number is given at once; the real watch starts after the answer.
    watch = define(geo, 'watchPosition', function watchPosition(...args) {
      if (typeof args[0] !== 'function') return watch.apply(this, args);
      const mine = ++nextWatch;
      watches.set(mine, null);
      held(asks()).then(() => { if (watches.has(mine)) watches.set(mine, watch.apply(this, args)); });
      return mine;
    });
    clear = define(geo, 'clearWatch', function clearWatch(id) {
      if (!watches.has(id)) return clear.call(this, id);
      const real = watches.get(id);
      watches.delete(id);
      return real === null ? undefined : clear.call(this, real);
    });
  }

  // Only the devices there are: Chromium asks for none without one.
  const md = P(globalThis.MediaDevices);
  if (md && typeof md.enumerateDevices === 'function') {
    const list = md.enumerateDevices;
    wrap(md, 'getUserMedia', (c) => {
      return list.call(navigator.mediaDevices).then((devices) => {
        const has = (kind) => devices.some((d) => d.kind === kind);
        const asks = [];
        if (c && c.video && has('videoinput')) asks.push(['camera', { name: 'camera' }]);
        if (c && c.audio && has('audioinput')) asks.push(['microphone', { name: 'microphone' }]);
        return asks;
      }, () => []);
    });
  }
  const clip = P(globalThis.Clipboard);
  if (clip) {
    wrap(clip, 'readText', one('clipboard-read', { name: 'clipboard-read' }));
    wrap(clip, 'read', one('clipboard-read', { name: 'clipboard-read' }));
  }
  const nav = P(globalThis.Navigator);
  if (nav) wrap(nav, 'requestMIDIAccess', (o) => [['midi', { name: 'midi', sysex: !!(o && o.sysex) }]]);
  if (own('getScreenDetails')) wrap(own('getScreenDetails'), 'getScreenDetails', one('window-management', { name: 'window-management' }));
  if (own('queryLocalFonts')) wrap(own('queryLocalFonts'), 'queryLocalFonts', one('local-fonts', { name: 'local-fonts' }));
  if (globalThis.IdleDetector) wrap(IdleDetector, 'requestPermission', one('idle-detection', { name: 'idle-detection' }));
})())JS";

}  // namespace permission_prompts

std::optional<PermissionRequestText> read_permission_request(std::string_view text) {
    using namespace permission_prompts;
    using Request = PermissionRequestText;
    if (text.size() > k_max_request) return std::nullopt;
    const auto first = text.find(' ');
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    Request out;
    std::string_view kinds = text.substr(0, first);
    while (!kinds.empty()) {
        const auto comma = kinds.find(',');
        const auto name = kinds.substr(0, comma);
        const auto it = std::ranges::find(k_kinds, name, &Kind::name);
        if (it == std::end(k_kinds)) return std::nullopt;
        out.bits |= it->bit;
        kinds = comma == std::string_view::npos ? std::string_view() : kinds.substr(comma + 1);
    }
    const auto number = text.substr(first + 1, second - first - 1);
    if (number.empty() || number.size() > 15) return std::nullopt;
    for (const char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
        out.call = out.call * 10 + (c - '0');
    }
    const auto gesture = text.substr(second + 1);
    if (gesture != "0" && gesture != "1") return std::nullopt;
    out.gesture = gesture == "1";
    if (out.bits == 0 || out.call == 0) return std::nullopt;
    return out;
}

namespace permission_prompts {

bool is_web_origin(std::string_view origin) { return origin.starts_with("http://") || origin.starts_with("https://"); }

// Lets the page's waiting calls go on, in the context that made them.
void release(Profile& profile, const BrowserState& state, int context, const std::vector<std::int64_t>& calls,
             bool gesture) {
    if (calls.empty() || state.session.empty() || state.closed) return;
    std::string list;
    for (const auto n : calls) list += fmt::format("{}{}", list.empty() ? "" : ",", n);
    profile.send("Runtime.evaluate",
                 Json{{"expression", fmt::format("[{}].forEach((n) => __bcPermissionAnswer(n))", list)},
                      {"contextId", context},
                      {"userGesture", gesture},
                      {"silent", true}},
                 state.session);
}

void warn_refused(BrowserState& state, PermissionWaits& waits) {
    ++waits.refused;
    const auto now = std::chrono::steady_clock::now();
    if (now - waits.last_warning < k_warning_interval) return;
    waits.last_warning = now;
    log::warn(k_log,
              "browser {}: permission requests beyond {} prompts or {} waiting calls are answered at once ({} so far)",
              state.id, k_max_prompts, k_max_calls, waits.refused);
}

// Ends a prompt: `allowed` and `blocked` are stored for its origin, then its
// calls go on. UI thread.
void finish(const std::weak_ptr<BrowserState>& weak, std::uint64_t prompt, std::uint32_t allowed,
            std::uint32_t blocked) {
    auto state = weak.lock();
    if (!state || state->closed || !state->permission_waits) return;
    auto& waits = *state->permission_waits;
    auto it = waits.held.find(prompt);
    if (it == waits.held.end()) return;
    auto held = std::move(it->second);
    waits.held.erase(it);
    waits.calls -= held.calls.size();
    auto profile = state->profile.lock();
    if (!profile) return;
    // The document that asked must still be the one there: an answer never
    // goes to another page.
    const auto ctx = state->context_origins.find(held.context);
    if (ctx == state->context_origins.end() || ctx->second != held.origin) return;
    std::vector<std::pair<int, int>> stores;
    for (const auto& row : kPermissionRequestTypes) {
        if ((held.bits & row.bit) == 0) continue;
        if (allowed & row.bit)
            stores.emplace_back(row.content_type, kContentSettingAllow);
        else if (blocked & row.bit)
            stores.emplace_back(row.content_type, kContentSettingBlock);
    }
    auto left = std::make_shared<std::size_t>(stores.size() + 1);
    auto go_on = [weak, profile, left, context = held.context, calls = held.calls, gesture = held.gesture] {
        if (--*left != 0) return;
        if (auto s = weak.lock()) release(*profile, *s, context, calls, gesture);
    };
    for (const auto& [type, value] : stores) {
        if (!profile->store_permission(held.origin, type, value, go_on)) go_on();
    }
    go_on();
}

// The first answer to a prompt, posted to the UI thread. Dropped
// unanswered, it ends the prompt with the engine's own answer.
class Answer {
public:
    Answer(std::shared_ptr<EngineCore> core, std::weak_ptr<BrowserState> state, std::uint64_t prompt,
           std::uint32_t bits)
        : m_count(std::move(core)), m_state(std::move(state)), m_prompt(prompt), m_bits(bits) {}
    ~Answer() { answer(0, 0); }
    // The handler did not take the prompt: this one never answers.
    void abandon() { m_done = true; }
    void answer(std::uint32_t allowed, std::uint32_t blocked) {
        if (m_done.exchange(true)) return;
        m_count.core()->post(
            [state = m_state, prompt = m_prompt, allowed, blocked] { finish(state, prompt, allowed, blocked); });
    }
    std::uint32_t bits() const { return m_bits; }

private:
    LiveCount m_count;
    std::weak_ptr<BrowserState> m_state;
    const std::uint64_t m_prompt;
    const std::uint32_t m_bits;
    std::atomic<bool> m_done{false};
};

class PromptAnswer final : public PermissionPromptCallback {
public:
    template <class... A>
    explicit PromptAnswer(A&&... a) : answer(std::forward<A>(a)...) {}
    void cont(PermissionResult result) override {
        answer.answer(result == PermissionResult::accept ? answer.bits() : 0, 0);
    }
    Answer answer;
};

// The media bits of a request: allowed ones stored allowed, the others
// blocked; a cancel stores nothing.
class MediaAnswer final : public MediaAccessCallback {
public:
    template <class... A>
    explicit MediaAnswer(A&&... a) : answer(std::forward<A>(a)...) {}
    void cont(std::uint32_t allowed_permissions) override {
        std::uint32_t allowed = 0;
        if (allowed_permissions & kMediaPermissionVideoCapture) allowed |= kPermissionRequestCameraStream;
        if (allowed_permissions & kMediaPermissionAudioCapture) allowed |= kPermissionRequestMicStream;
        answer.answer(allowed & answer.bits(), answer.bits() & ~allowed);
    }
    void cancel() override { answer.answer(0, 0); }
    Answer answer;
};

std::uint32_t media_bits(std::uint32_t bits) {
    std::uint32_t out = 0;
    if (bits & kPermissionRequestCameraStream) out |= kMediaPermissionVideoCapture;
    if (bits & kPermissionRequestMicStream) out |= kMediaPermissionAudioCapture;
    return out;
}

// The prompts of contexts that went (all of them for 0): the handler is told
// they were dismissed.
void forget_contexts(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                     std::optional<int> context) {
    if (!state->permission_waits) return;
    auto& waits = *state->permission_waits;
    std::vector<std::uint64_t> gone;
    for (auto it = waits.held.begin(); it != waits.held.end();) {
        if (context && it->second.context != *context) {
            ++it;
            continue;
        }
        waits.calls -= it->second.calls.size();
        gone.push_back(it->first);
        it = waits.held.erase(it);
    }
    if (gone.empty()) return;
    auto h = client_handlers(state->client);
    if (!h.permission) return;
    auto browser = browser_facade(core, state);
    for (const auto id : gone) h.permission->on_dismiss_permission_prompt(browser, id, PermissionResult::ignore);
}

void on_request(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                const Json& params) {
    auto profile = state->profile.lock();
    if (!profile) return;
    const auto payload = params.find("payload");
    if (payload == params.end() || !payload->is_string()) return;
    const int context = params.value("executionContextId", 0);
    const auto request = read_permission_request(payload->get_ref<const std::string&>());
    if (!request) {
        if (!state->permission_waits) state->permission_waits = std::make_shared<PermissionWaits>();
        warn_refused(*state, *state->permission_waits);
        return;
    }
    const auto origin_it = state->context_origins.find(context);
    const std::string origin = origin_it == state->context_origins.end() ? std::string() : origin_it->second;
    // Only a web page's own document is asked about; anything else gets the
    // engine's answer.
    if (!is_web_origin(origin)) {
        release(*profile, *state, context, {request->call}, false);
        return;
    }
    if (!state->permission_waits) state->permission_waits = std::make_shared<PermissionWaits>();
    auto& waits = *state->permission_waits;
    // The same question of the same document waits on the one prompt.
    for (auto& [id, held] : waits.held) {
        if (held.context != context || held.bits != request->bits) continue;
        if (waits.calls >= k_max_calls) break;
        held.calls.push_back(request->call);
        held.gesture = held.gesture || request->gesture;
        ++waits.calls;
        return;
    }
    if (waits.held.size() >= k_max_prompts || waits.calls >= k_max_calls) {
        warn_refused(*state, waits);
        release(*profile, *state, context, {request->call}, false);
        return;
    }
    static std::atomic<std::uint64_t> next_prompt{1};
    const std::uint64_t prompt = next_prompt.fetch_add(1);
    waits.held[prompt] = PermissionWaits::Held{context, origin, request->bits, {request->call}, request->gesture};
    ++waits.calls;
    auto h = client_handlers(state->client);
    std::string frame;
    if (auto it = state->context_frames.find(context); it != state->context_frames.end()) frame = it->second;
    auto browser = browser_facade(core, state);
    const std::weak_ptr<BrowserState> weak = state;
    // Camera and microphone go to the media handler first, then to the prompt.
    if (h.permission && (request->bits & k_media_bits) == request->bits) {
        auto media = make_ref<MediaAnswer>(core, weak, prompt, request->bits);
        if (h.permission->on_request_media_access_permission(browser, browser_frame(core, state, frame), origin,
                                                             media_bits(request->bits), media)) {
            return;
        }
        media->answer.abandon();
    }
    if (h.permission) {
        auto asked = make_ref<PromptAnswer>(core, weak, prompt, request->bits);
        if (h.permission->on_show_permission_prompt(browser, prompt, origin, request->bits, asked)) return;
        asked->answer.abandon();
    }
    // Not handled: the engine's own answer.
    core->post([weak, prompt] { finish(weak, prompt, 0, 0); });
}

}  // namespace permission_prompts

void watch_permissions(Profile& profile, const std::string& session) {
    profile.send("Runtime.addBinding", Json{{"name", std::string(permission_prompts::k_ask_binding)}}, session);
    profile.send("Page.addScriptToEvaluateOnNewDocument",
                 Json{{"source", std::string(permission_prompts::k_permission_wrap)}}, session);
}

bool permission_event(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                      const DevToolsEvent& event) {
    const auto& m = event.method;
    if (m == "Runtime.executionContextDestroyed") {
        permission_prompts::forget_contexts(core, state, event.params.value("executionContextId", 0));
        return false;
    }
    if (m == "Runtime.executionContextsCleared") {
        permission_prompts::forget_contexts(core, state, std::nullopt);
        return false;
    }
    if (m != "Runtime.bindingCalled" || event.params.value("name", "") != permission_prompts::k_ask_binding)
        return false;
    permission_prompts::on_request(core, state, event.params);
    return true;
}

void drop_permission_waits(BrowserState& state) { state.permission_waits.reset(); }

}  // namespace bc::platform::cef::chromium
