#pragma once

// The contract suite's harness over the model engine (testing_engine_harness.hpp).
//
// The model's UI thread is the case's thread, pumped by hand under a
// ManualClock: run_until pumps, and when nothing is left to run moves the
// clock on by one step, so delays pass without sleeping and a timeout costs
// no real time.
//
// The model fetches nothing, so this harness acts the page server's pages
// (ModelPages): load_target scripts each page's load (title, status,
// redirect, sub-frames, a load that never finishes) and the hooks send what
// the page's own scripts would send, with the inputs a real page would read
// from the engine (the view's size, the mute state, the context's site
// permissions). Hits go to the page server's /hit route, page messages
// through the model's send_process_message. What depends on JavaScript the
// system gives the page, or on cookies and storage, it does not act: those
// capabilities are missing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/contract/testing_engine_harness.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "runtime/clock.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::contract {

// Records hit `name` with `value` through the page server's /hit route, as a
// page's beacon would; true when the server took it (it records before it
// answers, so the hit is there on return).
inline bool post_hit(std::uint16_t port, std::string_view name, std::string_view value) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only against a hang of a broken server.
    const timeval guard{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        std::string request = fmt::format(
            "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: text/plain;charset=UTF-8\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n",
            local_path("/hit", {{"name", std::string(name)}}), port, value.size());
        request += value;
        std::string_view rest = request;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        char chunk[512];
        while (response.find("\r\n\r\n") == std::string::npos && response.size() < 64 * 1024) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            response.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return response.starts_with("HTTP/1.1 204");
}

// A URL of the page server taken apart: its path and decoded query.
struct PageSpec {
    std::string url;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;

    std::string get(std::string_view name, std::string_view fallback) const {
        for (const auto& [n, v] : query) {
            if (n == name) return v;
        }
        return std::string(fallback);
    }
    bool has(std::string_view name) const {
        return std::any_of(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
    }
};

inline std::string form_decoded(std::string_view text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// `url` when it is on `origin`, taken apart.
inline std::optional<PageSpec> page_spec(std::string_view url, std::string_view origin) {
    if (!url.starts_with(origin)) return std::nullopt;
    std::string_view rest = url.substr(origin.size());
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
    PageSpec spec;
    spec.url = std::string(url);
    const std::size_t mark = std::min(rest.find('?'), rest.size());
    spec.path = std::string(rest.substr(0, mark));
    std::string_view query = rest.substr(std::min(mark + 1, rest.size()));
    while (!query.empty()) {
        const std::size_t amp = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(std::min(amp + 1, query.size()));
        if (pair.empty()) continue;
        const std::size_t eq = std::min(pair.find('='), pair.size());
        spec.query.emplace_back(form_decoded(pair.substr(0, eq)),
                                form_decoded(pair.substr(std::min(eq + 1, pair.size()))));
    }
    return spec;
}

// A decimal number, or `fallback` for anything else.
inline long number_or(std::string_view text, long fallback) {
    long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? n : fallback;
}

// The host of an http or https URL ("" for another scheme or none).
inline std::string http_host(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return {};
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest.substr(0, std::min(rest.rfind(':'), rest.size())));
}

// The site-permission type a permission name of navigator.permissions stands for.
inline std::optional<int> permission_type(std::string_view name) {
    static const std::map<std::string, int, std::less<>> types = {
        {"geolocation", 4}, {"notifications", 5}, {"camera", 9}, {"microphone", 8}, {"clipboard-read", 51}};
    auto it = types.find(name);
    return it == types.end() ? std::nullopt : std::optional<int>(it->second);
}

// The content-setting types Chromium cannot apply to a profile: the real
// engine answers false for them and never lists them; the model is told so.
inline std::set<int> unappliable_content_types() { return {1, 2, 3, 12, 20, 25, 30, 35, 39, 42, 43, 48, 73, 94}; }

// The longest URL Chromium navigates to.
inline constexpr std::size_t kMaxUrlBytes = 2 * 1024 * 1024;

// Acts the page server's pages in the model.
class ModelPages final : public PageHooks {
public:
    ModelPages(model::ModelEngine& engine, const PageServer& server, std::string bridge_function)
        : m_engine(engine), m_port(server.port()), m_origin(server.origin()), m_bridge(std::move(bridge_function)),
          m_tls_origin(server.tls_port() != 0 ? server.tls_origin() : std::string()) {}

    // Scripts the model's load of `url`.
    void script(const std::string& url) {
        if (!m_tls_origin.empty() && url.starts_with(m_tls_origin + "/")) {
            // The TLS port's authority is trusted by no engine.
            model::LoadPlan plan;
            plan.certificate_error = kErrCertAuthorityInvalid;
            m_engine.script_load(url, std::move(plan));
            return;
        }
        if (auto spec = page_spec(url, m_origin)) {
            m_engine.script_load(url, plan_of(*spec));
            return;
        }
        if (auto refusal = refused(url)) {
            m_engine.script_load(url, std::move(*refusal));
            return;
        }
        if (url.starts_with("chrome://")) {
            // The browser's own pages are refused as invalid URLs.
            model::LoadPlan plan;
            plan.outcome = model::LoadPlan::Outcome::refused;
            plan.error_code = kErrInvalidUrl;
            plan.error_text = "net::ERR_INVALID_URL";
            m_engine.script_load(url, std::move(plan));
            return;
        }
        if (auto plan = local_document(url)) {
            m_engine.script_load(url, std::move(*plan));
            return;
        }
        if (!http_host(url).empty()) {
            // The test resolver rules resolve every other host to nothing.
            model::LoadPlan plan;
            plan.outcome = model::LoadPlan::Outcome::error;
            plan.error_code = kErrNameNotResolved;
            plan.error_text = "net::ERR_NAME_NOT_RESOLVED";
            m_engine.script_load(url, std::move(plan));
        }
    }

    // Sends what resized pages report; run_until calls it between pumps.
    void poll() {
        for (auto& [id, live] : m_live) {
            if (!live.reports_viewport || !live.view) continue;
            const Rect bounds = live.view->bounds();
            if (bounds == live.viewport) continue;
            live.viewport = bounds;
            hit("viewport", viewport_json(bounds));
        }
    }

    // Lets go of every engine object it holds.
    void clear() { m_live.clear(); }

    void browser_created(const RefPtr<BrowserView>& view, const RefPtr<Browser>& browser) override {
        auto& live = m_live[browser->identifier()];
        live.browser = browser;
        live.view = view;
    }

    void committed(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame) override {
        auto& live = m_live[browser->identifier()];
        if (!live.browser) live.browser = browser;
        const std::string url = frame->url();
        const auto spec = page_spec(url, m_origin);
        if (frame->is_main()) {
            live.url = url;
            live.reports_viewport = false;
            live.viewport = {};
            live.sub_urls = spec ? plan_of(*spec).sub_frames : std::vector<std::string>{};
        }
        if (!spec) return;
        const std::string& path = spec->path;
        if (path == "/page" && spec->has("hit")) {
            if (init_script_registered(browser)) {
                ADD_FAILURE() << "the model cannot tell what a registered init script does to " << url;
                return;
            }
            Json value = Json::object();
            value["href"] = url;
            value["mark"] = nullptr;
            hit(spec->get("hit", ""), json::dump(value));
        } else if (path == "/never" && spec->has("hit")) {
            hit(spec->get("hit", ""), url);
        } else if (path == "/permissions") {
            hit("permissions", permissions_json(browser, *spec));
        }
    }

    void loaded(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame) override {
        auto it = m_live.find(browser->identifier());
        if (it == m_live.end()) return;
        Live& live = it->second;
        const std::string url = frame->url();
        const auto spec = page_spec(url, m_origin);
        if (!spec) return;
        const std::string& path = spec->path;
        if (frame->is_main()) {
            if (path == "/tall") {
                live.reports_viewport = true;
                live.viewport = live.view ? live.view->bounds() : Rect{};
                hit("viewport", viewport_json(live.viewport));
            } else if (path == "/media") {
                const bool muted = browser->host()->is_audio_muted();
                Json value = Json::object();
                value["audio_muted"] = muted;
                value["video_muted"] = muted;
                value["context"] = muted ? "suspended" : "running";
                hit("media", json::dump(value));
            } else if (path == "/bridge" && spec->get("when", "load") == "load" &&
                       spec->get("frames", "both") != "child") {
                bridge(browser, 0, *spec, "main");
            } else if (path == "/open" && spec->get("when", "load") == "load") {
                // As Chromium tells them apart: features without a toolbar
                // ask for a pop-up, a plain window.open for a tab.
                const std::string features = spec->get("features", "");
                const auto disposition = features.empty() || features.find("toolbar") != std::string::npos
                                             ? WindowOpenDisposition::new_foreground_tab
                                             : WindowOpenDisposition::new_popup;
                // A cancelled pop-up still gives the page a window object.
                const std::string opened = m_origin + spec->get("url", "/page?title=opened");
                script(opened);
                (void)m_engine.open_popup(browser->identifier(), opened, disposition);
                hit("open", "opened");
            }
            return;
        }
        // A sub-frame: its index among the page's frames, as the model counts them.
        const auto sub = std::find(live.sub_urls.begin(), live.sub_urls.end(), url);
        if (sub == live.sub_urls.end()) return;
        const std::size_t index = static_cast<std::size_t>(sub - live.sub_urls.begin()) + 1;
        if (path == "/bridge/child" && spec->get("when", "load") == "load") bridge(browser, index, *spec, "child");
        if (auto parent = page_spec(live.url, m_origin); parent && parent->path == "/frame") {
            hit("frame-loaded", plan_of(*spec).title.value_or(""));
        }
    }

    void close_requested(const RefPtr<Browser>& browser, bool force) override {
        auto it = m_live.find(browser->identifier());
        if (it == m_live.end() || force) return;
        const auto spec = page_spec(it->second.url, m_origin);
        // A close that runs the page's beforeunload handler.
        if (spec && spec->path == "/beforeunload") hit("beforeunload", it->second.url);
    }

    void closed(const RefPtr<Browser>& browser) override { m_live.erase(browser->identifier()); }

private:
    // The URLs Chromium refuses before loading anything (Page.navigate's
    // answer): no scheme, a web URL without a host, more than 2 MiB, and
    // javascript: URLs.
    static std::optional<model::LoadPlan> refused(std::string_view url) {
        model::LoadPlan plan;
        plan.outcome = model::LoadPlan::Outcome::refused;
        // A javascript: URL runs in the page shown (which the model cannot)
        // and its navigation is aborted.
        if (url.size() > kMaxUrlBytes || url.starts_with("javascript:")) {
            plan.error_code = kErrAborted;
            plan.error_text = "net::ERR_ABORTED";
            return plan;
        }
        const std::size_t colon = url.find(':');
        const bool scheme =
            colon != std::string_view::npos && colon > 0 &&
            std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                        [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
        const bool web = url.starts_with("http://") || url.starts_with("https://");
        if (scheme && !(web && http_host(url).empty())) return std::nullopt;
        plan.error_code = kErrInvalidUrl;
        plan.error_text = "net::ERR_INVALID_URL";
        return plan;
    }

    // A document that needs no network: its title as the page names it.
    std::optional<model::LoadPlan> local_document(std::string_view url) const {
        std::string html;
        if (url.starts_with("data:text/html,")) {
            html = form_decoded(url.substr(std::string_view("data:text/html,").size()));
        } else if (url.starts_with("file://")) {
            std::ifstream in(std::string(url.substr(7)), std::ios::binary);
            if (!in) return std::nullopt;
            html.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (url.starts_with("view-source:")) {
            // Chromium commits the page's own URL and names the tab after the source view.
            const std::string inner(url.substr(std::string_view("view-source:").size()));
            if (!page_spec(inner, m_origin)) return std::nullopt;
            model::LoadPlan plan;
            plan.redirect_to = inner;
            plan.title = "view-source:" + default_title(inner);
            return plan;
        } else {
            return std::nullopt;
        }
        model::LoadPlan plan;
        const std::size_t open = html.find("<title>");
        const std::size_t close = html.find("</title>", open == std::string::npos ? 0 : open);
        if (open != std::string::npos && close != std::string::npos) {
            plan.title = html.substr(open + 7, close - open - 7);
        }
        return plan;
    }

    struct Live {
        RefPtr<Browser> browser;
        RefPtr<BrowserView> view;
        std::string url;
        std::vector<std::string> sub_urls;
        bool reports_viewport = false;
        Rect viewport;
    };

    model::LoadPlan plan_of(const PageSpec& spec) const {
        model::LoadPlan plan;
        const std::string& path = spec.path;
        auto titled = [&](std::string_view fallback) { plan.title = spec.get("title", fallback); };
        if (path == "/page") {
            titled("page");
        } else if (path == "/tall") {
            titled("tall");
        } else if (path == "/never") {
            titled("never");
            plan.outcome = model::LoadPlan::Outcome::never_finishes;
        } else if (path == "/beforeunload") {
            titled("beforeunload");
            plan.asks_before_unload = true;
        } else if (path == "/open") {
            plan.title = "open";
        } else if (path == "/frame") {
            titled("frame");
            const std::string src = m_origin + spec.get("src", "/page?title=child");
            // The child's document as its own load would give it: a redirect's landing address, its status.
            const model::LoadPlan child = plan_of(page_spec(src, m_origin).value_or(PageSpec{src, "/", {}}));
            const std::string committed = child.redirect_to.value_or(src);
            plan.sub_frames = {committed};
            plan.sub_frame_statuses[committed] = child.http_status;
        } else if (path == "/permissions") {
            plan.title = "permissions";
        } else if (path == "/media") {
            plan.title = "media";
        } else if (path == "/bridge") {
            plan.title = "bridge";
            if (spec.get("frames", "both") != "main") {
                plan.sub_frames = {m_origin + local_path("/bridge/child", {{"fn", spec.get("fn", "")},
                                                                           {"bytes", spec.get("bytes", "16")},
                                                                           {"when", spec.get("when", "load")}})};
            }
        } else if (path == "/bridge/child") {
            plan.title = "bridge child";
        } else if (path == "/status") {
            const int code = static_cast<int>(number_or(spec.get("code", "200"), 200));
            plan.http_status = code < 200 ? 200 : code;
            plan.title = fmt::format("status {}", code);
        } else if (path == "/redirect") {
            const std::string target = m_origin + spec.get("to", "/");
            model::LoadPlan landed = plan_of(page_spec(target, m_origin).value_or(PageSpec{target, "/", {}}));
            landed.redirect_to = target;
            return landed;
        } else if (path == "/attachment") {
            // A navigation that turns into a download commits nothing.
            plan.outcome = model::LoadPlan::Outcome::error;
            plan.error_code = kErrAborted;
            plan.error_text = "net::ERR_ABORTED";
        } else if (path == "/cookies/set") {
            plan.title = "cookies set";
        } else if (path == "/storage/set" || path == "/storage/read") {
            plan.title = "storage";
        } else if (path != "/cookies/read") {
            plan.http_status = 404;
        }
        // favicons: the server's pages name no icon, so a finished one names its origin's.
        if (plan.outcome == model::LoadPlan::Outcome::finish) plan.favicon_urls = {m_origin + "/favicon.ico"};
        return plan;
    }

    bool init_script_registered(const RefPtr<Browser>& browser) const {
        for (const auto& sent : m_engine.dev_tools_sent(browser->identifier())) {
            if (sent.find("Page.addScriptToEvaluateOnNewDocument") != std::string::npos) return true;
        }
        return false;
    }

    std::string permissions_json(const RefPtr<Browser>& browser, const PageSpec& spec) const {
        RefPtr<Value> entries;
        if (auto context = browser->host()->request_context()) entries = context->site_permissions(spec.url);
        std::string names = spec.get("names", "geolocation,notifications,camera,microphone,clipboard-read");
        Json result = Json::object();
        std::string_view rest = names;
        while (!rest.empty()) {
            const std::size_t comma = std::min(rest.find(','), rest.size());
            const std::string name(rest.substr(0, comma));
            rest.remove_prefix(std::min(comma + 1, rest.size()));
            const auto type = permission_type(name);
            if (!type) {
                result[name] = "error:TypeError";
                continue;
            }
            std::string state = "prompt";
            for (std::size_t i = 0; entries && i < entries->list_size(); ++i) {
                const auto entry = entries->list_at(i);
                if (entry->dict_int("type") != *type) continue;
                if (entry->dict_int("value") == kContentSettingAllow) state = "granted";
                if (entry->dict_int("value") == kContentSettingBlock) state = "denied";
            }
            result[name] = state;
        }
        return json::dump(result);
    }

    static std::string viewport_json(Rect bounds) {
        Json value = Json::object();
        value["width"] = bounds.width;
        value["height"] = bounds.height;
        value["scroll_height"] = std::max(5000, bounds.height);
        return json::dump(value);
    }

    // The page calls window[fn](message) from the frame at `index`.
    void bridge(const RefPtr<Browser>& browser, std::size_t index, const PageSpec& spec, std::string_view frame) {
        const std::string prefix = fmt::format("{}:", frame);
        const auto bytes = static_cast<std::size_t>(std::max(0L, number_or(spec.get("bytes", "16"), 16)));
        std::string message = prefix + std::string(bytes > prefix.size() ? bytes - prefix.size() : 0, 'x');
        const bool present = spec.get("fn", "") == m_bridge;
        if (present) {
            const std::int32_t id = browser->identifier();
            later([this, id, index, message = std::move(message)] {
                EXPECT_TRUE(m_engine.send_process_message(id, index, message));
            });
        }
        hit(fmt::format("bridge-{}", frame), present ? "sent" : "missing");
    }

    void hit(std::string name, std::string value) {
        later([port = m_port, name = std::move(name), value = std::move(value)] {
            EXPECT_TRUE(post_hit(port, name, value)) << "the page server did not take hit " << name;
        });
    }

    // Runs `work` in a later UI task, as a page's script runs apart from the
    // engine's handler calls.
    void later(runtime::Task work) { (void)m_engine.post_task(ThreadId::ui, make_task(std::move(work))); }

    model::ModelEngine& m_engine;
    const std::uint16_t m_port;
    const std::string m_origin;
    const std::string m_bridge;
    const std::string m_tls_origin;  // empty without a TLS port
    std::map<std::int32_t, Live> m_live;
};

class ModelHarness final : public EngineHarness {
public:
    static constexpr std::string_view kName = "model";

    ~ModelHarness() override { stop_engine(); }

    std::string_view engine_name() const override { return kName; }

    std::optional<std::string> missing(Capability capability) const override {
        switch (capability) {
            case Capability::javascript: return "the model records the scripts it is given but runs none";
            case Capability::web_storage: return "the model keeps no cookies and no localStorage";
            case Capability::persistence: return "the model keeps nothing across a restart";
            case Capability::downloads: return "the model's downloads fetch no bytes and write no file";
            case Capability::key_input:
            case Capability::permission_prompts:
            case Capability::context_menu:
            case Capability::web_notifications: return std::nullopt;
        }
        return "unknown capability";
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
        const auto deadline = m_clock->now() + timeout;
        for (;;) {
            if (m_engine) {
                m_engine->pump();
                m_pages->poll();
                m_engine->pump();
            }
            if (done()) return true;
            if (m_clock->now() >= deadline) return false;
            m_clock->advance(kStep);
        }
    }

    std::string load_target(std::string url) override {
        if (m_pages) m_pages->script(url);
        return url;
    }

    std::string page_bridge_function() const override { return "bcModelPageBridge"; }
    PageHooks* page_hooks() override { return m_pages.get(); }

    std::optional<bool> press_key(const RefPtr<Browser>& browser, const KeyEvent& event) override {
        return browser ? m_engine->press_key(browser->identifier(), event) : std::nullopt;
    }
    // The page's request reaches the model's prompt with the page's origin;
    // the model grants what the handler accepted.
    std::optional<bool> ask_permission(const RefPtr<Browser>& browser, std::uint32_t permissions) override {
        if (!browser) return std::nullopt;
        const std::string url = browser->main_frame()->url();
        const std::size_t scheme = url.find("://");
        const std::size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
        const auto outcome = m_engine->show_permission_prompt(browser->identifier(), url.substr(0, path), permissions);
        if (!outcome) return std::nullopt;
        return outcome->handled && outcome->result == PermissionResult::accept;
    }
    // context menu: what lies under the pointer is planned as the page shows
    // it (its text, selected when asked); the engine builds its own entries.
    std::optional<std::vector<int>> open_context_menu(const RefPtr<Browser>& browser, std::string selection) override {
        if (!browser) return std::nullopt;
        model::ContextMenuRequest request;
        request.type_flags = kContextMenuTypePage | (selection.empty() ? 0u : kContextMenuTypeSelection);
        request.selection_text = std::move(selection);
        m_engine->plan_context_menu(browser->identifier(), std::move(request));
        return right_click(browser, 20, 40);
    }
    // web notifications
    bool raise_notification(const RefPtr<Browser>& browser, const WebNotification& notification) override {
        WebNotification raised = notification;
        raised.browser_id = browser ? browser->identifier() : 0;
        m_engine->raise_notification(raised);
        return true;
    }

    // The model itself, for the harness's own tests.
    model::ModelEngine& engine() const { return *m_engine; }

protected:
    Result<void> start_engine() override {
        m_engine = model::ModelEngine::standalone(m_clock);
        m_engine->set_unappliable_content_types(unappliable_content_types());
        if (!install_engine(m_engine)) {
            m_engine.reset();
            return fail("another engine is installed already");
        }
        m_pages = std::make_unique<ModelPages>(*m_engine, server(), page_bridge_function());
        return {};
    }

    void stop_engine() override {
        if (!m_engine) return;
        if (m_pages) m_pages->clear();
        m_engine->shutdown();
        uninstall_engine();
        m_pages.reset();
        m_engine.reset();
    }

private:
    // How far the clock moves when the loop is idle.
    static constexpr auto kStep = std::chrono::milliseconds(5);

    std::shared_ptr<runtime::ManualClock> m_clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<model::ModelEngine> m_engine;
    std::unique_ptr<ModelPages> m_pages;
};

}  // namespace bc::platform::cef::contract
