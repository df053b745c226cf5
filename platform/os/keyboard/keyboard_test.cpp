/*
 * Checks keyboard layout reading at three levels: the parsers and the language table, the file
 * source in a temporary folder, and the display source on a private Xvfb. The parser tests are
 * tables whose rows run under SCOPED_TRACE, so a failure names its row. The watching tests share a
 * pattern: start a watcher that calls Changes::add, act inside Changes::after, then read the
 * layout again, because the notification itself carries no layout. Where Xvfb does not start, the
 * tests that need it are skipped rather than failed.
 */
#include "platform/os/keyboard/keyboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/os/keyboard/testing_xkb.hpp"

namespace bc::platform::os::keyboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the watcher's calls, which come on its own thread.
class Changes {
public:
    void add() {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    // True when at least one call follows `action` within 10 s.
    template <class F>
    bool after(F&& action) {
        // The count is taken before the action, so a call that arrives while the action still runs
        // is not missed: with 3 before and 4 by the time the wait begins, the predicate is already
        // true.
        int before = 0;
        {
            std::lock_guard lock(m_mutex);
            before = m_count;
        }
        // Runs without the lock, because add() needs it on the watcher's thread in the meantime.
        action();
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_count > before; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex; it only grows, so after() compares counts and never resets it.
    int m_count = 0;
};

struct FileCase {
    std::string name;
    std::string text;
    LayoutName expected;
};

TEST(KeyboardFile, TheFirstLayoutAndVariantAreTheLayout) {
    // The rows with a NUL byte give an explicit length, since a string built from the bare literal
    // would end at the NUL. 17 is X, NUL, Y and a newline (4) plus the 13 bytes of the layout
    // line.
    const std::vector<FileCase> cases = {
        {"Debian's quoted form", "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"us\"\nXKBVARIANT=\"\"\nXKBOPTIONS=\"\"\n", "us"},
        {"two layouts, the first counts", "XKBLAYOUT=\"ru,us\"\nXKBVARIANT=\"winkeys,\"\n", "ru(winkeys)"},
        {"a variant of the first", "XKBLAYOUT=us,ru\nXKBVARIANT=intl\n", "us(intl)"},
        {"single quotes, export, comment", "# keyboard\nexport XKBLAYOUT='gb' # mine\nXKBVARIANT='mac'\n", "gb(mac)"},
        {"spaces around the entry", "XKBLAYOUT=\" de , us\"\n", "de"},
        {"the last assignment wins", "XKBLAYOUT=us\nXKBLAYOUT=ru\n", "ru"},
        {"an empty layout", "XKBLAYOUT=\"\"\n", std::unexpected(ReadError::NoLayout)},
        {"a layout of only commas", "XKBLAYOUT=\",,\"\n", std::unexpected(ReadError::NoLayout)},
        {"no layout at all", "XKBMODEL=pc105\n", std::unexpected(ReadError::NoLayout)},
        {"the layout line holds a NUL byte", std::string("XKBLAYOUT=\"u\0s\"\n", 15),
         std::unexpected(ReadError::NoLayout)},
        {"a NUL elsewhere is harmless", std::string("X\0Y\nXKBLAYOUT=ru\n", 17), "ru"},
        {"CRLF lines", "XKBLAYOUT=\"au\"\r\n", "au"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_keyboard_file(c.text), c.expected);
    }
}

class KeyboardFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/bc-keyboard-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        // Only the path is set here; a test that has not called write() sees a missing file.
        file = folder / "keyboard";
    }
    void TearDown() override { fs::remove_all(folder); }
    void write(const std::string& text) {
        // Replaced by rename, as editors and dpkg do.
        const auto temporary = folder / "keyboard.new";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the rename makes the text visible.
        std::ofstream(temporary, std::ios::binary) << text;
        fs::rename(temporary, file);
    }
    fs::path folder;
    fs::path file;
};

TEST_F(KeyboardFolder, AMissingOrOversizedFileIsNoSource) {
    EXPECT_EQ(read_keyboard_file(file.string()), std::unexpected(ReadError::NoSource));
    // The layout line comes first, so a reader that merely cut the file short would still answer
    // ru; NoSource shows that the whole file is refused.
    write("XKBLAYOUT=ru\n" + std::string(1024 * 1024, '#'));
    EXPECT_EQ(read_keyboard_file(file.string()), std::unexpected(ReadError::NoSource));
    // 13 is the length of the layout line with its newline, which makes the file exactly
    // max_keyboard_file bytes long.
    write("XKBLAYOUT=ru\n" + std::string(max_keyboard_file - 13, '#'));
    EXPECT_EQ(read_keyboard_file(file.string()), LayoutName("ru")) << "exactly the bound is read";
    // The regular file has to go first, as a directory cannot be created over it.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(read_keyboard_file(file.string()), std::unexpected(ReadError::NoSource)) << "a folder";
}

TEST_F(KeyboardFolder, WithoutADisplayTheFileIsReadAndWatched) {
    write("XKBLAYOUT=us\n");
    Sources sources;
    sources.keyboard_file = file.string();
    EXPECT_EQ(read_layout(sources), LayoutName("us"));

    Changes changes;
    auto watcher = watch(sources, [&] { changes.add(); });
    ASSERT_TRUE(watcher) << watcher.error().to_string();
    std::ofstream(folder / "other") << "x";
    ASSERT_TRUE(changes.after([&] { write("XKBLAYOUT=ru\n"); }));
    EXPECT_EQ(read_layout(sources), LayoutName("ru"));
}

TEST(RulesNames, TheActiveGroupPicksItsLayoutAndVariant) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string value;
        int group;
        LayoutName expected;
    };
    // The s suffix keeps the embedded NULs. Layouts are the third string and variants the fourth,
    // matched by position: group 1 of "us,ru" with ",phonetic" gives ru(phonetic). The row with
    // four strings lacks the fifth and has no layout, while a fifth string without its closing NUL
    // is accepted.
    const std::vector<Case> cases = {
        {"the first group", "evdev\0pc105\0us,ru\0\0\0"s, 0, "us"},
        {"the second group", "evdev\0pc105\0us,ru\0\0\0"s, 1, "ru"},
        {"a variant of the second", "evdev\0pc105\0us,ru\0,phonetic\0grp:alt_shift_toggle\0"s, 1, "ru(phonetic)"},
        {"a group past the list falls to the first", "evdev\0pc105\0us\0\0\0"s, 3, "us"},
        {"without the trailing NUL", "evdev\0pc105\0gb\0mac\0grp:toggle"s, 0, "gb(mac)"},
        {"four strings", "evdev\0pc105\0us\0\0"s, 0, std::unexpected(ReadError::NoLayout)},
        {"an empty value", ""s, 0, std::unexpected(ReadError::NoLayout)},
        {"an empty layout list", "evdev\0pc105\0\0\0\0"s, 0, std::unexpected(ReadError::NoLayout)},
        {"over the bound", "evdev\0pc105\0us\0\0"s + std::string(max_rules_names, 'x') + "\0"s, 0,
         std::unexpected(ReadError::NoLayout)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_rules_names(c.value, c.group), c.expected);
    }
}

TEST(KeyboardLanguage, OnlyTheKnownLayoutsHaveALanguage) {
    // The match is exact: case and a leading space count, and a known layout with an unlisted
    // variant, such as us(dvorak), has no language.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"us", "EN"},
        {"us(intl)", "EN"},
        {"gb", "EN"},
        {"gb(mac)", "EN"},
        {"au", "EN"},
        {"ru", "RU"},
        {"ru(winkeys)", "RU"},
        {"ru(phonetic)", "RU"},
        {"ru(mac)", "RU"},
        {"US", std::nullopt},
        {"de", std::nullopt},
        {"us(dvorak)", std::nullopt},
        {"ru(typewriter)", std::nullopt},
        {"", std::nullopt},
        {" us", std::nullopt},
    };
    for (const auto& [layout, language] : cases) {
        SCOPED_TRACE(layout);
        EXPECT_EQ(language_of(layout), language);
    }
}

TEST(KeyboardDisplay, GroupSwitchesAndNewLayoutsOnXvfbAreSeenAndReported) {
    testing::Xvfb xvfb;
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    if (!testing::setxkbmap(xvfb.display(), {"-layout", "us,ru"})) GTEST_SKIP() << "setxkbmap is missing";
    Sources sources;
    sources.display = xvfb.display();
    // With no file to fall back on, a layout read below can only come from the display.
    sources.keyboard_file = "/nonexistent/keyboard";
    EXPECT_EQ(read_layout(sources), LayoutName("us"));

    // Declared before the watcher, so it is destroyed after it; the watcher's destructor joins the
    // thread that calls add().
    Changes changes;
    auto watcher = watch(sources, [&] { changes.add(); });
    ASSERT_TRUE(watcher) << watcher.error().to_string();
    // Counted from here: each switch is at least one notification.
    auto expect_switch = [&](auto&& action, const LayoutName& expected) {
        // An ASSERT inside the action leaves only that lambda, so the wait and the read below
        // still run.
        EXPECT_TRUE(changes.after(action));
        EXPECT_EQ(read_layout(sources), expected);
    };
    expect_switch([&] { ASSERT_TRUE(testing::lock_group(xvfb.display(), 1)); }, LayoutName("ru"));
    expect_switch([&] { ASSERT_TRUE(testing::lock_group(xvfb.display(), 0)); }, LayoutName("us"));
    expect_switch([&] { ASSERT_TRUE(testing::setxkbmap(xvfb.display(), {"-layout", "de"})); }, LayoutName("de"));
    // The arrow reaches through the result to the unique_ptr, so this destroys the watcher and
    // joins its thread while the server is still up.
    watcher->reset();
}

TEST(KeyboardDisplay, AServerThatComesBackIsWatchedAgain) {
    testing::IgnoreSigpipe ignore_sigpipe;
    // A number of the test's own, so that no other server takes it while ours is away.
    const std::string display = testing::unheld_display();
    ASSERT_FALSE(display.empty()) << "no free display number";
    // Optional, so that the server can be ended in the middle of the test and another started on
    // the same number.
    std::optional<testing::XvfbOn> first;
    first.emplace(display);
    if (!first->ready()) GTEST_SKIP() << "Xvfb did not start";
    Sources sources;
    sources.display = display;
    sources.keyboard_file = "/nonexistent/keyboard";
    // Short enough for many attempts to reconnect within the 10 s that after() waits.
    sources.reconnect_every = 100ms;
    Changes changes;
    auto watcher = watch(sources, [&] { changes.add(); });
    ASSERT_TRUE(watcher) << watcher.error().to_string();

    first.reset();
    EXPECT_EQ(read_layout(sources), std::unexpected(ReadError::NoSource)) << "no server, no file";
    std::optional<testing::XvfbOn> second;
    // Once back, the watch says so: the layout may be another now.
    EXPECT_TRUE(changes.after([&] {
        second.emplace(display);
        ASSERT_TRUE(second->ready());
    }));
    // The new server has not been given these layouts; without them group 1 would have no ru to
    // select.
    ASSERT_TRUE(testing::setxkbmap(display, {"-layout", "us,ru"}));
    EXPECT_TRUE(changes.after([&] { ASSERT_TRUE(testing::lock_group(display, 1)); }));
    EXPECT_EQ(read_layout(sources), LayoutName("ru"));
    watcher->reset();
}

TEST(KeyboardDisplay, AnUnreachableDisplayFallsBackToTheFile) {
    Sources sources;
    // Outside the 400 to 799 that unheld_display() hands out, so the test above cannot be holding
    // it.
    sources.display = ":987";
    sources.keyboard_file = "/nonexistent/keyboard";
    EXPECT_EQ(read_layout(sources), std::unexpected(ReadError::NoSource));
}

}  // namespace
}  // namespace bc::platform::os::keyboard
