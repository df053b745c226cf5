// The rclone daemon's costs against bare forms of the same work, with the
// real bundled binary: an RC round trip through RcloneClient against a bare
// libcurl loop (target <= 1.2), start to ready against a bare fork, exec and
// "rc/noopauth" poll (target <= 1.3), and 100 start and stop cycles that must
// leave no folder, zombie, thread or descriptor behind. Then a root's
// bootstrap of 2,000 files (256 MiB) and a normal cycle after 20 changes
// through run_root_cycle, each against `rclone bisync` run as a process on an
// identical pair of folders (target <= 1.5 each); there the library and the
// direct run's second path are on rclone's sftp server on loopback. A short
// job through the status poll against the same call made synchronously shows
// where a bootstrap's time beyond its resync goes. A listing of 100,000
// entries may raise the peak by at most 128 MiB (its reply is decoded
// straight into entries) and must go back to the baseline. Unchanged cycles
// must leave threads, descriptors and memory flat. Elsewhere the library is
// a local folder behind an alias.

#include <arpa/inet.h>
#include <malloc.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "plugins/rclone/lifecycle.hpp"
#include "plugins/rclone/process.hpp"
#include "plugins/rclone/file_sync/access.hpp"
#include "plugins/rclone/file_sync/cycle.hpp"
#include "plugins/rclone/file_sync/testing_storage.hpp"
#include "plugins/rclone/file_sync/testing_support.hpp"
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
                const char* argv[] = {
                    BC_RCLONE_BENCH_BINARY, "rcd",           "--rc-addr",         addr.c_str(), "--config=",
                    "--cache-dir",          cache_s.c_str(), "--log-level=ERROR", nullptr};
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

// Two identical trees: the root's local folder and the direct run's first
// path. Mixed sizes: twenty of 8 MiB, the rest 4-95 KiB, 256 MiB in all.
void write_tree(const std::vector<fs::path>& roots, int files) {
    std::string bytes;
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < files; ++i) {
        const std::size_t size = i % 100 == 0 ? 8u << 20 : (4u + static_cast<unsigned>(i * 37 % 92)) << 10;
        bytes.resize(size);
        for (std::size_t at = 0; at + 8 <= size; at += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(bytes.data() + at, &x, 8);
        }
        const auto rel = fmt::format("d{}/f{}.bin", i % 40, i);
        for (const auto& root : roots) {
            fs::create_directories((root / rel).parent_path());
            std::ofstream(root / rel, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        }
    }
}

// `rclone bisync` as its own process; seconds, or -1 when it failed.
double direct_bisync(const fs::path& p1, const std::string& p2, const fs::path& work, bool resync) {
    std::vector<std::string> args = {BC_RCLONE_BENCH_BINARY,
                                     "bisync",
                                     p1.string(),
                                     p2,
                                     "--workdir",
                                     work.string(),
                                     "--config",
                                     (bench_root() / "empty.conf").string(),
                                     "-q"};
    if (resync) args.push_back("--resync");
    std::ofstream(bench_root() / "empty.conf").flush();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A daemon whose library is a local folder behind the named remote (an
// alias, or rclone's sftp server over it), and one context root in it.
class RootBench {
public:
    static constexpr const char* user = "aaaaaaaa-0000-4000-8000-000000000001";
    static constexpr const char* context = "cccccccc-0000-4000-8000-00000000000c";

    enum class Library : std::uint8_t { LocalAlias, Sftp };

    explicit RootBench(const std::string& name, Library library = Library::LocalAlias) : m_dir(bench_root() / name) {
        fs::create_directories(m_dir / "library");
        fs::create_directories(m_dir / "local");
        const auto dir = m_dir;
        m_state.file_sync_enabled = true;
        m_state.process_options = [dir]() -> bc::Result<process::ProcessOptions> {
            return process::ProcessOptions{BC_RCLONE_BENCH_BINARY, dir / "rclone", BC_RCLONE_BENCH_VERSION};
        };
        m_state.local_data_dir = [dir]() -> bc::Result<fs::path> { return dir / "local"; };
        m_snapshot = *file_sync::testing::sign_in(m_auth, user);
        {
            SlotGuard slot(m_state.shared->process);
            start_into(user, m_state, *slot);
        }
        m_active = std::move(*BC_MUST(file_sync::current_client(m_state, user)));
        if (library == Library::Sftp) {
            m_storage =
                file_sync::testing::SftpStorage::start(BC_RCLONE_BENCH_BINARY, m_dir / "library", m_dir / "storage");
            if (!m_storage) std::abort();
            (void)m_active->client->config_create("brindlecourt-library", "sftp", m_storage->remote_parameters());
        } else {
            (void)m_active->client->config_create("brindlecourt-library", "alias",
                                                  {{"remote", (m_dir / "library").string()}});
        }
        m_connection.library_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        m_connection.library_name = "Team";
    }
    ~RootBench() {
        m_active.reset();
        std::unique_ptr<process::RcloneProcess> taken;
        {
            SlotGuard slot(m_state.shared->process);
            taken = std::move(*slot);
        }
        if (taken) (void)stop_instance(std::move(taken));
    }
    fs::path local() const { return m_dir / "local" / context; }
    // The direct run's second path: a folder beside the root's in the same
    // library, named as rclone's command line takes a remote.
    std::string direct_path2() const {
        if (!m_storage) return (bench_root() / "direct/p2").string();
        const auto p = m_storage->remote_parameters();
        return fmt::format(":sftp,host=127.0.0.1,port={},user={},pass={}:direct-p2", p["port"].get<std::string>(),
                           p["user"].get<std::string>(), p["pass"].get<std::string>());
    }
    fs::path direct_path2_folder() const {
        return m_storage ? m_dir / "library/direct-p2" : bench_root() / "direct/p2";
    }
    client::RcloneClient& client() { return *m_active->client; }
    std::optional<file_sync::ListOutput> list(const fs::path& folder, const fs::path& filters, CancelSlot& cancel) {
        auto listed = file_sync::list(*m_active->client, cancel, client::Body(folder.string()), filters, false);
        if (!listed || !*listed) return std::nullopt;
        return std::move(**listed);
    }
    // Seconds, or -1 when the cycle failed.
    double cycle() {
        auto [sender, slot] = make_cancel();
        const std::string user_id = user;
        const std::string context_id = context;
        file_sync::RootCycle c{m_state, m_auth,  m_snapshot, m_connection, *m_active->client, m_active->capabilities,
                               slot,    user_id, context_id};
        const auto start = std::chrono::steady_clock::now();
        auto done = file_sync::run_root_cycle(c);
        if (!done) {
            fmt::print(stderr, "cycle failed: {}\n", done.error().to_string());
            return -1;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    fs::path m_dir;
    RcloneState m_state;
    bc::plugins::auth::AuthState m_auth =
        bc::plugins::auth::AuthState::with_clock([] { return file_sync::testing::now_seconds; });
    bc::plugins::auth::AuthAccessTokenSnapshot m_snapshot;
    std::optional<file_sync::ActiveClient> m_active;
    connection::RcloneConnection m_connection;
    std::optional<file_sync::testing::SftpStorage> m_storage;
};

RootBench& root_bench() {
    static RootBench bench("root", RootBench::Library::Sftp);
    return bench;
}

void change_files(const std::vector<fs::path>& roots, int round) {
    for (int i = 0; i < 20; ++i) {
        for (const auto& root : roots) {
            const int j = i * 97 % 2000;
            std::ofstream(root / fmt::format("d{}/f{}.bin", j % 40, j), std::ios::binary | std::ios::app)
                << fmt::format("change {} {}\n", round, i);
        }
    }
}

// One cycle of the root, then `rclone bisync` on the direct pair.
void compare_with_direct(benchmark::State& state, bool resync) {
    auto& bench = root_bench();
    const auto direct = bench_root() / "direct";
    double ours = 0, theirs = 0;
    std::uint64_t polled = 0;
    for (auto _ : state) {
        const auto before = bench.client().jobs_waited();
        ours = bench.cycle();
        polled = bench.client().jobs_waited() - before;
        theirs = direct_bisync(direct / "p1", bench.direct_path2(), direct / "work", resync);
    }
    // Each job followed through its status poll.
    state.counters["polled_jobs"] = static_cast<double>(polled);
    state.counters["ours_s"] = ours;
    state.counters["direct_s"] = theirs;
    state.counters["ratio"] = ours > 0 && theirs > 0 ? ours / theirs : -1;
}

void BM_RootBootstrap2000Files(benchmark::State& state) {
    fs::create_directories(root_bench().direct_path2_folder());
    write_tree({root_bench().local(), bench_root() / "direct/p1"}, 2000);
    compare_with_direct(state, true);
}
BENCHMARK(BM_RootBootstrap2000Files)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RootNormalCycleAfter20Changes(benchmark::State& state) {
    change_files({root_bench().local(), bench_root() / "direct/p1"}, 1);
    compare_with_direct(state, false);
}
BENCHMARK(BM_RootNormalCycleAfter20Changes)->Iterations(1)->Unit(benchmark::kMillisecond);

// Where a bootstrap's time beyond the resync goes: a short job (the
// listing of a root of 2,000 files, as a bootstrap lists each side) through
// the client's async start and its status poll, against the
// same listing asked for synchronously.
void BM_ShortJobThroughStatusPolling(benchmark::State& state) {
    RootBench bench("short-jobs");
    auto& rc = bench.client();
    const auto folder = bench.local();
    for (int i = 0; i < 2000; ++i) {
        fs::create_directories(folder / fmt::format("d{}", i % 40));
        std::ofstream(folder / fmt::format("d{}/f{}.bin", i % 40, i));
    }
    const auto filters = bench_root() / "short-jobs.filters";
    std::ofstream(filters) << "- .brindlecourt-sync/**\n";
    int failed = 0;
    double polled = 0;
    double direct = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            auto [sender, slot] = make_cancel();
            auto start = std::chrono::steady_clock::now();
            failed += !bench.list(folder, filters, slot);
            polled += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            start = std::chrono::steady_clock::now();
            failed +=
                !rc.post_json_text(client::RcEndpoint::OperationsList,
                                   client::Body{{"_filter", {{"FilterFrom", client::Body::array({filters.string()})}}},
                                                {"fs", folder.string()},
                                                {"opt", {{"noMimeType", true}, {"noModTime", true}, {"recurse", true}}},
                                                {"remote", ""}});
            direct += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    state.counters["failed"] = failed;
    state.counters["polled_job_s"] = polled / 3;
    state.counters["synchronous_call_s"] = direct / 3;
}
BENCHMARK(BM_ShortJobThroughStatusPolling)->Iterations(1)->Unit(benchmark::kMillisecond);

std::size_t status_kib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
    }
    return 0;
}

// A recursive listing of 100,000 entries through the daemon: the peak it
// adds, and what is still held once the listing is dropped.
void BM_Listing100000Entries(benchmark::State& state) {
    RootBench bench("listing");
    const auto folder = bench.local();
    for (int d = 0; d < 100; ++d) {
        fs::create_directories(folder / fmt::format("d{}", d));
        for (int i = 0; i < 999; ++i) std::ofstream(folder / fmt::format("d{}/file-{:04}.txt", d, i));
    }
    std::ofstream(bench_root() / "listing.filters") << "- .brindlecourt-sync/**\n";
    std::size_t entries = 0;
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto base = status_kib("VmRSS:");
    for (auto _ : state) {
        auto [sender, slot] = make_cancel();
        auto listed = bench.list(folder, bench_root() / "listing.filters", slot);
        entries = listed ? listed->list.size() : 0;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_growth_mib"] = (static_cast<double>(status_kib("VmHWM:")) - static_cast<double>(base)) / 1024;
    state.counters["after_mib"] = (static_cast<double>(status_kib("VmRSS:")) - static_cast<double>(base)) / 1024;
    // What the allocator merely keeps for reuse goes back here.
    ::malloc_trim(0);
    state.counters["after_trim_mib"] = (static_cast<double>(status_kib("VmRSS:")) - static_cast<double>(base)) / 1024;
}
BENCHMARK(BM_Listing100000Entries)->Iterations(1)->Unit(benchmark::kMillisecond);

// Unchanged cycles of a small root (the count is the benchmark's argument):
// what they leave behind.
void BM_UnchangedCyclesGrowth(benchmark::State& state) {
    RootBench bench("small");
    for (int i = 0; i < 10; ++i) {
        fs::create_directories(bench.local());
        std::ofstream(bench.local() / fmt::format("f{}.txt", i)) << i;
    }
    (void)bench.cycle();
    (void)bench.cycle();
    const auto fds = count_entries("/proc/self/fd");
    const auto threads = count_entries("/proc/self/task");
    const auto rss = status_kib("VmRSS:");
    int failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < state.range(0); ++i) failed += bench.cycle() < 0;
    }
    state.counters["failed_cycles"] = failed;
    state.counters["extra_fds"] = static_cast<double>(count_entries("/proc/self/fd")) - static_cast<double>(fds);
    state.counters["extra_threads"] =
        static_cast<double>(count_entries("/proc/self/task")) - static_cast<double>(threads);
    state.counters["rss_growth_kib"] = static_cast<double>(status_kib("VmRSS:")) - static_cast<double>(rss);
}
BENCHMARK(BM_UnchangedCyclesGrowth)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
