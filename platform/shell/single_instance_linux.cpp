/*
 * Settles whether this process becomes the listening instance or hands its launch to the one
 * already running. acquire() checks the folder, tries to connect and send, and only when nobody
 * listens does it remove the old socket file, bind a new one and start the listener thread. That
 * thread polls the socket and an eventfd, and takes connections one at a time through peer check,
 * read, decode, acknowledgement and callback, until the destructor signals the eventfd.
 * prepare_socket_folder() may create the runtime folder but not the socket's own folder inside it;
 * ensure_private_folder() makes that one, so the folder has to be chosen before acquire() is
 * called.
 */
#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/thread_name.hpp"
#include "util/log.hpp"

namespace bc::platform::shell::single_instance {

namespace {

constexpr std::string_view si_log_target = "brindlecourt_lib::platform::shell::single_instance";
constexpr std::size_t si_max_message = 1 << 20;
constexpr int si_read_timeout_ms = 5000;
constexpr int si_ack_timeout_ms = 5000;
constexpr std::string_view si_ack = "ok\n";

// Reads errno when called, so call it before anything else that may change errno.
std::string si_errno_text() { return std::strerror(errno); }

// Start-up runs this before any logger exists: the warning then goes to
// standard error so that it is seen.
void si_warn(const std::string& text) {
    if (log::logger() != nullptr) {
        log::warn(si_log_target, "{}", text);
        return;
    }
    // Built as one string and written straight to the descriptor. The result is dropped because
    // there is nowhere left to report a failure.
    const std::string line = "warning: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Sole owner of a descriptor, with -1 meaning empty. A move leaves the source at -1, so a
// descriptor is closed once; declaring the moves also rules out copies.
class SiFd {
public:
    SiFd() = default;
    explicit SiFd(int fd) : m_fd(fd) {}
    SiFd(SiFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    SiFd& operator=(SiFd&& other) noexcept {
        // Without this check a self-move would close the descriptor and leave the object empty.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~SiFd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

// On Linux sun_path holds 108 bytes, so a path of 107 bytes fits with its terminating zero and one
// of 108 is refused instead of being cut short.
Result<sockaddr_un> si_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        return fail("socket path {} is too long ({} bytes, at most {})", text, text.size(),
                    sizeof(address.sun_path) - 1);
    }
    // The extra byte is the terminating zero; si_try_hand_over() prints sun_path as a C string.
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Waits until `fd` is readable; false on time-out or error.
bool si_wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    while (true) {
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A peer that has closed also counts as readable here; the recv() that follows then
        // returns 0 and tells the caller.
        return ready > 0;
    }
}

Result<void> si_write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // end the process by default.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("send failed: {}", si_errno_text());
        }
        // send() may take only part of the data: if it takes 10 of 25 bytes, the next round sends
        // the remaining 15.
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

// Reads up to the first newline (not included), within `limit` bytes.
Result<std::string> si_read_line(int fd, std::size_t limit, int timeout_ms) {
    std::string out;
    char buffer[4096];
    while (true) {
        if (!si_wait_readable(fd, timeout_ms)) {
            return fail("timed out waiting for data");
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("recv failed: {}", si_errno_text());
        }
        // End of stream before a newline is a failure, so half a message never reaches the
        // decoder.
        if (got == 0) {
            return fail("connection closed before the end of the message");
        }
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        // With no newline in the chunk, substr(0, npos) takes all of it. With one, the bytes after
        // it are dropped, as a connection carries a single line each way: "ok\n" yields "ok".
        const std::size_t newline = chunk.find('\n');
        out.append(chunk.substr(0, newline));
        if (newline != std::string_view::npos) {
            return out;
        }
        // Bounds the memory used for a peer that sends no newline: the text stops growing at most
        // one buffer past the limit.
        if (out.size() > limit) {
            return fail("message longer than {} bytes", limit);
        }
    }
}

// The thread runs serve() on `this`, so the object must stay alive until the thread is joined.
// m_device and m_inode identify the socket file that was bound, which the path alone cannot do.
class SiListener final : public Listener {
public:
    SiListener(std::filesystem::path path, SiFd socket, SiFd wake, dev_t device, ino_t inode,
               std::function<void(Launch)> on_launch)
        : m_path(std::move(path)), m_socket(std::move(socket)), m_wake(std::move(wake)), m_device(device),
          m_inode(inode), m_on_launch(std::move(on_launch)) {}

    // The order matters: wake the thread, join it, then remove the file. After the join no
    // callback is running or will start. The join waits for a connection being served, and it must
    // not happen on the listener thread itself, for instance from within the callback.
    ~SiListener() override {
        const std::uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
        m_thread.join();
        // Remove the socket only if it is still ours: a later primary may
        // have replaced it.
        struct stat info {};
        if (::lstat(m_path.c_str(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode) {
            ::unlink(m_path.c_str());
        }
    }

    // Called after construction, so serve() finds its fields set, and a thread that cannot be
    // spawned comes back as an error.
    Result<void> start() {
        m_thread = BC_TRY(runtime::spawn_named_thread("single-instance", [this] { serve(); }));
        return {};
    }

    const std::filesystem::path& socket_path() const override { return m_path; }

private:
    void serve() {
        pollfd entries[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        while (true) {
            entries[0].revents = 0;
            entries[1].revents = 0;
            // No time-out: the thread sleeps until a connection arrives or the destructor writes
            // to the eventfd.
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                log::error(si_log_target, "poll failed: {}", si_errno_text());
                return;
            }
            // Tested before the socket, so a stop wins over a connection that is waiting. The
            // eventfd need not be read, as the thread ends here.
            if (entries[1].revents != 0) {
                return;
            }
            if (entries[0].revents == 0) {
                continue;
            }
            // The descriptor closes at the end of each round. For a refused launch that close is
            // the only answer: the other side sees the stream end without an acknowledgement.
            SiFd client(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                continue;  // the peer may have gone already
            }
            serve_one(client.get());
        }
    }

    // Each step up to the decoding returns without an acknowledgement when it fails, which makes
    // the launching process report an error. The peer is checked before any of its bytes are read.
    void serve_one(int client) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            log::warn(si_log_target, "could not read the credentials of a second launch: {}", si_errno_text());
            return;
        }
        // The kernel records these credentials when the peer connects, so they do not depend on
        // anything the peer sends.
        if (auto allowed = check_peer({credentials.pid, credentials.uid, credentials.gid}, ::getuid()); !allowed) {
            log::warn(si_log_target, "{}", allowed.error());
            return;
        }
        auto text = si_read_line(client, si_max_message, si_read_timeout_ms);
        if (!text) {
            log::warn(si_log_target, "second launch not received: {}", text.error());
            return;
        }
        auto launch = decode_launch(*text);
        if (!launch) {
            log::warn(si_log_target, "{}", launch.error());
            return;
        }
        // Sent only once the launch is decoded, so "ok" means it was understood. If sending fails,
        // that is logged and the callback still runs.
        if (auto acked = si_write_all(client, si_ack); !acked) {
            log::warn(si_log_target, "could not acknowledge a second launch: {}", acked.error());
        }
        // Runs on the listener thread, so the next connection waits until the callback returns.
        m_on_launch(std::move(*launch));
    }

    std::filesystem::path m_path;
    SiFd m_socket;
    SiFd m_wake;
    dev_t m_device;
    ino_t m_inode;
    std::function<void(Launch)> m_on_launch;
    runtime::NamedThread m_thread;
};

enum class SiHandOver : std::uint8_t { Delivered, NoListener };

// NoListener is the only outcome that lets acquire() take the socket over. An instance that
// accepts the connection but does not acknowledge gives an error, so its socket is left alone.
Result<SiHandOver> si_try_hand_over(const sockaddr_un& address, const Launch& self) {
    SiFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fail("socket failed: {}", si_errno_text());
    }
    int connected = 0;
    do {
        connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        // ENOENT means there is no socket file; ECONNREFUSED means there is one but nobody listens
        // on it.
        if (errno == ENOENT || errno == ECONNREFUSED) {
            return SiHandOver::NoListener;
        }
        return fail("connect to {} failed: {}", address.sun_path, si_errno_text());
    }
    // The newline ends the message for si_read_line() on the other side, so the encoded launch
    // must not contain a raw one.
    BC_TRY(si_write_all(fd.get(), encode_launch(self) + "\n").context("failed to hand the launch over"));
    auto ack = si_read_line(fd.get(), si_ack.size(), si_ack_timeout_ms);
    // si_read_line() strips the newline, so the comparison is with the first two of the three
    // bytes, "ok".
    if (!ack || *ack != si_ack.substr(0, si_ack.size() - 1)) {
        return fail("the running instance did not acknowledge the launch");
    }
    return SiHandOver::Delivered;
}

}  // namespace

std::filesystem::path prepare_socket_folder(std::string_view identifier, const char* xdg_runtime_dir, uid_t uid) {
    std::filesystem::path folder = socket_folder(identifier, xdg_runtime_dir, uid);
    // socket_folder() has then already chosen the folder under /tmp, and no runtime folder needs
    // creating.
    if (xdg_runtime_dir == nullptr || xdg_runtime_dir[0] != '/') {
        return folder;
    }
    std::filesystem::path runtime_folder = std::filesystem::path(xdg_runtime_dir).lexically_normal();
    // "/run/user/1000/" has an empty file name, and parent_path() makes it "/run/user/1000".
    // Without this step the parent taken below would be the runtime folder itself instead of
    // "/run/user".
    if (!runtime_folder.has_filename()) {
        runtime_folder = runtime_folder.parent_path();  // a trailing slash
    }
    struct stat info {};
    // Goes on only when the path is known to be missing. Whatever exists there, or cannot be
    // inspected, is left for ensure_private_folder() to accept or refuse.
    if (::lstat(runtime_folder.c_str(), &info) == 0 || errno != ENOENT) {
        return folder;
    }
    const std::filesystem::path parent = runtime_folder.parent_path();
    const std::filesystem::path fallback = socket_folder(identifier, nullptr, uid);
    struct stat parent_info {};
    // lstat() does not follow links, so a parent that is a symbolic link fails the directory test
    // too.
    if (::lstat(parent.c_str(), &parent_info) != 0 || !S_ISDIR(parent_info.st_mode) || parent_info.st_uid != uid) {
        si_warn(fmt::format("the runtime folder {} does not exist and {} is not ours; using {}",
                            runtime_folder.native(), parent.native(), fallback.native()));
        return fallback;
    }
    if (::mkdir(runtime_folder.c_str(), 0700) == 0) {
        // Exactly 0700 whatever the umask took.
        (void)::chmod(runtime_folder.c_str(), 0700);
        return folder;
    }
    if (errno == EEXIST) {
        // Made meanwhile: the private-folder check of the subfolder judges it.
        return folder;
    }
    si_warn(fmt::format("could not create the runtime folder {}: {}; using {}", runtime_folder.native(),
                        si_errno_text(), fallback.native()));
    return fallback;
}

// Tries to create first and inspects afterwards, so there is no gap between a check for existence
// and the creation. New and existing folders go through the same checks.
Result<void> ensure_private_folder(const std::filesystem::path& folder, uid_t uid) {
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The umask may have taken bits; set exactly 0700.
        if (::chmod(folder.c_str(), 0700) != 0) {
            return fail("chmod {} failed: {}", folder.native(), si_errno_text());
        }
    } else if (errno != EEXIST) {
        return fail("could not create the folder {}: {}", folder.native(), si_errno_text());
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return fail("could not inspect the folder {}: {}", folder.native(), si_errno_text());
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail("{} is not a folder", folder.native());
    }
    // 077 covers the group and other bits: 0755 & 077 is 055, which is refused, while 0700 & 077
    // is 0.
    if (info.st_uid != uid || (info.st_mode & 077) != 0) {
        return fail("the folder {} is not private (owner {}, mode {:o}); expected owner {} and mode 700",
                    folder.native(), info.st_uid, info.st_mode & 07777, uid);
    }
    return {};
}

// The kernel ends each argument with a zero byte, so "a\0\0b\0" gives "a", an empty argument and
// "b". If the file cannot be read, args stays empty.
Launch current_launch() {
    Launch launch;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::string_view rest = all;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        launch.args.emplace_back(rest.substr(0, end));
        // Text without a closing zero byte still counts as the last argument.
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    std::error_code error;
    // On failure current_path(error) returns an empty path, so cwd is empty and nothing is thrown.
    launch.cwd = std::filesystem::current_path(error).native();
    return launch;
}

// on_launch is moved only in the attempt that returns, so a retry still has it.
Result<Acquired> acquire(const std::filesystem::path& folder, const Launch& self,
                         std::function<void(Launch)> on_launch) {
    BC_TRY(ensure_private_folder(folder, ::getuid()));
    const std::filesystem::path path = folder / std::string(socket_name);
    const sockaddr_un address = BC_TRY(si_address(path));

    // Two launches racing for the socket: the loser of bind() retries the
    // hand-over.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (BC_TRY(si_try_hand_over(address, self)) == SiHandOver::Delivered) {
            return Acquired(HandedOver{});
        }
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode)) {
                return fail("{} is not a socket", path.native());
            }
            // Nobody listens on it: left by an instance that ended without
            // cleaning up.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return fail("could not remove the stale socket {}: {}", path.native(), si_errno_text());
            }
        }
        SiFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            return fail("socket failed: {}", si_errno_text());
        }
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // Another launch made the file after the check above. The next attempt starts with a
            // hand-over to it.
            if (errno == EADDRINUSE) {
                continue;
            }
            return fail("bind {} failed: {}", path.native(), si_errno_text());
        }
        if (::listen(fd.get(), 16) != 0) {
            return fail("listen on {} failed: {}", path.native(), si_errno_text());
        }
        // Records which file this bind created, for the destructor to compare before it unlinks
        // anything.
        struct stat bound {};
        if (::lstat(path.c_str(), &bound) != 0) {
            return fail("could not inspect the socket {}: {}", path.native(), si_errno_text());
        }
        SiFd wake(::eventfd(0, EFD_CLOEXEC));
        if (!wake) {
            return fail("eventfd failed: {}", si_errno_text());
        }
        auto listener = std::make_unique<SiListener>(path, std::move(fd), std::move(wake), bound.st_dev, bound.st_ino,
                                                     std::move(on_launch));
        // The socket is listening already, so launches that connect before the thread runs wait in
        // the queue.
        BC_TRY(listener->start());
        return Acquired(Primary{std::move(listener)});
    }
    // Reached when bind() has found the address taken in all three attempts.
    return fail("could not become the single instance at {}", path.native());
}

}  // namespace bc::platform::shell::single_instance
