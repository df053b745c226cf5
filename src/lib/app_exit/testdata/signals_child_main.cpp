// The child process of the exit's signal tests (signals_test.cpp), a program
// of its own so that it starts fresh, without the test runner's threads:
//   bc_exit_signals_child one|repeated <ready fd> <root folder>
// runs an application that a termination signal should end.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "bindings/testing_registry.hpp"
#include "lib/app_exit/exit.hpp"
#include "lib/app_exit/signals.hpp"
#include "platform/shell/app.hpp"
#include "util/log.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace ex = bc::app_exit::exit;
using namespace std::chrono_literals;

// Counts the exit's duplicate warnings in the child.
class SignalsChildLogger final : public bc::log::Logger {
public:
    bool enabled(bc::log::Level, std::string_view) const override { return true; }
    void log(const bc::log::Record& record) override {
        if (record.message == "[app_exit] shutdown already started; ignoring duplicate request: termination-signal") {
            {
                std::lock_guard lock(m_mutex);
                ++m_duplicates;
            }
            m_cv.notify_all();
        }
        if (record.message == "[app_exit] shutdown started: termination-signal") m_started = true;
    }
    void flush() override {}
    bool wait_for_duplicates(int count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] { return m_duplicates >= count; });
    }
    int duplicates() {
        std::lock_guard lock(m_mutex);
        return m_duplicates;
    }
    std::atomic<bool> m_started{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_duplicates = 0;
};

enum class SignalsChildPlan { OneSignal, RepeatedSignals };

// Runs an application, blocking the signals first thing, as main does.
// Reports on `ready_fd` once the loop runs, and ends with 40 + the stored
// exit code + 10 * the duplicate warnings seen, or 30 when the exit did not
// start from the signal.
int signals_child_main(SignalsChildPlan plan, int ready_fd, const std::filesystem::path& root) {
    bc::app_exit::signals::block_termination_signals();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    auto logger = std::make_shared<SignalsChildLogger>();
    bc::log::testing::replace_logger(logger, bc::log::Level::Trace);
    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    context.windows.push_back(main);
    shell::Builder builder;
    auto app = std::move(builder).build(std::move(context));
    if (!app) return 20;
    const shell::AppHandle handle = app->handle();
    if (!bc::bindings::testing::register_typed_events(handle)) return 20;
    handle.listen("app-exit-prepare-requested", [&](const shell::EventDelivery& d) {
        if (plan == SignalsChildPlan::RepeatedSignals) {
            // The exit is in Preparing: SIGINT is a duplicate; the signals
            // after it must neither kill the process nor start anything.
            ::kill(::getpid(), SIGINT);
            (void)logger->wait_for_duplicates(1);
            ::kill(::getpid(), SIGINT);
            ::kill(::getpid(), SIGTERM);
        }
        ex::ack_prepare(d.payload["requestId"].get<std::uint64_t>(), true);
    });
    bc::app_exit::signals::install_termination_handler(handle);
    auto ran = app->run([ready_fd](const shell::AppHandle&, shell::RunEvent& event) {
        if (std::holds_alternative<shell::ReadyEvent>(event)) {
            const char byte = 'r';
            (void)::write(ready_fd, &byte, 1);
        }
    });
    if (!ran || !logger->m_started) return 30;
    return 40 + ex::process_exit_code(50) + 10 * logger->duplicates();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string_view mode = argv[1];
    if (mode != "one" && mode != "repeated") return 2;
    const SignalsChildPlan plan = mode == "one" ? SignalsChildPlan::OneSignal : SignalsChildPlan::RepeatedSignals;
    return signals_child_main(plan, std::atoi(argv[2]), argv[3]);
}
