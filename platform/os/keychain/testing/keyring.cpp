/*
 * Runs a private session bus and a gnome-keyring daemon for tests, with all their state in one
 * temporary folder. start makes the folder, spawns the bus, reads the address it prints, and then
 * hands over to start_keyring, which restart uses as well. The bus is a direct child and can be
 * waited for; the keyring daemon detaches itself, so its process id is asked of the bus once it
 * owns the service name. The process ids and the folder are recorded as soon as they are known,
 * because the destructor cleans up from them, even after a start that failed halfway.
 */
#include "platform/os/keychain/testing/keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace bc::platform::os::keychain::testing {
namespace {

constexpr const char* dbus_daemon_program = "/usr/bin/dbus-daemon";
constexpr const char* keyring_program = "/usr/bin/gnome-keyring-daemon";

// The children get just these variables and inherit none, which keeps them off the user's own
// keyrings and session bus. The bus address is left out for dbus-daemon, which is started before
// there is one.
std::vector<std::string> environment_for(const std::string& folder, const std::string& bus_address) {
    std::vector<std::string> env = {"HOME=" + folder, "XDG_DATA_HOME=" + folder + "/data",
                                    "XDG_RUNTIME_DIR=" + folder + "/run", "XDG_CONFIG_HOME=" + folder + "/config",
                                    "PATH=/usr/bin:/bin"};
    if (!bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    return env;
}

// Spawns `argv` with `env`; stdin from `in_fd` and stdout to `out_fd` when
// not -1 (otherwise /dev/null). Stderr goes to /dev/null.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) {
        // The pipe ends are close-on-exec, but the copy dup2 makes is not, so the child keeps the
        // descriptor only as its stdin. The caller still owns and closes in_fd and out_fd.
        posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // posix_spawn wants arrays of char* that end in null. The pointers lead into argv and env,
    // which outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return fail("failed to start {}: {}", argv[0], std::strerror(rc));
    return pid;
}

void end_child(pid_t pid) {
    // Needed for the -1 of a bus that was never started: kill would take -1 as every process it
    // may signal, and 0 as the caller's own group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The process that owns the Secret Service name on the bus, once it appears
// (bounded: 10 s).
Result<pid_t> wait_for_secret_service(const std::string& address) {
    // Works in three stages under one deadline: the name has an owner, the default collection is
    // served, a search is answered. Each stage runs only if the one before succeeded. A call begun
    // just before the deadline can still take its own 2000 ms.
    GError* error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (connection == nullptr) {
        std::string why = error->message;
        g_error_free(error);
        return fail("failed to reach the test bus: {}", why);
    }
    // With this on, GIO would end the test process when the bus closes the connection.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // Stands as the result unless the loop below finds an owner and replaces it with the process
    // id.
    Result<pid_t> outcome = fail("the keyring daemon did not take the Secret Service name within 10 s");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // While nobody owns the name the bus answers with an error, which arrives here as a null
        // reply and means another try.
        GVariant* reply =
            g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply != nullptr) {
            guint32 pid = 0;
            g_variant_get(reply, "(u)", &pid);
            g_variant_unref(reply);
            outcome = static_cast<pid_t>(pid);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling for the name, not timing
    }
    // The daemon takes the name before its objects are served ("Method
    // SearchItems is not implemented"): ready once the default collection is.
    bool served = false;
    while (outcome && std::chrono::steady_clock::now() < deadline) {
        GVariant* reply =
            g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply != nullptr) {
            const gchar* path = nullptr;
            // The & borrows the path from the reply, so it must be compared before the unref.
            g_variant_get(reply, "(&o)", &path);
            // "/" is how the service says that the alias points to no collection.
            served = std::string_view(path) != "/";
            g_variant_unref(reply);
            if (served) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling for the service, not timing
    }
    // Its search can still be missing a moment after the alias answers.
    bool searches = false;
    while (served && std::chrono::steady_clock::now() < deadline) {
        // The null builder makes an empty attribute set. What the search finds does not matter,
        // only that it is answered with the expected type.
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                      "org.freedesktop.Secret.Service", "SearchItems",
                                                      g_variant_new("(a{ss})", nullptr), G_VARIANT_TYPE("(aoao)"),
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
            searches = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling for the service, not timing
    }
    g_object_unref(connection);
    // Both checks ask for outcome first, so a name that never appeared is reported as that and not
    // as a missing collection.
    if (outcome && !served) return fail("the keyring daemon did not serve its default collection within 10 s");
    if (outcome && !searches) return fail("the keyring daemon did not answer a search within 10 s");
    return outcome;
}

}  // namespace

bool TestKeyring::available() { return access(dbus_daemon_program, X_OK) == 0 && access(keyring_program, X_OK) == 0; }

Result<std::unique_ptr<TestKeyring>> TestKeyring::start(std::string_view password) {
    // The object exists before anything is started, so each early return below runs its
    // destructor. make_unique cannot reach the private constructor.
    std::unique_ptr<TestKeyring> keyring(new TestKeyring());
    // A writable array, as mkdtemp replaces the X characters in place.
    char folder_template[] = "/tmp/bc-keyring-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return fail("failed to make the keyring folder: {}", std::strerror(errno));
    keyring->m_folder = folder_template;
    for (const char* sub : {"/data", "/run", "/config"}) {
        if (mkdir((keyring->m_folder + sub).c_str(), 0700) != 0) {
            return fail("failed to make the keyring folder: {}", std::strerror(errno));
        }
    }

    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) return fail("failed to make a pipe: {}", std::strerror(errno));
    const std::string listen = "unix:path=" + keyring->m_folder + "/run/bus";
    auto bus =
        spawn({dbus_daemon_program, "--session", "--nofork", "--nopidfile", "--address=" + listen, "--print-address=1"},
              environment_for(keyring->m_folder, ""), -1, address_pipe[1]);
    // The parent must drop its write end, or the read loop would wait forever if the bus exited
    // without printing an address.
    close(address_pipe[1]);
    if (!bus) {
        close(address_pipe[0]);
        return fail(std::move(bus.error()));
    }
    keyring->m_bus_pid = *bus;
    // Read byte by byte up to the newline, because the bus keeps running and may hold the pipe
    // open, so end of file cannot be waited for. The newline is not stored.
    std::string line;
    char c = 0;
    while (line.size() < 4096 && read(address_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    close(address_pipe[0]);
    if (line.empty()) return fail("dbus-daemon printed no address");
    keyring->m_bus_address = line;
    BC_TRY(keyring->start_keyring(password, false));
    return keyring;
}

Result<void> TestKeyring::start_keyring(std::string_view password, bool replace) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return fail("failed to make a pipe: {}", std::strerror(errno));
    std::vector<std::string> argv = {keyring_program, "--unlock", "--components=secrets", "--daemonize"};
    if (replace) argv.emplace_back("--replace");
    auto daemon = spawn(argv, environment_for(m_folder, m_bus_address), in[0], -1);
    close(in[0]);
    if (!daemon) {
        close(in[1]);
        return fail(std::move(daemon.error()));
    }
    // The password, without a newline, then end of input.
    const ssize_t written = write(in[1], password.data(), password.size());
    close(in[1]);
    int status = 0;
    // With --daemonize the spawned process exits once the real daemon is detached, so this wait is
    // short and its status tells whether the start worked. It is reaped before the write is
    // checked, so that neither error return leaves a zombie.
    waitpid(*daemon, &status, 0);
    if (written != static_cast<ssize_t>(password.size())) return fail("failed to hand the keyring its password");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("gnome-keyring-daemon failed to start");
    m_keyring_pid = BC_TRY(wait_for_secret_service(m_bus_address));
    return {};
}

Result<void> TestKeyring::restart(std::string_view password) {
    // The new daemon takes the name over from the old one, which then exits.
    return start_keyring(password, true);
}

Result<void> TestKeyring::kill_keyring() {
    if (m_keyring_pid <= 0) return fail("no keyring daemon is running");
    // Forgotten before the kill, so that the destructor cannot later signal a process that has
    // been given the same id.
    const pid_t pid = std::exchange(m_keyring_pid, -1);
    if (kill(pid, SIGKILL) != 0) return fail("failed to kill the keyring daemon: {}", std::strerror(errno));
    // Not our child: gone once it is reaped or a zombie.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(stat_path);
        std::string line;
        // The file can no longer be read once the process has been reaped.
        if (!std::getline(stat, line)) return {};
        // The program name stands in parentheses and may itself hold spaces or a ")", so the
        // search is for the last one. In "123 (name) Z 1" it is at index 9, and the state letter
        // two further on, at 11.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling for the exit, not timing
    }
    return fail("the keyring daemon did not end within 10 s of SIGKILL");
}

TestKeyring::~TestKeyring() {
    // Not our child (it daemonised); it also ends with the bus.
    if (m_keyring_pid > 0) kill(m_keyring_pid, SIGTERM);
    // Waits for the bus to exit, so it is gone before its folder is removed.
    end_child(m_bus_pid);
    if (!m_folder.empty()) {
        // With an error code remove_all reports a failure here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

}  // namespace bc::platform::os::keychain::testing
