// Web notifications of Chromium pages and service workers (see
// chromium_notifications.hpp).

#include "platform/cef/chromium/chromium_notifications.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/cef/chromium/engine_internal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::cef::chromium {
namespace {

constexpr std::string_view k_notify_log = "cef.chromium.notifications";
constexpr int k_notifications_type = 5;
// Origins whose setting goes into the document script at most; a page of
// any other reads its own setting a moment later from the permission query.
constexpr std::size_t k_max_table_origins = 4096;
// A bucket untouched this long is forgotten once there are many.
constexpr auto k_bucket_idle = std::chrono::seconds(10);
constexpr std::size_t k_max_buckets = 256;
// How long a page's requestPermission waits for the site's setting to change
// once the engine was told, where the engine's own request is missing.
constexpr std::chrono::milliseconds k_permission_request_wait{0};

// The API as a page or worker sees it. @BINDING@, @TABLE@ (origin ->
// "granted" | "denied"), @WORKER@ (true | false), @ORIGIN@ (a worker's), @RATE@ (reports a second a
// realm sends at most: a flood is told to the engine, which throttles it,
// without filling the pipe), @TEXT@ and @TAG@ are filled in.
//
// The permission follows the site's stored setting through the permission
// query's change events. requestPermission on a site left at Ask makes
// Chromium's own request, which the permission prompt script (added before
// this one) holds until the person answers and which then reads the stored
// answer; without it the engine is told (notification_permission_requested)
// and the page waits @ASK_WAIT@ ms for the setting to change.
constexpr std::string_view k_notification_script = R"JS((() => {
  const g = globalThis, report = g['@BINDING@'];
  if (typeof report !== 'function') return;
  delete g['@BINDING@'];
  const WORKER = @WORKER@, TABLE = @TABLE@, RATE = @RATE@, TEXT = @TEXT@, TAG = @TAG@, ASK_WAIT = @ASK_WAIT@;
  // A worker's timers are not there yet while it waits to start.
  const stringify = JSON.stringify, now = Date.now, Native = g.Notification;
  // Captured before it is replaced: where a prompt can be shown, its script
  // has already wrapped it.
  const nativeRequest = !WORKER && Native && typeof Native.requestPermission === 'function' ? Native.requestPermission : null;
  const later = (f, ms) => g.setTimeout(f, ms);
  const toWell = String.prototype.toWellFormed;
  const text = (v, n) => { let s = String(v); if (s.length > n) s = s.slice(0, n); return toWell ? toWell.call(s) : s; };
  const fromState = s => s === 'granted' ? 'granted' : s === 'denied' ? 'denied' : 'default';
  // A worker that waits to start has no location yet (reading it then ends
  // its renderer): its origin is given.
  let permission = 'default';
  try { permission = fromState(TABLE[WORKER ? @ORIGIN@ : g.location.origin]); } catch (e) {}
  // requestPermission's callers waiting for the site's answer.
  let waiting = [];
  const changed = state => {
    permission = fromState(state);
    if (permission === 'default') return;
    const done = waiting;
    waiting = [];
    for (const d of done) d(permission);
  };
  try {
    g.navigator.permissions.query({name: 'notifications'}).then(st => {
      changed(st.state);
      st.addEventListener('change', () => changed(st.state));
    }, () => {});
  } catch (e) {}
  let windowStart = 0, sent = 0;
  const send = (kind, title, options, scope) => {
    const t = now();
    if (t - windowStart >= 1000) { windowStart = t; sent = 0; }
    if (++sent > RATE) return;
    let href = '';
    try { if (!WORKER) href = String(g.location.href); } catch (e) {}
    try {
      report(stringify({kind, title: text(title, TEXT), body: text(options.body ?? '', TEXT),
                        tag: text(options.tag ?? '', TAG), renotify: !!options.renotify,
                        url: text(href, TEXT), scope: text(scope ?? '', TEXT)}));
    } catch (e) {}
  };
  const ask = () => { try { report(stringify({kind: 'request'})); } catch (e) {} };
  const optionsOf = (options) => {
    if (options === undefined || options === null) return {};
    if (typeof options !== 'object' && typeof options !== 'function') {
      throw new TypeError("The provided value is not of type 'NotificationOptions'.");
    }
    return options;
  };
  const checkRenotify = (where, o) => {
    if (o.renotify && !(o.tag ?? '')) {
      throw new TypeError(where + 'Notifications which set the renotify flag must specify a non-empty tag.');
    }
  };

  if (Native && !WORKER) {
    const TYPES = ['show', 'click', 'close', 'error'];
    class Notification extends EventTarget {
      #o; #title; #handlers = {}; #closed = false; #data;
      constructor(title, options) {
        const where = "Failed to construct 'Notification': ";
        if (arguments.length < 1) throw new TypeError(where + '1 argument required, but only 0 present.');
        super();
        const o = optionsOf(options);
        checkRenotify(where, o);
        if (o.actions && o.actions.length) {
          throw new TypeError(where + 'Actions are only supported for persistent notifications shown using ' +
                              'ServiceWorkerRegistration.showNotification().');
        }
        this.#title = String(title);
        this.#o = {dir: o.dir ?? 'auto', lang: String(o.lang ?? ''), body: String(o.body ?? ''),
                   tag: String(o.tag ?? ''), icon: String(o.icon ?? ''), image: String(o.image ?? ''),
                   badge: String(o.badge ?? ''), timestamp: o.timestamp === undefined ? now() : Number(o.timestamp),
                   renotify: !!o.renotify, silent: o.silent ?? null, requireInteraction: !!o.requireInteraction,
                   vibrate: Object.freeze(Array.isArray(o.vibrate) ? o.vibrate.map(Number) : [])};
        this.#data = o.data === undefined ? null : o.data;
        for (const type of TYPES) {
          this.addEventListener(type, e => {
            const h = this.#handlers[type];
            if (typeof h === 'function') h.call(this, e);
          });
        }
        if (permission !== 'granted') {
          later(() => this.dispatchEvent(new Event('error')), 0);
          return;
        }
        send('page', this.#title, this.#o, '');
        later(() => { if (!this.#closed) this.dispatchEvent(new Event('show')); }, 0);
      }
      close() {
        if (this.#closed) return;
        this.#closed = true;
        if (permission === 'granted') later(() => this.dispatchEvent(new Event('close')), 0);
      }
      get title() { return this.#title; }
      get dir() { return this.#o.dir; }
      get lang() { return this.#o.lang; }
      get body() { return this.#o.body; }
      get tag() { return this.#o.tag; }
      get icon() { return this.#o.icon; }
      get image() { return this.#o.image; }
      get badge() { return this.#o.badge; }
      get timestamp() { return this.#o.timestamp; }
      get renotify() { return this.#o.renotify; }
      get silent() { return this.#o.silent; }
      get requireInteraction() { return this.#o.requireInteraction; }
      get vibrate() { return this.#o.vibrate; }
      get actions() { return Object.freeze([]); }
      get data() { return this.#data; }
      get onshow() { return this.#handlers.show ?? null; }
      set onshow(v) { this.#handlers.show = typeof v === 'function' ? v : null; }
      get onclick() { return this.#handlers.click ?? null; }
      set onclick(v) { this.#handlers.click = typeof v === 'function' ? v : null; }
      get onclose() { return this.#handlers.close ?? null; }
      set onclose(v) { this.#handlers.close = typeof v === 'function' ? v : null; }
      get onerror() { return this.#handlers.error ?? null; }
      set onerror(v) { this.#handlers.error = typeof v === 'function' ? v : null; }
      static get permission() { return permission; }
      static get maxActions() { return 2; }
      static requestPermission(callback) {
        let asked = Promise.resolve(permission);
        if (permission === 'default' && nativeRequest) {
          // The engine's own request, which the prompt script holds until the
          // person answers; a granted or denied answer was stored first.
          // What the site then holds is the answer: the full binary's own
          // answer to a closed prompt is a denial nobody chose.
          const holds = () => g.navigator.permissions.query({name: 'notifications'})
            .then(st => { changed(st.state); return permission; }, () => permission);
          asked = Promise.resolve(nativeRequest.call(Native)).then(holds, holds);
        } else if (permission === 'default') {
          ask();
          asked = new Promise(done => { waiting.push(done); later(() => done(permission), ASK_WAIT); });
        }
        return asked.then(v => { if (typeof callback === 'function') callback(v); return v; });
      }
    }
    Object.defineProperty(Notification.prototype, Symbol.toStringTag, {value: 'Notification', configurable: true});
    Object.defineProperty(g, 'Notification', {value: Notification, writable: true, configurable: true});
  } else if (Native) {
    Object.defineProperty(Native, 'permission', {get: () => permission, configurable: true, enumerable: true});
  }

  const registrationProto = WORKER ? (g.registration && Object.getPrototypeOf(g.registration))
                                   : (g.ServiceWorkerRegistration && g.ServiceWorkerRegistration.prototype);
  if (registrationProto && typeof registrationProto.showNotification === 'function') {
    Object.defineProperty(registrationProto, 'showNotification', {writable: true, configurable: true,
      value: function showNotification(title, options) {
        const where = "Failed to execute 'showNotification' on 'ServiceWorkerRegistration': ";
        try {
          if (arguments.length < 1) throw new TypeError(where + '1 argument required, but only 0 present.');
          const o = optionsOf(options);
          checkRenotify(where, o);
          if (!this.active) throw new TypeError(where + 'No active registration available on the ServiceWorkerRegistration.');
          if (permission !== 'granted') throw new TypeError(where + 'No notification permission has been granted for this origin.');
          send(WORKER ? 'worker' : 'page', String(title), o, this.scope);
          return Promise.resolve(undefined);
        } catch (e) {
          return Promise.reject(e);
        }
      }});
  }
})())JS";

// Fills each @NAME@ of `text` in one pass, so that no filled-in value is
// read as a name.
std::string fill(std::string_view text, const std::map<std::string_view, std::string>& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find('@', at);
        const auto close = open == std::string_view::npos ? open : text.find('@', open + 1);
        if (close == std::string_view::npos) break;
        const auto it = values.find(text.substr(open + 1, close - open - 1));
        if (it == values.end()) {
            out.append(text.substr(at, close - at));
            at = close;
            continue;
        }
        out.append(text.substr(at, open - at));
        out += it->second;
        at = close + 1;
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

// `origin`: a worker's (a document reads its own).
std::string notification_script(const Profile& profile, bool worker, const std::string& origin = {}) {
    Json table = Json::object();
    for (const auto& [site, types] : profile.record.permissions) {
        if (table.size() >= k_max_table_origins) break;
        const auto it = types.find(k_notifications_type);
        if (it == types.end()) continue;
        if (it->second == kContentSettingAllow) table[site] = "granted";
        if (it->second == kContentSettingBlock) table[site] = "denied";
    }
    const double rate = std::max(1.0, profile.core->settings.page_notifications_per_second);
    return fill(k_notification_script,
                {{"BINDING", std::string(k_notification_binding)},
                 {"WORKER", worker ? "true" : "false"},
                 {"ORIGIN", json::dump(Json(origin))},
                 {"RATE", fmt::format("{}", static_cast<long long>(std::ceil(rate * 4)))},
                 {"TEXT", fmt::format("{}", k_max_notification_text)},
                 {"TAG", fmt::format("{}", k_max_notification_tag)},
                 {"ASK_WAIT", fmt::format("{}", k_permission_request_wait.count())},
                 {"TABLE", json::dump(table)}});
}

NotificationHub& hub_of(EngineCore& core) {
    if (!core.notification_hub) core.notification_hub = std::make_shared<NotificationHub>();
    return *core.notification_hub;
}

PageNotifications& notifications_of(Profile& profile) {
    if (!profile.page_notifications) profile.page_notifications = std::make_shared<PageNotifications>();
    return *profile.page_notifications;
}

bool notifications_allowed(const Profile& profile, const std::string& origin) {
    const auto site = profile.record.permissions.find(origin);
    if (site == profile.record.permissions.end()) return false;
    const auto it = site->second.find(k_notifications_type);
    return it != site->second.end() && it->second == kContentSettingAllow;
}

// Takes one token of the source's bucket; false (and one warning per flood)
// when it has none.
bool admit(Profile& profile, const std::string& source, std::string_view who) {
    auto& buckets = notifications_of(profile).buckets;
    const auto now = std::chrono::steady_clock::now();
    if (buckets.size() >= k_max_buckets && !buckets.contains(source)) {
        std::erase_if(buckets, [now](const auto& entry) { return now - entry.second.last > k_bucket_idle; });
    }
    const double rate = std::max(1.0, profile.core->settings.page_notifications_per_second);
    auto [it, fresh] = buckets.try_emplace(source);
    auto& b = it->second;
    if (fresh) {
        b.tokens = rate;
    } else {
        const std::chrono::duration<double> elapsed = now - b.last;
        b.tokens = std::min(rate, b.tokens + elapsed.count() * rate);
    }
    b.last = now;
    if (b.tokens >= 1) {
        b.tokens -= 1;
        if (b.warned && b.tokens >= rate - 1) {
            // A full bucket again: the flood is over, and the next one is told anew.
            log::info(k_notify_log, "{} sent notifications at its rate again; {} were dropped", who, b.dropped);
            b.warned = false;
            b.dropped = 0;
        }
        return true;
    }
    ++b.dropped;
    ++hub_of(*profile.core).throttled;
    if (!b.warned) {
        b.warned = true;
        log::warn(k_notify_log, "{} raises more than {} notifications a second; the excess is dropped", who, rate);
    }
    return false;
}

struct Report {
    std::string kind, title, body, tag, url, scope;
    bool renotify = false;
};

std::optional<Report> parse_report(const Json& params, std::string_view who) {
    const auto payload = params.find("payload");
    if (payload == params.end() || !payload->is_string()) return std::nullopt;
    const auto& text = payload->get_ref<const std::string&>();
    if (text.size() > k_max_notification_report) {
        log::warn(k_notify_log, "a notification of {} bytes from {} was dropped", text.size(), who);
        return std::nullopt;
    }
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto field = [&](const char* name, std::size_t units) {
        const auto it = parsed->find(name);
        if (it == parsed->end() || !it->is_string()) return std::string();
        // A text from the page is held to valid UTF-8 and, in characters, to
        // what the script would have sent.
        const std::string valid = util::text::to_valid_utf8(it->get_ref<const std::string&>());
        return std::string(util::text::first_characters(valid, units));
    };
    Report r;
    r.kind = field("kind", 16);
    r.title = field("title", k_max_notification_text);
    r.body = field("body", k_max_notification_text);
    r.tag = field("tag", k_max_notification_tag);
    r.url = field("url", k_max_notification_text);
    r.scope = field("scope", k_max_notification_text);
    r.renotify = parsed->value("renotify", false) == true && !r.tag.empty();
    return r;
}

void deliver(Profile& profile, const Report& r, const std::string& origin, std::int32_t browser_id,
             bool from_worker) {
    auto& hub = hub_of(*profile.core);
    WebNotification n;
    // A tag names the notification it replaces; without one each is new.
    n.id = r.tag.empty() ? fmt::format("n{}", hub.next_notification++) : "tag:" + r.tag;
    n.origin = origin;
    n.title = r.title;
    n.body = r.body;
    n.document_url = url_origin(r.url) == origin ? r.url : origin;
    n.service_worker_scope = url_origin(r.scope) == origin ? r.scope : std::string();
    n.browser_id = browser_id;
    n.timestamp = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    n.source_type = from_worker ? 1 : 0;
    n.is_renotify = r.renotify;
    ++hub.delivered;
    // A copy: an observer may register or drop another.
    const auto observers = hub.observers;
    for (const auto& [id, observer] : observers) observer->on_notification_received(&n);
}

class NotificationRegistration final : public Registration {
public:
    NotificationRegistration(std::shared_ptr<EngineCore> core, std::uint64_t id)
        : m_count(core, &core->registrations), m_id(id) {}
    ~NotificationRegistration() override {
        const auto& core = m_count.core();
        auto drop = [hub = std::weak_ptr<NotificationHub>(core->notification_hub), id = m_id] {
            if (auto h = hub.lock()) std::erase_if(h->observers, [id](const auto& entry) { return entry.first == id; });
        };
        if (core->on_ui()) drop();
        else core->post(drop);
    }

private:
    LiveCount m_count;
    std::uint64_t m_id;
};

class ChromiumNotificationManager final : public NotificationManager {
public:
    explicit ChromiumNotificationManager(std::shared_ptr<EngineCore> core) : m_count(std::move(core)) {}
    RefPtr<Registration> add_observer(RefPtr<WebNotificationObserver> observer) override {
        const auto& core = m_count.core();
        if (!observer || !core->on_ui() || core->shut_down.load()) return nullptr;
        auto& hub = hub_of(*core);
        const auto id = hub.next_observer++;
        hub.observers.emplace_back(id, std::move(observer));
        return make_ref<NotificationRegistration>(core, id);
    }

private:
    LiveCount m_count;
};

}  // namespace

RefPtr<NotificationManager> notification_manager(const std::shared_ptr<EngineCore>& core) {
    if (!core->on_ui()) return nullptr;
    return make_ref<ChromiumNotificationManager>(core);
}

void watch_notifications(Profile& profile, const std::string& session) {
    profile.send("Runtime.addBinding", Json{{"name", std::string(k_notification_binding)}}, session);
    profile.send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", notification_script(profile, false)}},
                 session, [weak = profile.weak_from_this(), session](DevToolsResult r) {
                     auto p = weak.lock();
                     if (!p || !r || !p->by_session.contains(session)) return;
                     notifications_of(*p).scripts[session] = r->value("identifier", "");
                 });
}

bool notification_event(Profile& profile, const std::shared_ptr<BrowserState>& state, const DevToolsEvent& event) {
    if (event.method != "Runtime.bindingCalled" || event.params.value("name", "") != k_notification_binding) {
        return false;
    }
    const std::string who = fmt::format("browser {}", state->id);
    // The origin of the document that raised it, from its context: never
    // what the report claims, nor the frame's current URL.
    const auto context = state->context_origins.find(event.params.value("executionContextId", 0));
    if (context == state->context_origins.end() || url_origin(context->second).empty()) return true;
    const std::string origin = url_origin(context->second);
    const auto report = parse_report(event.params, who);
    if (!report || state->closed) return true;
    if (report->kind == "request") {
        if (admit(profile, fmt::format("r{}", state->id), who)) notification_permission_requested(profile, state, origin);
        return true;
    }
    if (!notifications_allowed(profile, origin)) {
        log::debug(k_notify_log, "a notification of {} from {} is not allowed", util::text::log_excerpt(origin), who);
        return true;
    }
    if (!admit(profile, fmt::format("b{}", state->id), who)) return true;
    deliver(profile, *report, origin, state->id, false);
    return true;
}

void notification_permission_requested(Profile& profile, const std::shared_ptr<BrowserState>& state,
                                       const std::string& origin) {
    (void)profile;
    // Nobody is asked yet: the site stays at Ask and the page hears "default".
    // A prompt answers by storing the setting (set_content_setting), which the
    // waiting page then reads.
    log::debug(k_notify_log, "browser {} asks to show notifications for {}; the site stays at Ask", state->id,
               util::text::log_excerpt(origin));
}

bool attach_notification_worker(Profile& profile, const Json& params) {
    const auto info = params.value("targetInfo", Json::object());
    if (info.value("type", "") != "service_worker") return false;
    const std::string session = params.value("sessionId", "");
    const std::string url = info.value("url", "");
    // An extension's worker keeps Chromium's own API.
    if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
    auto& workers = notifications_of(profile).workers;
    // Sessions of a process that ended never said goodbye.
    std::erase_if(workers, [&](const auto& entry) { return entry.second.generation != profile.generation; });
    if (!session.empty()) workers[session] = PageNotifications::Worker{url_origin(url), url, profile.generation};
    // A worker waiting to start is not set up yet (its registration, timers
    // and location come later; reading the location then ends the renderer):
    // it is let run up to its script's first statement, and hooked there.
    profile.send("Runtime.enable", Json::object(), session);
    profile.send("Runtime.addBinding", Json{{"name", std::string(k_notification_binding)}}, session);
    profile.send("Debugger.enable", Json::object(), session);
    profile.send("Debugger.setInstrumentationBreakpoint", Json{{"instrumentation", "beforeScriptExecution"}}, session);
    if (params.value("waitingForDebugger", false)) profile.send("Runtime.runIfWaitingForDebugger", nullptr, session);
    log::debug(k_notify_log, "service worker {} attached", util::text::log_excerpt(url));
    return true;
}

bool notification_worker_event(Profile& profile, const DevToolsEvent& event) {
    if (!profile.page_notifications) return false;
    auto& workers = profile.page_notifications->workers;
    const auto it = workers.find(event.session_id);
    if (it == workers.end()) return false;
    if (event.method == "Debugger.paused") {
        auto& worker = it->second;
        const std::string& session = event.session_id;
        if (!worker.hooked) {
            worker.hooked = true;
            profile.send("Runtime.evaluate",
                         Json{{"expression", notification_script(profile, true, worker.origin)}, {"silent", true}},
                         session, [url = worker.url](DevToolsResult r) {
                             if (!r || r->contains("exceptionDetails")) {
                                 log::warn(k_notify_log, "service worker {} runs without its notification hook",
                                           util::text::log_excerpt(url));
                             }
                         });
        }
        // Disabled, the debugger forgets the breakpoint: nothing else pauses it.
        profile.send("Debugger.resume", Json::object(), session);
        profile.send("Debugger.disable", Json::object(), session);
        return true;
    }
    if (event.method != "Runtime.bindingCalled" || event.params.value("name", "") != k_notification_binding) {
        return true;
    }
    const auto worker = it->second;
    const std::string who = fmt::format("service worker {}", util::text::log_excerpt(worker.url));
    if (worker.origin.empty() || !notifications_allowed(profile, worker.origin)) return true;
    const auto report = parse_report(event.params, who);
    if (!report || report->kind != "worker" || !admit(profile, "w" + worker.origin, who)) return true;
    deliver(profile, *report, worker.origin, 0, true);
    return true;
}

void forget_notification_session(Profile& profile, const std::string& session) {
    if (!profile.page_notifications) return;
    profile.page_notifications->workers.erase(session);
    profile.page_notifications->scripts.erase(session);
}

void notification_permission_changed(Profile& profile) {
    if (!profile.page_notifications) return;
    auto& scripts = profile.page_notifications->scripts;
    std::erase_if(scripts, [&](const auto& entry) { return !profile.by_session.contains(entry.first); });
    if (scripts.empty()) return;
    const std::string source = notification_script(profile, false);
    for (auto& [session, identifier] : scripts) {
        if (!identifier.empty()) {
            profile.send("Page.removeScriptToEvaluateOnNewDocument", Json{{"identifier", identifier}}, session);
        }
        identifier.clear();
        profile.send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", source}}, session,
                     [weak = profile.weak_from_this(), session](DevToolsResult r) {
                         auto p = weak.lock();
                         if (!p || !r || !p->page_notifications) return;
                         auto& live = p->page_notifications->scripts;
                         if (auto it = live.find(session); it != live.end()) it->second = r->value("identifier", "");
                     });
    }
}

}  // namespace bc::platform::cef::chromium
