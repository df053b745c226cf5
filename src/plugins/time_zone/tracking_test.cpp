#include "plugins/time_zone/tracking.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/shell/testing_running_app.hpp"

namespace bc::plugins::time_zone {
namespace {

namespace shell = platform::shell;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TimeZoneEvents : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bc-tz-plugin-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        shell::testing::RunningAppOptions options;
        options.capture_log = true;
        options.log_target = "brindlecourt_lib::plugins::time_zone";
        run.emplace(std::move(options));
        ASSERT_TRUE(run->app().event_registry().insert("TimeZoneChangeEvent", "time-zone-change-event"));
        run->app().listen("time-zone-change-event", [this](const shell::EventDelivery& delivery) {
            std::lock_guard lock(mutex);
            payloads.push_back(delivery.payload);
            changed.notify_all();
        });
    }
    void TearDown() override {
        system_zone::testing::stop_watching();
        run.reset();
        fs::remove_all(folder);
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return payloads.size() >= count; });
    }

    fs::path folder;
    std::optional<shell::testing::RunningApp> run;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> payloads;
};

TEST_F(TimeZoneEvents, AChangeSendsTheBarePayloadOfNow) {
    ASSERT_EQ(system_zone::testing::start_watching(run->app(), folder.string()), "");
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::ofstream(folder / "timezone") << "Etc/UTC\n";
    ASSERT_TRUE(wait_for(1));
    std::lock_guard lock(mutex);
    const auto& payload = payloads.front();
    ASSERT_TRUE(payload.is_object()) << payload.dump();
    EXPECT_EQ(payload.size(), 2u) << "no envelope: " << payload.dump();
    EXPECT_EQ(payload.begin().key(), "unixTimeMs");
    EXPECT_GE(payload["unixTimeMs"].get<std::int64_t>(), before);
    EXPECT_LE(payload["unixTimeMs"].get<std::int64_t>(), before + 10000);
    EXPECT_EQ(payload["utcOffsetMinutes"], current_payload().utc_offset_minutes);
}

TEST_F(TimeZoneEvents, WithoutTheApplicationHandleNothingIsSentAndTheLineIsLogged) {
    emit_time_zone_change(shell::WeakAppHandle{});
    run->settle();
    EXPECT_EQ(run->take_log(), std::vector<std::string>{"ERROR [emit_time_zone_change] AppHandle is not initialized"});
    std::lock_guard lock(mutex);
    EXPECT_TRUE(payloads.empty());
}

TEST_F(TimeZoneEvents, AFolderThatCannotBeWatchedIsReported) {
    EXPECT_EQ(system_zone::testing::start_watching(run->app(), (folder / "missing").string()),
              "watching " + (folder / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace bc::plugins::time_zone
