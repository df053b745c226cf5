/*
 * Compares whole argument vectors, logging flags and environments with expected lists, so a
 * missing, extra or misplaced entry fails. The code under test starts no process here: the user id
 * and the environment block are passed in by hand, and the profile folders need not exist. Tables
 * of cases run one function over many inputs, each row traced by its key value or name. The two
 * environment modes and the two binaries are checked against each other, because several flags
 * depend on the pair of mode and binary.
 */
#include "platform/cef/chromium/launch.hpp"

#include <gtest/gtest.h>

namespace bc::platform::cef::chromium {
namespace {

using Args = std::vector<std::string>;

// What a headless launch gives for a caller who is not root, with logging off and no switches. The
// space in the profile path stays bare, since each entry is one argument and no shell splits it.
const Args k_base_flags = {
    "/usr/lib/chromium/chromium-headless-shell",
    "--headless",
    "--disable-popup-blocking",
    "--remote-debugging-pipe",
    "--user-data-dir=/data/User Data/p1",
    "--no-first-run",
    "--no-default-browser-check",
    "--password-store=basic",
    "--disable-dev-shm-usage",
};

// Takes `a` by value, so the shared k_base_flags is copied and stays unchanged for the other
// tests.
Args concat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ChromiumLaunch, ArgumentsInOrderWithSwitchesAndNoLogFile) {
    ChromiumLaunch launch;
    // The "/./" must vanish: the path is normalised before it goes into --user-data-dir, giving
    // "/data/User Data/p1" as in k_base_flags.
    launch.user_data_dir = "/data/User Data/./p1";
    launch.log_severity = k_severity_warning;
    // "log-file" is skipped without an error, unlike the engine's own switches, which are refused.
    // A switch without a value gets no "=", and commas inside a value do not split it.
    launch.switches = {{"force-light-mode", std::nullopt},
                       {"lang", "ru-RU"},
                       {"accept-lang", "ru-RU,ru,en-US,en"},
                       {"log-file", "/logs/cef_logs_1.log"},
                       {"animation-duration-scale", "0"}};
    // Extra arguments are appended as they stand, dashes included, with no check of their names.
    launch.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"};

    struct Case {
        uid_t euid;
        Args expected;
    };
    const Args tail = {"--enable-logging=stderr",
                       "--log-level=1",
                       "--force-light-mode",
                       "--lang=ru-RU",
                       "--accept-lang=ru-RU,ru,en-US,en",
                       "--animation-duration-scale=0",
                       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"};
    // For root, --no-sandbox belongs between the base flags and the logging flags, so it is joined
    // in before the tail.
    for (const Case& c :
         {Case{1000, concat(k_base_flags, tail)}, Case{0, concat(concat(k_base_flags, {"--no-sandbox"}), tail)}}) {
        SCOPED_TRACE(c.euid);
        auto args = chromium_arguments(launch, c.euid);
        ASSERT_TRUE(args) << args.error().to_string();
        EXPECT_EQ(*args, c.expected);
    }
}

// Windowed mode drops --disable-popup-blocking along with --headless. It also adds no
// --disable-features, although the binary is the full browser, because that depends on headless
// mode too.
TEST(ChromiumLaunch, AWindowedChromiumRunsTheFullBrowserWithoutHeadless) {
    ChromiumLaunch launch;
    launch.binary = std::string(k_chromium_window_binary);
    launch.user_data_dir = "/data/Window";
    launch.mode = ChromiumMode::Windowed;
    launch.switches = {{"app", "data:text/html,<title>T</title>"}};
    auto args = chromium_arguments(launch, 1000);
    ASSERT_TRUE(args) << args.error().to_string();
    EXPECT_EQ(*args, (Args{"/usr/lib/chromium/chromium", "--remote-debugging-pipe", "--user-data-dir=/data/Window",
                           "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                           "--disable-dev-shm-usage", "--app=data:text/html,<title>T</title>"}));
}

TEST(ChromiumLaunch, TheFullBrowserHeadlessGetsItsFlagsAndKeepsTheCallersDisabledFeatures) {
    struct Case {
        const char* name;
        bool extensions;
        std::vector<ChromiumSwitch> switches;
        Args tail;
    };
    // In "merged" the caller's value goes first and ours follows after a comma. The joined switch
    // is written after the loop over the switches, so --lang precedes it even though the caller
    // gave it second.
    const Case cases[] = {
        {"plain", false, {}, {"--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup"}},
        {"extensions",
         true,
         {{"lang", "en-US"}},
         {"--enable-unsafe-extension-debugging", "--lang=en-US",
          "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup"}},
        {"merged",
         true,
         {{"disable-features", "Translate"}, {"lang", "en-US"}},
         {"--enable-unsafe-extension-debugging", "--lang=en-US",
          "--disable-features=Translate,WebUIOmniboxPopup,WebUIOmniboxAimPopup"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChromiumLaunch launch;
        launch.binary = std::string(k_chromium_window_binary);
        launch.user_data_dir = "/data/User Data/p1";
        launch.extensions = c.extensions;
        launch.switches = c.switches;
        auto args = chromium_arguments(launch, 1000);
        ASSERT_TRUE(args) << args.error().to_string();
        Args head = k_base_flags;
        // Only the program differs from the shell's base flags; what the full browser needs on top
        // is in the tail.
        head.front() = "/usr/lib/chromium/chromium";
        EXPECT_EQ(*args, concat(head, c.tail));
    }
    // The shell has neither the omnibox nor an extension system to open up.
    ChromiumLaunch shell;
    shell.user_data_dir = "/data/User Data/p1";
    // With no features of ours to merge, the caller's switch takes the ordinary path and keeps its
    // place and value.
    shell.switches = {{"disable-features", "Translate"}};
    auto args = chromium_arguments(shell, 1000);
    ASSERT_TRUE(args) << args.error().to_string();
    EXPECT_EQ(*args, concat(k_base_flags, {"--disable-features=Translate"}));
}

TEST(ChromiumLaunch, LoggingFlagsFollowTheSeverity) {
    struct Case {
        int severity;
        Args flags;
    };
    // Severity 0 has no constant and falls to the default branch, with the same flags as info.
    // Disable returns before even --enable-logging is added, hence the empty list.
    const Case cases[] = {
        {k_severity_verbose, {"--enable-logging=stderr", "--log-level=0", "--v=1"}},
        {k_severity_info, {"--enable-logging=stderr", "--log-level=0"}},
        {k_severity_warning, {"--enable-logging=stderr", "--log-level=1"}},
        {k_severity_error, {"--enable-logging=stderr", "--log-level=2"}},
        {k_severity_fatal, {"--enable-logging=stderr", "--log-level=3"}},
        {0, {"--enable-logging=stderr", "--log-level=0"}},
        {k_severity_disable, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.severity);
        EXPECT_EQ(chromium_logging_flags(c.severity), c.flags);
    }
}

TEST(ChromiumLaunch, RefusesSwitchesItCannotPassOn) {
    struct Case {
        std::string name;
        std::string error;
    };
    // The name's form is checked before the engine's list. "lang=x" fails on its '=', which would
    // otherwise let a name carry a value of its own.
    const Case cases[] = {
        {"", "invalid Chromium switch name: "},
        {"lang=x", "invalid Chromium switch name: lang=x"},
        {"--lang", "invalid Chromium switch name: --lang"},
        {"remote-debugging-port", "the Chromium switch remote-debugging-port is set by the engine"},
        {"user-data-dir", "the Chromium switch user-data-dir is set by the engine"},
        {"headless", "the Chromium switch headless is set by the engine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChromiumLaunch launch;
        // An empty folder would fail first, with another message, and the switch would never be
        // looked at.
        launch.user_data_dir = "/p";
        launch.switches = {{c.name, "1"}};
        auto args = chromium_arguments(launch, 1000);
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error().to_string(), c.error);
    }
}

TEST(ChromiumLaunch, EnvironmentKeepsOnlyHomePathLangAndXdg) {
    // "HOMEX" shows that names are matched whole, "broken" that an entry without '=' is skipped,
    // and the null pointer ends the walk.
    const char* env[] = {"HOME=/home/u",
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus",
                         "LANG=ru_RU.UTF-8",
                         "LC_ALL=C",
                         "XDG_RUNTIME_DIR=/run/user/1",
                         "XDG_CONFIG_HOME=/home/u/.config",
                         "DISPLAY=:0",
                         "PATH=/usr/local/bin:/usr/bin",
                         "HOMEX=1",
                         "broken",
                         nullptr};
    EXPECT_EQ(chromium_environment(env), (Args{"HOME=/home/u", "LANG=ru_RU.UTF-8", "XDG_RUNTIME_DIR=/run/user/1",
                                               "XDG_CONFIG_HOME=/home/u/.config", "PATH=/usr/local/bin:/usr/bin"}));
    const char* bare[] = {"HOME=/h", nullptr};
    // The default PATH is added after the walk, so it comes last.
    EXPECT_EQ(chromium_environment(bare), (Args{"HOME=/h", "PATH=/usr/bin:/bin"}));
    // A window also needs the desktop it is shown on.
    const char* desktop[] = {"WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/run/user/1/xauth", nullptr};
    // The desktop's variables keep their places among the others. LC_ALL is still left out, and
    // the UTF-8 LANG means no LC_CTYPE is added.
    EXPECT_EQ(chromium_environment(env, ChromiumMode::Windowed),
              (Args{"HOME=/home/u", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus", "LANG=ru_RU.UTF-8",
                    "XDG_RUNTIME_DIR=/run/user/1", "XDG_CONFIG_HOME=/home/u/.config", "DISPLAY=:0",
                    "PATH=/usr/local/bin:/usr/bin"}));
    EXPECT_EQ(chromium_environment(desktop, ChromiumMode::Windowed),
              (Args{"WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/run/user/1/xauth", "PATH=/usr/bin:/bin",
                    "LC_CTYPE=C.UTF-8"}));
    // A window reads file names as UTF-8 whatever LANG says of its messages.
    struct Case {
        const char* lang;
        bool utf8;
    };
    // The codeset is what stands between the dot and '@', lowercased and without dashes:
    // "UTF-8@latin" gives "utf8", "UTF-16" gives "utf16". "LANG=utf8" has no dot, so it names no
    // codeset.
    const Case cases[] = {
        {"LANG=de_DE.UTF-8", true}, {"LANG=C.utf8", true}, {"LANG=sr_RS.UTF-8@latin", true},
        {"LANG=C", false},          {"LANG=POSIX", false}, {"LANG=de_DE.ISO-8859-1", false},
        {"LANG=", false},           {"LANG=utf8", false},  {"LANG=en_US.UTF-16", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        const char* one[] = {c.lang, "PATH=/bin", nullptr};
        Args want{c.lang, "PATH=/bin"};
        // Added after everything copied; LANG itself is passed on unchanged.
        if (!c.utf8) want.emplace_back("LC_CTYPE=C.UTF-8");
        EXPECT_EQ(chromium_environment(one, ChromiumMode::Windowed), want);
        EXPECT_EQ(chromium_environment(one), (Args{c.lang, "PATH=/bin"})) << "the engine's own is left as it is";
    }
}

}  // namespace
}  // namespace bc::platform::cef::chromium
