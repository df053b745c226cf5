/*
 * Gives monitoring tests scratch directories, recorded log output, captured standard error and a
 * loopback HTTP endpoint. The endpoint serves one connection at a time on its own thread: a
 * request is read to its declared length, stored under a mutex, announced through a condition
 * variable and then answered. A test points its client at dsn_text() or host(), triggers a report,
 * calls wait_for_requests() and inspects the copy that requests() returns. Holding the responses
 * lets a test see a request while its client is still waiting.
 */
#pragma once

// Helpers shared by the monitoring tests: a temporary folder, an in-memory
// logger, standard-error capture, and a local error-report collector (an
// HTTP server on 127.0.0.1 with an ephemeral port that records envelope
// POSTs). Test code only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/monitoring/dsn.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace bc::monitoring::test_support {

// Owns one directory and deletes it with its contents on destruction; copying is disabled so that
// two objects can't delete the same path.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both select /tmp. mkdtemp replaces the X characters in
        // place, so the pattern must be a mutable buffer and afterwards holds the real path.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bc-monitoring-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder() {
        // With an error_code a failed removal is reported there instead of thrown, which in a
        // destructor would terminate the test program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A file that can't be opened gives an empty string, just as an empty file does.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Owns its strings, so a record stays readable after the log call that supplied it has returned.
struct LoggedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

// Keeps every record it is given; targets listed in `off` are not accepted.
class RecordingLogger final : public log::Logger {
public:
    explicit RecordingLogger(log::Level level = log::Level::Trace, std::vector<std::string> off = {})
        : m_level(level), m_off(std::move(off)) {}

    // Off is refused whatever the threshold is. Targets are compared whole: listing "a" in m_off
    // leaves "a::b" enabled.
    bool enabled(log::Level level, std::string_view target) const override {
        if (level == log::Level::Off || level > m_level) return false;
        return std::find(m_off.begin(), m_off.end(), target) == m_off.end();
    }
    // The filter of enabled() is not applied here; a record passed in directly is stored even when
    // its target is switched off.
    void log(const log::Record& record) override {
        std::lock_guard lock(m_mutex);
        m_records.push_back({record.level, std::string(record.target), std::string(record.message)});
    }
    void flush() override { ++m_flushes; }

    std::vector<LoggedRecord> records() const {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    int flushes() const { return m_flushes; }

private:
    log::Level m_level;
    std::vector<std::string> m_off;
    mutable std::mutex m_mutex;
    std::vector<LoggedRecord> m_records;
    // Atomic because flush() counts without taking m_mutex.
    std::atomic<int> m_flushes{0};
};

// Redirects file descriptor 2 into a file while alive.
class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file) : m_file(file) {
        // Text already buffered in the C stream must go to the old target before descriptor 2 is
        // switched.
        std::fflush(stderr);
        // This duplicate is the way back to the original target once dup2 has replaced descriptor
        // 2.
        m_saved = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores standard error and returns what was written meanwhile.
    std::string finish() {
        // Restoring first also flushes buffered text into the file, so the read below sees it. The
        // destructor's later restore() then does nothing.
        restore();
        return read_file(m_file);
    }

private:
    void restore() {
        if (m_saved < 0) return;
        // Must run while descriptor 2 still refers to the file; after dup2 the buffered text would
        // land on the original standard error.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    std::filesystem::path m_file;
    int m_saved = -1;
};

struct CollectedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The envelope's lines: header, item header, payload.
    std::vector<std::string> envelope_lines() const {
        // A final newline adds no empty line: "a\nb\nc\n" gives three lines, and an empty body
        // gives none.
        std::vector<std::string> lines;
        std::istringstream in(body);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    // The event payload of the envelope.
    Json event() const {
        const auto lines = envelope_lines();
        // The payload is the third line, so it has to be JSON without raw line breaks. Too few
        // lines or a parse failure gives a default-constructed Json.
        if (lines.size() < 3) return Json();
        auto parsed = json::parse(lines[2]);
        return parsed ? *parsed : Json();
    }
};

// An error-report collector on 127.0.0.1 with an ephemeral port.
class Collector {
public:
    static constexpr std::string_view public_key = "0123456789abcdef0123456789abcdef";
    static constexpr std::string_view project_id = "4500000000000001";

    Collector() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, so parallel test runs don't collide;
        // getsockname below reads back the number chosen.
        address.sin_port = 0;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 16) != 0) {
            throw std::runtime_error("collector: cannot listen");
        }
        socklen_t size = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        // A byte in this pipe ends the poll in serve(), which has no timeout of its own.
        if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("collector: pipe");
        // Started last, since serve() uses the listening socket and the pipe at once.
        m_thread = std::thread([this] { serve(); });
    }

    ~Collector() {
        {
            // Frees a handler parked on a held response; otherwise the join below would never
            // return.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_hold = false;
        }
        m_changed.notify_all();
        (void)!::write(m_wake[1], "x", 1);
        // The descriptors are closed after the join because the thread may still be using them. A
        // client that has gone silent in mid-request can delay this by the 10 s limit of
        // read_some().
        m_thread.join();
        ::close(m_listen);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    int port() const { return m_port; }
    // The host setting, with its scheme.
    std::string host() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string dsn_text() const {
        return "http://" + std::string(public_key) + "@127.0.0.1:" + std::to_string(m_port) + "/" +
               std::string(project_id);
    }
    Dsn dsn() const { return *parse_dsn(dsn_text()); }

    std::vector<CollectedRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Waits (with a generous guard) until `count` requests have arrived.
    bool wait_for_requests(std::size_t count) {
        // The count is a total since construction, as requests are never removed: to await a
        // second report, pass 2. Returns false if the total is still short after 30 seconds.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_requests.size() >= count; });
    }

    // While held, requests are recorded but not answered.
    void hold_responses() {
        // The hold takes effect after a request is recorded, and it parks the single server
        // thread. A further connection therefore waits in the listen backlog and is not recorded
        // until the release.
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void release_responses() {
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
        }
        m_changed.notify_all();
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before accepting, so shutdown wins over a pending connection. The byte can
            // stay unread because the loop ends here.
            if (fds[1].revents != 0) return;
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            ::close(client);
        }
    }

    bool read_some(int fd, std::string& into) {
        pollfd pfd{fd, POLLIN, 0};
        // False stands for 10 seconds of silence, an error or a closed peer alike; handle() then
        // drops the request unrecorded and unanswered.
        if (::poll(&pfd, 1, 10000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    void handle(int fd) {
        std::string data;
        std::size_t header_end;
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!read_some(fd, data)) return;
        }
        CollectedRequest request;
        std::istringstream head(data.substr(0, header_end));
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        first >> request.method >> request.path;
        std::size_t length = 0;
        while (std::getline(head, line)) {
            // getline cuts at "\n" and leaves the "\r", except on the last header, whose line
            // ending was cut off with the blank line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP, so lower case gives lookups one spelling.
            // The unsigned char parameter keeps negative char values away from tolower.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (name == "content-length") length = std::stoul(value);
            request.headers[name] = value;
        }
        // Skips the four bytes of the blank line; what arrived along with the headers starts the
        // body. With a declared length of 10 and 6 bytes here, the loop reads on until it has at
        // least 10, and any surplus is cut off.
        std::string body = data.substr(header_end + 4);
        while (body.size() < length) {
            if (!read_some(fd, body)) return;
        }
        request.body = body.substr(0, length);
        {
            std::unique_lock lock(m_mutex);
            // Stored and announced before the wait, so a test can see the request while its client
            // is still unanswered. The wait gives up the mutex, which lets requests() and
            // release_responses() proceed.
            m_requests.push_back(std::move(request));
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_hold || m_stopping; });
        }
        static constexpr std::string_view reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    // Guards m_requests, m_hold and m_stopping. The descriptors and the port are set before the
    // thread starts and need no lock.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CollectedRequest> m_requests;
    bool m_hold = false;
    bool m_stopping = false;
};

}  // namespace bc::monitoring::test_support
