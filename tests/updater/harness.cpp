// A stand-in application for the updater's process tests, built as 1.0.0 and
// as 1.0.1 from the real updater library, in the real start and exit order:
// wait_for_previous_process, init, a scripted front end, finish_after_shutdown.
//
// It takes no arguments (a relaunch passes none); everything comes from the
// folder named by BC_UPDATER_HARNESS_DIR ($T):
//   mode-<version>   read once and removed: "install", "install-unclean",
//                    "install-quit"; anything else (or none) confirms
//   release.tar.gz   what "install" prepares (the release of 1.0.1)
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

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/shell/app.hpp"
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

namespace {

namespace fs = std::filesystem;
using namespace bc;

constexpr const char* version = BC_HARNESS_VERSION;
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

}  // namespace

int main() {
    updater::macos::wait_for_previous_process();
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
    s.start_update_exit = [](const platform::shell::AppHandle&) { return true; };
    s.is_update_exit = [] { return true; };
    s.has_deferred_quit = [mode] { return mode == "install-quit"; };
    s.is_clean_exit = [mode] { return mode != "install-unclean"; };
    updater::common::set_services(std::move(s));
    updater::macos::testing::set_step_hook([dir](std::string_view step) -> std::optional<int> {
        const std::string name(step);
        if (name == "swapped" && fs::exists(dir / "unexec-at-swapped")) {
            if (const auto* installation = updater::macos::app::installation()) {
                fs::permissions(installation->bundle / "bin/brindlecourt",
                                fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                fs::perm_options::remove);
            }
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

    auto built = platform::shell::Builder().build({});
    if (!built) return 3;
    const platform::shell::AppHandle& app = built->handle();
    updater::common::init(app);

    std::string outcome = "confirmed";
    if (install) {
        auto bundle = updater::macos::bundle_path();
        if (!bundle) return 4;
        const updater::common::CancelSignal cancel;
        auto prepared = updater::macos::prepare_download(read_file(dir / "release.tar.gz"), "1.0.1", identifier,
                                                         *bundle, cancel);
        if (!prepared) {
            write_file(dir / "prepare-failed", prepared.error().to_string());
            return 5;
        }
        {
            auto state = updater::common::STATE.lock();
            state->status = updater::common::UpdateStatus::Ready;
            state->version = "1.0.1";
            state->prepared_update = std::move(*prepared);
        }
        (void)updater::macos::step("prepared");
        // The front end acknowledges at once: the scripted exit succeeds.
        auto applied = updater::common::apply_update_and_restart("main", app);
        outcome = applied ? "applied" : std::string(updater::common::error_code(applied.error()));
    } else {
        updater::common::frontend_ready(app);
    }
    updater::common::finish_after_shutdown();
    // The clean-up of abandoned preparations ends before the report.
    (void)runtime::Runtime::global().shutdown(std::chrono::seconds(20));
    auto state = updater::common::get_update_state("main");
    write_file(dir / fmt::format("done-{}-{}.json", version, pid),
               json::dump(Json{{"outcome", outcome}, {"state", state ? json::write(*state) : Json()}}));
    return 0;
}
