// Web notifications of Chromium pages and service workers (see
// chromium_notifications.hpp).

#include "platform/cef/chromium/chromium_notifications.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/cef/chromium/chromium_engine.hpp"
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
// What the engine keeps of shown notifications, over all profiles; the
// oldest is forgotten past it (the centre keeps 2,048 too).
constexpr std::size_t k_max_shown = 2048;
// Their texts (a persistent one's, which getNotifications gives back) in
// bytes at most; the oldest go first.
constexpr std::size_t k_max_shown_bytes = 8 << 20;
// Persistent notifications one getNotifications answers with at most, and a
// persistent notification's data kept (as JSON) up to this many bytes.
constexpr std::size_t k_max_listed = 128;
constexpr std::size_t k_max_data = 4096;

// The API as a page or worker sees it. @BINDING@, @HOOK@, @TABLE@ (origin ->
// "granted" | "denied"), @MODE@ ("page", "service" or "dedicated"), @ORIGIN@
// (a worker's), @RATE@ (reports a second a realm sends at most: a flood is
// told to the engine, which throttles it, without filling the pipe), @TEXT@,
// @TAG@, @DATA@ and @LISTED@ are filled in.
//
// The permission follows the site's stored setting through the permission
// query's change events. requestPermission on a site left at Ask is
// Chromium's own request, which the permission prompt script (added before
// this one) holds until the person answers; what the site then holds is the
// answer. The engine tells a realm of the person's clicks and closes, and
// answers getNotifications, through @HOOK@ (not enumerable).
constexpr std::string_view k_notification_script = R"JS((() => {
  const g = globalThis, report = g['@BINDING@'];
  if (typeof report !== 'function') return;
  delete g['@BINDING@'];
  const MODE = '@MODE@', WORKER = MODE === 'service', DEDICATED = MODE === 'dedicated';
  const TABLE = @TABLE@, RATE = @RATE@, TEXT = @TEXT@, TAG = @TAG@, DATA = @DATA@, LISTED = @LISTED@;
  // A worker's timers are not there yet while it waits to start.
  const stringify = JSON.stringify, parse = JSON.parse, now = Date.now, Native = g.Notification;
  // Captured before it is replaced: its prompt script has already wrapped it.
  const nativeRequest = MODE === 'page' && Native && typeof Native.requestPermission === 'function' ? Native.requestPermission : null;
  const later = (f, ms) => g.setTimeout(f, ms);
  const toWell = String.prototype.toWellFormed;
  const text = (v, n) => { let s = String(v); if (s.length > n) s = s.slice(0, n); return toWell ? toWell.call(s) : s; };
  const fromState = s => s === 'granted' ? 'granted' : s === 'denied' ? 'denied' : 'default';
  // A worker that waits to start has no location yet (reading it then ends
  // its renderer): its origin is given.
  let permission = 'default';
  try { permission = fromState(TABLE[MODE !== 'page' ? @ORIGIN@ : g.location.origin]); } catch (e) {}
  const changed = state => { permission = fromState(state); };
  try {
    g.navigator.permissions.query({name: 'notifications'}).then(st => {
      changed(st.state);
      st.addEventListener('change', () => changed(st.state));
    }, () => {});
  } catch (e) {}
  const tell = m => { try { report(stringify(m)); } catch (e) {} };
  let windowStart = 0, sent = 0;
  const send = (kind, title, options, scope, extra) => {
    const t = now();
    if (t - windowStart >= 1000) { windowStart = t; sent = 0; }
    if (++sent > RATE) return false;
    let href = '';
    try { if (!WORKER) href = String(g.location.href); } catch (e) {}
    tell(Object.assign({kind, title: text(title, TEXT), body: text(options.body ?? '', TEXT),
                        tag: text(options.tag ?? '', TAG), renotify: !!options.renotify,
                        url: text(href, TEXT), scope: text(scope ?? '', TEXT)}, extra));
    return true;
  };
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
  // This realm's shown notifications by handle (the engine names them back),
  // and its getNotifications calls waiting for the engine's answer.
  const live = new Map(), lists = new Map();
  let serial = 0;
  // A persistent notification as getNotifications and the worker's events
  // give it: the API's fields, and close() that closes it for everyone.
  const persistent = (proto, p) => {
    let data = null;
    try { data = p.data ? parse(p.data) : null; } catch (e) {}
    const field = value => ({value, enumerable: true});
    return Object.create(proto, {
      title: field(String(p.title)), body: field(String(p.body)), tag: field(String(p.tag)), data: field(data),
      timestamp: field(Number(p.timestamp) || 0), dir: field('auto'), lang: field(''), icon: field(''), image: field(''),
      badge: field(''), renotify: field(!!p.renotify), silent: field(null), requireInteraction: field(false),
      vibrate: field(Object.freeze([])), actions: field(Object.freeze([])),
      onshow: {value: null, writable: true}, onclick: {value: null, writable: true},
      onclose: {value: null, writable: true}, onerror: {value: null, writable: true},
      close: {value: function close() { tell({kind: 'close', id: String(p.id)}); }},
    });
  };
  let proto = Native ? Native.prototype : Object.prototype;
  const fromEngine = m => {
    if (!m || typeof m !== 'object') return;
    if (m.t === 'list') {
      const done = lists.get(m.q);
      if (!done) return;
      lists.delete(m.q);
      done(Array.isArray(m.items) ? m.items.map(p => persistent(proto, p)) : []);
      return;
    }
    if (typeof m.h === 'string') {
      const n = live.get(m.h);
      if (!n) return;
      if (m.t === 'close') live.delete(m.h);
      n(m.t);
      return;
    }
    if (WORKER && m.p && typeof m.p === 'object' && g.registration && m.p.scope === g.registration.scope) {
      const type = m.t === 'click' ? 'notificationclick' : 'notificationclose';
      const Made = typeof g.ExtendableEvent === 'function' ? g.ExtendableEvent : Event;
      const e = new Made(type);
      // Made here, the event is not trusted: waitUntil takes what it is given
      // (the worker stays up while the engine watches it).
      Object.defineProperties(e, {notification: {value: persistent(proto, m.p), enumerable: true},
                                  action: {value: '', enumerable: true}, reply: {value: null, enumerable: true},
                                  waitUntil: {value: p => { Promise.resolve(p).catch(() => {}); }}});
      g.dispatchEvent(e);
    }
  };
  Object.defineProperty(g, '@HOOK@', {value: m => { try { fromEngine(m); } catch (e) {} }});

  if (Native && !WORKER) {
    const TYPES = ['show', 'click', 'close', 'error'];
    class Notification extends EventTarget {
      #o; #title; #handlers = {}; #closed = false; #data; #handle = '';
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
        const handle = String(++serial);
        if (send('page', this.#title, this.#o, '', {handle})) {
          this.#handle = handle;
          // The oldest is forgotten past the engine's own bound.
          if (live.size >= @SHOWN@) live.delete(live.keys().next().value);
          live.set(handle, type => {
            if (this.#closed) return;
            if (type === 'close') { this.#closed = true; this.#handle = ''; }
            this.dispatchEvent(new Event(type, {cancelable: type === 'click'}));
          });
        }
        later(() => { if (!this.#closed) this.dispatchEvent(new Event('show')); }, 0);
      }
      close() {
        if (this.#closed) return;
        this.#closed = true;
        if (this.#handle) {
          live.delete(this.#handle);
          tell({kind: 'close', handle: this.#handle});
          this.#handle = '';
        }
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
          // What the site holds once the person answered is the answer: the
          // full binary's own answer to a closed prompt is a denial nobody chose.
          const holds = () => g.navigator.permissions.query({name: 'notifications'})
            .then(st => { changed(st.state); return permission; }, () => permission);
          asked = Promise.resolve(nativeRequest.call(Native)).then(holds, holds);
        }
        return asked.then(v => { if (typeof callback === 'function') callback(v); return v; });
      }
    }
    // A worker's Notification asks for nothing.
    if (DEDICATED) delete Notification.requestPermission;
    Object.defineProperty(Notification.prototype, Symbol.toStringTag, {value: 'Notification', configurable: true});
    Object.defineProperty(g, 'Notification', {value: Notification, writable: true, configurable: true});
    proto = Notification.prototype;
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
          let data = '';
          try { if (o.data !== undefined) data = stringify(o.data) ?? ''; } catch (e) {}
          if (data.length > DATA) data = '';
          send(WORKER ? 'worker' : 'page', String(title), o, this.scope, {data,
               timestamp: o.timestamp === undefined ? now() : Number(o.timestamp)});
          return Promise.resolve(undefined);
        } catch (e) {
          return Promise.reject(e);
        }
      }});
  }
  if (registrationProto && typeof registrationProto.getNotifications === 'function') {
    Object.defineProperty(registrationProto, 'getNotifications', {writable: true, configurable: true,
      value: function getNotifications(filter) {
        const tag = filter && typeof filter === 'object' && filter.tag !== undefined ? text(filter.tag, TAG) : '';
        // The engine answers at once; one that never comes answers nothing.
        if (lists.size >= LISTED) return Promise.resolve([]);
        const q = ++serial;
        const answered = new Promise(done => lists.set(q, done));
        tell({kind: 'list', q, scope: text(this.scope, TEXT), tag});
        later(() => { const done = lists.get(q); if (done) { lists.delete(q); done([]); } }, 5000);
        return answered;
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
std::string notification_script(const Profile& profile, std::string_view mode, const std::string& origin = {}) {
    Json table = Json::object();
    for (const auto& [site, types] : profile.record.permissions) {
        if (table.size() >= k_max_table_origins) break;
        const auto it = types.find(k_notifications_type);
        if (it == types.end()) continue;
        if (it->second == kContentSettingAllow) table[site] = "granted";
        if (it->second == kContentSettingBlock) table[site] = "denied";
    }
    const double rate = std::max(1.0, profile.core->settings.page_notifications_per_second);
    return fill(k_notification_script, {{"BINDING", std::string(k_notification_binding)},
                                        {"HOOK", std::string(k_notification_hook)},
                                        {"MODE", std::string(mode)},
                                        {"ORIGIN", json::dump(Json(origin))},
                                        {"RATE", fmt::format("{}", static_cast<long long>(std::ceil(rate * 4)))},
                                        {"TEXT", fmt::format("{}", k_max_notification_text)},
                                        {"TAG", fmt::format("{}", k_max_notification_tag)},
                                        {"DATA", fmt::format("{}", k_max_data)},
                                        {"LISTED", "64"},
                                        {"SHOWN", fmt::format("{}", k_max_shown)},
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
    std::string kind, title, body, tag, url, scope, handle, id, data;
    double timestamp = 0;
    std::int64_t q = 0;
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
    r.handle = field("handle", 24);
    r.id = field("id", k_max_notification_tag + 8);
    // Whole or not at all: a cut JSON text reads as nothing.
    if (const auto it = parsed->find("data");
        it != parsed->end() && it->is_string() && it->get_ref<const std::string&>().size() <= k_max_data) {
        r.data = util::text::to_valid_utf8(it->get_ref<const std::string&>());
    }
    if (const auto it = parsed->find("timestamp"); it != parsed->end() && it->is_number()) {
        const double t = it->get<double>();
        if (std::isfinite(t)) r.timestamp = t;
    }
    if (const auto it = parsed->find("q"); it != parsed->end() && it->is_number_integer()) {
        r.q = it->get<std::int64_t>();
    }
    r.renotify = parsed->value("renotify", false) == true && !r.tag.empty();
    return r;
}

std::string shown_key(std::string_view origin, std::string_view id) { return fmt::format("{}\n{}", origin, id); }

// Where a realm's message goes: a document's context on its page session,
// or a worker's session.
struct Realm {
    std::string session;
    int context = 0;
};

void tell_realm(Profile& profile, const Realm& realm, const Json& message, bool gesture) {
    if (realm.session.empty()) return;
    Json params{{"expression",
                 fmt::format("globalThis[{}]?.({})", json::dump(Json(k_notification_hook)), json::dump(message))},
                {"silent", true}};
    if (realm.context != 0) params["contextId"] = realm.context;
    // A click lets the page act as on a person's click (focus, open a window).
    if (gesture) params["userGesture"] = true;
    profile.send("Runtime.evaluate", std::move(params), realm.session);
}

Json persistent_json(const std::string& id, const NotificationHub::Shown& s) {
    return Json{{"id", id},         {"title", s.title}, {"body", s.body},         {"tag", s.tag},
                {"scope", s.scope}, {"data", s.data},   {"renotify", s.renotify}, {"timestamp", s.page_timestamp}};
}

std::size_t bytes_of(const std::string& key, const NotificationHub::Shown& s) {
    return key.size() + s.session.size() + s.handle.size() + s.origin.size() + s.scope.size() + s.title.size() +
           s.body.size() + s.tag.size() + s.data.size();
}

void forget_shown(NotificationHub& hub, std::map<std::string, NotificationHub::Shown>::iterator it) {
    hub.shown_bytes -= bytes_of(it->first, it->second);
    hub.order.erase(it->second.order);
    hub.shown.erase(it);
}

void deliver(Profile& profile, const Report& r, const std::string& origin, std::int32_t browser_id, bool from_worker,
             const Realm& realm) {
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
    n.timestamp = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    n.source_type = from_worker ? 1 : 0;
    n.is_renotify = r.renotify;
    // Kept so that the person's click or close reaches the object that
    // raised it (a page's), or its worker (a persistent one).
    const bool persistent = !n.service_worker_scope.empty();
    if (persistent || !r.handle.empty()) {
        const auto key = shown_key(origin, n.id);
        if (auto old = hub.shown.find(key); old != hub.shown.end()) forget_shown(hub, old);
        while (hub.shown.size() >= k_max_shown) forget_shown(hub, hub.shown.find(hub.order.begin()->second));
        const auto order = hub.next_order++;
        hub.order.emplace(order, key);
        NotificationHub::Shown shown;
        shown.profile = profile.weak_from_this();
        shown.session = realm.session;
        shown.context = realm.context;
        shown.handle = persistent ? std::string() : r.handle;
        shown.browser_id = browser_id;
        shown.order = order;
        shown.origin = origin;
        shown.scope = n.service_worker_scope;
        // Only a persistent one is ever listed: a page's keeps no texts.
        if (persistent) {
            shown.title = r.title;
            shown.body = r.body;
            shown.tag = r.tag;
            shown.data = r.data;
            shown.page_timestamp = r.timestamp;
            shown.renotify = r.renotify;
        }
        hub.shown_bytes += bytes_of(key, shown);
        hub.shown.emplace(key, std::move(shown));
        while (hub.shown_bytes > k_max_shown_bytes && hub.order.size() > 1) {
            forget_shown(hub, hub.shown.find(hub.order.begin()->second));
        }
    }
    ++hub.delivered;
    // A copy: an observer may register or drop another.
    const auto observers = hub.observers;
    for (const auto& [id, observer] : observers) observer->on_notification_received(&n);
}

// The page or worker closed one it raised: the observers hear it.
void closed_by_page(Profile& profile, std::map<std::string, NotificationHub::Shown>::iterator it) {
    auto& hub = hub_of(*profile.core);
    WebNotification n;
    n.origin = it->second.origin;
    n.id = it->first.substr(n.origin.size() + 1);
    n.browser_id = it->second.browser_id;
    forget_shown(hub, it);
    const auto observers = hub.observers;
    for (const auto& [id, observer] : observers) observer->on_notification_closed(n);
}

// A realm's close() or getNotifications; `realm` is where it came from.
void realm_request(Profile& profile, const Report& r, const std::string& origin, const Realm& realm,
                   std::string_view who, const std::string& source) {
    auto& hub = hub_of(*profile.core);
    if (r.kind == "close") {
        if (!r.id.empty()) {
            // A persistent one: any realm of its origin may close it.
            const auto it = hub.shown.find(shown_key(origin, r.id));
            if (it != hub.shown.end() && it->second.handle.empty()) closed_by_page(profile, it);
            return;
        }
        if (r.handle.empty()) return;
        for (auto it = hub.shown.begin(); it != hub.shown.end(); ++it) {
            const auto& s = it->second;
            if (s.handle == r.handle && s.session == realm.session && s.context == realm.context) {
                closed_by_page(profile, it);
                return;
            }
        }
        return;
    }
    if (r.kind != "list" || !admit(profile, "l" + source, who)) return;
    std::vector<std::pair<std::uint64_t, Json>> items;
    for (const auto& [key, s] : hub.shown) {
        if (!s.handle.empty() || s.origin != origin || s.scope != r.scope) continue;
        if (!r.tag.empty() && s.tag != r.tag) continue;
        items.emplace_back(s.order, persistent_json(key.substr(origin.size() + 1), s));
    }
    std::ranges::sort(items, {}, &std::pair<std::uint64_t, Json>::first);
    Json list = Json::array();
    for (auto& [order, item] : items) {
        if (list.size() >= k_max_listed) break;
        list.push_back(std::move(item));
    }
    tell_realm(profile, realm, Json{{"t", "list"}, {"q", r.q}, {"items", std::move(list)}}, false);
}

// The person's action on the UI thread.
void act(EngineCore& core, const std::string& origin, const std::string& id, NotificationAction action) {
    if (!core.notification_hub) return;
    auto& hub = *core.notification_hub;
    const auto it = hub.shown.find(shown_key(origin, id));
    if (it == hub.shown.end()) return;
    const auto shown = it->second;
    // Closed is gone; a click leaves it for the page to close.
    if (action == NotificationAction::Close) forget_shown(hub, it);
    auto profile = shown.profile.lock();
    if (!profile) return;
    const std::string_view type = action == NotificationAction::Click ? "click" : "close";
    if (!shown.handle.empty()) {
        tell_realm(*profile, Realm{shown.session, shown.context}, Json{{"t", type}, {"h", shown.handle}},
                   action == NotificationAction::Click);
        return;
    }
    // A persistent one goes to its origin's service workers; the one of its
    // scope takes it.
    if (!profile->page_notifications) return;
    const Json message{{"t", type}, {"p", persistent_json(id, shown)}};
    for (const auto& [session, worker] : profile->page_notifications->workers) {
        if (worker.kind == PageNotifications::WorkerKind::service && worker.origin == origin &&
            worker.generation == profile->generation) {
            tell_realm(*profile, Realm{session, 0}, message, action == NotificationAction::Click);
        }
    }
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
        if (core->on_ui())
            drop();
        else
            core->post(drop);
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
    void notification_action(std::string_view origin, std::string_view id, NotificationAction action) override {
        const auto& core = m_count.core();
        if (core->shut_down.load()) return;
        auto task = [weak = std::weak_ptr<EngineCore>(core), origin = std::string(origin), id = std::string(id),
                     action] {
            if (auto c = weak.lock()) act(*c, origin, id, action);
        };
        if (core->on_ui())
            task();
        else
            core->post(std::move(task));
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
    profile.send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", notification_script(profile, "page")}},
                 session, [weak = profile.weak_from_this(), session](DevToolsResult r) {
                     auto p = weak.lock();
                     if (!p || !r || !p->by_session.contains(session)) return;
                     notifications_of(*p).scripts[session] = r->value("identifier", "");
                 });
    // The page's dedicated workers, paused until their hook is in; nothing
    // else of the page (its frames) is attached by this.
    profile.send("Target.setAutoAttach",
                 Json{{"autoAttach", true},
                      {"waitForDebuggerOnStart", true},
                      {"flatten", true},
                      {"filter", Json::array({Json{{"type", "worker"}, {"exclude", false}}})}},
                 session);
}

bool notification_event(Profile& profile, const std::shared_ptr<BrowserState>& state, const DevToolsEvent& event) {
    if (event.method == "Target.attachedToTarget") {
        return attach_notification_worker(profile, event.params, state->id);
    }
    if (event.method == "Target.detachedFromTarget") {
        forget_notification_session(profile, event.params.value("sessionId", ""));
        return false;
    }
    if (event.method != "Runtime.bindingCalled") return false;
    if (event.params.value("name", "") != k_notification_binding) {
        if (!profile.page_notifications || profile.page_notifications->bench_bindings.empty()) return false;
        const auto& bench = profile.page_notifications->bench_bindings;
        const auto it = bench.find({state->session, event.params.value("name", "")});
        if (it == bench.end()) return false;
        it->second(event.params.value("payload", ""));
        return true;
    }
    const std::string who = fmt::format("browser {}", state->id);
    // The origin of the document that raised it, from its context: never
    // what the report claims, nor the frame's current URL.
    const int context = event.params.value("executionContextId", 0);
    const auto known = state->context_origins.find(context);
    if (known == state->context_origins.end() || url_origin(known->second).empty()) return true;
    const std::string origin = url_origin(known->second);
    const auto report = parse_report(event.params, who);
    if (!report || state->closed) return true;
    const Realm realm{state->session, context};
    if (report->kind == "close" || report->kind == "list") {
        realm_request(profile, *report, origin, realm, who, fmt::format("b{}", state->id));
        return true;
    }
    if (report->kind != "page") return true;
    if (!notifications_allowed(profile, origin)) {
        log::debug(k_notify_log, "a notification of {} from {} is not allowed", util::text::log_excerpt(origin), who);
        return true;
    }
    if (!admit(profile, fmt::format("b{}", state->id), who)) return true;
    deliver(profile, *report, origin, state->id, false, realm);
    return true;
}

bool attach_notification_worker(Profile& profile, const Json& params, std::int32_t browser_id) {
    const auto info = params.value("targetInfo", Json::object());
    const std::string type = info.value("type", "");
    const bool service = type == "service_worker";
    if (!service && !(type == "worker" && browser_id != 0)) return false;
    const std::string session = params.value("sessionId", "");
    const std::string url = info.value("url", "");
    // A dedicated worker of a blob: address runs in its page's origin.
    const std::string_view own = !service && url.starts_with("blob:") ? std::string_view(url).substr(5) : url;
    const bool web = own.starts_with("http://") || own.starts_with("https://");
    // An extension's worker keeps Chromium's own API.
    if (!web) {
        if (!service && params.value("waitingForDebugger", false)) {
            profile.send("Runtime.runIfWaitingForDebugger", nullptr, session);
        }
        return !service;
    }
    auto& workers = notifications_of(profile).workers;
    // Sessions of a process that ended never said goodbye.
    std::erase_if(workers, [&](const auto& entry) { return entry.second.generation != profile.generation; });
    if (!session.empty()) {
        workers[session] = PageNotifications::Worker{url_origin(own),
                                                     url,
                                                     profile.generation,
                                                     false,
                                                     service ? PageNotifications::WorkerKind::service
                                                             : PageNotifications::WorkerKind::dedicated,
                                                     browser_id};
    }
    // A worker waiting to start is not set up yet (its registration, timers
    // and location come later; reading the location then ends the renderer):
    // it is let run up to its script's first statement, and hooked there.
    profile.send("Runtime.enable", Json::object(), session);
    profile.send("Runtime.addBinding", Json{{"name", std::string(k_notification_binding)}}, session);
    profile.send("Debugger.enable", Json::object(), session);
    profile.send("Debugger.setInstrumentationBreakpoint", Json{{"instrumentation", "beforeScriptExecution"}}, session);
    if (params.value("waitingForDebugger", false)) profile.send("Runtime.runIfWaitingForDebugger", nullptr, session);
    log::debug(k_notify_log, "{} {} attached", service ? "service worker" : "worker", util::text::log_excerpt(url));
    return true;
}

bool notification_worker_event(Profile& profile, const DevToolsEvent& event) {
    if (!profile.page_notifications) return false;
    auto& workers = profile.page_notifications->workers;
    const auto it = workers.find(event.session_id);
    if (it == workers.end()) return false;
    const bool service = it->second.kind == PageNotifications::WorkerKind::service;
    if (event.method == "Debugger.paused") {
        auto& worker = it->second;
        const std::string& session = event.session_id;
        if (!worker.hooked) {
            worker.hooked = true;
            profile.send("Runtime.evaluate",
                         Json{{"expression",
                               notification_script(profile, service ? "service" : "dedicated", worker.origin)},
                              {"silent", true}},
                         session, [url = worker.url](DevToolsResult r) {
                             if (!r || r->contains("exceptionDetails")) {
                                 log::warn(k_notify_log, "worker {} runs without its notification hook",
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
    const std::string who =
        fmt::format("{} {}", service ? "service worker" : "worker", util::text::log_excerpt(worker.url));
    if (worker.origin.empty()) return true;
    const auto report = parse_report(event.params, who);
    if (!report) return true;
    const Realm realm{event.session_id, 0};
    const std::string source = service ? "w" + worker.origin : fmt::format("b{}", worker.browser_id);
    if (report->kind == "close" || report->kind == "list") {
        realm_request(profile, *report, worker.origin, realm, who, source);
        return true;
    }
    if (report->kind != (service ? "worker" : "page") || !notifications_allowed(profile, worker.origin)) return true;
    // A dedicated worker's notification is its page's.
    if (!service && std::ranges::none_of(profile.live, [&](const auto& b) { return b->id == worker.browser_id; })) {
        return true;
    }
    if (!admit(profile, source, who)) return true;
    deliver(profile, *report, worker.origin, service ? 0 : worker.browser_id, service, realm);
    return true;
}

bool ChromiumEngine::bind_in_page(const RefPtr<Browser>& browser, std::string name,
                                  std::function<void(std::string)> on_call) {
    if (!browser || !m_core->on_ui()) return false;
    for (const auto& [folder, profile] : m_core->profiles) {
        for (const auto& state : profile->live) {
            if (state->id != browser->identifier() || state->session.empty()) continue;
            profile->send("Runtime.addBinding", Json{{"name", name}}, state->session);
            notifications_of(*profile).bench_bindings[{state->session, std::move(name)}] = std::move(on_call);
            return true;
        }
    }
    return false;
}

void forget_notification_session(Profile& profile, const std::string& session) {
    if (!profile.page_notifications) return;
    std::erase_if(profile.page_notifications->bench_bindings,
                  [&](const auto& entry) { return entry.first.first == session; });
    profile.page_notifications->workers.erase(session);
    profile.page_notifications->scripts.erase(session);
    // A page's own notifications go with its realm; persistent ones stay.
    if (auto& hub = hub_of(*profile.core); !hub.shown.empty()) {
        for (auto it = hub.shown.begin(); it != hub.shown.end();) {
            const auto next = std::next(it);
            if (!it->second.handle.empty() && it->second.session == session) forget_shown(hub, it);
            it = next;
        }
    }
}

void notification_permission_changed(Profile& profile) {
    if (!profile.page_notifications) return;
    auto& scripts = profile.page_notifications->scripts;
    std::erase_if(scripts, [&](const auto& entry) { return !profile.by_session.contains(entry.first); });
    if (scripts.empty()) return;
    const std::string source = notification_script(profile, "page");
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
