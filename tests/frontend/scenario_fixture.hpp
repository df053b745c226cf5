#pragma once

// What the browser scenarios share: the real `brindlecourt` with its own
// folders, its own database (seeded through the application's server socket)
// and drive.mjs with puppeteer-core, which runs the scenarios in Chromium.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bench/app/app_process.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/migrations/testing_cluster.hpp"
#include "util/json.hpp"

namespace frontend_scenarios {

namespace fs = std::filesystem;
using bc::Json;
using namespace std::chrono_literals;
using bc::bench::AppProcess;
using bc::bench::node_verdict;
using bc::bench::read_file;

inline constexpr const char* ctx_alpha = "a0000000-0000-4000-8000-000000000001";
inline constexpr const char* ctx_hostile = "a0000000-0000-4000-8000-000000000002";
inline constexpr const char* ctx_charlie = "a0000000-0000-4000-8000-000000000003";
inline constexpr const char* app_mail = "b0000000-0000-4000-8000-000000000001";
inline constexpr const char* app_docs = "b0000000-0000-4000-8000-000000000002";
inline constexpr const char* app_long = "b0000000-0000-4000-8000-000000000003";
inline constexpr const char* note_drag = "c0000000-0000-4000-8000-000000000001";
inline constexpr const char* note_markup = "c0000000-0000-4000-8000-000000000002";
inline constexpr const char* file_report = "d0000000-0000-4000-8000-000000000001";
inline constexpr const char* trash_entry = "e0000000-0000-4000-8000-000000000001";
inline constexpr const char* usage_mail = "f0000000-0000-4000-8000-000000000001";

// The hostile texts: markup that would run if it were ever parsed, right-to-left
// text and emoji.
inline const std::string hostile_title = "<img src=x onerror=\"window.__pwned=1\"> مرحبا 👋 <b>bold</b>";
inline const std::string hostile_note = "<script>window.__pwned=3</script> שלום 😀 <i>x</i>";

// 10,000 characters (code points) of markup, right-to-left text and emoji,
// after an ASCII start.
inline std::string long_markup(std::string start = "") {
    const std::string piece = "<svg onload=window.__pwned=4>ש😀";
    const std::size_t piece_chars = 31;
    std::string url = std::move(start);
    std::size_t chars = url.size();
    while (chars + piece_chars <= 10000) {
        url += piece;
        chars += piece_chars;
    }
    url.append(10000 - chars, 'x');
    return url;
}

inline std::string long_url() { return long_markup("https://long.example/?q="); }

inline std::string sql(AppProcess& app, const std::string& statement) {
    auto conn = app.database();
    if (!conn) return conn.error().to_string();
    auto rows = conn->query_rows(statement);
    if (!rows) return "ERROR: " + rows.error().to_string();
    Json all = Json::array();
    for (auto& row : *rows) all.push_back(std::move(row));
    return bc::json::dump(all);
}

inline std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The agent's key in the keychain and its provider at `endpoint`, as the
// settings store them: "" when done, else the core's answer.
inline std::string connect_llm_provider(const AppProcess& app, const std::string& endpoint, const std::string& key_ref,
                                        const std::string& secret, const std::string& provider_id,
                                        const std::string& agent_id, const std::string& model) {
    Json bytes = Json::array();
    for (unsigned char c : secret) bytes.push_back(int(c));
    const std::string stored = app.invoke("keychain_set_secret", Json{{"key", key_ref}, {"secret", bytes}}.dump());
    if (stored != R"({"ok":null})") return stored;
    const Json connect{{"input",
                        {{"name", "llmProvider.connect"},
                         {"args",
                          {{"id", provider_id},
                           {"name", "Scenario provider"},
                           {"endpoint", endpoint},
                           {"apiKeyRef", key_ref},
                           {"agentId", agent_id},
                           {"model", model}}}}}};
    const std::string connected = app.invoke("db_execute_mutation", connect.dump());
    return connected.starts_with(R"({"ok")") ? "" : connected;
}

namespace shared_driver {

using LineHandler = std::function<void(const std::string&)>;

// A verdict and the lines before it are far smaller; the record is a line.
inline constexpr std::size_t answer_bytes = 64 << 20;
inline constexpr std::uintmax_t record_bytes = 1 << 16;

// What drive.mjs allows a run (BC_DRIVE_TIMEOUT_MS, as for a driver of its own).
inline int run_limit_ms() {
    const char* text = std::getenv("BC_DRIVE_TIMEOUT_MS");
    int ms = 120000;
    if (text != nullptr) std::from_chars(text, text + std::strlen(text), ms);
    return std::clamp(ms, 1000, 3600000);
}

// The test run's driver socket, from the record of its shared browser
// (BC_DRIVE_BROWSER); "" when there is none to ask.
inline std::string socket_path() {
    const char* record = std::getenv("BC_DRIVE_BROWSER");
    std::error_code ec;
    if (record == nullptr || *record == '\0' || fs::file_size(record, ec) > record_bytes || ec) return {};
    const auto parsed = bc::json::parse(read_file(record));
    if (!parsed || !parsed->is_object() || !parsed->contains("driver")) return {};
    const Json& driver = parsed->at("driver");
    if (!driver.is_object() || !driver.contains("socket") || !driver.at("socket").is_string()) return {};
    return driver.at("socket").get<std::string>();
}

// A connected socket to the driver at `path`, or -1 (and errno) when none listens.
inline int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int why = errno;
        ::close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The end of the driver's log (beside its socket), to say why it failed.
inline std::string log_tail(const std::string& socket) {
    const std::string log = read_file(fs::path(socket).parent_path() / "log");
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

// Reads the driver's lines until it ends the connection, within `limit_ms`
// and a minute for closing its pages: the last JSON object is the verdict.
inline Json read_answer(int fd, int limit_ms, const std::string& socket, const LineHandler& on_line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms) + 60s;
    std::string pending, last;
    std::size_t total = 0;
    const auto failed = [&](const std::string& why) {
        return Json{{"error", fmt::format("{}; the driver's log: {}", why, log_tail(socket))}};
    };
    for (char chunk[65536];;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return failed(fmt::format("the shared driver said no verdict within {} ms", limit_ms + 60000));
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        if (total > answer_bytes) return failed(fmt::format("the shared driver said over {} bytes", answer_bytes));
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string text = pending.substr(0, end);
            if (!text.empty() && text.back() == '\r') text.pop_back();
            if (on_line) on_line(text);
            if (text.starts_with("{")) last = std::move(text);
        }
    }
    auto parsed = bc::json::parse(last);
    if (!parsed) return failed("no verdict from the shared driver: " + last);
    return *parsed;
}

// This process's environment, which the scenarios hand on to the programs
// they run (a sound server's, a display's), as drive.mjs of the test's own
// inherits it.
inline Json environment() {
    Json env = Json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0)
            env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    return env;
}

// Asks the test run's driver to run `scenarios` on `base`; nullopt when no
// driver took the request (none listens, or it went before reading it), so
// that the caller drives them itself. Once it has the request, its answer
// is the verdict, whatever it is: the scenarios may have changed the
// application, so they are not run twice.
inline std::optional<Json> ask(const std::string& scenarios, const std::string& base, const Json& seed,
                               const LineHandler& on_line) {
    const std::string socket = socket_path();
    if (socket.empty()) return std::nullopt;
    const int fd = connect_to(socket);
    if (fd < 0) {
        std::fprintf(stderr, "no shared driver at %s (%s): a driver of the test's own runs\n", socket.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    const int limit_ms = run_limit_ms();
    const Json request{
        {"scenarios", scenarios}, {"base", base}, {"seed", seed}, {"timeoutMs", limit_ms}, {"env", environment()}};
    const std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::optional<Json> verdict;
    // The driver stops a run whose client closed its side, so it stays open.
    if (send_all(fd, line)) verdict = read_answer(fd, limit_ms, socket, on_line);
    ::close(fd);
    return verdict;
}

}  // namespace shared_driver

// Runs the scenarios (a,b,...) through the test run's shared driver, or
// drive.mjs in a process of its own when there is none (the program run
// alone); `on_line` sees every line as it comes. The verdict is the last
// line that is a JSON object.
inline Json drive(const std::string& scenarios, const AppProcess& app, const Json& seed, const fs::path& home,
                  const std::function<void(const std::string&)>& on_line = {}) {
    if (auto verdict = shared_driver::ask(scenarios, app.base, seed, on_line)) return *verdict;
    const fs::path seed_file = home / "seed.json";
    std::ofstream(seed_file) << seed.dump();
    const std::string command =
        // Its browser's profile and temporary files go with the test's folder.
        fmt::format("cd {} && TMPDIR={} {} drive.mjs {} {} \"$(cat {})\" 2>{}", BC_FRONTEND_TESTS_DIR, home.string(),
                    BC_NODE_PROGRAM, scenarios, app.base, seed_file.string(), (home / "drive.err").string());
    return node_verdict(command, home / "drive.err", on_line);
}

// No desktop to ask: the application's opener hands paths to BROWSER, here
// a script that writes each one as a line of `written`.
inline void record_opened_paths(AppProcess& app, const fs::path& script, const fs::path& written) {
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << written.string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
    app.env = {{"BROWSER", script.string()},    {"DISPLAY", ""},         {"WAYLAND_DISPLAY", ""},
               {"XDG_CURRENT_DESKTOP", ""},     {"DESKTOP_SESSION", ""}, {"KDE_FULL_SESSION", ""},
               {"GNOME_DESKTOP_SESSION_ID", ""}};
}

// Starts `app` in a mount namespace of its own thread, where the system's
// certificate bundle is the file `bundle` (the system's authorities and a
// peer's); the application's children inherit it. Says in `skipped` why
// when no such namespace can be made here; else what start() said.
inline std::string start_with_system_bundle(AppProcess& app, const fs::path& bundle, std::string& skipped) {
    static constexpr const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::string failed;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(bundle.c_str(), system_bundle, nullptr, MS_BIND, nullptr) != 0) {
            skipped = std::strerror(errno);
            return;
        }
        failed = app.start();
    }).join();
    return failed;
}

// A verdict without its lists (drive.mjs never got to write them) fails
// here rather than ending the test program, which would leave its peers.
inline void expect_clean_pages(const Json& result) {
    const auto listed = [&](const char* key) {
        return result.is_object() && result.contains(key) ? result.at(key) : Json(nullptr);
    };
    EXPECT_EQ(listed("error"), Json(nullptr)) << result.dump(2);
    EXPECT_EQ(listed("consoleErrors"), Json::array()) << result.dump(2);
    EXPECT_EQ(listed("pageErrors"), Json::array()) << result.dump(2);
    EXPECT_EQ(listed("csp"), Json::array()) << result.dump(2);
}

// Each scenario's folder holds the application's data with its database
// cluster (about 95 MB). A passed test's folder goes; a failed one keeps only
// what tells why (its logs and small text files), and only the newest few of
// those stay. The folder of a test program that was killed (a time-out) is
// removed by a later scenario once its owner has ended.
namespace scenario_folders {

inline constexpr const char* prefix = "bc-frontend-";
inline constexpr std::size_t kept_failures = 8;
inline constexpr std::uintmax_t kept_file_bytes = 1 << 20;
inline constexpr std::uintmax_t kept_folder_bytes = 16 << 20;

// "<pid> <start time>" of this process: a pid alone may be reused.
inline std::string process_identity(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3, the start time field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i) {}
    return fmt::format("{} {}", pid, field);
}

inline bool owner_alive(const fs::path& folder) {
    std::istringstream owner(read_file(folder / "owner"));
    pid_t pid = 0;
    if (!(owner >> pid) || pid <= 0) return false;
    return process_identity(pid) == read_file(folder / "owner");
}

// Removes `folder`, trying again while a process that is ending still writes in it.
inline bool remove_folder(const fs::path& folder) {
    std::error_code ec;
    for (int attempt = 0; attempt < 10; ++attempt) {
        fs::remove_all(folder, ec);
        if (!fs::exists(folder, ec)) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Keeps the logs and small text files of a failed test, drops the rest.
inline void trim(const fs::path& folder) {
    static const std::vector<std::string> told = {".log", ".err", ".txt", ".json"};
    std::uintmax_t kept = 0;
    std::vector<fs::path> dropped, folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            folders.push_back(it->path());
            continue;
        }
        const auto ext = it->path().extension().string();
        const auto size = it->is_regular_file(ec) && !it->is_symlink(ec) ? it->file_size(ec) : kept_folder_bytes;
        const bool tells = std::find(told.begin(), told.end(), ext) != told.end();
        if (tells && size <= kept_file_bytes && kept + size <= kept_folder_bytes) {
            kept += size;
        } else {
            dropped.push_back(it->path());
        }
    }
    for (const auto& path : dropped) fs::remove(path, ec);
    // The folders left empty, the deepest first.
    std::sort(folders.begin(), folders.end(), std::greater<>());
    for (const auto& path : folders) {
        if (fs::is_empty(path, ec)) fs::remove(path, ec);
    }
    std::ofstream(folder / "kept") << "failed\n";
}

// Folders of ended owners that were not kept, and kept ones past the newest few.
inline void sweep() {
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> failed;
    for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (!path.filename().string().starts_with(prefix) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
        std::error_code missing;
        if (const auto when = fs::last_write_time(path / "kept", missing); !missing) {
            failed.emplace_back(when, path);
        } else if (fs::exists(path / "owner", missing) && !owner_alive(path)) {
            remove_folder(path);
        }
    }
    if (failed.size() <= kept_failures) return;
    std::sort(failed.begin(), failed.end(), std::greater<>());
    for (std::size_t i = kept_failures; i < failed.size(); ++i) remove_folder(failed[i].second);
}

}  // namespace scenario_folders

class FrontendScenarios : public ::testing::Test {
protected:
    void SetUp() override {
        scenario_folders::sweep();
        std::string pattern = (fs::temp_directory_path() / (std::string(scenario_folders::prefix) + "XXXXXX")).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // As root the database server runs as postgres, which must pass through.
        ::chmod(pattern.c_str(), 0711);
        m_home = pattern;
        std::ofstream(m_home / "owner") << scenario_folders::process_identity(::getpid());
        // The application inherits these. Its database is thrown away with
        // the test, so its server need not wait on the disk; and one initdb
        // and one migration per build folder serve every test: each first
        // open copies that cluster and finds its schema up to date.
        ::setenv("BRINDLECOURT_DB_RELAXED_DURABILITY", "1", 1);
        static const auto cluster = [] {
            namespace db = bc::plugins::db;
            const auto base = db::engine::prepare_cluster_template({}, BC_TEST_CLUSTER_TEMPLATE_DIR);
            if (!base) return base;
            return db::migrations::testing::prepare_migrated_cluster(*base, BC_VECTOR_MODULE_DIR,
                                                                     fs::path(BC_TEST_CLUSTER_TEMPLATE_DIR) / "app");
        }();
        ASSERT_TRUE(cluster.has_value()) << cluster.error().to_string();
        ::setenv("BRINDLECOURT_DB_CLUSTER_TEMPLATE", cluster->c_str(), 1);
    }
    // After the subclasses' members (their peers may write in the folder)
    // have gone.
    ~FrontendScenarios() override {
        if (m_home.empty()) return;
        if (HasFailure()) {
            scenario_folders::trim(m_home);
            std::fprintf(stderr, "the failed test's logs are in %s\n", m_home.c_str());
        } else if (!scenario_folders::remove_folder(m_home)) {
            // Swept by a later scenario once this program has ended.
            std::fprintf(stderr, "the test's folder %s could not be removed yet\n", m_home.c_str());
        }
    }

    // Starts the application, its database and the seed rows.
    void start(AppProcess& app) {
        const std::string started = app.start();
        ASSERT_EQ(started, "") << app.log();
        const std::string probe = app.invoke("probe_db_embedded", "{}");
        ASSERT_TRUE(probe.starts_with("{\"ok\"")) << probe << app.log();
        EXPECT_EQ(app.log().find("created the database cluster"), std::string::npos) << "initdb ran again" << app.log();
        EXPECT_EQ(app.log().find("applied embedded DB migration"), std::string::npos)
            << "the copied cluster was not at this build's schema" << app.log();
    }

    void seed(AppProcess& app) {
        const std::string profile =
            "(SELECT id FROM cef_profile WHERE user_id IS NULL ORDER BY is_default DESC LIMIT 1)";
        const std::string statements[] = {
            fmt::format(
                "INSERT INTO context (id, title, color, description, last_visit_at, cef_profile_id) SELECT '{}', "
                "'Alpha workspace 🚀', '#112233', 'first', now() - interval '1 hour', {}",
                ctx_alpha, profile),
            fmt::format("INSERT INTO context (id, title, color, description, last_visit_at, archived, cef_profile_id) "
                        "SELECT '{}', {}, '#445566', {}, now() - interval '2 hours', true, {}",
                        ctx_hostile, quote(hostile_title), quote(hostile_note), profile),
            fmt::format("INSERT INTO context (id, title, color, last_visit_at, cef_profile_id) SELECT '{}', 'Charlie', "
                        "'#778899', now() - interval '1 minute', {}",
                        ctx_charlie, profile),
            fmt::format(
                "INSERT INTO canvas_app (id, context_id, name, icon, position_x, position_y, scale, url, "
                "last_activated_at) VALUES ('{}', '{}', 'Mail', 'M', 0.5, 0.1, 1, 'https://mail.example/', now()), "
                "('{}', '{}', 'Docs', 'D', 0.05, 0.6, 0.5, 'https://docs.example/', now() - interval '1 minute'), "
                "('{}', '{}', 'Long', NULL, 0.6, 0.55, 0.75, {}, now() - interval '2 minutes')",
                app_mail, ctx_alpha, app_docs, ctx_alpha, app_long, ctx_alpha, quote(long_url())),
            fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, content) VALUES "
                        "('{}', '{}', 0.25, 0.5, 1, 'drag me'), ('{}', '{}', 0.7, 0.2, 1.5, {})",
                        note_drag, ctx_alpha, note_markup, ctx_alpha, quote(hostile_note)),
            fmt::format(
                "INSERT INTO canvas_file (id, context_id, file_source, file_path, name, is_directory, position_x, "
                "position_y, scale) VALUES ('{}', '{}', 'absolute', '/tmp/report.pdf', 'report.pdf', false, 0.1, "
                "0.3, 1)",
                file_report, ctx_alpha),
            fmt::format(
                "INSERT INTO file_browser_trash_entry (id, context_id, trash_name, original_relative_path, state) "
                "VALUES ('{}', '{}', 'old.txt', 'Documents/old.txt', 'trashed')",
                trash_entry, ctx_alpha),
            fmt::format("INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) "
                        "VALUES ('{}', '{}', 'canvas_app', '{}', 'open', now() - interval '1 hour')",
                        usage_mail, ctx_alpha, app_mail),
            fmt::format("UPDATE app_state SET active_context_id = '{}' WHERE id = 1", ctx_alpha),
        };
        auto conn = app.database();
        ASSERT_TRUE(conn) << conn.error().to_string();
        for (const auto& s : statements) {
            auto done = conn->execute_batch(s);
            ASSERT_TRUE(done) << s << ": " << done.error().to_string();
        }
    }

    // Starts and seeds `app`, then drives the scenarios on it.
    void seeded_run(AppProcess& app, const std::string& scenarios, Json& result, const Json& ids = {}) {
        ASSERT_NO_FATAL_FAILURE(start(app));
        ASSERT_NO_FATAL_FAILURE(seed(app));
        result = drive(scenarios, app, ids.is_null() ? seed_ids() : ids, m_home);
        expect_clean_pages(result);
    }

    // The seed of the live scenarios: their web apps are added to the
    // context that has none.
    Json live_seed() const {
        Json seed = seed_ids();
        seed["liveContext"] = ctx_charlie;
        return seed;
    }

    Json seed_ids() const {
        return Json{{"contextCount", 3},
                    {"canvasContext", ctx_alpha},
                    {"searchContext", ctx_charlie},
                    {"filesContext", ctx_alpha},
                    {"boxCount", 6},
                    {"dragNote", note_drag},
                    {"churnNotes", Json::array({note_markup})},
                    {"query", "alpha"},
                    {"quitText", "written at exit"},
                    {"churnBoxes", 7},
                    {"longTitle", long_markup()},
                    {"usedApp", app_mail},
                    {"openedApp", app_docs},
                    {"dragApp", app_docs},
                    {"webApp", app_mail}};
    }

    fs::path m_home;
};

// Where the geometry puts a box on a canvas of the given size.
struct Box {
    double left, top, width, height;
};
inline Box expected_box(double x, double y, double model_w, double model_h, double scale, double w, double h) {
    return {x * w, y * h, model_w / 1440 * scale * w, model_h / 900 * scale * h};
}

// A drag seen by the page (`before` and `after` of the box, the canvas size)
// moved the box by `moved` pixels, and the row by the same offset: the drop
// sends the exact pixel offset from the laid-out box.
inline void expect_dropped(AppProcess& app, const Json& d, const char* table, const char* id,
                           std::pair<double, double> start, std::pair<int, int> moved) {
    const double w = d["canvas"]["width"];
    const double h = d["canvas"]["height"];
    EXPECT_EQ(d["after"]["left"].get<int>() - d["before"]["left"].get<int>(), moved.first) << d.dump();
    EXPECT_EQ(d["after"]["top"].get<int>() - d["before"]["top"].get<int>(), moved.second) << d.dump();
    auto rows =
        bc::json::parse(sql(app, fmt::format("SELECT position_x, position_y FROM {} WHERE id = '{}'", table, id)));
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_NEAR((*rows)[0]["position_x"].get<double>(), start.first + moved.first / w, 1.0 / w);
    EXPECT_NEAR((*rows)[0]["position_y"].get<double>(), start.second + moved.second / h, 1.0 / h);
}

}  // namespace frontend_scenarios
