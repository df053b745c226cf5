#include "plugins/audio/observer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "platform/os/audio/testing/pulse_bed.hpp"
#include "platform/shell/testing_running_app.hpp"

namespace bc::plugins::audio::output_volume {
namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;
using platform::os::audio::testing::PulseBed;
using types::audio::AudioState;
using types::error::Error;

constexpr const char* log_target = "brindlecourt_lib::plugins::audio";

std::string state_event(std::uint32_t volume, bool muted) {
    return json::dump(types::json_result::write_json(types::audio::AudioEvent::ok(AudioState{volume, muted})));
}

TEST(AudioStateJson, IsWrittenWithItsOwnKeysInTheEnvelope) {
    EXPECT_EQ(json::dump(bc::json::write(AudioState{100, true})), R"({"volume_percent":100,"is_muted":true})");
    EXPECT_EQ(state_event(37, false), R"({"status":"ok","data":{"volume_percent":37,"is_muted":false}})");
}

class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::forget_server();
        shell::testing::run_recording(run, "AudioEvent", "audio-event", log_target);
    }
    void TearDown() override {
        testing::stop_observing();
        run.reset();
        bed.reset();
        unsetenv("PULSE_SERVER");
    }
    void start_pulse() {
        if (auto missing = PulseBed::missing(); !missing.empty()) GTEST_SKIP() << missing;
        auto started = PulseBed::start();
        ASSERT_TRUE(started) << started.error().to_string();
        bed = std::move(*started);
    }
    std::size_t seen() const { return run->events().size(); }

    std::unique_ptr<PulseBed> bed;
    std::optional<shell::testing::RunningApp> run;
};

TEST_F(AudioTest, WritesAreReadBack) {
    start_pulse();
    using State = std::expected<AudioState, Error>;
    struct Case {
        std::uint32_t written;
        std::uint32_t read;
    };
    for (const auto& c : {Case{37, 37}, Case{250, 100}, Case{0, 0}}) {
        SCOPED_TRACE(c.written);
        ASSERT_TRUE(set_volume(c.written));
        EXPECT_EQ(get_audio_state(), State(AudioState{c.read, false}));
    }
    ASSERT_TRUE(set_mute(true));
    EXPECT_EQ(get_audio_state(), State(AudioState{0, true}));
}

TEST_F(AudioTest, WithoutAServerEveryCommandAnswers301WithTheErrorNumber) {
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    const auto expected = Error{301, "Failed to get default output device: OSStatus 6"};
    EXPECT_EQ(get_audio_state(), (std::expected<AudioState, Error>(std::unexpected(expected))));
    EXPECT_EQ(set_volume(40), (std::expected<void, Error>(std::unexpected(expected))));
    EXPECT_EQ(set_mute(true), (std::expected<void, Error>(std::unexpected(expected))));
    // No server has answered since start: the machine has none, said once.
    EXPECT_EQ(run->take_log(),
              std::vector<std::string>{"WARN [AUDIO_MACOS] Failed to get default output device: OSStatus 6"});
}

TEST_F(AudioTest, AServerThatWasThereAndWentAwayIsAnErrorAtEveryCall) {
    start_pulse();
    ASSERT_TRUE(get_audio_state());
    (void)run->take_log();
    bed->kill();
    const auto state = get_audio_state();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code, 301);
    const auto muted = set_mute(true);
    ASSERT_FALSE(muted);
    EXPECT_EQ(muted.error().code, 301);
    const auto lines = run->take_log();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.starts_with("ERROR [AUDIO_MACOS] Failed to get default output device: OSStatus ")) << line;
    }
}

TEST_F(AudioTest, TheObserverSendsTheStartStateEveryChangeAndASwitchOfTheDefaultSink) {
    start_pulse();
    ASSERT_TRUE(bed->pactl({"set-sink-volume", "second", "30%"}));
    testing::start_observing(run->app());
    EXPECT_EQ(run->event_after(0, state_event(100, false)), state_event(100, false));
    auto from = seen();
    ASSERT_TRUE(bed->pactl({"set-sink-volume", "first", "50%"}));
    EXPECT_EQ(run->event_after(from, state_event(50, false)), state_event(50, false));
    from = seen();
    ASSERT_TRUE(bed->pactl({"set-sink-mute", "first", "1"}));
    EXPECT_EQ(run->event_after(from, state_event(50, true)), state_event(50, true));
    from = seen();
    ASSERT_TRUE(bed->pactl({"set-default-sink", "second"}));
    EXPECT_EQ(run->event_after(from, state_event(30, false)), state_event(30, false));
    // The sink no longer watched sends nothing.
    from = seen();
    ASSERT_TRUE(bed->pactl({"set-sink-volume", "first", "70%"}));
    ASSERT_TRUE(bed->pactl({"set-sink-volume", "second", "40%"}));
    EXPECT_EQ(run->event_after(from, state_event(40, false)), state_event(40, false));
    for (const auto& event : run->events()) EXPECT_NE(json::dump(event), state_event(70, false));
}

TEST_F(AudioTest, AKilledServerAnswers301AtOnceAndTheObserverSendsAgainOnceItIsBack) {
    start_pulse();
    ASSERT_TRUE(set_volume(20));
    testing::start_observing(run->app());
    ASSERT_EQ(run->event_after(0, state_event(20, false)), state_event(20, false));
    bed->kill();
    const auto started = std::chrono::steady_clock::now();
    auto state = get_audio_state();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code, 301);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1100ms);
    const auto from = seen();
    ASSERT_TRUE(bed->restart());
    // The restarted server has its sinks at their first volume.
    EXPECT_EQ(run->event_after(from, state_event(100, false), 6s), state_event(100, false));
}

}  // namespace
}  // namespace bc::plugins::audio::output_volume
