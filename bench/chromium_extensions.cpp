// The full Chromium's extension manager, with fixture extensions written here:
// - list: 50 installed extensions; the profile's start with their loads, the
//   first visit_all and a repeated one (report).
// - badge: a click on an action without a pop-up whose listener changes the
//   badge, to on_extension_action_updated; median and slowest of 30
//   (target: median <= 100 ms).
// - popup cycles: N show/close cycles of an action pop-up (default 1,000);
//   after a warm-up of 100 and at the end: PSS, threads and descriptors of
//   our process and of Chromium's process tree (by process kind), Chromium's
//   targets and the engine's records, and the growth per 1,000 cycles
//   (target: flat).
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
#include <iterator>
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

// Creates the parent folders first, because an ofstream makes none. The stream is a temporary, so
// it is flushed and closed by the end of its statement.
void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Lays down one unpacked extension with the same worker and page for each; `popup` decides only
// whether the manifest names the page. That one key changes what a click does: Chromium sends
// action.onClicked only to an action without a default pop-up, so the badge run needs popup =
// false and the cycles need true. The files must be in place before the request context is
// created, as the list figure times their loads.
void install(const std::filesystem::path& profile, const std::string& folder, const std::string& name, bool popup) {
    const auto dir = profile_extensions::folder(profile) / folder;
    write(dir / "manifest.json",
          std::string(R"({"manifest_version":3,"name":")") + name + R"(","version":"1","action":{)" +
              (popup ? R"("default_popup":"popup.html")" : "") + R"(},"background":{"service_worker":"sw.js"}})");
    // The count rises with each click, so each one sets a new text ("1", "2", ...) and there is a
    // change to report. It lives in the worker's memory and starts again from 1 if the worker is
    // restarted.
    write(dir / "sw.js",
          "let n = 0; chrome.action.onClicked.addListener(() => chrome.action.setBadgeText({text: String(++n)}));");
    write(dir / "popup.html", "<!doctype html><body style='width:200px;height:100px'>Pop-up</body>");
}

// Polls `done` about every millisecond, which is also the finest step of a latency measured
// through it. The bound is looked at only after a failed try, so `done` runs at least once, and
// one that blocks can overrun the bound. False means that time ran out.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds bound = std::chrono::milliseconds(30000)) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end) return false;
        ::usleep(1000);
    }
    return true;
}

// PSS and the private (unshared) part of a process, in KiB, each with its
// swapped-out part (on a busy machine much of it is). PSS moves with whatever
// else on the machine maps the same files; the private part does not.
struct Memory {
    long pss = 0;
    long private_kib = 0;
};

// Sums the lines of smaps_rollup by their exact keys, so details such as Pss_Anon are not added
// twice. With Pss 1200, SwapPss 300 and Private_Dirty 800 it gives pss 1500 and private_kib 1100.
// A process that has gone, or whose file can't be read, gives zeros.
Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    Memory m;
    while (in >> key) {
        long value = 0;
        if (key == "Pss:" || key == "SwapPss:") {
            in >> value;
            m.pss += value;
            // The Private_ lines cover resident pages only. Without the swapped part, memory
            // pushed out to swap would look like memory given back.
            if (key == "SwapPss:") m.private_kib += value;
        } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
            in >> value;
            m.private_kib += value;
        }
        // Drops the unit after a value, or the whole rest of a line whose key isn't wanted, so
        // that the next token read is a key again.
        in.ignore(4096, '\n');
    }
    return m;
}

// Counts the names that don't start with a dot, which leaves out "." and ".."; a folder that can't
// be opened counts 0. For our own fd folder the descriptor opened here is counted too, one in each
// sample, so it cancels out in the growth.
int count_entries(const std::string& path) {
    int n = 0;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (auto* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

// Breadth first, with the result vector as its own queue: each member costs one pass over /proc
// that appends its children, and those are visited in turn. Access is by index because push_back
// may move the elements. The passes are no snapshot, so a process that starts or ends meanwhile
// can be missed.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        DIR* dir = ::opendir("/proc");
        if (!dir) break;
        while (auto* e = ::readdir(dir)) {
            // Names that aren't numbers, such as "self", become 0 and are skipped.
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The command name stands in parentheses and may itself hold spaces or ")", so the
            // fields are taken after the last one: "42 (a) b) S 7" gives state S and parent 7. A
            // process that ended in between leaves an empty line and is skipped.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
            if (ppid == tree[i]) tree.push_back(pid);
        }
        ::closedir(dir);
    }
    return tree;
}

// Chromium's --type= of a process ("browser" for the root), with its extension renderers apart.
std::string process_kind(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::string kind = "browser";
    // Chromium rewrites its command line with spaces between the arguments.
    if (auto t = all.find("--type="); t != std::string::npos) {
        // For "--type=gpu-process --x" the separator is 18 characters after t, and less the 7 of
        // "--type=" that leaves the 11 of the name. With no separator the length is huge and
        // substr cuts it at the end. The view's explicit length of 2 keeps the NUL in the set; a
        // plain literal would end before it.
        kind = all.substr(t + 7, all.find_first_of(std::string_view(" \0", 2), t) - t - 7);
    }
    if (kind == "renderer" && all.find("--extension-process") != std::string::npos) kind = "extension";
    return kind;
}

// One process's (or tree's) memory, threads and descriptors.
struct Usage {
    long pss_kib = 0;
    long private_kib = 0;
    int processes = 0;
    int threads = 0;
    int descriptors = 0;
    struct Kind {
        int processes = 0;
        long private_kib = 0;
        int threads = 0;
        int descriptors = 0;
    };
    // Filled only when usage_of is asked for kinds. Being a map, it lists them in the same order
    // in each sample, which makes two reports easy to compare.
    std::map<std::string, Kind> kinds;
};

// PSS shares each page out among the processes that map it, so it can be added up over a tree
// without counting common pages several times. A process that ended after the list was made still
// counts in `processes`, with zeros for the rest.
Usage usage_of(const std::vector<pid_t>& pids, bool by_kind) {
    Usage u;
    for (pid_t p : pids) {
        const std::string proc = "/proc/" + std::to_string(p);
        const Memory mem = memory_of(p);
        u.pss_kib += mem.pss;
        u.private_kib += mem.private_kib;
        u.processes += 1;
        const int threads = count_entries(proc + "/task"), descriptors = count_entries(proc + "/fd");
        u.threads += threads;
        u.descriptors += descriptors;
        if (by_kind) {
            auto& k = u.kinds[process_kind(p)];
            k.processes += 1;
            k.private_kib += mem.private_kib;
            k.threads += threads;
            k.descriptors += descriptors;
        }
    }
    return u;
}

// Counts callbacks for main to wait on; the counters are atomic so that it can poll them without a
// lock or a trip to the UI thread.
struct Updates final : testing::TakingShellHandler {
    void on_extension_action_popup_closed(const RefPtr<Extension>&, const RefPtr<Browser>&) override { ++closed; }
    void on_extension_action_updated(const RefPtr<Extension>& e, const RefPtr<Browser>& b) override {
        // An update without a browser, or from another extension, must not end the latency
        // measurement of a click.
        if (b && e->name() == "Clicker") ++updated;
    }
    std::atomic<int> updated{0}, closed{0};
};

// Appends name and id on each visit and doesn't clear, so the caller has to empty `ids` before
// another pass.
struct Names final : ExtensionVisitor {
    bool visit(const RefPtr<Extension>& e) override {
        ids.emplace_back(e->name(), e->id());
        return true;
    }
    std::vector<std::pair<std::string, std::string>> ids;
};

}  // namespace

int main(int argc, char** argv) {
    // At least 200, so that 100 or more cycles are left to measure after the warm-up of 100. An
    // argument that isn't a number reads as 0 and so becomes 200.
    const int cycles = argc > 1 ? std::max(200, std::atoi(argv[1])) : 1000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, when sent to a file
    if (::access(std::string(k_chromium_window_binary).c_str(), X_OK) != 0) {
        std::printf("the full chromium is not installed\n");
        return 0;
    }
    // mkdtemp writes the final name over the X's in place, so the template must be a writable
    // string and `dir` can be built only afterwards.
    std::string tmp = (std::filesystem::temp_directory_path() / "bc-ext-bench-XXXXXX").string();
    if (!::mkdtemp(tmp.data())) return 1;
    const std::filesystem::path dir(tmp);
    // The profile lies under the root cache path, as CEF demands of a context's cache_path.
    const auto root = dir / "cache", profile = root / "p";
    install(profile, "clicker-00000000", "Clicker", false);
    install(profile, "popup-00000000", "Popup", true);
    // With the two above this makes 50. The fillers have workers too, so the start includes
    // theirs.
    for (int i = 0; i < 48; ++i) install(profile, fmt::format("filler-{:08x}", i), fmt::format("Filler {}", i), false);
    auto server = contract::PageServer::start();
    if (!server) return 1;

    ChromiumEngineSettings settings;
    settings.binary = std::string(k_chromium_window_binary);
    settings.extensions = true;
    settings.root_cache_path = root;
    settings.switches = {{"log-file", (dir / "engine.log").string()},
                         {"enable-unsafe-extension-debugging", std::nullopt}};
    settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                "--disable-background-networking"};
    auto engine = ChromiumEngine::standalone(runtime::real_clock(), settings);
    (void)install_engine(engine);
    auto shell = make_ref<Updates>();
    RefPtr<ExtensionManager> manager;
    // The handler is set before the context exists, so it is already there when the extensions
    // load.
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
    // Clears the names before taking the time. The figure, in microseconds, includes the way to
    // the UI thread and back, and not only the visit.
    auto visit = [&] {
        names->ids.clear();
        const auto a = Clock::now();
        testing::run_on_ui(*engine, [&] { (void)manager->visit_all(names); });
        return std::chrono::duration<double, std::micro>(Clock::now() - a).count();
    };
    const double first = visit();
    double again = 0;
    for (int i = 0; i < 20; ++i) again += visit() / 20;
    std::printf(
        "list: %zu extensions; profile start with their loads %.0f ms; first visit_all %.0f us, repeated %.0f us\n",
        names->ids.size(), std::chrono::duration<double, std::milli>(started).count(), first, again);
    std::string clicker, popup;
    // The manifests fix no id, so the ids Chromium gave are looked up by name.
    for (const auto& [n, id] : names->ids) {
        if (n == "Clicker") clicker = id;
        if (n == "Popup") popup = id;
    }

    // --- a tab
    RefPtr<Window> window;
    RefPtr<Browser> tab;
    testing::run_on_ui(*engine, [&] {
        window =
            testing::open_browser_window(make_ref<testing::PopupTabClient>(), (*server)->url("/page", {}), context);
    });
    eventually([&] {
        testing::run_on_ui(*engine, [&] {
            auto views = window->child_views();
            if (!views.empty()) tab = views[0]->browser();
        });
        return bool(tab);
    });
    // A click needs its worker's listener, so this waits for the engine to record at least two
    // hooked workers. The outcome isn't checked: after 30 seconds the run goes on, and clicks that
    // come to nothing are printed below.
    eventually([&] {
        ExtensionRecordCounts c;
        testing::run_on_ui(*engine, [&] {
            c = extension_record_counts(
                static_cast<ChromiumContext*>(context.get())->profile()->core->shared_from_this());
        });
        return c.hooked_workers >= 2;
    });

    // --- badge
    std::vector<double> latencies;
    for (int i = 0; i < 31; ++i) {
        // Read before the click, so that an update arriving before run_on_ui returns still counts.
        const int before = shell->updated.load();
        const auto a = Clock::now();
        testing::run_on_ui(*engine, [&] { (void)manager->click_action(tab, clicker, Rect{0, 0, 20, 20}); });
        if (!eventually([&] { return shell->updated.load() > before; }, std::chrono::seconds(5))) {
            std::printf("badge: no update for click %d\n", i);
            continue;
        }
        // The first of the 31 clicks is left out as a warm-up, which leaves 30 values. A click
        // without an update adds none.
        if (i > 0) latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        ::usleep(50000);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // With 30 sorted values the median is the one at index 15, the upper of the two in the
        // middle.
        std::printf("badge: click to on_extension_action_updated, median %.1f ms, slowest %.1f ms (%zu)\n",
                    latencies[latencies.size() / 2], latencies.back(), latencies.size());
    }

    // --- pop-up cycles
    const pid_t chromium = engine->process_pid(profile);
    // Running totals over the whole program, warm-up included; `cycle` raises them and `sample`
    // prints them.
    int not_opened = 0, not_closed = 0;
    struct Sample {
        Usage ours, tree;
        std::size_t records = 0;
        ExtensionRecordCounts ext;
        std::map<std::string, int> targets;
    };
    // Settles first and measures last: waits for open replies, asks Chromium to free memory and
    // list its targets, pauses two seconds, and only then reads /proc. Measuring earlier would
    // count passing work and caches as growth.
    auto sample = [&](const char* when, int done) {
        Sample out;
        std::optional<ProfileRecordCounts> records;
        // Leaves the latest snapshot in `records` even when replies are still open after 10
        // seconds; their number then shows up in the printed list.
        eventually(
            [&] {
                records = engine->profile_records(profile);
                return records && records->waiting_replies == 0;
            },
            std::chrono::seconds(10));
        // What Chromium holds, by target type, and its PSS once told to give back what it can.
        auto profile_state = static_cast<ChromiumContext*>(context.get())->profile();
        // Guards `answered` and the target counts, since the reply comes on its own time while
        // this thread polls.
        std::mutex m;
        bool answered = false;
        testing::run_on_ui(*engine, [&] {
            profile_state->send("Memory.simulatePressureNotification", Json{{"level", "critical"}}, std::nullopt);
            profile_state->send("Target.getTargets", Json::object(), std::nullopt, [&](DevToolsResult r) {
                std::lock_guard lock(m);
                // A failed reply leaves the targets empty but still sets `answered`, so the wait
                // ends either way.
                if (r)
                    for (const auto& t : r->value("targetInfos", Json::array())) ++out.targets[t.value("type", "")];
                answered = true;
            });
            out.ext = extension_record_counts(profile_state->core->shared_from_this());
        });
        eventually([&] {
            std::lock_guard lock(m);
            return answered;
        });
        ::usleep(2000000);
        out.ours = usage_of({::getpid()}, false);
        // The tree is walked anew for each sample, because child processes come and go under the
        // same root.
        out.tree = usage_of(process_tree(chromium), true);
        out.records = records ? records->total() : 0;
        std::string held;
        if (records) {
            const auto& r = *records;
            // The list's element type is deduced from the first entry alone, so whichever entry
            // stands first must spell out its pair type.
            for (const auto& [name, n] : {std::pair<const char*, std::size_t>{"targets", r.targets},
                                          {"sessions", r.sessions},
                                          {"app sessions", r.app_sessions},
                                          {"unclaimed", r.unclaimed},
                                          {"live", r.live},
                                          {"helper targets", r.helper_targets},
                                          {"refused", r.refused_sessions},
                                          {"paused", r.paused_popups},
                                          {"deferred closes", r.deferred_closes},
                                          {"queued closes", r.queued_closes},
                                          {"waiting replies", r.waiting_replies}}) {
                if (n) held += fmt::format(" {} {}", name, n);
            }
        }
        std::string types, kinds;
        for (const auto& [k, v] : out.targets) types += fmt::format("{}={} ", k, v);
        for (const auto& [k, v] : out.tree.kinds) {
            kinds += fmt::format("{} {}x {} KiB {}t {}fd; ", k, v.processes, v.private_kib, v.threads, v.descriptors);
        }
        // Cuts the last "; ". On an empty string size() - 2 would wrap around, hence the check.
        if (!kinds.empty()) kinds.resize(kinds.size() - 2);
        std::printf("popup cycles %s (%d): targets %s\n", when, done, types.c_str());
        std::printf(
            "  ours: PSS %ld KiB (private %ld), threads %d, descriptors %d; engine records %zu (%s), "
            "pop-ups %zu+%zu pending, tab ids %zu; not opened %d, not closed %d\n",
            out.ours.pss_kib, out.ours.private_kib, out.ours.threads, out.ours.descriptors, out.records, held.c_str(),
            out.ext.popups, out.ext.pending_popups, out.ext.tab_ids, not_opened, not_closed);
        std::printf(
            "  chromium: PSS %ld KiB (private %ld) in %d processes, threads %d, descriptors %d "
            "(private, threads, descriptors by kind: %s)\n",
            out.tree.pss_kib, out.tree.private_kib, out.tree.processes, out.tree.threads, out.tree.descriptors,
            kinds.c_str());
        return out;
    };
    // The count with only the tab open. A cycle takes one browser more as the pop-up being open,
    // and a return to this number as its being closed.
    const auto browsers = engine->counts().browsers;
    int done = 0;
    auto cycle = [&] {
        testing::run_on_ui(*engine, [&] { (void)manager->open_action_popup(tab, popup, Rect{10, 10, 20, 20}); });
        if (!eventually([&] { return engine->counts().browsers == browsers + 1; }, std::chrono::seconds(10))) {
            ++not_opened;
            // Closes it even though it was not seen to open, so that a late pop-up doesn't upset
            // the count of the next cycle.
            testing::run_on_ui(*engine, [&] { (void)manager->close_action_popup(tab, popup); });
            return false;
        }
        testing::run_on_ui(*engine, [&] { (void)manager->close_action_popup(tab, popup); });
        if (eventually([&] { return engine->counts().browsers == browsers; }, std::chrono::seconds(10))) return true;
        ++not_closed;
        return false;
    };
    constexpr int warm_up = 100;
    for (int i = 0; i < warm_up; ++i) done += cycle();
    ::usleep(6000000);  // the toolbar targets' bounded waits end
    const Sample before = sample("after warm-up", done);
    const auto c0 = Clock::now();
    // Goes on from the warm-up, so `cycles` is the total: the default of 1,000 measures 900.
    // Failed cycles add 0 to `done`, but their waits of up to 10 seconds stay in the mean time.
    for (int i = warm_up; i < cycles; ++i) done += cycle();
    const double per =
        std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / std::max(1, cycles - warm_up);
    ::usleep(6000000);
    const Sample after = sample("at the end", done);
    std::printf("popup cycles: %.1f ms each, %d of %d opened and closed, %d closes reported\n", per, done, cycles,
                shell->closed.load());
    // The growth after the warm-up, per 1,000 cycles (target: flat).
    const double scale = 1000.0 / std::max(1, cycles - warm_up);
    auto per_k = [&](long a, long b) { return static_cast<double>(b - a) * scale; };
    std::printf(
        "popup cycles per 1,000 after warm-up: ours PSS %+.0f KiB (private %+.0f), threads %+.1f, "
        "descriptors %+.1f; chromium PSS %+.0f KiB (private %+.0f), processes %+.1f, threads %+.1f, "
        "descriptors %+.1f; engine records %+.1f\n",
        per_k(before.ours.pss_kib, after.ours.pss_kib), per_k(before.ours.private_kib, after.ours.private_kib),
        per_k(before.ours.threads, after.ours.threads), per_k(before.ours.descriptors, after.ours.descriptors),
        per_k(before.tree.pss_kib, after.tree.pss_kib), per_k(before.tree.private_kib, after.tree.private_kib),
        per_k(before.tree.processes, after.tree.processes), per_k(before.tree.threads, after.tree.threads),
        per_k(before.tree.descriptors, after.tree.descriptors),
        per_k(static_cast<long>(before.records), static_cast<long>(after.records)));

    // References are dropped on the UI thread and before the engine's shutdown, as CEF requires;
    // the wait between lets the browsers finish closing while the context is still held.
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
    // Comes after the shutdown, when Chromium no longer writes to the profile. The error code
    // keeps a failed removal from throwing.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
