#include "plugins/browser/ui_thread/ui_thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/shell/app.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::browser::ui_thread {
namespace {

namespace shell = platform::shell;

TEST(RunOnAppMain, ClosuresRunOnTheMainThreadInOrderAfterTheSender) {
    shell::Builder builder;
    auto app = builder.build(shell::AppContext{});
    ASSERT_TRUE(app);
    const shell::AppHandle h = app->handle();
    shell::testing::clear_global_app_handle();
    ASSERT_TRUE(shell::set_global_app_handle(h));
    std::vector<std::string> order;
    auto code = app->run([&](const shell::AppHandle& handle, shell::RunEvent& event) {
        if (!std::holds_alternative<shell::ReadyEvent>(event)) return;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(run_on_app_main([&order, i, handle] {
                order.push_back(fmt::format("{}{}", i, handle.is_main_thread() ? "" : " off main"));
                if (i == 2) handle.exit(0);
            }));
        }
        order.push_back("sender returned");
    });
    ASSERT_TRUE(code);
    shell::testing::clear_global_app_handle();
    EXPECT_EQ(order, (std::vector<std::string>{"sender returned", "0", "1", "2"}));
}

TEST(RunOnAppMain, WithoutTheApplicationHandleClosuresAreDroppedAndLogged) {
    auto logger = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logger, log::Level::Debug);
    shell::testing::clear_global_app_handle();
    std::promise<void> destroyed;
    struct Signal {
        std::promise<void>* p;
        ~Signal() {
            if (p) p->set_value();
        }
        Signal(std::promise<void>* q) : p(q) {}
        Signal(Signal&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    };
    bool ran = false;
    EXPECT_TRUE(run_on_app_main([s = Signal(&destroyed), &ran] { ran = true; }));
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(ran);
    std::vector<std::string> lines;
    for (const auto& r : logger->records()) lines.push_back(r.message);
    EXPECT_EQ(lines, std::vector<std::string>{"run_on_app_main: APP_HANDLE is not set, dropping task"});
}

}  // namespace
}  // namespace bc::plugins::browser::ui_thread
