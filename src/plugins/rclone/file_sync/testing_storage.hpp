#pragma once

// For tests: the library's storage as a server of its own, rclone's `serve
// sftp` over a local folder on 127.0.0.1 with a password, so a test can kill
// the storage in the middle of a job and start it again on the same port.
// `remote_parameters` names it for "config/create" as type "sftp". Its
// listings are never cached, so files a test writes into the folder directly
// are seen at once.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/testing_spawn.hpp"

extern char** environ;

namespace bc::plugins::rclone::file_sync::testing {

class SftpStorage {
public:
    // Who the server lets in: the one password, or any client (for an
    // application that logs in with a password the test cannot know).
    enum class Clients : std::uint8_t { Password, Any };

    // Serves `folder` with rclone (`binary`); its keys and cache stay in
    // `work`. Fails (none) when the server does not say where it listens
    // within 20 s.
    static std::optional<SftpStorage> start(const std::filesystem::path& binary, const std::filesystem::path& folder,
                                            const std::filesystem::path& work, Clients clients = Clients::Password) {
        SftpStorage storage(binary, folder, work);
        storage.m_clients = clients;
        if (!storage.serve(0)) return std::nullopt;
        storage.m_obscured = storage.obscure("storage-password");
        if (storage.m_obscured.empty()) return std::nullopt;
        return storage;
    }
    SftpStorage(SftpStorage&& other) noexcept
        : m_binary(std::move(other.m_binary)), m_folder(std::move(other.m_folder)), m_work(std::move(other.m_work)),
          m_pid(std::exchange(other.m_pid, 0)), m_port(other.m_port), m_obscured(std::move(other.m_obscured)),
          m_serves(other.m_serves), m_clients(other.m_clients) {}
    SftpStorage& operator=(SftpStorage&& other) noexcept {
        if (this != &other) {
            kill();
            m_binary = std::move(other.m_binary);
            m_folder = std::move(other.m_folder);
            m_work = std::move(other.m_work);
            m_pid = std::exchange(other.m_pid, 0);
            m_port = other.m_port;
            m_obscured = std::move(other.m_obscured);
            m_serves = other.m_serves;
            m_clients = other.m_clients;
        }
        return *this;
    }
    ~SftpStorage() { kill(); }

    // SIGKILL, and the server is reaped.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }
    // Again on the port it had.
    bool restart() {
        kill();
        return serve(m_port);
    }
    int port() const { return m_port; }
    Json remote_parameters() const {
        return {{"host", "127.0.0.1"}, {"port", std::to_string(m_port)}, {"user", "storage"}, {"pass", m_obscured}};
    }

private:
    SftpStorage(std::filesystem::path binary, std::filesystem::path folder, std::filesystem::path work)
        : m_binary(std::move(binary)), m_folder(std::move(folder)), m_work(std::move(work)) {
        std::filesystem::create_directories(m_work);
        // No keys: the password alone lets a client in.
        std::fclose(std::fopen((m_work / "no-keys").c_str(), "w"));
    }

    // Spawns the server with its standard error in a file of its own and
    // waits for the line that names the port ("SFTP server listening on
    // 127.0.0.1:N"). (A pipe left unread would end it on its next line.)
    bool serve(int port) {
        const auto log = m_work / fmt::format("serve-{}.log", ++m_serves);
        const auto addr = fmt::format("127.0.0.1:{}", port);
        std::vector<std::string> args = {m_binary.string(), "serve", "sftp", m_folder.string(), "--addr", addr,
                                         "--user", "storage", "--pass", "storage-password", "--config=", "--cache-dir",
                                         (m_work / "cache").string(), "--authorized-keys",
                                         (m_work / "no-keys").string(),
                                         // Tests write the folder directly: nothing cached.
                                         "--dir-cache-time", "1ms"};
        if (m_clients == Clients::Any) args.emplace_back("--no-auth");
        bc::testing::SpawnSpec spec;
        spec.argv = args;
        spec.stdout_path = "/dev/null";
        spec.stderr_path = log;
        m_pid = bc::testing::spawn_process(spec);
        if (m_pid < 0) {
            m_pid = 0;
            return false;
        }
        constexpr std::string_view marker = "SFTP server listening on 127.0.0.1:";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            const auto text = read_all(log);
            if (const auto at = text.find(marker); at != std::string::npos) {
                m_port = std::atoi(text.c_str() + at + marker.size());
                return m_port > 0;
            }
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::string read_all(const std::filesystem::path& path) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }

    std::string obscure(const std::string& password) {
        const auto out = m_work / "obscured";
        bc::testing::SpawnSpec spec;
        spec.argv = {m_binary.string(), "obscure", password};
        spec.stdout_path = out;
        const pid_t pid = bc::testing::spawn_process(spec);
        if (pid < 0) return {};
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
        auto text = read_all(out);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    std::filesystem::path m_binary;
    std::filesystem::path m_folder;
    std::filesystem::path m_work;
    pid_t m_pid = 0;
    int m_port = 0;
    std::string m_obscured;
    int m_serves = 0;
    Clients m_clients = Clients::Password;
};

}  // namespace bc::plugins::rclone::file_sync::testing
