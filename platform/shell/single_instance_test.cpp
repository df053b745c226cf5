/*
 * Checks the hand-over both inside one process, by calling acquire() twice on the same folder, and
 * between processes, by running a helper program as a real second launch. The fixture gives each
 * of its tests a fresh folder that plays the part of XDG_RUNTIME_DIR and is deleted afterwards.
 * The helper answers through its exit code: 0 after handing over, 3 when it became the primary.
 * Where a callback writes to a test's local variables, the listener is destroyed before they are
 * read, because that joins its thread. The last tests need no fixture and compare plain functions
 * with fixed values.
 */
#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/shell/app.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/thread_name.hpp"

extern char** environ;

namespace bc::platform::shell::single_instance {
namespace {

namespace fs = std::filesystem;

// The helper program's identifier (testdata/second_launch_main.cpp).
constexpr std::string_view si_test_identifier = "com.brindlecourt.shell-test";

// m_folder is only worked out here, not created, so tests can also check that it is made properly
// or not made at all.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the X characters in place, hence the writable string, and creates the
        // folder with mode 0700, which later tests rely on.
        std::string pattern = (fs::temp_directory_path() / "bc-shell-si-XXXXXX").native();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_folder = socket_folder(si_test_identifier, m_root.c_str(), ::getuid());
    }
    void TearDown() override {
        std::error_code ignored;
        // Gives the owner's permissions back first, so that a test that took them away does not
        // block the removal. Errors are ignored because cleaning up is not what is being tested.
        fs::permissions(m_root, fs::perms::owner_all, ignored);
        fs::remove_all(m_root, ignored);
    }

    fs::path m_root;
    fs::path m_folder;
};

// What the plugin callback saw, with the name of the thread it ran on.
struct SiTestReceived {
    std::vector<std::string> args;
    std::string cwd;
    std::string thread;
};

// Runs the helper program as a second launch with XDG_RUNTIME_DIR = `runtime`
// in the folder `cwd`; returns its exit code (-1 when it did not end in time).
int si_test_run_second_launch(const fs::path& runtime, const fs::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> env_strings;
    // The inherited variable is left out before the new one is added, so the helper finds a single
    // XDG_RUNTIME_DIR and never the real session's.
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env_strings.emplace_back(*e);
    }
    env_strings.push_back("XDG_RUNTIME_DIR=" + runtime.native());
    // Pointers are taken only once env_strings is complete: a later push_back could move the
    // strings and leave the pointers dangling. The same goes for argv below. Both arrays end with
    // a null pointer, as execve() requires.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = args;
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Everything is prepared before the fork. This process may have other threads, such as the
    // listener, and then the child may only make async-signal-safe calls until it executes the
    // helper: chdir(), execve() and _exit() qualify.
    const pid_t child = ::fork();
    if (child == 0) {
        // 90 means the folder could not be entered and 91 that the helper could not be started, so
        // neither is mistaken for the helper's own 0 or 3.
        if (::chdir(cwd.c_str()) != 0) ::_exit(90);
        ::execve(BC_SHELL_SECOND_LAUNCH, argv.data(), envp.data());
        ::_exit(91);
    }
    if (child < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (true) {
        // WNOHANG returns 0 while the child is still running, which lets the loop keep its own
        // deadline.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        // The child is killed and then waited for, so no zombie stays behind.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A helper ended by a signal has no exit code and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Covers the whole route: plugin set-up, a separate process, the socket, and the callback on a
// runtime worker.
TEST_F(SingleInstanceTest, ARealSecondProcessHandsItsArgumentsOverAndExitsZero) {
    auto [tx, rx] = runtime::oneshot<SiTestReceived>();
    // std::function needs a copyable callable; holding the sender through a shared_ptr provides
    // that whether or not the sender itself can be copied.
    auto sender = std::make_shared<runtime::OneShotSender<SiTestReceived>>(std::move(tx));
    Settings settings;
    settings.identifier = si_test_identifier;
    // The helper must arrive at this same folder by itself, from XDG_RUNTIME_DIR = m_root and the
    // same identifier. If the two differed, it would become a primary of its own and return 3.
    settings.folder = m_folder;
    settings.callback = [sender](const AppHandle&, std::vector<std::string> args, std::string cwd) {
        (void)std::move(*sender).send({std::move(args), std::move(cwd), runtime::current_thread_name()});
    };
    Builder builder;
    builder.plugin(single_instance_plugin(std::move(settings)));
    auto built = builder.build({});
    ASSERT_TRUE(built) << built.error().to_string();
    // Held in an optional so that the test can destroy the first instance midway with reset().
    std::optional<App> app(std::move(*built));

    struct stat info {};
    ASSERT_EQ(::lstat(m_folder.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((m_folder / "instance.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    // The space here and the non-ASCII argument below show that folder and arguments arrive
    // unchanged.
    const fs::path work = m_root / "work dir";
    fs::create_directory(work);
    const std::vector<std::string> args = {BC_SHELL_SECOND_LAUNCH, "brindlecourt://open?url=https%3A%2F%2Fexample.com",
                                           "--flag", "Ünïcode arg"};
    EXPECT_EQ(si_test_run_second_launch(m_root, work, args), 0);

    // The helper can exit before the callback has run, since the acknowledgement is sent first, so
    // the result has to be waited for.
    auto received = rx.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(received);
    // The first element is the program path, as the helper's whole command line is handed over.
    EXPECT_EQ(received->args, args);
    EXPECT_EQ(received->cwd, work.native());
    // The callback runs on a worker of the async runtime, not the listener.
    EXPECT_NE(received->thread, "single-instance");

    // Once the first instance is gone its socket is removed, and a new
    // launch becomes the primary itself (the helper says so with code 3).
    app.reset();
    EXPECT_NE(::lstat((m_folder / "instance.sock").c_str(), &info), 0);
    EXPECT_EQ(si_test_run_second_launch(m_root, work, {BC_SHELL_SECOND_LAUNCH}), 3);
}

// Follows acquire() through its replacement path: connect() is refused, the file is unlinked, and
// bind() then succeeds.
TEST_F(SingleInstanceTest, AStaleSocketIsReplaced) {
    ASSERT_TRUE(ensure_private_folder(m_folder, ::getuid()));
    const fs::path path = m_folder / "instance.sock";
    {
        // A socket file nobody listens on, as a crashed instance leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind() creates the socket file and close() does not remove it, so a later connect()
        // finds the file but no listener.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    std::mutex mutex;
    std::vector<Launch> launches;
    // The callback runs on the listener thread, so the vector is guarded while that thread is
    // alive.
    auto first = acquire(m_folder, {{"first"}, "/"}, [&](Launch launch) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(launch));
    });
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Primary>(*first));

    // This callback would be used only if the second call became a primary, so running it fails
    // the test.
    auto second = acquire(m_folder, {{"second", "x"}, "/tmp"}, [](Launch) { ADD_FAILURE(); });
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    // The listener acknowledges only after decoding, and calls back before
    // serving the next connection; stopping it joins its thread.
    std::get<Primary>(*first).listener.reset();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0], (Launch{{"second", "x"}, "/tmp"}));
}

// The peer has the right uid, so the refusal here comes from the decoding and not from the
// credentials.
TEST_F(SingleInstanceTest, AMalformedMessageGetsNoAcknowledgement) {
    bool called = false;
    auto first = acquire(m_folder, {{"first"}, "/"}, [&](Launch) { called = true; });
    ASSERT_TRUE(first);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (m_folder / "instance.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Valid JSON, but args is a number and cwd is absent. The newline completes the message, so
    // the listener decodes it at once instead of waiting for more.
    const std::string garbage = "{\"args\": 5}\n";
    ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
    char buffer[8];
    // The listener closes the connection without a word.
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 0);
    ::close(fd);
    // Joins the listener thread, after which the plain bool can be read without a lock.
    std::get<Primary>(*first).listener.reset();
    EXPECT_FALSE(called);
}

TEST_F(SingleInstanceTest, TheFolderMustBePrivate) {
    ASSERT_TRUE(ensure_private_folder(m_folder, ::getuid()));
    struct stat info {};
    ASSERT_EQ(::lstat(m_folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // An existing private folder is fine.
    EXPECT_TRUE(ensure_private_folder(m_folder, ::getuid()));

    const fs::path open_folder = m_root / "open";
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
    // chmod() sets the mode exactly, whereas a mode passed to mkdir() is reduced by the umask.
    ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
    EXPECT_EQ(ensure_private_folder(open_folder, ::getuid()).error().to_string(),
              fmt::format("the folder {} is not private (owner {}, mode 755); expected owner {} and mode 700",
                          open_folder.native(), ::getuid(), ::getuid()));

    // The target is the private folder that has just passed, so the refusal can only come from the
    // link itself.
    const fs::path link = m_root / "link";
    fs::create_directory_symlink(m_folder, link);
    EXPECT_EQ(ensure_private_folder(link, ::getuid()).error().to_string(), link.native() + " is not a folder");

    // Someone else's folder, even with mode 0700.
    EXPECT_EQ(ensure_private_folder(m_folder, ::getuid() + 1).error().to_string(),
              fmt::format("the folder {} is not private (owner {}, mode 700); expected owner {} and mode 700",
                          m_folder.native(), ::getuid(), ::getuid() + 1));

    // The same folder is refused through acquire(), which checks it before it creates any socket.
    auto refused = acquire(open_folder, {{"x"}, "/"}, [](Launch) {});
    ASSERT_FALSE(refused);
}

// Settings name a folder but leave the identifier empty. Set-up must still fail, and before it
// creates that folder.
TEST_F(SingleInstanceTest, TheCallerMustNameTheIdentifier) {
    Settings settings;
    settings.folder = m_folder;
    Builder builder;
    builder.plugin(single_instance_plugin(std::move(settings)));
    auto built = builder.build({});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(),
              "failed to set up plugin `single-instance`: no application identifier was given");
    EXPECT_FALSE(fs::exists(m_folder));
}

TEST_F(SingleInstanceTest, AMissingRuntimeFolderInAFolderOfOursIsCreatedPrivate) {
    // The real program on its defaults: before, it could not create its
    // folder and failed to start.
    const fs::path runtime = m_root / "run";
    // "run" does not exist, but m_root belongs to this user, so the helper may create it. Exit
    // code 3 shows that it then became the primary there.
    EXPECT_EQ(si_test_run_second_launch(runtime, m_root, {BC_SHELL_SECOND_LAUNCH}), 3);
    struct stat info {};
    ASSERT_EQ(::lstat(runtime.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Both levels must be private: the runtime folder and the identifier's folder inside it.
    ASSERT_EQ(::lstat((runtime / std::string(si_test_identifier)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SingleInstanceTest, AMissingRuntimeFolderElsewhereFallsBackToAPrivateFolderOfOurs) {
    // A folder that is not ours: someone else's (as root, given away) or the
    // file system's root (as anyone else).
    fs::path foreign = "/";
    // Root owns "/", so under root it would count as our own folder. A folder given to another uid
    // takes its place.
    if (::getuid() == 0) {
        foreign = m_root / "foreign";
        ASSERT_TRUE(fs::create_directory(foreign));
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    // The fallback lies in the shared /tmp, outside m_root; the process id keeps simultaneous test
    // runs from using the same one.
    const std::string identifier = "bc-si-test-" + std::to_string(::getpid());
    const fs::path fallback = fs::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
    struct Case {
        const char* name;
        fs::path runtime;
        std::string warning;
    };
    // "gone" is never created, so here the check of the parent fails because it is missing, not
    // because of its owner.
    const fs::path missing_parent = m_root / "gone" / "run";
    const fs::path foreign_runtime = foreign / ("bc-si-missing-" + std::to_string(::getpid()));
    const Case cases[] = {
        {"a foreign parent", foreign_runtime,
         fmt::format("warning: the runtime folder {} does not exist and {} is not ours; using {}\n",
                     foreign_runtime.native(), foreign.native(), fallback.native())},
        {"a missing parent", missing_parent,
         fmt::format("warning: the runtime folder {} does not exist and {} is not ours; using {}\n",
                     missing_parent.native(), (m_root / "gone").native(), fallback.native())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        const fs::path folder = prepare_socket_folder(identifier, c.runtime.c_str(), ::getuid());
        // The text reaches standard error only while no logger is set; with one, the warning would
        // go to the log and nothing would be captured.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_EQ(folder, fallback);
        // Falling back must not create the runtime folder that was asked for.
        EXPECT_FALSE(fs::exists(c.runtime));
    }
    {
        // The fallback is made and checked like any socket folder.
        auto acquired = acquire(fallback, {{"x"}, "/"}, [](Launch) {});
        ASSERT_TRUE(acquired) << acquired.error().to_string();
        struct stat info {};
        ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    // TearDown() removes only m_root, so this folder is deleted here, after the block above has
    // ended the listener in it.
    std::error_code ignored;
    fs::remove_all(fallback, ignored);
}

// The trailing slash must give the same folder as the plain path, and none of the cases may print
// a warning.
TEST_F(SingleInstanceTest, AnExistingOrCreatableRuntimeFolderIsUsedWithoutAWord) {
    struct Case {
        const char* name;
        std::string runtime;
        fs::path folder;
    };
    const Case cases[] = {
        {"existing", m_root.native(), m_root / "app"},
        {"missing", (m_root / "made").native(), m_root / "made" / "app"},
        {"missing, with a trailing slash", (m_root / "slash").native() + "/", m_root / "slash" / "app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        const fs::path folder = prepare_socket_folder("app", c.runtime.c_str(), ::getuid());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(folder.lexically_normal(), c.folder);
        struct stat info {};
        // The parent of the expected folder is the runtime folder. The "app" folder itself is not
        // looked at, since prepare_socket_folder() does not create it.
        ASSERT_EQ(::lstat(c.folder.parent_path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

// The decision rests on the uid; the pid appears only in the message.
TEST(SingleInstancePeers, AForeignUidIsRefused) {
    EXPECT_TRUE(check_peer({1234, 1000, 1000}, 1000));
    auto refused = check_peer({4321, 1001, 1001}, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "refused a second launch from uid 1001 (pid 4321); this instance runs as uid 1000");
    // Root is refused like any other foreign user.
    EXPECT_FALSE(check_peer({1, 0, 0}, 1000));
}

// An empty or relative value counts as unset. The uid in the /tmp name keeps the folders of
// different users apart.
TEST(SingleInstanceFolder, FromTheRuntimeFolderOrTmp) {
    EXPECT_EQ(socket_folder("com.example.app", "/run/user/1000", 1000), fs::path("/run/user/1000/com.example.app"));
    EXPECT_EQ(socket_folder("com.example.app", nullptr, 1000), fs::path("/tmp/com.example.app-1000"));
    EXPECT_EQ(socket_folder("com.example.app", "", 0), fs::path("/tmp/com.example.app-0"));
    EXPECT_EQ(socket_folder("com.example.app", "relative/dir", 7), fs::path("/tmp/com.example.app-7"));
}

TEST(SingleInstanceMessage, RoundTripsAndRefusesMalformedText) {
    const Launch launch{{"/usr/bin/brindlecourt", "brindlecourt://exit", "ünï \"quoted\"\n"}, "/home/u/Мои файлы"};
    const std::string text = encode_launch(launch);
    // The third argument contains a newline. It must be escaped in the encoded text, because the
    // receiver stops at the first raw newline and would get only part of the message.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(decode_launch(text), launch);
    EXPECT_FALSE(decode_launch("not json"));
    // Valid JSON is not enough: first args is a string instead of a list, then args is empty and
    // cwd is absent.
    EXPECT_FALSE(decode_launch(R"({"args": "x", "cwd": "/"})"));
    EXPECT_FALSE(decode_launch(R"({"args": []})"));
}

}  // namespace
}  // namespace bc::platform::shell::single_instance
