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
// loaded as it is. The test resolver rules resolve no host but 127.0.0.1.
//
// stop_engine checks what a run must leave behind: no Chromium process and
// no child of ours (each process is reaped at shutdown).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

    std::optional<std::string> missing(Capability capability) const override {
        // Headless: no user at a keyboard, and no prompt is ever shown.
        if (capability == Capability::key_input) return "headless Chromium takes no key input from a user";
        if (capability == Capability::permission_prompts) return "headless Chromium shows no permission prompt";
        // context menu
        if (capability == Capability::context_menu) return "Chromium builds its menu from the page, not from given items";
        return std::nullopt;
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
    // The longest wait between two looks at the case's condition.
    static constexpr runtime::Duration kPoll = std::chrono::milliseconds(2);

    std::shared_ptr<chromium::ChromiumEngine> m_engine;
    StandaloneUiLoop* m_loop = nullptr;
};

}  // namespace bc::platform::cef::contract
