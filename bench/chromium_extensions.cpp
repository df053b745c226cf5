// The full Chromium's extension manager, with fixture extensions written here:
// - list: 50 installed extensions; the profile's start with their loads, the
//   first visit_all and a repeated one (report).
// - badge: a click on an action without a pop-up whose listener changes the
//   badge, to on_extension_action_updated; median and slowest of 30
//   (target: median <= 100 ms).
// - popup cycles: N show/close cycles of an action pop-up (default 1,000);
//   PSS of Chromium's process tree, our threads and descriptors after a
//   warm-up of 100 and at the end (target: flat), and the engine's records.
//
// Run: build bench_chromium_extensions, then build/bench/bench_chromium_extensions [cycles].

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/chromium_extensions.hpp"
#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/chromium/testing_engine.hpp"
#include "platform/cef/chromium/testing_extensions.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "runtime/clock.hpp"

using namespace bc;
using namespace bc::platform::cef;
using namespace bc::platform::cef::chromium;
using Clock = std::chrono::steady_clock;

namespace {

void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void install(const std::filesystem::path& profile, const std::string& folder, const std::string& name, bool popup) {
    const auto dir = profile_extensions::folder(profile) / folder;
    write(dir / "manifest.json",
          std::string(R"({"manifest_version":3,"name":")") + name + R"(","version":"1","action":{)" +
              (popup ? R"("default_popup":"popup.html")" : "") + R"(},"background":{"service_worker":"sw.js"}})");
    write(dir / "sw.js", "let n = 0; chrome.action.onClicked.addListener(() => chrome.action.setBadgeText({text: String(++n)}));");
    write(dir / "popup.html", "<!doctype html><body style='width:200px;height:100px'>Pop-up</body>");
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds bound = std::chrono::milliseconds(30000)) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end) return false;
        ::usleep(1000);
    }
    return true;
}

long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

long tree_pss_kib(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        DIR* dir = ::opendir("/proc");
        if (!dir) break;
        while (auto* e = ::readdir(dir)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
            if (ppid == tree[i]) tree.push_back(pid);
        }
        ::closedir(dir);
    }
    long sum = 0;
    for (pid_t p : tree) sum += pss_kib(p);
    return sum;
}

int count_entries(const char* path) {
    int n = 0;
    if (DIR* dir = ::opendir(path)) {
        while (auto* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

struct Updates final : testing::TakingShellHandler {
    void on_extension_action_popup_closed(const RefPtr<Extension>&, const RefPtr<Browser>&) override { ++closed; }
    void on_extension_action_updated(const RefPtr<Extension>& e, const RefPtr<Browser>& b) override {
        if (b && e->name() == "Clicker") ++updated;
    }
    std::atomic<int> updated{0}, closed{0};
};

struct Names final : ExtensionVisitor {
    bool visit(const RefPtr<Extension>& e) override {
        ids.emplace_back(e->name(), e->id());
        return true;
    }
    std::vector<std::pair<std::string, std::string>> ids;
};

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(200, std::atoi(argv[1])) : 1000;
    if (::access(std::string(k_chromium_window_binary).c_str(), X_OK) != 0) {
        std::printf("the full chromium is not installed\n");
        return 0;
    }
    std::string tmp = (std::filesystem::temp_directory_path() / "bc-ext-bench-XXXXXX").string();
    if (!::mkdtemp(tmp.data())) return 1;
    const std::filesystem::path dir(tmp);
    const auto root = dir / "cache", profile = root / "p";
    install(profile, "clicker-00000000", "Clicker", false);
    install(profile, "popup-00000000", "Popup", true);
    for (int i = 0; i < 48; ++i) install(profile, fmt::format("filler-{:08x}", i), fmt::format("Filler {}", i), false);
    auto server = contract::PageServer::start();
    if (!server) return 1;

    ChromiumEngineSettings settings;
    settings.binary = std::string(k_chromium_window_binary);
    settings.extensions = true;
    settings.root_cache_path = root;
    settings.switches = {{"log-file", (dir / "engine.log").string()}, {"enable-unsafe-extension-debugging", std::nullopt}};
    settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                "--disable-background-networking"};
    auto engine = ChromiumEngine::standalone(runtime::real_clock(), settings);
    (void)install_engine(engine);
    auto shell = make_ref<Updates>();
    RefPtr<ExtensionManager> manager;
    testing::run_on_ui(*engine, [&] {
        manager = cef_extension_manager_get_global();
        manager->set_shell_handler(shell);
    });

    // --- list
    auto ready = make_ref<testing::ContextReady>();
    RefPtr<RequestContext> context;
    RequestContextSettings cs;
    cs.cache_path = profile.string();
    const auto t0 = Clock::now();
    testing::run_on_ui(*engine, [&] { context = cef_request_context_create_context(cs, ready); });
    if (!ready->wait(std::chrono::seconds(60))) return 2;
    const auto started = Clock::now() - t0;
    auto names = make_ref<Names>();
    auto visit = [&] {
        names->ids.clear();
        const auto a = Clock::now();
        testing::run_on_ui(*engine, [&] { (void)manager->visit_all(names); });
        return std::chrono::duration<double, std::micro>(Clock::now() - a).count();
    };
    const double first = visit();
    double again = 0;
    for (int i = 0; i < 20; ++i) again += visit() / 20;
    std::printf("list: %zu extensions; profile start with their loads %.0f ms; first visit_all %.0f us, repeated %.0f us\n",
                names->ids.size(), std::chrono::duration<double, std::milli>(started).count(), first, again);
    std::string clicker, popup;
    for (const auto& [n, id] : names->ids) {
        if (n == "Clicker") clicker = id;
        if (n == "Popup") popup = id;
    }

    // --- a tab
    RefPtr<Window> window;
    RefPtr<Browser> tab;
    testing::run_on_ui(*engine, [&] {
        window = testing::open_browser_window(make_ref<testing::PopupTabClient>(), (*server)->url("/page", {}), context);
    });
    eventually([&] {
        testing::run_on_ui(*engine, [&] {
            auto views = window->child_views();
            if (!views.empty()) tab = views[0]->browser();
        });
        return bool(tab);
    });
    eventually([&] {
        ExtensionRecordCounts c;
        testing::run_on_ui(*engine, [&] { c = extension_record_counts(static_cast<ChromiumContext*>(context.get())->profile()->core->shared_from_this()); });
        return c.hooked_workers >= 2;
    });

    // --- badge
    std::vector<double> latencies;
    for (int i = 0; i < 31; ++i) {
        const int before = shell->updated.load();
        const auto a = Clock::now();
        testing::run_on_ui(*engine, [&] { (void)manager->click_action(tab, clicker, Rect{0, 0, 20, 20}); });
        if (!eventually([&] { return shell->updated.load() > before; }, std::chrono::seconds(5))) {
            std::printf("badge: no update for click %d\n", i);
            continue;
        }
        if (i > 0) latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        ::usleep(50000);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        std::printf("badge: click to on_extension_action_updated, median %.1f ms, slowest %.1f ms (%zu)\n",
                    latencies[latencies.size() / 2], latencies.back(), latencies.size());
    }

    // --- pop-up cycles
    const pid_t chromium = engine->process_pid(profile);
    auto sample = [&](const char* when, int done) {
        std::optional<ProfileRecordCounts> records;
        eventually([&] {
            records = engine->profile_records(profile);
            return records && records->waiting_replies == 0;
        }, std::chrono::seconds(10));
        // What Chromium holds, by target type, and its PSS once told to give back what it can.
        auto profile_state = static_cast<ChromiumContext*>(context.get())->profile();
        std::mutex m;
        std::string types;
        bool answered = false;
        testing::run_on_ui(*engine, [&] {
            profile_state->send("Memory.simulatePressureNotification", Json{{"level", "critical"}}, std::nullopt);
            profile_state->send("Target.getTargets", Json::object(), std::nullopt, [&](DevToolsResult r) {
                std::map<std::string, int> by;
                if (r) for (const auto& t : r->value("targetInfos", Json::array())) ++by[t.value("type", "")];
                std::lock_guard lock(m);
                for (const auto& [k, v] : by) types += fmt::format("{}={} ", k, v);
                answered = true;
            });
        });
        eventually([&] {
            std::lock_guard lock(m);
            return answered;
        });
        ::usleep(2000000);
        std::printf("popup cycles %s: targets %s\n", when, types.c_str());
        std::printf("popup cycles %s (%d): chromium PSS %ld KiB, our threads %d, descriptors %d, records %zu, "
                    "waiting replies %zu\n",
                    when, done, tree_pss_kib(chromium), count_entries("/proc/self/task"),
                    count_entries("/proc/self/fd"), records ? records->total() : 0,
                    records ? records->waiting_replies : 0);
    };
    const auto browsers = engine->counts().browsers;
    int done = 0;
    auto cycle = [&] {
        testing::run_on_ui(*engine, [&] { (void)manager->open_action_popup(tab, popup, Rect{10, 10, 20, 20}); });
        if (!eventually([&] { return engine->counts().browsers == browsers + 1; }, std::chrono::seconds(10))) return false;
        testing::run_on_ui(*engine, [&] { (void)manager->close_action_popup(tab, popup); });
        return eventually([&] { return engine->counts().browsers == browsers; }, std::chrono::seconds(10));
    };
    for (int i = 0; i < 100; ++i) done += cycle();
    ::usleep(6000000);  // the toolbar targets' bounded waits end
    sample("after warm-up", done);
    const auto c0 = Clock::now();
    for (int i = 100; i < cycles; ++i) done += cycle();
    const double per = std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / std::max(1, cycles - 100);
    ::usleep(6000000);
    sample("at the end", done);
    std::printf("popup cycles: %.1f ms each, %d closes reported\n", per, shell->closed.load());

    testing::run_on_ui(*engine, [&] {
        window->close();
        tab.reset();
    });
    eventually([&] { return engine->counts().browsers == 0; });
    testing::run_on_ui(*engine, [&] {
        window.reset();
        context.reset();
        manager.reset();
    });
    engine->shutdown();
    (void)uninstall_engine();
    (*server)->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
