// Resident memory and throughput of sync drains under each allocator form.
// A drain is 10,000 note edits sent to the backend peer through the real
// write tick (batches of the scheduler's default size), then the read ticks
// that bring their echoes back. Each form runs in a process of its own (the
// allocator is the process's), ten drains each, the forms one after another
// and then again in the opposite order, so that drift of the machine hits
// them alike (--drain_passes=1 runs each form once; --drain_forms=a,b runs
// only those forms besides glibc's, the yardstick):
// - glibc: the application's thresholds (util/allocator.hpp) and glibc's
//   default arena count (8 per core);
// - arena_cap: the same with one arena for every thread, set at start;
// - trim: the same as glibc with malloc_trim(0) after each drain (timed);
// - mimalloc, jemalloc: Debian's allocator linked into the program (built
//   only when its package is installed); mimalloc is the application's
//   (src/main/CMakeLists.txt).
// Each form reports the resident memory after each of its ten drains, its
// growth from the first drain to the tenth (target: at most 4 MiB) and its
// rows per second over glibc's from the same run (target: at least 0.95),
// from the mean drain and from the median one.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_malloc.hpp"
#include "bench/app/sync_peer_state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/scheduler.hpp"
#include "plugins/sync/testing/backend_peer.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "util/allocator.hpp"
#include "util/json.hpp"

extern char** environ;

namespace {

namespace sync = bc::plugins::db::sync;
namespace state = bc::plugins::db::state;
using bc::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* drain_user = "6c6c6c6c-1111-4111-8111-111111111111";
constexpr const char* drain_profile = "6c6c6c6c-4444-4444-8444-444444444444";
constexpr const char* drain_context = "6c6c6c6c-2222-4222-8222-222222222222";
constexpr const char* drain_token = "tok-drain-bench";
constexpr const char* drain_stamp = "2026-03-01T10:00:00.000Z";
constexpr int drain_rows = 10'000;
constexpr int drain_count = 10;
constexpr double growth_target_mib = 4;
constexpr double throughput_target = 0.95;
// A child that has not finished its ten drains by then has hung.
constexpr auto child_time_limit = std::chrono::minutes(10);

Json drain_peer_row(std::string_view table, Json row) {
    return bc::bench::peer_insert(table, std::move(row), drain_stamp);
}

// The application against the backend peer, signed in, with a database state
// whose read and write ticks the drains run. Its scheduler is started for its
// generation only: its own timers wait on a clock that never moves.
struct DrainApp : bc::bench::BenchApp {
    std::unique_ptr<sync::testing::BackendPeer> peer;
    bc::runtime::Runtime still{
        bc::runtime::RuntimeOptions{.name = "drain-still", .clock = std::make_shared<bc::runtime::ManualClock>()}};
    bc::plugins::auth::AuthState auth = bc::plugins::auth::AuthState::with_clock([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    });
    std::optional<state::DbState> ticking;
    std::optional<sync::state::SyncState> ticking_sync;
    std::uint64_t edits = 0;
    int echo_ticks = 0;

    DrainApp() : BenchApp("sync_drain") {
        if (!ready()) return;
        if (auto failed = start(); !failed.empty()) error = failed;
    }

    ~DrainApp() {
        if (ticking) ticking->shutdown();
        ticking_sync.reset();
        ticking.reset();
        peer.reset();
    }

    std::string start() {
        auto started = sync::testing::BackendPeer::start();
        if (!started) return "backend peer: " + started.error().to_string();
        peer = std::move(*started);
        auto set = peer->control(
            Json{{"settings", {{"tokens", {{drain_token, drain_user}}}, {"pageSize", 1000}, {"liveHoldMs", 20}}}});
        if (!set) return "peer settings: " + set.error().to_string();
        Json ops = Json::array();
        ops.push_back(drain_peer_row("cef_profile", {{"id", drain_profile},
                                                     {"user_id", drain_user},
                                                     {"name", "Bench"},
                                                     {"is_default", true},
                                                     {"created_at", drain_stamp}}));
        ops.push_back(drain_peer_row("context", {{"id", drain_context},
                                                 {"user_id", drain_user},
                                                 {"cef_profile_id", drain_profile},
                                                 {"title", "Bench"},
                                                 {"description", ""},
                                                 {"color", "#112233"},
                                                 {"last_visit_at", drain_stamp},
                                                 {"archived", false},
                                                 {"created_at", drain_stamp}}));
        for (int n = 1; n <= drain_rows; ++n) {
            ops.push_back(drain_peer_row("canvas_note", {{"id", fmt::format("6c6c6c6c-3333-4333-8333-{:012d}", n)},
                                                         {"context_id", drain_context},
                                                         {"group_id", nullptr},
                                                         {"position_x", 1.5 * n},
                                                         {"position_y", 0},
                                                         {"scale", 1},
                                                         {"color", "#F7EECC"},
                                                         {"content", fmt::format("note {}", n)},
                                                         {"created_at", drain_stamp}}));
        }
        if (auto seeded = peer->apply(ops); !seeded) return "peer seed: " + seeded.error().to_string();
        if (auto failed = raw_batch(
                fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}' WHERE id = 1", drain_user));
            !failed.empty())
            return failed;
        ticking.emplace(state::DbState::create(handle(), bc::bench::peer_state_options(folder, conninfo)));
        ticking_sync.emplace(sync::state::SyncState::create(
            handle(), *ticking, bc::bench::peer_sync_options(peer->origin(), peer->ca_pem(), still)));
        ticking_sync->start_sync_scheduler();
        bc::bench::sign_in_with_token(auth, drain_user, drain_token);
        // Read ticks until every shape is live: the notes are then local.
        for (int tick = 0; tick < 100; ++tick) {
            auto out = read_tick();
            if (!out) return "first read: " + out.error().to_string();
            const bool through =
                out->status == sync::DbSyncTickStatus::Idle || out->status == sync::DbSyncTickStatus::Applied;
            if (through && out->next_delay_ms == sync::default_read_interval_ms) {
                const std::string synced = raw_value({"SELECT count(*) FROM canvas_note WHERE synced", {}});
                if (synced == std::to_string(drain_rows)) return {};
                return fmt::format("expected {} synced notes after the first read, got {}", drain_rows, synced);
            }
        }
        return "the shapes were not all live after 100 read ticks";
    }

    bc::Result<sync::DbSyncTickOutput> read_tick() { return ticking_sync->sync_read_once({}, auth, 1); }

    // Every note edited once more, as a user's edits are recorded.
    std::string edit_notes() {
        return raw_exec({"UPDATE canvas_note SET content = 'edit ' || $1 || ' ' || id WHERE context_id = $2::uuid",
                         {std::to_string(++edits), drain_context}});
    }

    // Write ticks at the scheduler's batch size until one finds nothing to
    // send; the rows sent.
    std::string drain(std::int64_t& sent) {
        for (int guard = 0; guard < 10'000; ++guard) {
            auto out = ticking_sync->sync_write_drain_once({}, auth, 1);
            if (!out) return "write tick: " + out.error().to_string();
            if (out->status == sync::DbSyncTickStatus::Idle) return {};
            const std::string counts = out->message.value_or("");
            if (out->status != sync::DbSyncTickStatus::Sent || !counts.ends_with("rejected=0"))
                return fmt::format("write tick ended {}: {}", sync::tick_status_name(out->status), counts);
            sent += std::stoll(counts.substr(counts.find('=') + 1));
        }
        return "the drain did not end";
    }

    // Read ticks until no accepted mutation waits for its echo.
    std::string settle_echoes() {
        return bc::bench::settle_outbox_echoes(
            [this] { return read_tick(); },
            [this] {
                return raw_value({"SELECT count(*) FROM sync_outbox_mutation WHERE status <> 'echoed'", {}});
            },
            &echo_ticks);
    }
};

// What a child reports: resident memory after each drain, and the time of
// each drain.
struct FormRun {
    std::vector<double> rss_kib;
    std::vector<double> drain_ms;
};

std::string format_list(const std::vector<double>& values) {
    std::string out;
    for (double v : values) out += fmt::format("{}{:.0f}", out.empty() ? "" : ",", v);
    return out;
}

std::vector<double> parse_list(std::string_view text) {
    std::vector<double> out;
    std::stringstream in{std::string(text)};
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::strtod(item.c_str(), nullptr));
    return out;
}

// The child: ten drains in the form `form` (set up by main before any
// thread), one line of results on stdout.
int run_child(std::string_view form) {
    const bool linked = form == "mimalloc" || form == "jemalloc";
    const std::string library = bc::bench::malloc_library();
    if (library.find(linked ? std::string(form) : std::string("libc.so")) == std::string::npos) {
        std::fprintf(stderr, "%.*s: malloc comes from %s\n", static_cast<int>(form.size()), form.data(),
                     library.c_str());
        return 1;
    }
    DrainApp app;
    if (!app.ready()) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(form.size()), form.data(), app.error.c_str());
        return 1;
    }
    FormRun run;
    for (int drain = 1; drain <= drain_count; ++drain) {
        std::int64_t sent = 0;
        std::string failed = app.edit_notes();
        const auto t0 = Clock::now();
        if (failed.empty()) failed = app.drain(sent);
        if (failed.empty() && form == "trim") ::malloc_trim(0);
        const auto took = Clock::now() - t0;
        if (failed.empty() && sent != drain_rows) failed = fmt::format("the drain sent {} rows", sent);
        if (failed.empty()) failed = app.settle_echoes();
        if (failed.empty() && form == "trim") ::malloc_trim(0);
        if (!failed.empty()) {
            std::fprintf(stderr, "%.*s, drain %d: %s\n", static_cast<int>(form.size()), form.data(), drain,
                         failed.c_str());
            return 1;
        }
        run.rss_kib.push_back(bc::bench::resident_kib());
        run.drain_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        std::fprintf(stderr, "%.*s, drain %d: %.1f MiB, %.0f ms (%.0f ms with the echoes, %d read ticks)\n",
                     static_cast<int>(form.size()), form.data(), drain, run.rss_kib.back() / 1024, run.drain_ms.back(),
                     std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), app.echo_ticks);
    }
    std::printf("rss_kib=%s drain_ms=%s\n", format_list(run.rss_kib).c_str(), format_list(run.drain_ms).c_str());
    return 0;
}

struct Form {
    const char* name;
    // The program that runs it: this one, or a sibling linked with the
    // allocator, built when the allocator's package is installed.
    const char* program;
    const char* package;
};

constexpr Form drain_forms[] = {{"glibc", nullptr, nullptr},
                                {"arena_cap", nullptr, nullptr},
                                {"trim", nullptr, nullptr},
                                {"mimalloc", "bench_sync_drain_mimalloc", "libmimalloc-dev"},
                                {"jemalloc", "bench_sync_drain_jemalloc", "libjemalloc-dev"}};

// Runs `program --drain_form=form` and reads its one line; an error text, or empty.
std::string spawn_form(const std::filesystem::path& program, const Form& form, FormRun& run) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string arg = fmt::format("--drain_form={}", form.name);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return fmt::format("cannot start {}: {}", program.string(), std::strerror(spawned));
    }
    std::string out;
    const auto deadline = Clock::now() + child_time_limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const auto n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0 || out.size() > (1u << 16)) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fmt::format("{} ended without its figures (status {})", form.name, status);
    const auto rss = out.find("rss_kib=");
    const auto times = out.find(" drain_ms=");
    if (rss == std::string::npos || times == std::string::npos) return fmt::format("{} printed no figures", form.name);
    FormRun parsed{parse_list(std::string_view(out).substr(rss + 8, times - rss - 8)),
                   parse_list(std::string_view(out).substr(times + 10))};
    if (parsed.rss_kib.size() != drain_count || parsed.drain_ms.size() != drain_count)
        return fmt::format("{} printed {} figures", form.name, parsed.rss_kib.size());
    run.rss_kib.insert(run.rss_kib.end(), parsed.rss_kib.begin(), parsed.rss_kib.end());
    run.drain_ms.insert(run.drain_ms.end(), parsed.drain_ms.begin(), parsed.drain_ms.end());
    return {};
}

int drain_passes = 2;
// The forms asked for by name, empty for all.
std::vector<std::string> drain_only;

bool form_asked_for(std::string_view name) {
    return drain_only.empty() || name == "glibc" ||
           std::find(drain_only.begin(), drain_only.end(), name) != drain_only.end();
}

struct FormFigures {
    // Every pass's figures, ten a pass.
    FormRun runs;
    std::string error;
    bool missing = false;
    bool left_out = false;
};

// Every form in each pass, the order turned round from one pass to the
// next; made once for the program.
const std::map<std::string, FormFigures>& all_forms() {
    static const std::map<std::string, FormFigures> figures = [] {
        std::map<std::string, FormFigures> out;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        std::vector<const Form*> order;
        for (const auto& form : drain_forms) {
            const auto program = form.program ? self.parent_path() / form.program : self;
            if (!form_asked_for(form.name)) {
                out[form.name].left_out = true;
            } else if (std::filesystem::exists(program)) {
                order.push_back(&form);
            } else {
                out[form.name].missing = true;
            }
        }
        for (int pass = 0; pass < drain_passes; ++pass) {
            for (std::size_t i = 0; i < order.size(); ++i) {
                const Form& form = *order[pass % 2 == 0 ? i : order.size() - 1 - i];
                auto& figures = out[form.name];
                if (!figures.error.empty()) continue;
                std::fprintf(stderr, "pass %d: %s\n", pass + 1, form.name);
                figures.error = spawn_form(form.program ? self.parent_path() / form.program : self, form, figures.runs);
            }
        }
        return out;
    }();
    return figures;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// Growth from the first drain to the tenth, the worst of the passes.
double growth_kib(const FormRun& run) {
    double worst = 0;
    for (std::size_t start = 0; start + drain_count <= run.rss_kib.size(); start += drain_count)
        worst = std::max(worst, run.rss_kib[start + drain_count - 1] - run.rss_kib[start]);
    return worst;
}

double rows_per_s(const FormRun& run) { return 1000.0 * drain_rows / mean(run.drain_ms); }

// The same from the median drain: on a shared machine one drain that waited
// on the disk (seen: 49 s against 8-10 s for the rest) moves the mean of
// twenty by a fifth.
double median_rows_per_s(const FormRun& run) {
    std::vector<double> sorted = run.drain_ms;
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t half = sorted.size() / 2;
    const double middle = sorted.size() % 2 == 1 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
    return 1000.0 * drain_rows / middle;
}

void BM_SyncDrainForm(benchmark::State& state, const Form& described) {
    const std::string form = described.name;
    const auto& forms = all_forms();
    const FormFigures& figures = forms.at(form);
    const FormFigures& glibc = forms.at("glibc");
    for (auto _ : state) {}
    if (figures.left_out) return state.SkipWithError(fmt::format("{} is not in --drain_forms", form).c_str());
    if (figures.missing)
        return state.SkipWithError(
            fmt::format("{} is not built: {} is not installed", form, described.package).c_str());
    if (!figures.error.empty()) return state.SkipWithError(figures.error.c_str());
    if (!glibc.error.empty()) return state.SkipWithError(("glibc: " + glibc.error).c_str());
    const FormRun& run = figures.runs;
    // The resident memory after each drain, the highest of the passes.
    for (int drain = 0; drain < drain_count; ++drain) {
        double highest = 0;
        for (std::size_t at = static_cast<std::size_t>(drain); at < run.rss_kib.size(); at += drain_count)
            highest = std::max(highest, run.rss_kib[at]);
        state.counters[fmt::format("rss_mib_{:02d}", drain + 1)] = highest / 1024;
    }
    const double growth_mib = growth_kib(run) / 1024;
    const double ratio = rows_per_s(run) / rows_per_s(glibc.runs);
    state.counters["growth_mib"] = growth_mib;
    state.counters["growth_target_mib"] = growth_target_mib;
    state.counters["rows_per_s"] = rows_per_s(run);
    state.counters["over_glibc"] = ratio;
    state.counters["median_over_glibc"] = median_rows_per_s(run) / median_rows_per_s(glibc.runs);
    state.counters["over_glibc_target"] = throughput_target;
    state.counters["within_targets"] = growth_mib <= growth_target_mib && ratio >= throughput_target ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view passes = "--drain_passes=";
        constexpr std::string_view only = "--drain_forms=";
        if (std::string_view(argv[i]).starts_with(passes)) {
            drain_passes = std::clamp(std::atoi(argv[i] + passes.size()), 1, 10);
        } else if (std::string_view(argv[i]).starts_with(only)) {
            std::stringstream names{std::string(argv[i] + only.size())};
            for (std::string name; std::getline(names, name, ',') && drain_only.size() < std::size(drain_forms);)
                drain_only.push_back(name);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view flag = "--drain_form=";
        const std::string_view arg = argv[i];
        if (!arg.starts_with(flag)) continue;
        const std::string_view form = arg.substr(flag.size());
        // Before any thread starts, as main does for the application.
        if (form == "glibc" || form == "arena_cap" || form == "trim") bc::main::keep_freed_memory();
        if (form == "arena_cap") ::mallopt(M_ARENA_MAX, 1);
        return run_child(form);
    }
    for (const auto& form : drain_forms) {
        benchmark::RegisterBenchmark(fmt::format("BM_SyncDrain/{}", form.name).c_str(), BM_SyncDrainForm, form)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
