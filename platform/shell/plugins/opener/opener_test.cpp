/*
 * Drives the plugin through invoke, with a live App and a small program in place of the desktop's
 * opener. The fixture steers that program through environment variables, which the child inherits
 * at spawn, and reads back the log it writes. Tests compare both the answer the page would get and
 * the recorded arguments, so a refusal that still ran something would show. The last test
 * exercises the glob matcher alone, without the fixture.
 */
#include "platform/shell/plugins/opener/opener.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>

#include "platform/shell/app.hpp"
#include "platform/shell/paths/testing_paths_folder.hpp"

namespace bc::platform::shell::opener {
namespace {

using paths::testing::PathsFolder;

// The opener's scope values as the permission table holds them.
constexpr std::array<ScopeItemValue, 2> opener_agent_urls{{{"url", "http://*"}, {"url", "https://*"}}};
// The agent's own list has no mailto or tel, so when its calls admit those, the value came from
// this global list.
constexpr std::array<ScopeItemValue, 4> opener_global_urls{
    {{"url", "mailto:*"}, {"url", "tel:*"}, {"url", "http://*"}, {"url", "https://*"}}};
// The second pattern is needed for the app's own folder below the hidden .local, because the tests
// expect "**" alone not to reach hidden names such as .ssh.
constexpr std::array<ScopeItemValue, 2> opener_any_path{{{"path", "**"}, {"path", "$APPLOCALDATA/**"}}};
// The scopes are handed over by address, so they live at namespace level and outlast each
// CallScopes built from them.
const PermissionScope opener_agent_scope{opener_agent_urls, {}};
const PermissionScope opener_global_scope{opener_global_urls, {}};
const PermissionScope opener_path_scope{opener_any_path, {}};

// Command scope and global scope together: a target may be admitted by a value from either one.
CallScopes agent_scopes() {
    CallScopes scopes;
    scopes.add_command_scope(&opener_agent_scope);
    scopes.set_global_scope(&opener_global_scope);
    return scopes;
}

// The global scope alone, which holds only "url" values. An open_path call made with it therefore
// has no path to match and is refused.
CallScopes primary_scopes() {
    CallScopes scopes;
    scopes.set_global_scope(&opener_global_scope);
    return scopes;
}

// The "path" values come from the command scope; the global one adds nothing for open_path.
CallScopes open_path_scopes() {
    CallScopes scopes;
    scopes.add_command_scope(&opener_path_scope);
    scopes.set_global_scope(&opener_global_scope);
    return scopes;
}

// Runs the plugin with a fake opener that records its arguments.
class OpenerTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process and outlives a test. Exit status and sleep are
    // cleared here because the failing-program test leaves them set, and the next test would
    // inherit them.
    void SetUp() override {
        ASSERT_FALSE(m_folder.path().empty());
        m_log = m_folder.path() / "opened.log";
        ::setenv("BC_FAKE_OPENER_LOG", m_log.c_str(), 1);
        ::unsetenv("BC_FAKE_OPENER_EXIT");
        ::unsetenv("BC_FAKE_OPENER_SLEEP_MS");
        Builder builder;
        m_app.emplace(std::move(*builder.build({})));
        WindowConfig config;
        config.label = "main";
        config.focus = false;
        // The window must exist before any call, since call dereferences the webview labelled
        // "main".
        ASSERT_TRUE(m_app->handle().create_window(config));
    }
    void TearDown() override { ::unsetenv("BC_FAKE_OPENER_LOG"); }

    // The default wait of ten seconds leaves the fake ample time to exit, so its status reaches
    // the answer. A test of the deadline passes a shorter one.
    std::unique_ptr<Plugin> plugin(std::filesystem::path program = BC_FAKE_OPENER,
                                   std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        OpenerSettings settings;
        settings.program = std::move(program);
        // HOME points into the temporary folder, so $APPLOCALDATA resolves to
        // .local/share/org.example.app inside it and not to the user's real data.
        settings.folders =
            paths::FolderQuery{"org.example.app", paths::testing::paths_environment({{"HOME", m_folder.path()}})};
        settings.wait_for_exit = wait;
        return opener_plugin(std::move(settings));
    }

    InvokeOutcome call(Plugin& plugin, std::string command, Json args, CallScopes scopes) const {
        // The answer arrives on another thread. The resolver's closure shares ownership of the
        // promise, so an answer that comes after the timeout below still finds it alive.
        auto promise = std::make_shared<std::promise<InvokeOutcome>>();
        auto future = promise->get_future();
        Invoke invoke{InvokeMessage{command, std::string("opener"), std::move(args), *m_app->handle().webview("main")},
                      make_resolver(command, [promise](InvokeOutcome outcome) { promise->set_value(outcome); }),
                      scopes};
        EXPECT_TRUE(plugin.invoke(std::move(invoke)));
        // Twenty seconds is twice the plugin's default wait, so running out means no answer came,
        // not a slow program.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

    // Each recorded run: its arguments.
    std::vector<std::vector<std::string>> opened() const {
        // If nothing ran, the log does not exist, the stream reads as empty and the result has no
        // runs.
        std::ifstream in(m_log, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::vector<std::string>> runs;
        std::vector<std::string> args;
        std::string arg;
        for (const char c : text) {
            // A newline closes a record only between arguments, as each argument ends with NUL.
            // The bytes "ab", NUL, newline give one run with the argument "ab"; a newline after
            // the first byte of an argument stays part of it.
            if (c == '\n' && arg.empty()) {
                runs.push_back(std::move(args));
                args.clear();
            } else if (c == '\0') {
                args.push_back(std::move(arg));
                arg.clear();
            } else {
                arg += c;
            }
        }
        // A record without its closing newline is left out.
        return runs;
    }

    PathsFolder m_folder;
    std::filesystem::path m_log;
    std::optional<App> m_app;
};

TEST_F(OpenerTest, UrlsAreAdmittedByTheirGlobsAndArriveAsOneArgument) {
    const auto opener = plugin();
    struct Case {
        std::string who;
        CallScopes scopes;
        std::string url;
        bool admitted;
    };
    // Holds a space and characters a shell would act on. It is admitted by its prefix and must
    // come back unchanged as a single argument.
    const std::string hostile = "https://a.example/p?q=;$(touch /tmp/x)&b c|d`e`";
    // The length 22 covers 18 bytes of URL, the NUL and "--x". Without it the literal would stop
    // at the NUL and become an ordinary URL that is admitted. The upper-case scheme is refused
    // because patterns keep their case.
    const std::vector<Case> cases = {
        {"agent", agent_scopes(), "mailto:someone@example.org", true},
        {"agent", agent_scopes(), "tel:+15550100", true},
        {"agent", agent_scopes(), "http://a.example/x", true},
        {"agent", agent_scopes(), "https://a.example/x/y?z#w", true},
        {"agent", agent_scopes(), hostile, true},
        {"agent", agent_scopes(), "HTTPS://a.example/", false},
        {"agent", agent_scopes(), "file:///etc/passwd", false},
        {"agent", agent_scopes(), "javascript:alert(1)", false},
        {"agent", agent_scopes(), "--help", false},
        {"agent", agent_scopes(), "", false},
        {"main", primary_scopes(), "mailto:someone@example.org", true},
        {"main", primary_scopes(), "https://a.example/", true},
        {"main", primary_scopes(), "ftp://a.example/", false},
        {"main", primary_scopes(), std::string("https://a.example/\0--x", 22), false},
        {"no scope", CallScopes{}, "https://a.example/", false},
    };
    // Only admitted URLs are added. Each call waits for its answer before the next starts, so the
    // log order matches the case order.
    std::vector<std::vector<std::string>> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who + " " + c.url);
        const auto outcome = call(*opener, "open_url", Json{{"url", c.url}}, c.scopes);
        if (c.admitted) {
            EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Resolved) << outcome.value.dump();
            expected.push_back({c.url});
        } else {
            EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Rejected);
            EXPECT_EQ(outcome.value, Json("Not allowed to open url " + c.url));
        }
    }
    // Admitted URLs reached the program byte for byte, one argument each.
    EXPECT_EQ(opened(), expected);
}

TEST_F(OpenerTest, NamingAProgramIsRefusedBeforeAnythingRuns) {
    // The URL used here is admitted for the agent when no program is named, so its refusal can
    // only come from "with".
    const auto opener = plugin();
    const auto url =
        call(*opener, "open_url", Json{{"url", "https://a.example/"}, {"with", "firefox"}}, agent_scopes());
    EXPECT_EQ(url.value, Json("Not allowed to open url https://a.example/ with firefox"));
    const auto path =
        call(*opener, "open_path", Json{{"path", m_folder.path().native()}, {"with", "/bin/sh"}}, open_path_scopes());
    EXPECT_EQ(path.value, Json("Not allowed to open path " + m_folder.path().native() + " with /bin/sh"));
    // The answers alone would not prove that no program was started; the empty log does.
    EXPECT_TRUE(opened().empty());
}

TEST_F(OpenerTest, PathsAreAdmittedByThePathScopeOnTheirCanonicalForm) {
    const auto root = m_folder.path();
    std::filesystem::create_directories(root / "docs");
    std::filesystem::create_directories(root / ".ssh");
    std::ofstream(root / "docs" / "report.pdf") << "x";
    std::ofstream(root / ".ssh" / "id_ed25519") << "secret";
    // The path docs/keys/id_ed25519 shows no hidden part, but its canonical form lies in .ssh. Its
    // refusal shows that the scope judges the resolved path.
    std::filesystem::create_symlink(root / ".ssh", root / "docs" / "keys");
    // A context's folder lives in the hidden local data folder.
    const auto context = root / ".local" / "share" / "org.example.app" / "c1";
    std::filesystem::create_directories(context / "Downloads");
    // A sibling of the app's folder: its file must be refused, which shows that $APPLOCALDATA
    // covers one app and not all of .local/share.
    std::filesystem::create_directories(root / ".local" / "share" / "other.app");
    std::ofstream(context / "Downloads" / "report.bin") << "x";
    std::ofstream(context / ".hidden") << "x";
    std::ofstream(root / ".local" / "share" / "other.app" / "data") << "x";
    const auto opener = plugin();
    struct Case {
        std::string path;
        std::optional<std::string> passed;  // what the program got; nullopt: refused
    };
    // The path with ".." must reach the program in resolved form. The file not-yet.txt is never
    // created, so admission does not depend on existence. A hidden file is refused even inside the
    // app's own folder, and relative paths, "-h" among them, are refused as well.
    const std::vector<Case> cases = {
        {(root / "docs" / "report.pdf").native(), (root / "docs" / "report.pdf").native()},
        {(root / "docs" / ".." / "docs" / "report.pdf").native(), (root / "docs" / "report.pdf").native()},
        {(root / "docs" / "not-yet.txt").native(), (root / "docs" / "not-yet.txt").native()},
        {(root / ".ssh" / "id_ed25519").native(), std::nullopt},
        {(root / "docs" / "keys" / "id_ed25519").native(), std::nullopt},
        {(context / "Downloads" / "report.bin").native(), (context / "Downloads" / "report.bin").native()},
        {(context / ".hidden").native(), std::nullopt},
        {(root / ".local" / "share" / "other.app" / "data").native(), std::nullopt},
        {"docs/report.pdf", std::nullopt},
        {"-h", std::nullopt},
    };
    std::vector<std::vector<std::string>> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto outcome = call(*opener, "open_path", Json{{"path", c.path}}, open_path_scopes());
        if (c.passed) {
            EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Resolved) << outcome.value.dump();
            expected.push_back({*c.passed});
        } else {
            EXPECT_EQ(outcome.value, Json("Not allowed to open path " + c.path));
        }
    }
    // Without the open_path scope (an agent's call would have none) nothing is admitted.
    EXPECT_EQ(call(*opener, "open_path", Json{{"path", cases[0].path}}, primary_scopes()).value,
              Json("Not allowed to open path " + cases[0].path));
    EXPECT_EQ(opened(), expected);
}

TEST_F(OpenerTest, RevealOpensTheItemsFolderWithoutAScope) {
    const auto root = m_folder.path();
    std::filesystem::create_directories(root / ".cache");
    std::ofstream(root / ".cache" / "item") << "x";
    const auto opener = plugin();
    // The empty scopes are deliberate: the item lies in a hidden folder and is still revealed,
    // with .cache itself as the program's argument.
    const auto shown = call(*opener, "reveal_item_in_dir", Json{{"path", (root / ".cache" / "item").native()}}, {});
    EXPECT_EQ(shown.kind, InvokeOutcome::Kind::Resolved) << shown.value.dump();
    const auto missing = call(*opener, "reveal_item_in_dir", Json{{"path", (root / "gone").native()}}, {});
    EXPECT_EQ(missing.value, Json("failed to reveal " + (root / "gone").native() + ": No such file or directory"));
    const auto relative = call(*opener, "reveal_item_in_dir", Json{{"path", "gone"}}, {});
    EXPECT_EQ(relative.value, Json("failed to reveal gone: path is not absolute"));
    // One run only: the missing and the relative path failed before the program was started.
    EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{{(root / ".cache").native()}}));
}

TEST_F(OpenerTest, AFailingOrMissingProgramIsAnErrorInWordsNotASuccess) {
    // The directory does not exist, so the spawn itself fails. The message carries the file name
    // xdg-open and not the path.
    const auto missing = plugin("/nonexistent/xdg-open");
    EXPECT_EQ(call(*missing, "open_url", Json{{"url", "https://a.example/"}}, agent_scopes()).value,
              Json("Nothing on this computer opens links and files: xdg-open cannot be started"));

    const auto root = m_folder.path();
    std::filesystem::create_directories(root / "folder");
    std::ofstream(root / "report.pdf") << "x";
    std::ofstream(root / "odd.a b") << "x";
    // The status is kept as text because it goes straight into the environment; key names the JSON
    // argument that carries the target.
    struct Case {
        const char* exit;
        std::string command, key, target, words;
    };
    const std::string pdf = (root / "report.pdf").native();
    // The extension of "odd.a b" is ".a b", whose space makes it unfit to repeat, so the general
    // words appear. Status 2 reports a missing file although report.pdf exists: that wording
    // follows from the program's status. Status 1 has no wording of its own.
    const std::vector<Case> cases = {
        {"3", "open_url", "url", "mailto:a@b.example", "No application is set up for mailto: links"},
        {"3", "open_url", "url", "tel:+100", "No application is set up for tel: links"},
        {"4", "open_url", "url", "https://a.example/", "The application set up for https: links could not open it"},
        {"3", "open_path", "path", pdf, "No application is set up for .pdf files"},
        {"3", "open_path", "path", (root / "odd.a b").native(), "No application is set up for files like this"},
        {"3", "open_path", "path", (root / "folder").native(), "No application is set up for folders"},
        {"2", "open_path", "path", pdf, "The file is not there any more."},
        {"5", "open_path", "path", pdf, "There is no permission to read it"},
        {"1", "open_path", "path", pdf, "The desktop could not open it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.exit);
        ::setenv("BC_FAKE_OPENER_EXIT", c.exit, 1);
        const auto scopes = c.command == "open_url" ? primary_scopes() : open_path_scopes();
        // The variable is set before the call because the child takes its environment at spawn
        // time.
        const auto failed = call(*plugin(), c.command, Json{{c.key, c.target}}, scopes);
        EXPECT_EQ(failed.kind, InvokeOutcome::Kind::Rejected);
        EXPECT_EQ(failed.value, Json(c.words));
    }
    ::setenv("BC_FAKE_OPENER_EXIT", "4", 1);
    const auto failing = plugin();

    // A program that keeps running past the wait counts as started.
    ::setenv("BC_FAKE_OPENER_EXIT", "0", 1);
    ::setenv("BC_FAKE_OPENER_SLEEP_MS", "300", 1);
    // The fake sleeps 300 ms against a wait of 20 ms, so the deadline passes while it runs. The
    // call must then resolve without knowing the exit status.
    const auto slow = plugin(BC_FAKE_OPENER, std::chrono::milliseconds(20));
    EXPECT_EQ(call(*slow, "open_url", Json{{"url", "https://a.example/"}}, agent_scopes()).kind,
              InvokeOutcome::Kind::Resolved);

    // A number where text is expected fails while the arguments are read, before the scope check
    // and before any program runs.
    const auto bad_args = call(*failing, "open_url", Json{{"url", 5}}, agent_scopes());
    EXPECT_TRUE(bad_args.value.get<std::string>().starts_with("invalid args `url` for command `open_url`"))
        << bad_args.value.dump();
}

TEST(OpenerGlob, StarCrossesSlashesAndLettersKeepTheirCase) {
    struct Case {
        std::string_view pattern, text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"https://*", "https://a/b/c", true},
        {"https://*", "https://", true},
        {"https://*", "HTTPS://a", false},
        {"*.pdf", "/a/b.pdf", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYcd", false},
        {"tel:*", "tel:", true},
        {"", "", true},
        {"", "x", false},
        {"***", "anything", true},
        {std::string_view("a*"), "ab", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
        EXPECT_EQ(url_glob_matches(c.pattern, c.text), c.matches);
    }
    // Long hostile input stays linear enough to finish at once.
    EXPECT_FALSE(url_glob_matches("*a*a*a*a*a*a*b", std::string(20000, 'a')));
}

}  // namespace
}  // namespace bc::platform::shell::opener
