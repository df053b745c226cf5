#pragma once

// For tests: an application whose loop runs on a thread of its own, so the
// test thread can call window operations (which then go through the main
// thread and wait) and inject input like the user would.
//
//   auto loop = testing::LoopThread::start(std::move(builder), context);
//   const AppHandle& app = loop->app();
//   ...
//   loop.reset();  // exits the loop (code 0) and joins the thread

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/shell/app.hpp"

namespace bc::platform::shell::testing {

class LoopThread {
public:
    // Builds the application and runs its loop on a new thread until Ready
    // was delivered. Nothing (and a failed build or run) when it cannot.
    static std::unique_ptr<LoopThread> start(Builder builder, AppContext context, RunEventHandler handler = {}) {
        auto built = builder.build(std::move(context));
        if (!built) return nullptr;
        auto loop = std::unique_ptr<LoopThread>(new LoopThread(std::move(*built)));
        std::promise<void> ready;
        auto is_ready = ready.get_future();
        loop->m_thread = std::thread([&loop_ref = *loop, ready = std::move(ready), handler = std::move(handler)]() mutable {
            bool signalled = false;
            loop_ref.m_result = loop_ref.m_app.run([&](const AppHandle& app, RunEvent& event) {
                if (handler) handler(app, event);
                if (!signalled && std::holds_alternative<ReadyEvent>(event)) {
                    signalled = true;
                    ready.set_value();
                }
            });
            if (!signalled) ready.set_value();
        });
        if (is_ready.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
        return loop;
    }

    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    ~LoopThread() {
        if (m_app.handle().is_running()) m_app.handle().exit(0);
        if (m_thread.joinable()) m_thread.join();
    }

    const AppHandle& app() const { return m_app.handle(); }
    // Runs `step` on the main thread and waits for it.
    void on_main(std::function<void()> step) const { (void)m_app.handle().call_on_main(std::move(step)); }

private:
    explicit LoopThread(App app) : m_app(std::move(app)) {}

    App m_app;
    std::thread m_thread;
    std::optional<Result<int>> m_result;
};

}  // namespace bc::platform::shell::testing
