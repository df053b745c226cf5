#pragma once

// The contract suite's harness over the Chromium engine
// (testing_engine_harness.hpp): Debian's headless shell, run for real, on the
// page server's pages.
//
// The engine is standalone with the case's thread as its UI thread, on the
// real clock: run_until pumps the engine's loop and, between pumps, waits for
// the next task a short while, so that conditions other threads make true
// (the page server's hits) are seen soon. Each wait is bounded by the case's
// timeout in real time.
//
// Chromium runs the pages itself: there are no page hooks, and every URL is
// loaded as it is. What a person does in a page (keys, a right-click, the
// page's own permission request) goes through the application's calls on
// the browser host and the page's own scripts, as in a live tab. The test resolver rules resolve no host but 127.0.0.1.
//
// stop_engine checks what a run must leave behind: no Chromium process and
// no child of ours (each process is reaped at shutdown).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/process.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/testing_engine_harness.hpp"
#include "platform/cef/ui_loop.hpp"
#include "runtime/clock.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::contract {

class ChromiumHarness final : public EngineHarness {
public:
    static constexpr std::string_view kName = "chromium";

    ~ChromiumHarness() override { stop_engine(); }

    std::string_view engine_name() const override { return kName; }

    std::optional<std::string> missing(Capability) const override { return std::nullopt; }

    // The user's key is the application's key call, as a live tab sends it;
    // the page's own report says whether it got it.
    std::optional<bool> press_key(const RefPtr<Browser>& browser, const KeyEvent& event) override {
        if (!browser) return std::nullopt;
        Json params{{"type", event.type == KeyEventType::key_up      ? "keyUp"
                             : event.type == KeyEventType::character ? "char"
                                                                     : "rawKeyDown"},
                    {"modifiers", devtools_modifiers(event.modifiers)},
                    {"windowsVirtualKeyCode", event.windows_key_code}};
        if (event.windows_key_code >= 'A' && event.windows_key_code <= 'Z') {
            const char letter = static_cast<char>(event.windows_key_code);
            const bool shift = (event.modifiers & kEventFlagShiftDown) != 0;
            params["key"] = std::string(1, shift ? letter : static_cast<char>(letter - 'A' + 'a'));
            params["code"] = std::string("Key") + letter;
        }
        const std::size_t before = keys_seen();
        const auto sent = call(browser, "Input.dispatchKeyEvent", std::move(params));
        if (!sent || !sent->first) return std::nullopt;
        // A key the page gets is reported within a few milliseconds.
        return run_until([&] { return keys_seen() > before; }, std::chrono::milliseconds(1'000));
    }

    // The page itself asks, through the API a site uses; its answer is what
    // the call resolved with.
    std::optional<bool> ask_permission(const RefPtr<Browser>& browser, std::uint32_t permissions) override {
        std::string expression;
        if (permissions == kPermissionRequestNotifications) {
            expression = "Notification.requestPermission().then((v) => v === 'granted')";
        } else if (permissions == kPermissionRequestClipboard) {
            expression = "navigator.clipboard.readText().then(() => true, () => false)";
        } else {
            ADD_FAILURE() << "the harness asks for no permission " << permissions;
            return std::nullopt;
        }
        const auto answer = call(browser, "Runtime.evaluate",
                                 Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
        if (!answer || !answer->first) return std::nullopt;
        const Json value = answer->second.value("result", Json::object()).value("value", Json());
        if (!value.is_boolean()) return std::nullopt;
        return value.get<bool>();
    }

    // context menu: the page's text is selected as a person's drag would
    // leave it, and the right-click lands in its middle.
    std::optional<std::vector<int>> open_context_menu(const RefPtr<Browser>& browser, std::string selection) override {
        const std::string expression = fmt::format(R"JS((() => {{
  const want = {};
  const s = getSelection();
  s.removeAllRanges();
  const range = document.createRange();
  if (want) {{
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    let node = null, at = -1;
    while ((node = walk.nextNode()) && (at = node.data.indexOf(want)) < 0) {{}}
    if (!node) return null;
    range.setStart(node, at);
    range.setEnd(node, at + want.length);
    s.addRange(range);
  }} else {{
    const heading = document.querySelector('h1');
    if (!heading) return null;
    range.selectNodeContents(heading);
  }}
  const r = range.getBoundingClientRect();
  return {{x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)}};
}})())JS",
                                                   json::dump(Json(selection)));
        const auto point = call(browser, "Runtime.evaluate", Json{{"expression", expression}, {"returnByValue", true}});
        if (!point || !point->first) return std::nullopt;
        const Json at = point->second.value("result", Json::object()).value("value", Json());
        if (!at.is_object()) {
            ADD_FAILURE() << "the page shows no " << (selection.empty() ? "heading" : selection);
            return std::nullopt;
        }
        return right_click(browser, at.value("x", 0), at.value("y", 0));
    }

    // web notifications: the page raises it through its own API, on a site
    // allowed for it; the engine names it by its tag (the contract's id).
    bool raise_notification(const RefPtr<Browser>& browser, const WebNotification& notification) override {
        if (!browser) return false;
        auto frame = browser->main_frame();
        auto context = browser->host()->request_context();
        if (!frame || !context) return false;
        const std::string url = frame->url();
        if (!context->set_content_setting(url, url, 5, kContentSettingAllow)) return false;
        const std::string script = "new Notification('raised', {tag: " + json::dump(Json(notification.id)) + "});";
        // The grant reaches the page a moment after it is stored; the report
        // comes back within the pumps after it.
        (void)run_until([] { return false; }, std::chrono::milliseconds(300));
        frame->execute_java_script(script, "", 0);
        (void)run_until([] { return false; }, std::chrono::milliseconds(500));
        return true;
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
        const auto deadline = runtime::SteadyClock::now() + timeout;
        for (;;) {
            if (m_loop) m_loop->pump();
            if (done()) return true;
            const auto now = runtime::SteadyClock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::duration_cast<runtime::Duration>(deadline - now);
            if (m_loop && !m_loop->is_shut_down()) {
                m_loop->wait_ready(std::min<runtime::Duration>(left, kPoll));
            } else {
                std::this_thread::sleep_for(std::min<runtime::Duration>(left, kPoll));
            }
        }
    }

    std::string load_target(std::string url) override { return url; }

    std::string page_bridge_function() const override { return std::string(chromium::k_page_bridge_function); }

protected:
    Result<void> start_engine() override {
        if (!chromium::testing::chromium_available()) {
            return fail("Chromium is not installed at {} (scripts/setup installs chromium-headless-shell)",
                        chromium::k_chromium_binary);
        }
        chromium::ChromiumEngineSettings settings;
        settings.root_cache_path = folders().cache_root;
        settings.switches = {{"log-file", (folders().root / "engine.log").string()}};
        settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                    "--disable-background-networking"};
        // The full chromium's headless mode instead of the shell, when asked.
        if (const char* binary = ::getenv("BC_CONTRACT_CHROMIUM_BINARY"); binary && *binary) settings.binary = binary;
        m_engine = chromium::ChromiumEngine::standalone(runtime::real_clock(), std::move(settings),
                                                        chromium::ChromiumEngine::StandaloneThread::caller);
        m_loop = dynamic_cast<StandaloneUiLoop*>(&m_engine->loop());
        if (m_loop == nullptr || !install_engine(m_engine)) {
            m_engine->shutdown();
            m_engine.reset();
            m_loop = nullptr;
            return fail("another engine is installed already");
        }
        return {};
    }

    void stop_engine() override {
        if (!m_engine) return;
        m_engine->shutdown();
        uninstall_engine();
        m_loop = nullptr;
        m_engine.reset();
        EXPECT_EQ(chromium::live_chromium_processes(), 0) << "a Chromium process outlived the engine";
        EXPECT_EQ(chromium::testing::own_children(), 0) << "a child process was not reaped";
    }

private:
    // Hears the answer of one call.
    class Answer final : public DevToolsMessageObserver {
    public:
        explicit Answer(int id) : m_id(id) {}
        void on_dev_tools_method_result(const RefPtr<Browser>&, int id, bool success,
                                        std::string_view result) override {
            if (id != m_id) return;
            auto parsed = json::parse(result);
            got = std::pair{success, parsed ? std::move(*parsed) : Json()};
        }
        std::optional<std::pair<bool, Json>> got;

    private:
        const int m_id;
    };

    // One DevTools call of the application's: whether it succeeded, and its
    // result; nothing when it was not sent or never answered.
    std::optional<std::pair<bool, Json>> call(const RefPtr<Browser>& browser, std::string_view method, Json params) {
        if (!browser) return std::nullopt;
        auto host = browser->host();
        const int id = m_next_call++;
        auto answer = make_ref<Answer>(id);
        auto registration = host->add_dev_tools_message_observer(answer);
        if (!registration) return std::nullopt;
        const Json message{{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
        if (!host->send_dev_tools_message(json::dump(message))) return std::nullopt;
        if (!run_until([&] { return answer->got.has_value(); }, std::chrono::milliseconds(10'000))) return std::nullopt;
        return answer->got;
    }

    // The most keys the /keys page has reported (its reports can overtake
    // each other).
    std::size_t keys_seen() const {
        std::size_t most = 0;
        for (const auto& hit : server().hits()) {
            if (hit.name != "keys") continue;
            const auto list = json::parse(hit.value);
            if (list && list->is_array()) most = std::max(most, list->size());
        }
        return most;
    }

    static int devtools_modifiers(std::uint32_t flags) {
        return ((flags & kEventFlagAltDown) ? 1 : 0) | ((flags & kEventFlagControlDown) ? 2 : 0) |
               ((flags & kEventFlagCommandDown) ? 4 : 0) | ((flags & kEventFlagShiftDown) ? 8 : 0);
    }

    // The harness's own call ids, apart from the cases'.
    int m_next_call = 1'900'000'000;

    // The longest wait between two looks at the case's condition.
    static constexpr runtime::Duration kPoll = std::chrono::milliseconds(2);

    std::shared_ptr<chromium::ChromiumEngine> m_engine;
    StandaloneUiLoop* m_loop = nullptr;
};

}  // namespace bc::platform::cef::contract
