/*
 * Checks the percent rounding on plain numbers, and the connection against a real pulseaudio that
 * each PulseTest starts for itself. The bed points PULSE_SERVER at its own socket and the calls
 * find the server through that variable, so the tests pass no address. The process-wide functions
 * are taken through writes, a switch of the default sink, a killed server and no server; the
 * subscription test opens a connection of its own.
 */
#include "platform/os/audio/audio.hpp"

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/os/audio/testing/pulse_bed.hpp"

namespace bc::platform::os::audio {
namespace {

using namespace std::chrono_literals;
using testing::PulseBed;

TEST(VolumePercentOf, RoundsHalvesAwayFromZeroAndClamps) {
    struct Case {
        double scalar;
        std::uint32_t expected;
    };
    // 0.125 is exact in binary, so its 12.5 is a true half: away from zero gives 13, where
    // rounding to even would give 12.
    const Case cases[] = {{0.004, 0},   {0.006, 1}, {0.125, 13}, {0.5, 50}, {0.994, 99},
                          {0.996, 100}, {1.0, 100}, {1.01, 100}, {-0.1, 0}, {std::nan(""), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        EXPECT_EQ(volume_percent_of(c.scalar), c.expected);
    }
}

class PulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests use
        // `bed` unchecked.
        if (auto missing = PulseBed::missing(); !missing.empty()) GTEST_SKIP() << missing;
        auto started = PulseBed::start();
        ASSERT_TRUE(started) << started.error().to_string();
        bed = std::move(*started);
    }
    std::unique_ptr<PulseBed> bed;
};

TEST_F(PulseTest, TheDefaultSinkReadsBackWhatWasWritten) {
    auto sink = default_sink();
    ASSERT_TRUE(sink);
    EXPECT_EQ(volume_percent_of(sink->volume), 100u);
    EXPECT_FALSE(sink->muted);
    const auto first = sink->index;

    struct Case {
        std::uint32_t written, read;
    };
    for (const auto& c : {Case{37, 37}, Case{250, 100}, Case{0, 0}, Case{1, 1}}) {
        SCOPED_TRACE(c.written);
        ASSERT_TRUE(set_volume(c.written));
        sink = default_sink();
        ASSERT_TRUE(sink);
        EXPECT_EQ(volume_percent_of(sink->volume), c.read);
    }
    ASSERT_TRUE(set_mute(true));
    EXPECT_TRUE(default_sink()->muted);
    ASSERT_TRUE(set_mute(false));
    EXPECT_FALSE(default_sink()->muted);

    // The loop left the first sink at 1 %, so the 100 read below shows that the volume comes from
    // the new default.
    ASSERT_TRUE(bed->pactl({"set-default-sink", "second"}));
    sink = default_sink();
    ASSERT_TRUE(sink);
    EXPECT_NE(sink->index, first);
    EXPECT_EQ(volume_percent_of(sink->volume), 100u);
}

TEST_F(PulseTest, AKilledServerFailsTheNextCallAtOnceAndARestartedOneAnswersAgain) {
    // Makes the shared connection before the kill, so that an established one is lost.
    ASSERT_TRUE(default_sink());
    bed->kill();
    const auto started = std::chrono::steady_clock::now();
    auto sink = default_sink();
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().step, AudioFailure::Step::Device);
    EXPECT_TRUE(sink.error().code == PA_ERR_CONNECTIONREFUSED || sink.error().code == PA_ERR_CONNECTIONTERMINATED)
        << pa_strerror(sink.error().code);
    // The 1 s bound of an operation plus 100 ms of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1100ms);
    ASSERT_TRUE(bed->restart());
    EXPECT_TRUE(default_sink());
}

TEST(PulseWithoutServer, EveryCallIsTheDeviceFailureWithTheServersErrorNumber) {
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    // `channels` stays 0 and is compared too, so a failure of the Write step would not match.
    const auto expected = AudioFailure{AudioFailure::Step::Device, PA_ERR_CONNECTIONREFUSED};
    EXPECT_EQ(default_sink().error(), expected);
    EXPECT_EQ(set_volume(40).error(), expected);
    EXPECT_EQ(set_mute(true).error(), expected);
    unsetenv("PULSE_SERVER");
}

TEST_F(PulseTest, TheSubscriptionReportsADefaultSinkSwitchAndAVolumeChange) {
    auto connection = Connection::open();
    ASSERT_TRUE(connection);
    std::mutex mutex;
    std::condition_variable woken;
    std::vector<Change> changes;
    ASSERT_TRUE((*connection)->subscribe([&](Change change, std::uint32_t) {
        std::lock_guard lock(mutex);
        changes.push_back(change);
        woken.notify_all();
    }));
    const auto reported = [&](Change wanted) {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a change that arrived before this call still
        // counts.
        const bool seen = woken.wait_for(lock, 10s, [&] {
            return std::find(changes.begin(), changes.end(), wanted) != changes.end();
        });
        // Reports recorded up to here must not satisfy the next wait.
        changes.clear();
        return seen;
    };
    ASSERT_TRUE(bed->pactl({"set-default-sink", "second"}));
    EXPECT_TRUE(reported(Change::Server));
    ASSERT_TRUE(bed->pactl({"set-sink-volume", "second", "50%"}));
    EXPECT_TRUE(reported(Change::Sink));
}

}  // namespace
}  // namespace bc::platform::os::audio
