// For tests: the server that the test processes of one program share (a CTest
// fixture runs "start" before the program's first test and "stop" after its
// last). Each test still gets a database of its own; see testing_server.hpp.
//
//   bc_test_db_server start <record> <module dir> <cluster template folder>
//   bc_test_db_server stop <record>
//
// The record names the server's folder (line 1) and socket folder (line 2).
// "start" first stops what a record left by an interrupted run names, so a
// crashed or killed run never leaves the next one a stale server.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plugins/db/engine/engine.hpp"
#include "util/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace engine = bc::plugins::db::engine;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// Gone, or a zombie that nobody here can reap (the server is an orphan).
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Stops the server that `record` names and removes its folders and the record.
// Only a postmaster started on that folder is signalled (a recycled pid is not).
int stop(const fs::path& record) {
    const auto lines = lines_of(read_text(record));
    std::error_code ec;
    if (lines.size() < 2 || lines[0].empty()) {
        fs::remove(record, ec);
        return 0;
    }
    const fs::path folder = lines[0];
    const fs::path socket_dir = lines[1];
    const fs::path data_dir = folder / "data-root" / "db" / "data";
    const auto pid_lines = lines_of(read_text(data_dir / "postmaster.pid"));
    int status = 0;
    if (!pid_lines.empty()) {
        const pid_t pid = static_cast<pid_t>(std::atol(pid_lines[0].c_str()));
        const auto cmdline = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
        if (pid > 0 && cmdline.find(data_dir.string()) != std::string::npos) {
            bool gone = false;
            for (int sig : {SIGINT, SIGQUIT, SIGKILL}) {
                ::kill(pid, sig);
                if (wait_gone(pid, std::chrono::seconds(10))) {
                    gone = true;
                    break;
                }
            }
            if (!gone) {
                std::fprintf(stderr, "the shared test server (pid %d) did not end\n", static_cast<int>(pid));
                status = 1;
            }
        }
    }
    if (!socket_dir.empty() && socket_dir.string().rfind(folder.string(), 0) != 0) {
        fs::remove_all(socket_dir, ec);
    }
    fs::remove_all(folder, ec);
    fs::remove(record, ec);
    return status;
}

int start(const fs::path& record, const fs::path& module_dir, const fs::path& template_folder) {
    std::error_code ec;
    if (fs::exists(record, ec) && stop(record) != 0) return 1;
    fs::create_directories(record.parent_path(), ec);
    std::string pattern = "/tmp/bc-shared-" + record.filename().string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // As root the server runs as postgres, which must pass through the folder.
    ::chmod(pattern.c_str(), 0711);
    const fs::path folder = pattern;

    engine::EngineOptions options;
    options.data_root = folder / "data-root";
    options.module_dir = module_dir;
    options.durability = engine::Durability::Relaxed;
    // The server outlives this process; "stop" ends it.
    options.death_signal = engine::DeathSignal::Unset;
    // Every test process of the program connects at once on a many-core run.
    options.server_settings = {"max_connections=200"};
    auto cluster = engine::prepare_cluster_template(options, template_folder);
    if (!cluster) {
        std::fprintf(stderr, "%s\n", cluster.error().to_string().c_str());
        fs::remove_all(folder, ec);
        return 1;
    }
    options.cluster_template = *cluster;
    auto opened = engine::Engine::open(std::move(options));
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
        fs::remove_all(folder, ec);
        return 1;
    }
    auto written = bc::write_file_atomic(record, folder.string() + "\n" + (*opened)->socket_dir().string() + "\n", 0600);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
        return 1;
    }
    std::printf("shared test server pid %d in %s\n", static_cast<int>((*opened)->server_pid()), folder.c_str());
    // Left running on purpose: the Engine would stop it when destroyed.
    (void)opened->release();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "start") return start(args[1], args[2], args[3]);
    if (args.size() == 2 && args[0] == "stop") return stop(args[1]);
    std::fprintf(stderr, "usage: bc_test_db_server start <record> <module dir> <cluster template folder>\n"
                         "       bc_test_db_server stop <record>\n");
    return 2;
}
