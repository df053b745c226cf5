#pragma once

// For the tools' tests: the model engine installed as the process's engine,
// its UI thread a thread of the test, pumped until stop(); the tabs the test
// opened are closed and the tab core reset there.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "runtime/clock.hpp"

namespace bc::plugins::agent::tools::testing {

class ModelUiThread {
public:
    // Fails the test when the engine cannot be installed.
    void start() {
        std::promise<std::shared_ptr<platform::cef::model::ModelEngine>> made;
        auto engine = made.get_future();
        m_ui = std::jthread([this, &made](std::stop_token stop) {
            auto ui_engine = platform::cef::model::ModelEngine::standalone(runtime::real_clock());
            const bool installed = platform::cef::install_engine(ui_engine);
            made.set_value(installed ? ui_engine : nullptr);
            while (!stop.stop_requested() || !m_drained.load()) {
                ui_engine->pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ui_engine->shutdown();
            ui_engine->pump();
            (void)platform::cef::uninstall_engine();
        });
        m_engine = engine.get();
        ASSERT_TRUE(m_engine);
    }
    void stop() {
        if (!m_ui.joinable()) return;
        const auto tabs = browser::services::installed()->tabs;
        for (const auto& id : tabs->ids()) (void)browser::store::close_tab(*tabs, id);
        browser::services::installed()->request_contexts->drop_all_for_exit();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_drained = true;
        m_ui.request_stop();
        m_ui.join();
        m_engine.reset();
        // A fresh registry in, the last one emptied.
        browser::services::install(browser::services::make_services());
    }
    platform::cef::model::ModelEngine& engine() const { return *m_engine; }

private:
    std::atomic<bool> m_drained{false};
    std::jthread m_ui;
    std::shared_ptr<platform::cef::model::ModelEngine> m_engine;
};

}  // namespace bc::plugins::agent::tools::testing
