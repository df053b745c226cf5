#pragma once

// The application as the benchmarks without a database run it: the
// dispatcher and the windows asked for, its loop on a thread of its own with
// the real clock; calls go in as a web view's invokes do.

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "util/json.hpp"

namespace bc::bench {

class ShellBenchApp {
public:
    explicit ShellBenchApp(const std::vector<std::string>& labels) {
        platform::shell::Builder builder;
        dispatch::install(builder);
        platform::shell::AppContext context;
        for (const auto& label : labels) {
            platform::shell::WindowConfig window;
            window.label = label;
            context.windows.push_back(window);
        }
        auto built = builder.build(std::move(context));
        if (!built) {
            error = built.error().to_string();
            return;
        }
        m_app.emplace(std::move(*built));
        handle.emplace(m_app->handle());
        std::promise<void> ready;
        auto ready_future = ready.get_future();
        m_loop = std::thread([this, &ready] {
            (void)m_app->run([&ready](const platform::shell::AppHandle&, platform::shell::RunEvent& event) {
                if (std::holds_alternative<platform::shell::ReadyEvent>(event)) ready.set_value();
            });
        });
        ready_future.wait();
    }
    ~ShellBenchApp() {
        if (m_loop.joinable()) {
            handle->exit(0);
            m_loop.join();
        }
    }
    ShellBenchApp(const ShellBenchApp&) = delete;
    ShellBenchApp& operator=(const ShellBenchApp&) = delete;

    // The reply of one call from `webview`; nullopt when it was not resolved.
    std::optional<Json> call(std::string command, Json payload, std::string webview = "main") const {
        std::promise<platform::shell::InvokeOutcome> promise;
        auto future = promise.get_future();
        handle->invoke({std::move(webview), std::move(command), std::move(payload)},
                       [&promise](platform::shell::InvokeOutcome outcome) { promise.set_value(std::move(outcome)); });
        auto outcome = future.get();
        if (outcome.kind != platform::shell::InvokeOutcome::Kind::Resolved) return std::nullopt;
        return std::move(outcome.value);
    }

    // The reply text of one call taken as the bridge takes it (ready text
    // passed on, a tree dumped); nullopt when it was not resolved.
    std::optional<std::string> call_text(std::string command, Json payload, std::string webview = "main") const {
        std::promise<platform::shell::InvokeOutcome> promise;
        auto future = promise.get_future();
        handle->invoke(
            {std::move(webview), std::move(command), std::move(payload)},
            [&promise](platform::shell::InvokeOutcome outcome) { promise.set_value(std::move(outcome)); },
            platform::shell::ReplyForm::Text);
        auto outcome = future.get();
        if (outcome.kind != platform::shell::InvokeOutcome::Kind::Resolved) return std::nullopt;
        return outcome.text ? std::move(*outcome.text).take() : json::dump(outcome.value);
    }

    std::string error;
    std::optional<platform::shell::AppHandle> handle;

private:
    std::optional<platform::shell::App> m_app;
    std::thread m_loop;
};

}  // namespace bc::bench
