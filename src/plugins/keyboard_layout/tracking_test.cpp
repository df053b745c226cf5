#include "plugins/keyboard_layout/tracking.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/os/keyboard/testing_xkb.hpp"
#include "platform/shell/testing_running_app.hpp"

namespace bc::plugins::keyboard_layout::input_source {
namespace {

namespace shell = platform::shell;
namespace keyboard = platform::os::keyboard;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::error::Error;
using types::keyboard_layout::KeyboardLayout;

class KeyboardLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bc-keyboard-plugin-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        sources.keyboard_file = (folder / "keyboard").string();
        run.emplace(shell::testing::RunningAppOptions{});
        ASSERT_TRUE(run->app().event_registry().insert("LangChangeEvent", "lang-change-event"));
        run->app().listen("lang-change-event", [this](const shell::EventDelivery& delivery) {
            std::lock_guard lock(mutex);
            payloads.push_back(json::dump(delivery.payload));
            changed.notify_all();
        });
    }
    void TearDown() override {
        testing::stop_watching();
        run.reset();
        fs::remove_all(folder);
    }
    void write(const std::string& text) {
        std::ofstream(folder / "keyboard.new", std::ios::binary) << text;
        fs::rename(folder / "keyboard.new", folder / "keyboard");
    }
    // The next event's JSON after `action`, or "" after 10 s.
    template <class F>
    std::string next_event(F&& action) {
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = payloads.size();
        }
        action();
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return payloads.size() > before; })) return "";
        return payloads.back();
    }

    // Servers end before the watcher does.
    keyboard::testing::IgnoreSigpipe ignore_sigpipe;
    fs::path folder;
    keyboard::Sources sources;
    std::optional<shell::testing::RunningApp> run;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> payloads;
};

TEST_F(KeyboardLayoutTest, TheFileSourceAnswersTheLanguageOrTheErrorOfEachCase) {
    using Answer = std::expected<KeyboardLayout, Error>;
    struct Case {
        std::string name;
        std::optional<std::string> text;  // none: no file
        Answer expected;
    };
    const std::vector<Case> cases = {
        {"us", "XKBLAYOUT=\"us\"\n", KeyboardLayout{"EN"}},
        {"ru with its variant", "XKBLAYOUT=\"ru,us\"\nXKBVARIANT=\"winkeys\"\n", KeyboardLayout{"RU"}},
        {"a layout outside the table", "XKBLAYOUT=\"de\"\n",
         std::unexpected(Error{101, "Unregistered language keyboard layout"})},
        {"an empty layout", "XKBLAYOUT=\"\"\n", std::unexpected(Error{303, "Failed to parse keyboard layout"})},
        {"NUL bytes in the layout", std::string("XKBLAYOUT=\"r\0u\"\n", 16),
         std::unexpected(Error{303, "Failed to parse keyboard layout"})},
        {"a file of 1 MiB", "XKBLAYOUT=us\n" + std::string(1 << 20, '#'),
         std::unexpected(Error{302, "Failed to execute command"})},
        {"no file and no display", std::nullopt, std::unexpected(Error{302, "Failed to execute command"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(folder / "keyboard", ignored);
        if (c.text) write(*c.text);
        EXPECT_EQ(get_keyboard_layout(sources), c.expected);
    }
}

TEST_F(KeyboardLayoutTest, EveryRewriteOfTheFileSendsTheEnvelope) {
    write("XKBLAYOUT=us\n");
    ASSERT_EQ(testing::start_watching(run->app(), sources), "");
    EXPECT_EQ(next_event([&] { write("XKBLAYOUT=ru\n"); }), R"({"status":"ok","data":{"language":"RU"}})");
    EXPECT_EQ(next_event([&] { write("XKBLAYOUT=de\n"); }),
              R"({"status":"err","data":{"code":101,"message":"Unregistered language keyboard layout"}})");
}

TEST_F(KeyboardLayoutTest, EachGroupSwitchOnTheDisplaySendsTheNewLanguage) {
    keyboard::testing::Xvfb xvfb;
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    if (!keyboard::testing::setxkbmap(xvfb.display(), {"-layout", "us,ru"})) GTEST_SKIP() << "setxkbmap is missing";
    sources.display = xvfb.display();
    ASSERT_EQ(testing::start_watching(run->app(), sources), "");
    EXPECT_EQ(get_keyboard_layout(), (std::expected<KeyboardLayout, Error>(KeyboardLayout{"EN"})));
    EXPECT_EQ(next_event([&] { ASSERT_TRUE(keyboard::testing::lock_group(xvfb.display(), 1)); }),
              R"({"status":"ok","data":{"language":"RU"}})");
    EXPECT_EQ(next_event([&] { ASSERT_TRUE(keyboard::testing::lock_group(xvfb.display(), 0)); }),
              R"({"status":"ok","data":{"language":"EN"}})");
    const auto german = next_event([&] {
        ASSERT_TRUE(keyboard::testing::setxkbmap(xvfb.display(), {"-layout", "de"}));
    });
    EXPECT_EQ(german, R"({"status":"err","data":{"code":101,"message":"Unregistered language keyboard layout"}})");
}

TEST_F(KeyboardLayoutTest, AServerThatGoesAwayLeavesTheProcessAndTheFileAnswer) {
    write("XKBLAYOUT=ru\n");
    {
        // A number of the test's own: a server of another test on the number
        // ours left would answer in its place.
        const std::string display = keyboard::testing::unheld_display();
        ASSERT_FALSE(display.empty()) << "no free display number";
        keyboard::testing::XvfbOn xvfb(display);
        if (!xvfb.ready()) GTEST_SKIP() << "Xvfb did not start";
        sources.display = display;
        ASSERT_EQ(testing::start_watching(run->app(), sources), "");
        EXPECT_EQ(get_keyboard_layout(), (std::expected<KeyboardLayout, Error>(KeyboardLayout{"EN"})));
    }
    // The watcher's connection is dead now; reads fall back to the file.
    EXPECT_EQ(get_keyboard_layout(), (std::expected<KeyboardLayout, Error>(KeyboardLayout{"RU"})));
    testing::stop_watching();
}

}  // namespace
}  // namespace bc::plugins::keyboard_layout::input_source
