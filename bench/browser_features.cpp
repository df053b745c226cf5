// The saved-password store: an add to a store of 3,000 entries (seal and
// durable write of the whole list) against write_file_atomic of the same
// number of bytes (target a/b at most 1.3; also alternating in one loop), a visit of 3,000 entries against
// one (reported per entry), and the resident memory of 1,000 add/remove
// cycles after a warm-up (target: within 1 MiB); load_csv_file of a
// 1,024,000-byte file against a plain read of it (target a/b at most 3).
// With the application running: the peak resident memory of a 3,000-row
// import through the sealed store (the file read, parsed, applied and
// written; reported), and on Debian's Chromium "list_site_permissions"
// through the dispatcher against the engine's own listing on the UI thread
// (target a/b at most 1.5), with the reply taken as a tree and as the
// bridge's text. Saved logins in a Chromium tab on a local sign-in page
// whose site has 100 saved logins: from the choice of a user name
// ("fill_saved_password") to both fields filled in the page (target: median
// at most 50 ms), and from the page's submit to the offer's event (target:
// median at most 200 ms).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/app/shell_bench_app.hpp"
#include "bench/cycles/browser_cycles.hpp"
#include "bindings/events.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/cef/passwords/sealed_store.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/browser/password_manager/password_manager.hpp"
#include "plugins/browser/permissions/site_permissions.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/atomic_file.hpp"

namespace {

namespace cef = bc::platform::cef;
namespace passwords = bc::platform::cef::passwords;
namespace keychain = bc::platform::os::keychain;

std::filesystem::path scratch() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / fmt::format("bc-bench-passwords-{}", ::getpid());
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

cef::RefPtr<cef::PasswordEntry> entry_of(std::size_t i) {
    return cef::make_ref<cef::PasswordEntry>(fmt::format("https://site-{}.example/login", i), "user@example.org",
                                             fmt::format("password-{:08}", i), "a note");
}

// A store of `count` entries in a fresh file; the key from an in-memory store
// (the Secret Service is not what is measured).
cef::RefPtr<passwords::SealedPasswordStore> store_of(std::size_t count, const std::string& name) {
    const auto file = scratch() / name;
    std::filesystem::remove(file);
    auto secrets = std::make_shared<keychain::FakeSecretStore>();
    auto store = passwords::SealedPasswordStore::open({file, secrets});
    if (!store) return nullptr;
    std::vector<passwords::StoredEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        auto e = entry_of(i);
        entries.emplace_back(e->url(), e->username(), e->password(), e->note());
    }
    return cef::make_ref<passwords::SealedPasswordStore>(file, keychain::SecretBuffer(std::string(32, '\x11')),
                                                         std::move(entries));
}

// The file a store of `count` entries writes.
bc::Result<std::string> sealed_of(std::size_t count) {
    std::vector<passwords::StoredEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        auto e = entry_of(i);
        entries.emplace_back(e->url(), e->username(), e->password(), e->note());
    }
    return passwords::seal(entries, std::string(32, '\x11'));
}

std::size_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_AddAt3000(benchmark::State& state) {
    auto store = store_of(3000, "add.sealed");
    if (!store) return state.SkipWithError("no store");
    std::size_t next = 100000;
    for (auto _ : state) {
        if (store->add_password(entry_of(next)) != cef::kPasswordOk) return state.SkipWithError("add failed");
        state.PauseTiming();
        (void)store->remove_password(entry_of(next));
        ++next;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddAt3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteFileAtomicOfTheSameBytes(benchmark::State& state) {
    auto bytes = sealed_of(3001);
    if (!bytes) return state.SkipWithError("no seal");
    const auto file = scratch() / "plain.sealed";
    for (auto _ : state) {
        if (!bc::write_file_atomic(file, *bytes, 0600)) return state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteFileAtomicOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two, alternating in one loop so that both meet the same disk:
// "ratio" is the summed add time over the summed write time (the row's
// figure on a busy machine), "add_p95_ms" the add's 95th percentile.
void BM_AddAgainstWriteAlternating(benchmark::State& state) {
    auto store = store_of(3000, "alternating.sealed");
    if (!store) return state.SkipWithError("no store");
    auto bytes = sealed_of(3001);
    if (!bytes) return state.SkipWithError("no seal");
    const auto plain = scratch() / "alternating-plain.sealed";
    using clock = std::chrono::steady_clock;
    std::vector<double> adds;
    double add_total = 0;
    double write_total = 0;
    std::size_t next = 200000;
    std::size_t round = 0;
    for (auto _ : state) {
        auto timed = [](auto&& step) {
            const auto start = clock::now();
            const bool ok = step();
            return ok ? std::chrono::duration<double, std::milli>(clock::now() - start).count() : -1.0;
        };
        auto add = [&] { return store->add_password(entry_of(next)) == cef::kPasswordOk; };
        auto write = [&] { return bool(bc::write_file_atomic(plain, *bytes, 0600)); };
        // Each goes first every other round, so neither always follows the removal's write.
        double add_ms = 0;
        double write_ms = 0;
        if (round++ % 2 == 0) {
            add_ms = timed(add);
            write_ms = timed(write);
        } else {
            write_ms = timed(write);
            add_ms = timed(add);
        }
        if (add_ms < 0 || write_ms < 0) return state.SkipWithError("add or write failed");
        (void)store->remove_password(entry_of(next++));
        adds.push_back(add_ms);
        add_total += add_ms;
        write_total += write_ms;
    }
    std::ranges::sort(adds);
    state.counters["ratio"] = write_total > 0 ? add_total / write_total : 0;
    state.counters["add_p95_ms"] = adds.empty() ? 0 : adds[adds.size() * 95 / 100];
}
BENCHMARK(BM_AddAgainstWriteAlternating)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

class Counting final : public cef::PasswordVisitor {
public:
    std::size_t seen = 0;
    bool visit(const cef::RefPtr<cef::PasswordEntry>& e, int, int) override {
        seen += e->password().size();
        return true;
    }
};

void BM_VisitAll(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    auto store = store_of(count, fmt::format("visit-{}.sealed", count));
    if (!store) return state.SkipWithError("no store");
    for (auto _ : state) {
        auto visitor = cef::make_ref<Counting>();
        (void)store->visit_all(visitor);
        benchmark::DoNotOptimize(visitor->seen);
    }
    state.counters["per_entry_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VisitAll)->Arg(1)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_AddRemoveCyclesResidentMemory(benchmark::State& state) {
    auto store = store_of(100, "cycles.sealed");
    if (!store) return state.SkipWithError("no store");
    auto cycle = [&](std::size_t i) {
        (void)store->add_password(entry_of(1000000 + i));
        (void)store->remove_password(entry_of(1000000 + i));
    };
    for (std::size_t i = 0; i < 200; ++i) cycle(i);  // warm-up
    double grown = 0;
    for (auto _ : state) {
        const auto before = rss_bytes();
        for (std::size_t i = 0; i < 1000; ++i) cycle(i);
        grown = static_cast<double>(rss_bytes()) - static_cast<double>(before);
    }
    state.counters["rss_growth_kib"] = grown / 1024.0;
}
BENCHMARK(BM_AddRemoveCyclesResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

std::filesystem::path csv_of_limit() {
    const auto file = scratch() / "limit.csv";
    std::string text = "url,username,password,note\n";
    // Under 3,000 rows of about 345 bytes: quoted fields, doubled quotes, CRLF.
    const std::string note(300, 'n');
    for (std::size_t i = 0; text.size() < 1024000 - 400; ++i) {
        text +=
            fmt::format("https://site-{}.example/login,user{}@example.org,\"pass,\"\"{:08}\",{}\r\n", i, i, i, note);
    }
    text.resize(1024000, ' ');
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

void BM_LoadCsvFileAtTheLimit(benchmark::State& state) {
    const auto file = csv_of_limit();
    for (auto _ : state) {
        auto text = bc::plugins::browser::password_manager::import::load_csv_file(file);
        if (!text) return state.SkipWithError(text.error().message.c_str());
        benchmark::DoNotOptimize(text->data());
    }
}
BENCHMARK(BM_LoadCsvFileAtTheLimit)->Unit(benchmark::kMicrosecond);

void BM_PlainReadOfTheSameFile(benchmark::State& state) {
    const auto file = csv_of_limit();
    for (auto _ : state) {
        std::ifstream in(file, std::ios::binary);
        std::string text(1024001, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_PlainReadOfTheSameFile)->Unit(benchmark::kMicrosecond);

// The application (a "main" and a "passwords" window) with its events
// registered and its handle the process's, in a data folder of its own.
class FeatureRig {
public:
    FeatureRig() : app(std::vector<std::string>{"main", "passwords"}) {
        if (!app.error.empty()) return;
        root = scratch() / "app";
        std::filesystem::create_directories(root);
        ::setenv("APP_DATA_DIR", root.string().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "local").string().c_str(), 1);
        if (auto events = bc::bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)app.handle->event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        // This rig's application is the one the events go to, not an earlier rig's.
        bc::platform::shell::testing::clear_global_app_handle();
        (void)bc::platform::shell::set_global_app_handle(*app.handle);
        bc::plugins::browser::services::installed()->application->set(*app.handle);
    }
    bc::bench::ShellBenchApp app;
    std::filesystem::path root;
};

// VmHWM and VmRSS of this process, in bytes.
std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// A fresh services record whose password manager takes the engine's on the
// UI thread, as the application's start-up does; null when it got none.
std::shared_ptr<bc::plugins::browser::password_manager::PasswordManager> install_passwords(
    const bc::platform::shell::AppHandle& app) {
    namespace services = bc::plugins::browser::services;
    services::install(services::make_services());
    services::installed()->application->set(app);
    auto passwords = services::installed()->passwords;
    const auto taken = bc::plugins::browser::ui_thread::dispatch_cef_ui([passwords, app] {
        passwords->init_observer(app);
        return passwords->engine() != nullptr;
    });
    return taken.value_or(false) ? passwords : nullptr;
}

// The import's peak: the high-water mark is reset (clear_refs 5), then
// load_csv_file and the import on the sealed store of the model engine run
// as the command runs them; "peak_growth_mib" is the peak over the resident
// size before, for a file of 3,000 rows of about 341 bytes.
void BM_ImportOf3000RowsPeakMemory(benchmark::State& state) {
    FeatureRig rig;
    if (!rig.app.error.empty()) return state.SkipWithError(rig.app.error.c_str());
    auto engine = bc::bench::browser_cycles::BenchEngine::model(*rig.app.handle);
    if (!engine) return state.SkipWithError("no model engine");
    namespace pm = bc::plugins::browser::password_manager;
    const auto file = scratch() / "rows.csv";
    {
        std::string text = "url,username,password,note\n";
        const std::string note(250, 'n');
        for (std::size_t i = 0; i < 3000; ++i) {
            text += fmt::format("https://site-{}.example/login,user{}@example.org,password-{:08},{}\n", i, i, i, note);
        }
        std::ofstream(file, std::ios::binary) << text;
    }
    double peak = 0;
    double file_mib = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = store_of(0, "import.sealed");
        if (!store) return state.SkipWithError("no store");
        engine->model()->install_password_manager(store);
        const auto passwords = install_passwords(*rig.app.handle);
        if (!passwords) return state.SkipWithError("the password manager did not take the store");
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const auto before = status_bytes("VmRSS:");
        state.ResumeTiming();
        auto text = pm::import::load_csv_file(file);
        if (!text) return state.SkipWithError(text.error().message.c_str());
        std::promise<pm::import::ImportAnswer> answered;
        auto answer = answered.get_future();
        passwords->import_csv(*rig.app.handle, std::move(*text),
                              [&answered](pm::import::ImportAnswer a) { answered.set_value(std::move(a)); });
        auto summary = answer.get();
        state.PauseTiming();
        if (!summary || summary->imported != 3000) return state.SkipWithError("the import did not take 3,000 rows");
        peak = std::max(peak, static_cast<double>(status_bytes("VmHWM:")) - static_cast<double>(before));
        engine->model()->install_password_manager(nullptr);
        state.ResumeTiming();
    }
    state.counters["peak_growth_mib"] = peak / (1024.0 * 1024.0);
    state.counters["file_mib"] = file_mib;
}
BENCHMARK(BM_ImportOf3000RowsPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// "list_site_permissions" of a tab on a local page through the dispatcher
// against the engine's listing of the same URL on the UI thread (the tab's
// request context and URL taken beforehand), alternating in one loop;
// "ratio" is a/b of the summed times with the reply taken as a tree (as an
// in-process caller does), "ratio_text" with it taken as text (as the
// bridge takes it for the front end). Beside them the tree's floor: the
// engine's listing with the same tree built from it on the UI thread and
// freed by the caller, no dispatcher between ("tree_floor_ratio" against
// the bare listing, "over_tree_floor" the command against it).
void BM_ListSitePermissionsAgainstTheEngine(benchmark::State& state) {
    FeatureRig rig;
    if (!rig.app.error.empty()) return state.SkipWithError(rig.app.error.c_str());
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    auto engine =
        bc::bench::browser_cycles::BenchEngine::chromium(*rig.app.handle,
                                                         bc::plugins::browser::initialization::cef_root_cache_path());
    if (!engine) return state.SkipWithError("Chromium is not available");
    const std::string url = (*pages)->url("/");
    const bc::Json tab{{"id", "perm"},
                       {"url", url},
                       {"profileId", "bench"},
                       {"contextId", "bench"},
                       {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                       {"scrollPos", {{"x", 0}, {"y", 0}}}};
    if (rig.app.call("create_browser_tab", tab) != bc::Json(true)) return state.SkipWithError("no tab");
    const bc::Json args{{"id", "perm"}};
    std::size_t listed = 0;
    for (int i = 0; i < 600 && listed != 24; ++i) {
        auto reply = rig.app.call("list_site_permissions", args);
        listed = reply && reply->is_array() ? reply->size() : 0;
        if (listed != 24) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (listed != 24) return state.SkipWithError("the tab's site never listed 24 types");
    auto browser = bc::plugins::browser::services::installed()->tabs->tab_browser("perm");
    auto site = bc::plugins::browser::ui_thread::dispatch_cef_ui([browser]() mutable {
        std::pair<std::string, cef::RefPtr<cef::RequestContext>> out{
            bc::plugins::browser::site_permissions::site_url(*browser).value_or(""),
            browser->host()->request_context()};
        browser = nullptr;
        return out;
    });
    if (!site || !site->second) return state.SkipWithError("no request context");
    using clock = std::chrono::steady_clock;
    double through = 0, as_text = 0, bare = 0, tree_floor = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        auto command = [&] {
            auto reply = rig.app.call("list_site_permissions", args);
            return reply && reply->size() == 24;
        };
        // As the bridge takes it: the reply's text, ready to send.
        auto text = [&] {
            auto reply = rig.app.call_text("list_site_permissions", args);
            return reply && reply->starts_with("[{\"key\":");
        };
        auto direct = [&] {
            auto list = bc::plugins::browser::ui_thread::dispatch_cef_ui(
                [context = site->second, &url = site->first] { return context->site_permissions(url); });
            return list && *list && (*list)->list_size() == 24;
        };
        auto direct_tree = [&] {
            auto tree = bc::plugins::browser::ui_thread::dispatch_cef_ui([context = site->second, &url = site->first] {
                bc::Json out = bc::Json::array();
                auto list = context->site_permissions(url);
                if (!list) return out;
                for (std::size_t i = 0; i < list->list_size(); ++i) {
                    if (auto entry = bc::plugins::browser::site_permissions::read_entry(*list, i))
                        out.push_back(bc::json::write(*entry));
                }
                return out;
            });
            return tree && tree->size() == 24;
        };
        auto timed = [](auto&& step, double& total) {
            const auto start = clock::now();
            const bool ok = step();
            total += std::chrono::duration<double, std::micro>(clock::now() - start).count();
            // What a step left to the UI thread (the bare list's release is
            // posted there) is done before the next step is timed, so that
            // no step pays for the one before it.
            (void)bc::plugins::browser::ui_thread::dispatch_cef_ui([] { return true; });
            return ok;
        };
        bool ok = true;
        switch (round++ % 4) {
            case 0:
                ok = timed(command, through) && timed(text, as_text) && timed(direct, bare) &&
                     timed(direct_tree, tree_floor);
                break;
            case 1:
                ok = timed(direct_tree, tree_floor) && timed(direct, bare) && timed(command, through) &&
                     timed(text, as_text);
                break;
            case 2:
                ok = timed(text, as_text) && timed(direct_tree, tree_floor) && timed(direct, bare) &&
                     timed(command, through);
                break;
            default:
                ok = timed(direct, bare) && timed(command, through) && timed(direct_tree, tree_floor) &&
                     timed(text, as_text);
                break;
        }
        if (!ok) return state.SkipWithError("a listing failed");
    }
    const auto runs = static_cast<double>(std::max<std::size_t>(round, 1));
    state.counters["dispatcher_us"] = through / runs;
    state.counters["text_us"] = as_text / runs;
    state.counters["engine_us"] = bare / runs;
    state.counters["ratio"] = bare > 0 ? through / bare : 0;
    state.counters["ratio_text"] = bare > 0 ? as_text / bare : 0;
    state.counters["tree_floor_us"] = tree_floor / runs;
    state.counters["tree_floor_ratio"] = bare > 0 ? tree_floor / bare : 0;
    state.counters["over_tree_floor"] = tree_floor > 0 ? through / tree_floor : 0;
    site->second = nullptr;
    (void)rig.app.call("close_browser_tab", bc::Json{{"id", "perm"}});
    (*pages)->stop();
}
BENCHMARK(BM_ListSitePermissionsAgainstTheEngine)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// The saved-login rig: a Chromium tab on /login of a local server whose site
// has 100 saved logins in a sealed store, and the offers' and pickers' events.
class LoginRig {
public:
    // Each rig's tab has its own id: the last one's may still be closing.
    explicit LoginRig(FeatureRig& rig) : m_rig(rig) {
        static int rigs = 0;
        tab_id = fmt::format("login-{}", ++rigs);
    }
    std::string start() {
        auto pages = bc::platform::cef::contract::PageServer::start();
        if (!pages) return pages.error().to_string();
        m_pages = std::move(*pages);
        auto engine = bc::bench::browser_cycles::BenchEngine::chromium(
            *m_rig.app.handle, bc::plugins::browser::initialization::cef_root_cache_path());
        if (!engine) return "Chromium is not available";
        m_engine.emplace(std::move(*engine));
        // The engine's store is the one the start-up opens, here on a decoy
        // file and keyring of this run.
        passwords::testing::reset_global();
        const auto file = scratch() / "logins.sealed";
        std::filesystem::remove(file);
        passwords::start_global_store({{file, std::make_shared<keychain::FakeSecretStore>()}});
        m_store = passwords::global_store();
        if (!m_store) return "no store";
        for (int i = 0; i < 100; ++i) {
            auto login = cef::make_ref<cef::PasswordEntry>(m_pages->url("/login"), fmt::format("user-{}", i),
                                                           fmt::format("password-{:04}", i), "");
            if (m_store->add_password(login) != cef::kPasswordOk) return "the store refused a login";
        }
        if (!install_passwords(*m_rig.app.handle)) return "the password manager did not take the store";
        for (const char* name : {"browser-password-offer-event", "browser-password-picker-event"}) {
            m_listeners.push_back(
                m_rig.app.handle->listen(name, [this, name = std::string(name)](const auto& delivery) {
                    std::lock_guard lock(m_mutex);
                    m_events.emplace_back(name, delivery.payload);
                    m_cv.notify_all();
                }));
        }
        const bc::Json tab{{"id", tab_id},
                           {"url", m_pages->url("/login")},
                           {"profileId", "bench"},
                           {"contextId", "bench"},
                           {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                           {"scrollPos", {{"x", 0}, {"y", 0}}}};
        if (m_rig.app.call("create_browser_tab", tab) != bc::Json(true)) return "no tab";
        // The page loads in a profile the last rig's engine may still hold.
        for (int i = 0; i < 600; ++i) {
            if (wait_event("browser-password-picker-event", std::chrono::milliseconds(100), [this] { focus(); })) break;
        }
        // The page's own: a submit stays on the page.
        run("document.getElementById('form').addEventListener('submit', (e) => e.preventDefault())");
        return m_form.empty() ? "no picker ever showed" : "";
    }
    ~LoginRig() {
        for (auto id : m_listeners) m_rig.app.handle->unlisten(id);
        (void)m_rig.app.call("close_browser_tab", bc::Json{{"id", tab_id}});
        if (m_pages) m_pages->stop();
        passwords::testing::reset_global();
    }
    // Runs `code` in the page, unanswered.
    void run(const std::string& code) {
        auto browser = bc::plugins::browser::services::installed()->tabs->tab_browser(tab_id);
        if (!browser) return;
        static int next = 1500000;
        const int id = ++next;
        (void)bc::plugins::browser::ui_thread::dispatch_cef_ui([browser, code, id]() mutable {
            const bool sent = browser->host()->send_dev_tools_message(bc::json::dump(
                bc::Json{{"id", id}, {"method", "Runtime.evaluate"}, {"params", {{"expression", code}}}}));
            browser = nullptr;
            return sent;
        });
    }
    void focus() {
        run("document.activeElement && document.activeElement.blur(); document.getElementById('user').focus()");
    }
    // Clears the events, runs `then`, waits for an event `name`.
    template <class F>
    bool wait_event(const std::string& name, std::chrono::milliseconds bound, F&& then) {
        {
            std::lock_guard lock(m_mutex);
            m_events.clear();
        }
        then();
        std::unique_lock lock(m_mutex);
        const bool came = m_cv.wait_for(lock, bound, [&] {
            for (const auto& [n, payload] : m_events) {
                if (n == name && payload.value("open", false)) return true;
            }
            return false;
        });
        for (const auto& [n, payload] : m_events) {
            if (n == "browser-password-picker-event" && payload.value("open", false))
                m_form = payload.value("formId", "");
            if (n == "browser-password-offer-event" && payload.value("open", false))
                m_offer = payload.value("offerId", "");
        }
        return came;
    }
    FeatureRig& m_rig;
    std::string tab_id;
    std::unique_ptr<bc::platform::cef::contract::PageServer> m_pages;
    std::optional<bc::bench::browser_cycles::BenchEngine> m_engine;
    cef::RefPtr<cef::PasswordManager> m_store;
    std::vector<bc::platform::shell::ListenerId> m_listeners;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<std::string, bc::Json>> m_events;
    std::string m_form, m_offer;
};

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// From the choice of one of the 100 saved user names to the page's fields
// filled (the command answers once the page reports them filled).
void BM_FillFromChoiceWith100SavedLogins(benchmark::State& state) {
    FeatureRig rig;
    if (!rig.app.error.empty()) return state.SkipWithError(rig.app.error.c_str());
    LoginRig logins(rig);
    if (auto error = logins.start(); !error.empty()) return state.SkipWithError(error.c_str());
    std::vector<double> times;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The page tells at most one focus per 300 ms: one right after the
        // last round's is not told, so the focus is tried again after that.
        bool shown = false;
        for (int tries = 0; tries < 10 && !shown; ++tries) {
            shown = logins.wait_event("browser-password-picker-event", std::chrono::milliseconds(500),
                                      [&] { logins.focus(); });
        }
        if (!shown) return state.SkipWithError("no picker");
        const bc::Json args{{"id", logins.tab_id},
                            {"formId", logins.m_form},
                            {"username", fmt::format("user-{}", i++ % 100)}};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const bool filled = rig.app.call("fill_saved_password", args) == bc::Json(true);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!filled) return state.SkipWithError("the fill failed");
    }
    state.counters["median_ms"] = median_of(times);
}
BENCHMARK(BM_FillFromChoiceWith100SavedLogins)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the page's submit of a new login to the offer's event; each offer is
// then answered Not now. A page is heard four logins a second: one a round.
void BM_CaptureFromSubmitToOffer(benchmark::State& state) {
    FeatureRig rig;
    if (!rig.app.error.empty()) return state.SkipWithError(rig.app.error.c_str());
    LoginRig logins(rig);
    if (auto error = logins.start(); !error.empty()) return state.SkipWithError(error.c_str());
    std::vector<double> times;
    int i = 0;
    for (auto _ : state) {
        const std::string code = fmt::format(
            "{{ const f = document.getElementById('form'); f.user.value = 'new-{0}'; f.pass.value = 'pw-{0}'; f.requestSubmit(); }}",
            i++);
        const auto start = std::chrono::steady_clock::now();
        if (!logins.wait_event("browser-password-offer-event", std::chrono::seconds(5), [&] { logins.run(code); })) {
            return state.SkipWithError("no offer");
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        (void)rig.app.call("answer_password_offer",
                           bc::Json{{"id", logins.tab_id}, {"offerId", logins.m_offer}, {"answer", "notNow"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state.ResumeTiming();
    }
    state.counters["median_ms"] = median_of(times);
}
BENCHMARK(BM_CaptureFromSubmitToOffer)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
