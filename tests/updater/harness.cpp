// A stand-in application for the updater's process tests, built as 1.0.0 and
// as 1.0.1 from the real updater library, in the real start and exit order:
// wait_for_previous_process, init, a scripted front end on the shell model and
// the real exit sequence, finish_after_shutdown.
//
// It takes no arguments (a relaunch passes none); everything comes from the
// folder named by BC_UPDATER_HARNESS_DIR ($T):
//   mode-<version>   read once and removed: "install", "install-unclean",
//                    "install-quit", "quit-downloading", "quit-preparing";
//                    anything else (or none) confirms
//   peer.json        {"endpoint", "ca_file", "pubkey"}: the update peer that
//                    serves the signed release of 1.0.1, its authority and key
//   quit-downloading, quit-preparing  (modes) quit while the download runs;
//                    the first waits for quit
//   pause-at         a step name: pause there for half a second
//   stop-at          a step name: at that step the harness creates at-<step>
//                    and waits for go (or for the test to kill it)
//   fail-<step>      an errno injected into "swap", "spawn" or "rollback"
//   unexec-at-swapped  drop the new executable's execute bit after the swap
// and it writes report-<version>-<pid>.json at start (its parent, its
// descriptors, its blocked signals) and done-<version>-<pid>.json at the end.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bindings/testing_registry.hpp"
#include "lib/app_exit/exit.hpp"
#include "lib/app_exit/services.hpp"
#include "platform/shell/app.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "updater/bundle.hpp"
#include "updater/common.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"
#include "updater/installation.hpp"
#include "updater/services.hpp"
#include "updater/staging.hpp"
#include "updater/state.hpp"
#include "updater/wait_parent.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

#include <fmt/format.h>

// From harness_version.cpp, the one part that the two builds do not share.
extern const char* const bc_harness_version;

namespace {

namespace fs = std::filesystem;
using namespace bc;

const char* const version = bc_harness_version;
constexpr const char* identifier = "com.brindlecourt.harness";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".part";
    std::ofstream(temporary, std::ios::binary) << text;
    fs::rename(temporary, path);
}

Json descriptors() {
    Json fds = Json::array();
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        fds.push_back(std::stoi(name));
    }
    ::closedir(dir);
    return fds;
}

std::string blocked_signals() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) return line.substr(line.find_first_not_of(" \t", 7));
    }
    return "";
}

runtime::OneShotReceiver<std::monostate> done_now() {
    auto [sender, receiver] = runtime::oneshot<std::monostate>();
    (void)std::move(sender).send(std::monostate{});
    return std::move(receiver);
}

// The real exit sequence; only what does not exist here (a window to save,
// browsers, do-not-disturb, cloud sync, analytics) is done at once.
void install_exit_services(std::shared_ptr<const updater::common::Updater> updater) {
    app_exit::ExitServices s = app_exit::default_services(std::move(updater));
    s.save_main_window_state = [](const platform::shell::AppHandle&) { return done_now(); };
    s.clear_system_notifications = [] {};
    s.drain_browsers = [](runtime::TimePoint) { return true; };
    s.restore_do_not_disturb = [] { return done_now(); };
    s.mark_cloud_sync_shutting_down = [](const platform::shell::AppHandle&) {};
    s.stop_cloud_sync = [](const platform::shell::AppHandle&) -> Result<void> { return {}; };
    s.shutdown_analytics = [](const platform::shell::AppHandle&) {};
    app_exit::install_services(std::move(s));
}

}  // namespace

int main() {
    updater::installer::wait_for_previous_process();
    const char* dir_env = std::getenv("BC_UPDATER_HARNESS_DIR");
    if (dir_env == nullptr) return 2;
    const fs::path dir = dir_env;
    const std::string pid = std::to_string(::getpid());
    write_file(dir / fmt::format("report-{}-{}.json", version, pid),
               json::dump(Json{{"version", version},
                               {"pid", ::getpid()},
                               {"ppid", ::getppid()},
                               {"parent_variable", std::getenv("BRINDLECOURT_UPDATE_PARENT_PID") != nullptr},
                               {"fds", descriptors()},
                               {"sigblk", blocked_signals()}}));

    std::string mode;
    if (fs::exists(dir / fmt::format("mode-{}", version))) {
        mode = read_file(dir / fmt::format("mode-{}", version));
        fs::remove(dir / fmt::format("mode-{}", version));
    }
    const bool install = mode.starts_with("install");
    const bool download = install || mode.starts_with("quit-");
    if (install) {
        // What a running application holds: an inheritable socket and a
        // blocked signal. The relaunched build must get neither.
        const int held = ::socket(AF_INET, SOCK_STREAM, 0);
        (void)::listen(held, 1);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    }

    updater::common::UpdaterServices s;
    s.version = version;
    s.identifier = identifier;
    s.data_root = [dir] { return std::optional<fs::path>(dir / "data"); };
    s.start_update_exit = [](const platform::shell::AppHandle& app) {
        return app_exit::exit::start_exit(app, 0, "update", app_exit::exit::ExitKind::Update);
    };
    s.is_update_exit = app_exit::exit::is_update_exit;
    s.has_deferred_quit = app_exit::exit::has_deferred_quit;
    s.is_clean_exit = app_exit::exit::is_clean_exit;
    s.executable = "/proc/self/exe";
    if (fs::exists(dir / "peer.json")) {
        auto peer = json::parse(read_file(dir / "peer.json"));
        if (!peer) return 6;
        s.config = Json{{"pubkey", (*peer)["pubkey"]}, {"endpoints", Json::array({(*peer)["endpoint"]})}};
        s.extra_ca_pem = read_file((*peer)["ca_file"].get<std::string>());
    }
    s.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    // The run's updater, kept past the application as the product's is.
    const auto run_updater = std::make_shared<updater::common::Updater>(std::move(s));
    install_exit_services(run_updater);
    updater::installer::testing::set_step_hook([dir, run_updater](std::string_view step) -> std::optional<int> {
        const std::string name(step);
        if (name == "swapped" && fs::exists(dir / "unexec-at-swapped")) {
            if (const auto* installation = run_updater->installation()) {
                fs::permissions(installation->bundle / "bin/brindlecourt",
                                fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                fs::perm_options::remove);
            }
        }
        if (fs::exists(dir / "pause-at") && read_file(dir / "pause-at") == name) {
            write_file(dir / ("at-" + name), "");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        if (fs::exists(dir / "stop-at") && read_file(dir / "stop-at") == name) {
            write_file(dir / ("at-" + name), "");
            for (int i = 0; i < 1200 && !fs::exists(dir / "go"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (fs::exists(dir / ("fail-" + name))) return std::stoi(read_file(dir / ("fail-" + name)));
        return std::nullopt;
    });

    auto built = platform::shell::Builder().build(platform::shell::AppContext{});
    if (!built) return 3;
    const platform::shell::AppHandle& app = built->handle();
    // The exit's requests go out by type, under the names start-up registers.
    if (!bindings::testing::register_typed_events(app)) return 3;
    platform::shell::WindowConfig window;
    window.label = "main";
    if (!app.create_window(std::move(window))) return 3;
    // The scripted front end: every prepare request is acknowledged, the
    // close as failed in "install-unclean"; in "install-quit" the user quits
    // without confirmation while the update exit prepares.
    app.listen("app-exit-prepare-requested", [mode, app](const platform::shell::EventDelivery& d) {
        const auto id = d.payload.value("requestId", std::uint64_t{0});
        const std::string stage = d.payload.value("stage", "");
        if (stage == "cancel") return;
        if (mode == "install-quit" && stage == "save") app_exit::exit::request_exit(app, true, 0, "os-exit-request");
        const bool succeeded = !(mode == "install-unclean" && stage == "close");
        runtime::spawn([id, succeeded] { app_exit::exit::ack_prepare(id, succeeded); });
    });
    updater::common::init(*run_updater, app);

    std::string outcome = "confirmed";
    Json extra = Json::object();
    namespace common = updater::common;
    const auto settled = [&run_updater](std::initializer_list<common::UpdateStatus> passing) {
        for (int i = 0; i < 2400; ++i) {
            const auto status = run_updater->state.lock()->status;
            if (std::find(passing.begin(), passing.end(), status) == passing.end()) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return run_updater->state.lock()->status;
    };
    if (download) {
        if (auto checked = common::check_update(*run_updater, "main", app); !checked) {
            write_file(dir / "check-failed", std::string(common::error_code(checked.error())));
            return 4;
        }
        if (auto started = common::download_update(*run_updater, "main", app); !started) {
            write_file(dir / "download-failed", std::string(common::error_code(started.error())));
            return 5;
        }
    }
    if (mode.starts_with("quit-")) {
        const auto waiting =
            mode == "quit-preparing" ? common::UpdateStatus::Preparing : common::UpdateStatus::Downloading;
        for (int i = 0; i < 2400 && run_updater->state.lock()->status != waiting; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The test says when the peer holds the request.
        for (int i = 0; i < 1200 && mode == "quit-downloading" && !fs::exists(dir / "quit"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        extra["quit_during"] = std::string(common::status_name(run_updater->state.lock()->status));
        const auto begun = std::chrono::steady_clock::now();
        common::finish_after_shutdown(*run_updater);
        extra["finish_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
        outcome = "quit";
    } else if (install) {
        const auto status = settled({common::UpdateStatus::Downloading, common::UpdateStatus::Preparing});
        if (status != common::UpdateStatus::Ready) {
            write_file(dir / "prepare-failed", std::string(common::status_name(status)));
            return 7;
        }
        (void)updater::installer::step("prepared");
        // The command arrives once the event loop runs; the exit ends it.
        (void)app.run_on_main([&outcome, &run_updater, app] {
            runtime::spawn([&outcome, &run_updater, app] {
                auto applied = common::apply_update_and_restart(*run_updater, "main", app);
                outcome = applied ? "applied" : std::string(common::error_code(applied.error()));
            });
        });
        auto ran = built->run();
        if (!ran) return 8;
    } else {
        common::frontend_ready(*run_updater, app);
    }
    if (!mode.starts_with("quit-")) updater::common::finish_after_shutdown(*run_updater);
    // The clean-up of abandoned preparations ends before the report.
    (void)runtime::Runtime::global().shutdown(std::chrono::seconds(20));
    auto state = updater::common::get_update_state(run_updater->state, "main");
    write_file(dir / fmt::format("done-{}-{}.json", version, pid),
               json::dump(
                   Json{{"outcome", outcome}, {"state", state ? json::write(*state) : Json()}, {"extra", extra}}));
    return 0;
}
