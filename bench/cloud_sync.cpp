// The rclone daemon's costs against bare forms of the same work, with the
// real bundled binary: an RC round trip through RcloneClient against a bare
// libcurl loop (target <= 1.2), start to ready against a bare fork, exec and
// "rc/noopauth" poll (target <= 1.3), and 100 start and stop cycles that must
// leave no folder, zombie, thread or descriptor behind.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "plugins/rclone/process.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bc::plugins::rclone;

// The run's folder, removed when the program ends.
struct BenchRoot {
    fs::path path = fs::temp_directory_path() / fmt::format("bc-bench-cloud-sync-{}", ::getpid());
    BenchRoot() { fs::create_directories(path); }
    ~BenchRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

fs::path bench_root() {
    static const BenchRoot root;
    return root.path;
}

// A port nobody listens on now (the bare start needs one it names itself).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

process::ProcessOptions options() { return {BC_RCLONE_BENCH_BINARY, bench_root() / "rclone", BC_RCLONE_BENCH_VERSION}; }

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One POST with Basic credentials on a reused easy handle; the status.
long curl_post(CURL* curl, const std::string& url, const std::string& userpwd) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(curl) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void BM_RcRoundTripThroughClient(benchmark::State& state) {
    auto daemon = BC_MUST(process::RcloneProcess::start(options(), "bench"));
    auto client = BC_MUST(client::RcloneClient::make(daemon->rc_addr(), daemon->password()));
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(client->post_raw(client::RcEndpoint::CoreVersion));
    }
}
BENCHMARK(BM_RcRoundTripThroughClient)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RcRoundTripBareCurl(benchmark::State& state) {
    auto daemon = BC_MUST(process::RcloneProcess::start(options(), "bench"));
    CURL* curl = curl_easy_init();
    const auto url = fmt::format("http://127.0.0.1:{}/core/version", daemon->rc_addr().port);
    const auto userpwd = fmt::format("brindlecourt:{}", daemon->password().view());
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(curl_post(curl, url, userpwd));
    }
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_RcRoundTripBareCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartToReady(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            auto daemon = BC_MUST(process::RcloneProcess::start(options(), "bench"));
            state.PauseTiming();
            daemon.reset();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_StartToReady)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same binary started by hand on a fixed port, polled until it answers.
void BM_StartToReadyBare(benchmark::State& state) {
    const std::string password(64, 'a');
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            state.PauseTiming();
            const int port = free_port();
            state.ResumeTiming();
            const auto cache = bench_root() / "bare-cache";
            const pid_t pid = ::fork();
            if (pid == 0) {
                const auto addr = fmt::format("127.0.0.1:{}", port);
                const auto env_pass = "RCLONE_RC_PASS=" + password;
                const char* envp[] = {"RCLONE_RC_USER=brindlecourt", env_pass.c_str(), nullptr};
                const auto cache_s = cache.string();
                const char* argv[] = {BC_RCLONE_BENCH_BINARY, "rcd", "--rc-addr", addr.c_str(), "--config=",
                                      "--cache-dir", cache_s.c_str(), "--log-level=ERROR", nullptr};
                ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
                ::_exit(127);
            }
            const auto url = fmt::format("http://127.0.0.1:{}/rc/noopauth", port);
            while (curl_post(curl, url, "brindlecourt:" + password) != 200) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            state.PauseTiming();
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            state.ResumeTiming();
        }
    }
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_StartToReadyBare)->Iterations(1)->Unit(benchmark::kMillisecond);

std::size_t count_entries(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

std::size_t count_children() {
    std::size_t n = 0;
    std::error_code ec;
    const auto self = std::to_string(::getpid());
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string st, ppid;
        rest >> st >> ppid;
        if (ppid == self) ++n;
    }
    return n;
}

void BM_StartStopGrowth(benchmark::State& state) {
    // The first start makes the spawner thread; count from after it.
    (void)process::RcloneProcess::stop(BC_MUST(process::RcloneProcess::start(options(), "bench")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto fds = count_entries("/proc/self/fd");
    const auto threads = count_entries("/proc/self/task");
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            (void)process::RcloneProcess::stop(BC_MUST(process::RcloneProcess::start(options(), "bench")));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the drains end with their daemons
    state.counters["extra_fds"] = static_cast<double>(count_entries("/proc/self/fd")) - static_cast<double>(fds);
    state.counters["extra_threads"] =
        static_cast<double>(count_entries("/proc/self/task")) - static_cast<double>(threads);
    state.counters["session_folders"] = static_cast<double>(count_entries(bench_root() / "rclone"));
    state.counters["children"] = static_cast<double>(count_children());
}
BENCHMARK(BM_StartStopGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
