// The Chromium engine with Debian's real Chromium and the local page server.

#include <future>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/chromium/testing_engine.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::cef::chromium {
namespace {

using namespace std::chrono_literals;
using contract::PageServer;
using testing::eventually;

// The longest a wait in these tests lasts before it counts as failed. A wait ends once its
// condition holds, so the bound costs time in a failing run and hardly any in a passing one; a
// much shorter one would turn a slow machine into a failure.
constexpr auto k_wait = 30s;

// Records every handler call as a line, on the UI thread.
class Recorder;

// The handlers, each forwarding to the recorder that owns it.
struct LifeSpanPart final : LifeSpanHandler {
    explicit LifeSpanPart(Recorder* r) : r(r) {}
    void on_after_created(const RefPtr<Browser>& b) override;
    void on_before_close(const RefPtr<Browser>& b) override;
    bool on_before_popup(const RefPtr<Browser>&, const RefPtr<Frame>&, std::string_view url, std::string_view,
                         WindowOpenDisposition, bool, BrowserSettings&) override;
    // A plain pointer, because the recorder holds this part by a counted one: a counted pointer
    // back would form a cycle that keeps both alive. The recorder therefore has to outlive the
    // last handler call, which the fixture ensures by stopping the engine before it lets the
    // recorder go.
    Recorder* r;
};
struct LoadPart final : LoadHandler {
    explicit LoadPart(Recorder* r) : r(r) {}
    void on_loading_state_change(const RefPtr<Browser>&, bool loading, bool, bool) override;
    void on_load_start(const RefPtr<Browser>&, const RefPtr<Frame>& f, TransitionType) override;
    void on_load_end(const RefPtr<Browser>&, const RefPtr<Frame>& f, int status) override;
    void on_load_error(const RefPtr<Browser>&, const RefPtr<Frame>&, int code, std::string_view text,
                       std::string_view) override;
    Recorder* r;
};
struct DisplayPart final : DisplayHandler {
    explicit DisplayPart(Recorder* r) : r(r) {}
    void on_address_change(const RefPtr<Browser>&, const RefPtr<Frame>&, std::string_view url) override;
    void on_title_change(const RefPtr<Browser>&, std::string_view title) override;
    Recorder* r;
};
struct RequestPart final : RequestHandler {
    explicit RequestPart(Recorder* r) : r(r) {}
    void on_render_process_terminated(const RefPtr<Browser>&, TerminationStatus, int, std::string_view) override;
    bool on_open_urlfrom_tab(const RefPtr<Browser>&, const RefPtr<Frame>&, std::string_view url,
                             WindowOpenDisposition disposition, bool) override;
    RefPtr<ResourceRequestHandler> get_resource_request_handler(const RefPtr<Browser>&, const RefPtr<Frame>&,
                                                                std::string_view, bool, bool) override;
    Recorder* r;
};
// The request policy of the recorder's browsers: its agent, its images cancelled.
struct ResourcePart final : ResourceRequestHandler {
    explicit ResourcePart(Recorder* r) : r(r) {}
    bool on_before_resource_load(const RefPtr<Browser>&, const RefPtr<Frame>&, ResourceRequest& request) override;
    void on_protocol_execution(const RefPtr<Browser>&, const RefPtr<Frame>&, const ResourceRequest& request,
                               bool* allow) override;
    Recorder* r;
};
struct DownloadPart final : DownloadHandler {
    explicit DownloadPart(Recorder* r) : r(r) {}
    bool on_before_download(const RefPtr<Browser>&, const RefPtr<DownloadItem>&, std::string_view name,
                            const RefPtr<BeforeDownloadCallback>& callback) override;
    void on_download_updated(const RefPtr<Browser>&, const RefPtr<DownloadItem>& item,
                             const RefPtr<DownloadItemCallback>& callback) override;
    Recorder* r;
};

// Records every handler call as a line, on the UI thread.
class Recorder final : public Client {
public:
    // The parts receive `this` while the recorder is still being built. That works because their
    // constructors just store the pointer; a part that called into the recorder from its
    // constructor would reach a mutex and vectors that do not exist yet.
    Recorder()
        : m_life(make_ref<LifeSpanPart>(this)), m_load(make_ref<LoadPart>(this)),
          m_display(make_ref<DisplayPart>(this)), m_request(make_ref<RequestPart>(this)),
          m_download(make_ref<DownloadPart>(this)) {}
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return m_life; }
    RefPtr<LoadHandler> get_load_handler() override { return m_load; }
    RefPtr<DisplayHandler> get_display_handler() override { return m_display; }
    RefPtr<RequestHandler> get_request_handler() override { return m_request; }
    RefPtr<DownloadHandler> get_download_handler() override { return m_download; }

    // The browser is stored before its "created" line is written, so a test that has seen the line
    // also finds the browser through browser(). The lock sits in a block of its own because add()
    // takes the same mutex, and a std::mutex locked twice by one thread deadlocks.
    void on_after_created(const RefPtr<Browser>& b) {
        {
            std::lock_guard lock(m_mutex);
            m_browsers.push_back(b);
        }
        add(fmt::format("created {}", b->identifier()));
    }
    bool on_process_message_received(const RefPtr<Browser>&, const RefPtr<Frame>& f, ProcessId,
                                     std::string_view message) override {
        // The text is cut to its first 20 bytes, which keeps multi-megabyte messages out of the
        // record. The short texts the tests wait for pass unchanged: "main:xxxxxxxxxxx" has 16
        // bytes. An expected text longer than 20 has to be cut the same way before it is compared.
        add(fmt::format("message {} {}", f->is_main() ? "main" : "sub", message.substr(0, 20)));
        return true;
    }
    // messenger channel
    bool on_page_message_received(const RefPtr<Browser>& b, const RefPtr<Frame>& f, ProcessId source,
                                  std::string_view message, std::string_view origin) override {
        // One page message leaves two lines, this one with the sender's origin and then the
        // "message" line of the plain handler. A test that has waited for the "message" line
        // therefore finds the "origin" line already recorded.
        add(fmt::format("origin {} {} {}", f->is_main() ? "main" : "sub", origin, message.substr(0, 20)));
        return on_process_message_received(b, f, source, message);
    }
    void add(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    // Hands out a copy taken under the lock, so a test can walk the lines while the UI thread goes
    // on adding more. What is added after the copy is not in it, hence the waits before most
    // calls.
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Forgets the lines and leaves the browsers. Tests call it between steps, because a line such
    // as "end main 200" left over from an earlier load would satisfy the next wait at once.
    void clear() {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }
    // Compares whole lines, not parts of them: "closed 1" is not found in "closed 12". Waits can
    // therefore name a browser by its number without matching another one.
    bool has(std::string_view line) const {
        std::lock_guard lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    bool wait_for(std::string_view line) const {
        return eventually([&] { return has(line); }, k_wait);
    }
    // Index 0 is the first browser created since the last forget_browsers(). Closing a browser
    // does not remove it, so indices stay put, and a non-null browser(7) means that browsers 0 to
    // 6 exist as well. Null stands for an index not reached yet, which is what the waits poll for.
    RefPtr<Browser> browser(std::size_t i) const {
        std::lock_guard lock(m_mutex);
        return i < m_browsers.size() ? m_browsers[i] : nullptr;
    }
    // Drops the references that would keep engine objects alive past the shutdown, where
    // stop_engine() expects none left. Indices start again at 0 afterwards, but the fixture's
    // m_created does not: a test that opens another browser with open() after this has to set
    // m_created to 0 first.
    void forget_browsers() {
        std::lock_guard lock(m_mutex);
        m_browsers.clear();
        m_sub_frame = nullptr;
    }
    // The sub-frame of the latest sub-frame load end.
    void keep_sub_frame(const RefPtr<Frame>& f) {
        std::lock_guard lock(m_mutex);
        m_sub_frame = f;
    }
    RefPtr<Frame> sub_frame() const {
        std::lock_guard lock(m_mutex);
        return m_sub_frame;
    }

    // The test thread sets these switches while handlers on the UI thread read them, hence the
    // atomics. With its initial value each one leaves the handler that reads it at its ordinary
    // answer.
    std::atomic<bool> churn_on_close{false};
    std::atomic<bool> refuse_popups{false};
    std::atomic<bool> cancel_downloads{false};
    // The two strings have no lock, unlike the lines. They have to be set before the browser or
    // the load whose handlers read them is asked for, as the tests do.
    std::string download_path;
    std::string user_agent;
    std::atomic<bool> block_images{false};

private:
    RefPtr<LifeSpanHandler> m_life;
    RefPtr<LoadHandler> m_load;
    RefPtr<DisplayHandler> m_display;
    RefPtr<RequestHandler> m_request;
    RefPtr<DownloadHandler> m_download;
    // Guards the lines, the browsers and the sub-frame, which the UI thread writes and the test
    // thread reads. Mutable, so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<RefPtr<Browser>> m_browsers;
    RefPtr<Frame> m_sub_frame;
};

void LifeSpanPart::on_after_created(const RefPtr<Browser>& b) { r->on_after_created(b); }
void LifeSpanPart::on_before_close(const RefPtr<Browser>& b) {
    // Runs before the "closed" line is added, so by the time a test sees that line the memory has
    // already been overwritten. Without the flag a close allocates little beyond its own line.
    if (r->churn_on_close.load()) {
        // Blocks of the sizes the engine's own records have, filled and freed
        // at once: memory the engine freed before this call is reused here,
        // as by a client that builds closures and strings on close.
        std::vector<std::unique_ptr<char[]>> blocks;
        // Sizes 16, 24 and so on up to 256 make 31 sizes, with 64 blocks each 1984 blocks. They
        // all stay in the vector until the block ends, so one allocation cannot be handed the
        // memory of the one before, and the fill reaches as many freed places as possible.
        for (std::size_t size = 16; size <= 256; size += 8) {
            for (int i = 0; i < 64; ++i) {
                blocks.emplace_back(new char[size]);
                std::memset(blocks.back().get(), 0xa5, size);
            }
        }
    }
    r->add(fmt::format("closed {}", b->identifier()));
}
bool LifeSpanPart::on_before_popup(const RefPtr<Browser>&, const RefPtr<Frame>&, std::string_view url, std::string_view,
                                   WindowOpenDisposition, bool, BrowserSettings&) {
    r->add(fmt::format("popup {}", url));
    // True refuses the pop-up, false lets it be created. The line is written in both cases, so a
    // refused one is still visible in the record.
    return r->refuse_popups.load();
}
void LoadPart::on_loading_state_change(const RefPtr<Browser>&, bool loading, bool, bool) {
    // fmt writes a bool as a word, so the lines read "loading true" and "loading false", the texts
    // the tests wait for.
    r->add(fmt::format("loading {}", loading));
}
void LoadPart::on_load_start(const RefPtr<Browser>&, const RefPtr<Frame>& f, TransitionType) {
    r->add(fmt::format("start {}", f->is_main() ? "main" : "sub"));
}
void LoadPart::on_load_end(const RefPtr<Browser>&, const RefPtr<Frame>& f, int status) {
    // The frame is kept before the line is added, so whoever sees "end sub 200" also finds the
    // frame in sub_frame(). A later sub-frame load replaces the one kept.
    if (!f->is_main()) r->keep_sub_frame(f);
    r->add(fmt::format("end {} {}", f->is_main() ? "main" : "sub", status));
}
void LoadPart::on_load_error(const RefPtr<Browser>&, const RefPtr<Frame>&, int code, std::string_view text,
                             std::string_view) {
    r->add(fmt::format("error {} {}", code, text));
}
void DisplayPart::on_address_change(const RefPtr<Browser>&, const RefPtr<Frame>&, std::string_view url) {
    r->add(fmt::format("address {}", url));
}
void DisplayPart::on_title_change(const RefPtr<Browser>&, std::string_view title) {
    r->add(fmt::format("title {}", title));
}
void RequestPart::on_render_process_terminated(const RefPtr<Browser>&, TerminationStatus, int, std::string_view) {
    r->add("terminated");
}
bool RequestPart::on_open_urlfrom_tab(const RefPtr<Browser>&, const RefPtr<Frame>& f, std::string_view url,
                                      WindowOpenDisposition disposition, bool) {
    // The disposition is written as its number, so the tests compare with lines such as "open_url
    // 4 main <address>". A null frame is tested for first and counts as "sub".
    r->add(fmt::format("open_url {} {} {}", static_cast<int>(disposition), f && f->is_main() ? "main" : "sub", url));
    // True tells the engine that the client has dealt with the link, so no page is opened for it.
    // The test of the clicks relies on this when it expects the target's title not to turn up.
    return true;
}
RefPtr<ResourceRequestHandler> RequestPart::get_resource_request_handler(const RefPtr<Browser>&, const RefPtr<Frame>&,
                                                                         std::string_view, bool, bool) {
    // Made anew for each question and handed over, so unlike the other parts it is not held by the
    // recorder. It still carries the plain pointer, so whoever keeps it has to be done before the
    // recorder is released.
    return make_ref<ResourcePart>(r);
}
bool ResourcePart::on_before_resource_load(const RefPtr<Browser>&, const RefPtr<Frame>&, ResourceRequest& request) {
    r->add(fmt::format("resource {}", static_cast<int>(request.resource_type)));
    // An empty agent leaves the request as it came. The engine reads the change back from
    // `request`, which is passed by reference for that purpose.
    if (!r->user_agent.empty()) request.user_agent = r->user_agent;
    // True lets the request go on, false cancels it. With block_images set, an image gives !(true
    // && true), which is false, so it is cancelled; a script gives !(true && false), which is
    // true, so it is loaded.
    return !(r->block_images.load() && request.resource_type == ResourceType::image);
}
void ResourcePart::on_protocol_execution(const RefPtr<Browser>&, const RefPtr<Frame>&, const ResourceRequest& request,
                                         bool* allow) {
    r->add(fmt::format("protocol {}", request.url));
    // Not handed to the desktop here: the external road has tests of its own.
    *allow = false;
}
bool DownloadPart::on_before_download(const RefPtr<Browser>&, const RefPtr<DownloadItem>&, std::string_view name,
                                      const RefPtr<BeforeDownloadCallback>& callback) {
    r->add(fmt::format("download {}", name));
    // Answered at once and from within the handler, with the path the test chose and false for the
    // save dialog, since nobody is there to answer one.
    callback->cont(r->download_path, false);
    return true;
}
void DownloadPart::on_download_updated(const RefPtr<Browser>&, const RefPtr<DownloadItem>& item,
                                       const RefPtr<DownloadItemCallback>& callback) {
    // Cancelled once some bytes have arrived, so that the test covers a download under way and not
    // one that has not begun. Later updates may ask again until the item stops being in progress.
    if (r->cancel_downloads.load() && item->is_in_progress() && item->received_bytes() > 0) callback->cancel();
    // Completion is recorded with the path and the byte count, so one line shows both that the
    // chosen path was used and that nothing was cut off.
    if (item->is_complete()) r->add(fmt::format("downloaded {} {}", item->full_path(), item->received_bytes()));
    if (item->is_canceled()) r->add("download canceled");
}

class Observer final : public DevToolsMessageObserver {
public:
    void on_dev_tools_method_result(const RefPtr<Browser>&, int id, bool success, std::string_view result) override {
        std::lock_guard lock(mutex);
        // A line is the id, the success flag as a word and the raw JSON, for example `1000001 true
        // {"result":...}`. For a failed call the JSON is the error object instead of the result.
        results.push_back(fmt::format("{} {} {}", id, success, result));
    }
    std::mutex mutex;
    std::vector<std::string> results;
};

class DeleteWaiter final : public ProfileDeleteCallback {
public:
    void on_profile_deleted(std::string_view, bool success) override {
        // The result is stored before the call is counted. A test that waits for the count and
        // then reads the result cannot meet the initial -1; the other order would leave a moment
        // where it could.
        result.store(success ? 1 : 0);
        calls.fetch_add(1);
    }
    // -1 means not called yet, 0 refused or failed, 1 deleted. The separate count also lets a test
    // insist on exactly one call.
    std::atomic<int> result{-1};
    std::atomic<int> calls{0};
};

class ChromiumEngineTest : public testing::ChromiumFixture {
protected:
    void SetUp() override {
        ChromiumFixture::SetUp();
        // The capturing logger goes in before the server and the engine start, so their first
        // records are caught too. Several tests read these records as their evidence, through
        // logged() or line by line.
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Debug);
        auto server = PageServer::start();
        // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown.
        // stop_engine() copes with that, as it returns at once when there is no engine.
        ASSERT_TRUE(server) << server.error().to_string();
        m_server = std::move(*server);
        m_root = m_dir / "cache";
        std::filesystem::create_directories(m_root);
        // Runs with the field values as they stand now. A test that wants other settings has to
        // call stop_engine(), change the fields and call start_engine() again; a subclass can set
        // them before it calls this SetUp.
        start_engine();
    }
    void TearDown() override {
        // The records are printed before the engine stops, so they show the failure without the
        // noise of the shutdown after it.
        if (HasFailure()) {
            for (const auto& r : m_logs->records()) std::fprintf(stderr, "log: %s\n", r.message.c_str());
        }
        // The order matters. The engine stops first, while the recorder that its handlers call and
        // the server that its pages talk to still exist; the capturing logger goes last, so that
        // the shutdown can still log.
        stop_engine();
        m_recorder.reset();
        m_server.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        ChromiumFixture::TearDown();
    }

    void start_engine() {
        ChromiumEngineSettings settings;
        settings.root_cache_path = m_root;
        settings.switches = {{"log-file", (m_dir / "engine.log").string()}};
        // Host names resolve to nothing, with the address of the local page server as the one
        // exception. The tests thus do not depend on a network, and a load of an unknown name
        // fails in the same way on any machine.
        settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                    "--disable-background-networking"};
        settings.idle_stop = m_idle_stop;
        settings.extensions = m_extensions;
        settings.restart_wait = m_restart_wait;
        settings.unclaimed_target_wait = m_unclaimed_target_wait;
        // Both programs are passed on when a test has set them. Otherwise the default of the
        // settings stays, which the program checks of the profile tests compare with.
        if (m_extensions_binary) settings.extensions_binary = *m_extensions_binary;
        if (m_binary) settings.binary = *m_binary;
        // The fixture keeps one reference and install_engine() makes the same engine the one
        // behind the global cef_ functions. stop_engine() has to undo both.
        m_engine = ChromiumEngine::standalone(runtime::real_clock(), settings);
        ASSERT_TRUE(install_engine(m_engine));
    }
    // Can be called in the middle of a test and again from TearDown. It has three paths: no
    // engine, where nothing happens; a running engine, which is closed, emptied and shut down; and
    // one that the test has already shut down, where references are released and the final counts
    // are not checked.
    void stop_engine() {
        if (!m_engine) return;
        const bool running = !m_engine->is_shut_down();
        if (running) {
            // Windows are closed through the UI thread and then awaited, because a close is
            // finished later than the call. Shutting down with browsers still open would test a
            // different path from the ordinary one.
            on_ui([&] {
                for (auto& w : m_windows) w->close();
            });
            // Reported without ending the function: the shutdown below still has to run, or the
            // Chromium processes would outlive the test. The records are printed here because
            // TearDown has already passed its own printing.
            if (!eventually([&] { return m_engine->counts().browsers == 0; }, k_wait)) {
                ADD_FAILURE() << "browsers left open";
                for (const auto& r : m_logs->records()) std::fprintf(stderr, "log: %s\n", r.message.c_str());
            }
            // The references go on the UI thread while the engine still runs, in the order
            // windows, contexts, browsers. What is left after this would show up in the object
            // count checked at the end.
            on_ui([&] {
                m_windows.clear();
                m_contexts.clear();
                m_recorder->forget_browsers();
            });
            // An empty step: one more round trip through the UI thread between releasing the
            // objects and shutting down.
            on_ui([] {});
            m_engine->shutdown();
        }
        uninstall_engine();
        // Released with no engine installed: destroyed in place.
        m_windows.clear();
        // Already empty when the engine was running. These clears matter for a test that shut the
        // engine down itself and still holds references.
        m_contexts.clear();
        m_recorder->forget_browsers();
        // Copied before the fixture's reference is dropped, because the counts are asked of the
        // engine itself. They are checked only for an engine that was stopped here, after its
        // windows were closed and its references released in order.
        auto counts = m_engine->counts();
        m_engine.reset();
        if (running) {
            EXPECT_EQ(counts.objects, 0u);
            EXPECT_EQ(counts.browsers, 0u);
        }
    }

    // Runs `fn` on the UI thread and waits for it.
    template <class F>
    void on_ui(F&& fn) {
        testing::run_on_ui(*m_engine, std::forward<F>(fn));
    }

    // Creates a profile folder's context under the root and waits until it reports itself ready.
    // Returns null, without waiting, when the engine refuses it. `expect_ok` is the outcome the
    // ready callback should report. The fixture keeps a reference of its own, so a context a test
    // drops stays alive until the engine stops.
    RefPtr<RequestContext> context(const std::string& name, bool expect_ok = true, bool session_cookies = false) {
        auto waiter = make_ref<testing::ContextReady>();
        RefPtr<RequestContext> out;
        on_ui([&] {
            RequestContextSettings settings;
            settings.cache_path = (m_root / name).string();
            settings.persist_session_cookies = session_cookies;
            out = cef_request_context_create_context(settings, waiter);
            if (out) m_contexts.push_back(out);
        });
        // A refused context has nothing to wait for, so waiting here for its callback could last
        // the full bound.
        if (out) {
            EXPECT_EQ(waiter->wait(k_wait), expect_ok);
        }
        return out;
    }

    // A window with a browser view of `url`; the browser's creation is awaited.
    RefPtr<Browser> open(const RefPtr<RequestContext>& ctx, const std::string& url, Rect bounds = {0, 0, 800, 600}) {
        // Counts the calls of open(), and the count is taken as the index in the recorder's list.
        // The first call waits for browser(0), the second for browser(1). This fits as long as the
        // browsers of the test come from open() alone; windows opened directly do not move the
        // count.
        const std::size_t index = m_created++;
        on_ui([&] {
            auto window = testing::open_browser_window(RefPtr<Client>(m_recorder.get()), url, ctx, bounds);
            // ASSERT_ macros return without a value, so they fit in this lambda but not in open(),
            // which returns a browser. A failure here leaves just the lambda; no browser follows,
            // and the wait below ends in null.
            ASSERT_TRUE(window);
            m_windows.push_back(window);
        });
        if (!eventually([&] { return m_recorder->browser(index) != nullptr; }, k_wait)) return nullptr;
        return m_recorder->browser(index);
    }

    // Runs the expression in the page and returns its value as JSON, waiting up to the bound.
    // Expressions that give nothing useful end in ", 1" at the callers, so that a plain value
    // comes back. Called from the test thread, since it waits for an answer.
    Json evaluate(const RefPtr<Browser>& browser, const std::string& expression) {
        bool sent = false;
        Json value = testing::evaluate_in_page(*m_engine, browser, expression, k_wait, &sent);
        EXPECT_TRUE(sent);
        return value;
    }

    std::string url(std::string_view path, const contract::Query& q = {}) { return m_server->url(path, q); }
    // The renderers of a profile: live members of its process group with --type=renderer.
    std::vector<pid_t> renderers(const std::string& profile) { return helpers(profile, "renderer"); }
    // Live members of a profile's process group with --type={type}.
    std::vector<pid_t> helpers(const std::string& profile, std::string_view type) {
        const pid_t group = m_engine->process_pid(m_root / profile);
        const std::string flag = fmt::format("--type={}", type);
        std::vector<pid_t> found;
        for (const auto& p : testing::all_processes()) {
            // A profile without a process has no positive pid, and then nothing matches. Zombies
            // and dead entries are passed over, since they still stand in the process table with
            // their group but can neither be stopped nor killed.
            if (group <= 0 || p.pgrp != group || p.state == 'Z' || p.state == 'X') continue;
            auto cmd = testing::read_text(fmt::format("/proc/{}/cmdline", p.pid));
            if (cmd.find(flag) != std::string::npos) found.push_back(p.pid);
        }
        return found;
    }
    // Finds a part of a message, unlike the recorder's has(), which wants the whole line. It looks
    // at all records since SetUp, so a text from an earlier step of the same test counts too.
    bool logged(std::string_view text) const {
        for (const auto& r : m_logs->records()) {
            if (r.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::unique_ptr<PageServer> m_server;
    std::filesystem::path m_root;
    // This and the following settings are read in start_engine() and nowhere else. Changing one
    // while an engine runs has no effect until the engine is stopped and started again.
    std::chrono::milliseconds m_idle_stop{60000};
    bool m_extensions = false;
    std::chrono::milliseconds m_restart_wait{20000};
    std::chrono::milliseconds m_unclaimed_target_wait{5000};
    std::optional<std::filesystem::path> m_extensions_binary;
    std::optional<std::filesystem::path> m_binary;
    std::shared_ptr<ChromiumEngine> m_engine;
    // One recorder serves the whole test, over engine restarts as well. Lines therefore carry over
    // a restart unless the test clears them, while the browsers are forgotten by stop_engine().
    RefPtr<Recorder> m_recorder = make_ref<Recorder>();
    std::vector<RefPtr<Window>> m_windows;
    std::vector<RefPtr<RequestContext>> m_contexts;
    std::size_t m_created = 0;
};

// Checks that the expected lines occur in this order, with any others between them. Lines a, x, b
// satisfy a, b: `at` goes to 1 at a, stays at x and reaches 2 at b. Lines b, a do not, as `at`
// ends at 1. An empty expectation is met by anything.
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        if (at < expected.size() && line == expected[at]) ++at;
    }
    return at == expected.size();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(ChromiumEngineTest, CreatesABrowserAndReportsItsFirstLoadInOrder) {
    BC_REQUIRE_CHROMIUM();
    EXPECT_EQ(m_engine->running_processes(), 0u);  // nothing before first use
    auto ctx = context("p");
    ASSERT_TRUE(ctx);
    const std::string page = url("/page", {{"title", "first"}});
    auto browser = open(ctx, page);
    ASSERT_TRUE(browser);
    // The last of the lines looked for below. Once it has come the copy of the lines holds the
    // whole load, and the order can be judged without further waiting.
    ASSERT_TRUE(m_recorder->wait_for("loading false"));
    auto lines = m_recorder->lines();
    const std::string id = std::to_string(browser->identifier());
    EXPECT_EQ(lines.front(), "created " + id);
    // The neighbours are left open on purpose of the check: Chromium may report more between these
    // lines, but their order among themselves is what a client builds on. The "created" line is
    // checked apart, as it has to be the very first.
    EXPECT_TRUE(in_order(lines, {"loading true", "start main", "address " + page, "title first", "end main 200",
                                 "loading false"}))
        << joined(lines);
    EXPECT_FALSE(browser->is_loading());
    EXPECT_TRUE(browser->is_valid());
    on_ui([&] { EXPECT_EQ(browser->main_frame()->url(), page); });
    // The user agent does not say "headless".
    EXPECT_EQ(evaluate(browser, "navigator.userAgent.includes('Headless')"), false);
    on_ui([&] { browser->host()->close_browser(true); });
    ASSERT_TRUE(m_recorder->wait_for("closed " + id));
    // The test still holds a reference, so the object itself lives on after the close; is_valid()
    // is how its owner learns that the browser behind it is gone.
    EXPECT_FALSE(browser->is_valid());
    EXPECT_EQ(m_recorder->lines().back(), "closed " + id);
}

// A sub-frame's object turns invalid once its iframe is taken out of the
// document; the main frame's stays valid until the browser closes.
TEST_F(ChromiumEngineTest, ASubFrameTakenOutOfItsDocumentIsNoLongerValid) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    ASSERT_TRUE(ctx);
    auto browser = open(ctx, url("/frame", {{"src", "/page?title=child"}}));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(eventually([&] { return m_recorder->sub_frame() != nullptr; }, k_wait));
    const auto sub = m_recorder->sub_frame();
    bool valid = false;
    // The frame is asked on the UI thread and the answer is carried out in `valid`, as on_ui()
    // returns nothing itself. The wait below repeats the same step, because the removal reaches
    // the engine as an event some time after the script has returned.
    on_ui([&] { valid = sub->is_valid(); });
    EXPECT_TRUE(valid);
    // remove() gives undefined; the ", 1" makes the expression end in a plain number that can be
    // sent back.
    evaluate(browser, "document.getElementById('child').remove(), 1");
    EXPECT_TRUE(eventually(
        [&] {
            on_ui([&] { valid = sub->is_valid(); });
            return !valid;
        },
        k_wait));
    // The main frame is the control: without it, an engine that turned all frames of the page
    // invalid would pass too.
    on_ui([&] { valid = browser->main_frame()->is_valid(); });
    EXPECT_TRUE(valid);
}

// Closing a browser whose renderer is still starting: its page session
// reports Inspector.detached ("Render process gone.") before the
// browser-wide events. The engine read the browser through the session
// table's entry while the close erased that entry, so what the close handler
// allocated could overwrite what the engine read next.
TEST_F(ChromiumEngineTest, BrowsersClosedAsTheirRenderersStartCloseCleanly) {
    BC_REQUIRE_CHROMIUM();
    m_recorder->churn_on_close = true;
    auto ctx = context("p");
    ASSERT_TRUE(ctx);
    // Which event comes first is Chromium's timing: a few rounds make the
    // early detach all but certain.
    constexpr std::size_t k_rounds = 3, k_browsers = 8;
    for (std::size_t round = 0; round < k_rounds; ++round) {
        SCOPED_TRACE(round);
        const std::size_t first = round * k_browsers, end = first + k_browsers;
        on_ui([&] {
            for (std::size_t i = first; i < end; ++i) {
                auto window = testing::open_browser_window(RefPtr<Client>(m_recorder.get()), url("/page"), ctx);
                ASSERT_TRUE(window);
                m_windows.push_back(window);
            }
        });
        // Browsers are appended as they are created, so the last index of the round being there
        // means that all eight are.
        ASSERT_TRUE(eventually([&] { return m_recorder->browser(end - 1) != nullptr; }, k_wait));
        // Forced, as the tab core closes its tabs: Target.closeTarget.
        on_ui([&] {
            for (std::size_t i = first; i < end; ++i) m_recorder->browser(i)->host()->close_browser(true);
        });
        for (std::size_t i = first; i < end; ++i) {
            const auto browser = m_recorder->browser(i);
            EXPECT_TRUE(m_recorder->wait_for(fmt::format("closed {}", browser->identifier()))) << browser->identifier();
            EXPECT_FALSE(browser->is_valid());
        }
        EXPECT_TRUE(eventually([&] { return m_engine->counts().browsers == 0; }, k_wait));
        // Nor does the profile keep a record of them (a target, a session, a
        // queued close, a command waiting for its answer).
        EXPECT_TRUE(eventually(
            [&] {
                const auto records = m_engine->profile_records(m_root / "p");
                return records && records->total() == 0;
            },
            k_wait));
    }
}

// Many windows of one renderer closed at once can wedge it: the closes go
// over the pipe one at a time, each once the one before is destroyed (or,
// when that is slow, after a bound, which says so).
TEST_F(ChromiumEngineTest, BrowsersClosedAtOnceGoOverThePipeOneAtATime) {
    BC_REQUIRE_CHROMIUM();
    // The same logger at a finer level. The check below rebuilds the traffic on the pipe from the
    // "to pid" and "from pid" records, which the level set in SetUp would not bring.
    log::testing::replace_logger(m_logs, log::Level::Trace);
    auto ctx = context("p");
    ASSERT_TRUE(ctx);
    constexpr std::size_t k_browsers = 8;
    on_ui([&] {
        for (std::size_t i = 0; i < k_browsers; ++i) {
            auto window = testing::open_browser_window(RefPtr<Client>(m_recorder.get()), url("/page"), ctx);
            ASSERT_TRUE(window);
            m_windows.push_back(window);
        }
    });
    ASSERT_TRUE(eventually([&] { return m_recorder->browser(k_browsers - 1) != nullptr; }, k_wait));
    on_ui([&] {
        for (std::size_t i = 0; i < k_browsers; ++i) m_recorder->browser(i)->host()->close_browser(true);
    });
    for (std::size_t i = 0; i < k_browsers; ++i) {
        EXPECT_TRUE(m_recorder->wait_for(fmt::format("closed {}", m_recorder->browser(i)->identifier())));
    }
    // Cuts the target id out of a logged message. In a text holding "targetId":"AB12" the key is
    // 12 characters long, so the id starts 12 after the match and runs to the next quote, giving
    // AB12. A message without the key gives an empty string.
    const auto target_of = [](const std::string& text) {
        const std::string key = R"("targetId":")";
        const auto at = text.find(key);
        if (at == std::string::npos) return std::string();
        const auto from = at + key.size();
        return text.substr(from, text.find('"', from) - from);
    };
    // `in_flight` holds the targets whose close was sent and whose end was not yet seen, `closed`
    // all those ever asked to close. A close sent while another is in flight counts as an overlap:
    // close A, destroyed A, close B gives 0, and close A, close B gives 1.
    std::set<std::string> in_flight;
    std::set<std::string> closed;
    std::size_t overlaps = 0;
    for (const auto& r : m_logs->records()) {
        const std::string& m = r.message;
        if (m.starts_with("to pid") && m.find(R"("method":"Target.closeTarget")") != std::string::npos) {
            // A close asked once more (after a late commit) goes at once.
            const auto target = target_of(m);
            // The set tells whether this target was asked before. A repeated close is passed over
            // entirely, so it neither counts as an overlap nor puts the target back in flight.
            if (!closed.insert(target).second) continue;
            if (!in_flight.empty()) ++overlaps;
            in_flight.insert(target);
        } else if (m.starts_with("from pid") && m.find(R"("method":"Target.targetDestroyed")") != std::string::npos) {
            in_flight.erase(target_of(m));
        } else if (m.find("was not destroyed within 2000 ms of its close; closing the next") != std::string::npos) {
            // This record begins with "target ", 7 characters, followed by the id up to the next
            // space. The engine stops waiting for that target here, so the next close may go out
            // without being an overlap.
            in_flight.erase(m.substr(std::string_view("target ").size(), m.find(' ', 7) - 7));
        }
    }
    // Guards the check below it: if the records had held no closes at all, there would be no
    // overlaps either and the test would prove nothing.
    EXPECT_EQ(closed.size(), k_browsers);
    EXPECT_EQ(overlaps, 0u);
}

// Chromium attaches a new page before it answers the createTarget that made
// it; on two busy cores the answer came after the unclaimed target's wait had
// closed it, and the browser never loaded. With no wait at all, every answer
// comes after it, and each browser must still be claimed and load.
TEST_F(ChromiumEngineTest, ABrowserWhoseCreationIsAnsweredAfterItsTargetsWaitIsStillClaimed) {
    BC_REQUIRE_CHROMIUM();
    stop_engine();
    // Read when the engine starts, hence the stop before and the start after it.
    m_unclaimed_target_wait = 0ms;
    start_engine();
    auto ctx = context("p");
    ASSERT_TRUE(ctx);
    constexpr std::size_t k_browsers = 6;
    on_ui([&] {
        for (std::size_t i = 0; i < k_browsers; ++i) {
            auto window = testing::open_browser_window(RefPtr<Client>(m_recorder.get()), url("/page"), ctx);
            ASSERT_TRUE(window);
            m_windows.push_back(window);
        }
    });
    ASSERT_TRUE(eventually(
        [&] {
            const auto lines = m_recorder->lines();
            // The lines do not say which browser they belong to, so the loads are counted: six
            // browsers, six main-frame ends. The loop after it then asks each browser by itself,
            // so one that loaded twice could not stand in for one that did not.
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "end main 200")) == k_browsers;
        },
        k_wait))
        << joined(m_recorder->lines());
    for (std::size_t i = 0; i < k_browsers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(evaluate(m_recorder->browser(i), "location.pathname"), "/page");
    }
}

// Chromium answers a forced close that comes between a navigation's response
// and its commit with success, then drops it with the document the commit
// replaces: the page lived on in Chromium after the engine, on its fallback,
// had reported it closed. Browsers closed as soon as they exist, while their
// first navigation runs, hit that moment in a few of every ten.
TEST_F(ChromiumEngineTest, BrowsersClosedDuringTheirFirstNavigationLeaveNoPageInChromium) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    ASSERT_TRUE(ctx);
    auto probe = open(ctx, url("/page", {{"title", "probe"}}));
    ASSERT_TRUE(probe);
    // Chromium's own list of the profile's pages, asked through the probe.
    int next_id = 1000001;
    // Asks through the probe's DevTools connection, so the count comes from Chromium and not from
    // the engine's own books, which are what is being tested. Each call takes a new id, so an
    // observer cannot take a late answer to an earlier question for its own. No usable answer
    // gives nullopt, which equals no count and makes the waits below try again.
    auto pages = [&]() -> std::optional<std::size_t> {
        const int id = next_id++;
        auto observer = make_ref<testing::MethodResult>(id);
        RefPtr<Registration> registration;
        on_ui([&] {
            registration = probe->host()->add_dev_tools_message_observer(observer);
            EXPECT_TRUE(
                probe->host()->send_dev_tools_message(json::dump(Json{{"id", id}, {"method", "Target.getTargets"}})));
        });
        auto result = observer->wait(k_wait);
        on_ui([&] { registration.reset(); });
        if (!result) return std::nullopt;
        auto parsed = json::parse(*result);
        if (!parsed || !parsed->contains("targetInfos")) return std::nullopt;
        std::size_t count = 0;
        // value() gives an empty string when an entry has no type, and the comparison adds 1 for a
        // page and 0 for other kinds of target.
        for (const auto& info : (*parsed)["targetInfos"]) count += info.value("type", "") == "page";
        return count;
    };
    ASSERT_EQ(pages(), std::optional<std::size_t>(1));
    constexpr std::size_t k_rounds = 4, k_browsers = 10;
    for (std::size_t round = 0; round < k_rounds; ++round) {
        SCOPED_TRACE(round);
        // Index 0 is the probe, so round 0 uses 1 to 10 and round 3 uses 31 to 40. The probe stays
        // open throughout, and the count to come back to is 1, not 0.
        const std::size_t first = 1 + round * k_browsers, end = first + k_browsers;
        on_ui([&] {
            for (std::size_t i = first; i < end; ++i) {
                auto window = testing::open_browser_window(RefPtr<Client>(m_recorder.get()), url("/page"), ctx);
                ASSERT_TRUE(window);
                m_windows.push_back(window);
            }
        });
        // One by one and as soon as each exists, in place of waiting for all ten: a close has to
        // come while the first navigation still runs, and waiting for the rest would let the early
        // ones finish loading.
        for (std::size_t i = first; i < end; ++i) {
            ASSERT_TRUE(eventually([&] { return m_recorder->browser(i) != nullptr; }, k_wait));
            on_ui([&] { m_recorder->browser(i)->host()->close_browser(true); });
        }
        for (std::size_t i = first; i < end; ++i) {
            EXPECT_TRUE(m_recorder->wait_for(fmt::format("closed {}", m_recorder->browser(i)->identifier())));
        }
        EXPECT_TRUE(eventually([&] { return pages() == std::optional<std::size_t>(1); }, k_wait))
            << pages().value_or(0) << " pages: the probe's and those of closed browsers";
    }
}

// A browser is reported created once its page's renderer has answered. A
// forced close asked before then does not wait for that answer: with every
// renderer of the profile stopped (and the zygotes that would fork new
// ones), the close still ends the browser, created first and then closed.
TEST_F(ChromiumEngineTest, AForcedCloseDoesNotWaitForARendererThatNeverAnswers) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    ASSERT_TRUE(ctx);
    std::vector<pid_t> stopped;
    // The zygotes come first, so that no new renderer is forked after the list of renderers was
    // taken. The context alone has already started the process, so there are helpers to stop
    // before any browser exists.
    for (const char* type : {"zygote", "renderer"}) {
        for (pid_t pid : helpers("p", type)) {
            if (::kill(pid, SIGSTOP) == 0) stopped.push_back(pid);
        }
    }
    // If nothing could be stopped, the renderer would answer as usual and the test would pass
    // without testing anything.
    ASSERT_FALSE(stopped.empty());
    RefPtr<Window> window;
    on_ui([&] {
        window = testing::open_browser_window(RefPtr<Client>(m_recorder.get()), url("/page"), ctx);
        ASSERT_TRUE(window);
        m_windows.push_back(window);
    });
    // Waits for the engine's own record, since no browser is reported yet and the recorder has
    // nothing to show. The close then falls between the asking and the creation.
    ASSERT_TRUE(eventually([&] { return logged("browser 1 asked for"); }, k_wait));
    on_ui([&] { window->close(); });
    const bool closed = eventually([&] { return m_engine->counts().browsers == 0; }, k_wait);
    // Woken before the result is checked, because a failed ASSERT leaves the test here and
    // TearDown needs processes that can answer.
    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
    ASSERT_TRUE(closed) << joined(m_recorder->lines());
    ASSERT_NE(m_recorder->browser(0), nullptr);
    const std::string id = std::to_string(m_recorder->browser(0)->identifier());
    // The whole record is compared: exactly two lines, and neither a load nor a title, since no
    // renderer ever ran the page.
    EXPECT_EQ(m_recorder->lines(), (std::vector<std::string>{"created " + id, "closed " + id}));
}

TEST_F(ChromiumEngineTest, NavigatesBackForwardReloadsAndStops) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, url("/page", {{"title", "one"}}));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_recorder->wait_for("end main 200"));
    ASSERT_TRUE(m_recorder->wait_for("loading false"));
    // Each step clears the record first, as many of its lines repeat: "end main 200" of the first
    // page would otherwise pass for that of the reload.
    m_recorder->clear();
    on_ui([&] { browser->main_frame()->load_url(url("/page", {{"title", "two"}})); });
    ASSERT_TRUE(m_recorder->wait_for("title two"));
    // Having the title is not enough to go on: the history entry and the end of the load are
    // reported separately, and going back while the page still loads would test something else.
    ASSERT_TRUE(eventually([&] { return browser->can_go_back() && !browser->is_loading(); }, k_wait));
    browser->go_back();
    ASSERT_TRUE(m_recorder->wait_for("title one"));
    ASSERT_TRUE(eventually([&] { return browser->can_go_forward(); }, k_wait));
    m_recorder->clear();
    browser->reload();
    ASSERT_TRUE(m_recorder->wait_for("end main 200"));
    m_recorder->clear();
    on_ui([&] { browser->main_frame()->load_url(url("/status", {{"code", "404"}})); });
    ASSERT_TRUE(m_recorder->wait_for("end main 404"));
    ASSERT_TRUE(m_recorder->wait_for("loading false"));
    m_recorder->clear();
    on_ui([&] { browser->main_frame()->load_url(url("/never")); });
    // Stopped once the page has committed and runs: Chromium may ignore a
    // stop that comes before the commit.
    ASSERT_TRUE(m_recorder->wait_for("title never"));
    ASSERT_TRUE(browser->is_loading());
    browser->stop_load();
    // Stopping a load is reported as an error of that load. The line holds both the number and the
    // text, so it covers the code handed to the client as well as its name.
    ASSERT_TRUE(m_recorder->wait_for("error -3 net::ERR_ABORTED")) << joined(m_recorder->lines());
    ASSERT_TRUE(eventually([&] { return !browser->is_loading(); }, k_wait));
    m_recorder->clear();
    on_ui([&] { browser->main_frame()->load_url("http://unknown.invalid/"); });
    ASSERT_TRUE(m_recorder->wait_for("error -105 net::ERR_NAME_NOT_RESOLVED")) << joined(m_recorder->lines());
}

TEST_F(ChromiumEngineTest, DevToolsResultsReachEveryObserverAndBadMessagesAreRefused) {
    BC_REQUIRE_CHROMIUM();
    auto browser = open(context("p"), "about:blank");
    ASSERT_TRUE(browser);
    auto a = make_ref<Observer>(), b = make_ref<Observer>();
    RefPtr<Registration> ra, rb;
    on_ui([&] {
        ra = browser->host()->add_dev_tools_message_observer(a);
        rb = browser->host()->add_dev_tools_message_observer(b);
        auto host = browser->host();
        // Six kinds of refusal: text that is no JSON, JSON that is no object, no id, an id that is
        // not whole, a method that is no string and params that are no object. Three of them share
        // an id with, or leave it out beside, a message that is valid otherwise, so it is the form
        // alone that decides.
        for (std::string_view bad :
             {"not json", "[]", R"({"method":"Runtime.evaluate"})", R"({"id":1000000.5,"method":"Runtime.evaluate"})",
              R"({"id":1000001,"method":7})", R"({"id":1000001,"method":"Runtime.evaluate","params":[]})"}) {
            SCOPED_TRACE(bad);
            EXPECT_FALSE(host->send_dev_tools_message(bad));
        }
        EXPECT_TRUE(host->send_dev_tools_message(
            R"({"id":1000001,"method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true}})"));
        EXPECT_TRUE(host->send_dev_tools_message(R"({"id":1000002,"method":"No.such"})"));
    });
    auto both = [&](std::size_t n) {
        // Locks both observers in one go, which avoids a deadlock whatever order another thread
        // locks them in.
        std::scoped_lock lock(a->mutex, b->mutex);
        return a->results.size() >= n && b->results.size() >= n;
    };
    ASSERT_TRUE(eventually([&] { return both(2); }, k_wait));
    for (auto* o : {a.get(), b.get()}) {
        std::lock_guard lock(o->mutex);
        // The first result seen is the one of the valid message. Had a refused message been sent
        // on after all, its answer would stand here before it.
        EXPECT_EQ(o->results[0], R"(1000001 true {"result":{"type":"number","value":1,"description":"1"}})");
        // -32601 is JSON-RPC's code for an unknown method. The message itself was well formed, so
        // sending it succeeds and the failure comes back as an answer.
        EXPECT_TRUE(o->results[1].starts_with("1000002 false {\"code\":-32601")) << o->results[1];
    }
    // Dropping the registration ends the observation. It is done on the UI thread, and the count
    // after it shows that the engine keeps nothing of either observer.
    on_ui([&] {
        ra.reset();
        rb.reset();
    });
    EXPECT_EQ(m_engine->counts().registrations, 0u);
}

TEST_F(ChromiumEngineTest, AlertsAreAcceptedAndConfirmsAndPromptsDismissed) {
    BC_REQUIRE_CHROMIUM();
    // Nobody can answer a dialog here: a page waiting on one would hang.
    auto ctx = context("p");
    auto browser = open(ctx, url("/page", {{"title", "dialogs"}}));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_recorder->wait_for("title dialogs"));
    // Accepting or dismissing shows in the return values: alert() gives undefined, which
    // JSON.stringify writes as null in an array, a dismissed confirm() gives false and a dismissed
    // prompt() gives null. That any answer comes back shows that the page did not hang.
    EXPECT_EQ(evaluate(browser, "JSON.stringify([alert('a'), confirm('c'), prompt('p', 'x')])"), "[null,false,null]");
    const auto id = browser->identifier();
    for (const auto& line : {fmt::format("alert dialog of browser {} accepted", id),
                             fmt::format("confirm dialog of browser {} dismissed", id),
                             fmt::format("prompt dialog of browser {} dismissed", id)}) {
        EXPECT_TRUE(logged(line)) << line;
    }
}

TEST_F(ChromiumEngineTest, PopupsAreCreatedWhenAllowedAndClosedWhenRefused) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto opener = open(ctx, url("/open", {{"url", "/page?title=popped"}}));
    ASSERT_TRUE(opener);
    ASSERT_TRUE(m_server->wait_for_hit("open", k_wait));
    ASSERT_TRUE(m_recorder->wait_for("title popped")) << joined(m_recorder->lines());
    // The pop-up was not opened through open(); it follows its opener in the recorder's list, as
    // that is the order of creation.
    auto popup = m_recorder->browser(1);
    ASSERT_TRUE(popup);
    EXPECT_NE(popup->identifier(), opener->identifier());
    EXPECT_EQ(m_server->hits().front().value, "opened");

    m_recorder->refuse_popups.store(true);
    m_server->clear_hits();
    auto second = open(ctx, url("/open", {{"url", "/page?title=refused"}}));
    ASSERT_TRUE(second);
    ASSERT_TRUE(m_server->wait_for_hit("open", k_wait));
    EXPECT_FALSE(m_recorder->has("title refused"));
    on_ui([&] { popup->host()->close_browser(true); });
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("closed {}", popup->identifier())));

    // With every page closed, the refused pop-up too, the profile keeps
    // nothing of them: no target, session, pause, queued close or command,
    // and no browser state outlives its browser.
    on_ui([&] {
        for (auto& w : m_windows) w->close();
    });
    ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == 0; }, k_wait));
    m_recorder->forget_browsers();
    // The test's own references go too, and not just the recorder's: a browser state lives as long
    // as somebody holds the browser, so the count below could not reach 0 otherwise.
    popup = opener = second = nullptr;
    on_ui([&] { m_windows.clear(); });
    // Lives outside the wait so that, when the wait fails, the message shows the last counts seen
    // and tells which kind of record was left.
    std::optional<ProfileRecordCounts> records;
    EXPECT_TRUE(eventually(
        [&] {
            records = m_engine->profile_records(m_root / "p");
            return records && records->total() == 0 && ChromiumEngine::live_browser_states() == 0;
        },
        k_wait))
        << (records ? fmt::format("targets {} sessions {} app sessions {} unclaimed {} live {} refused {} paused {} "
                                  "deferred {} queued {} replies {}",
                                  records->targets, records->sessions, records->app_sessions, records->unclaimed,
                                  records->live, records->refused_sessions, records->paused_popups,
                                  records->deferred_closes, records->queued_closes, records->waiting_replies)
                    : std::string("no profile"))
        << ", states " << ChromiumEngine::live_browser_states();
}

TEST_F(ChromiumEngineTest, TheRequestHandlerSetsTheAgentCancelsTypesAndGetsTheLinksAPageCannotOpenItself) {
    BC_REQUIRE_CHROMIUM();
    m_recorder->user_agent = "BC-Test/1 (agent)";
    m_recorder->block_images.store(true);
    auto ctx = context("p");
    const std::string page = url("/page", {{"title", "policy"}});
    auto browser = open(ctx, page);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_recorder->wait_for("end main 200")) << joined(m_recorder->lines());
    // Asked once per type when the browser attached, favicons never.
    auto lines = m_recorder->lines();
    // Keeps the lines of the resource questions and drops the load and title lines that came
    // between them. What is left shows the types asked about and their order, each one once.
    std::erase_if(lines, [](const std::string& l) { return !l.starts_with("resource "); });
    EXPECT_EQ(lines, (std::vector<std::string>{"resource 0", "resource 2", "resource 3", "resource 4", "resource 5",
                                               "resource 8", "resource 11", "resource 13", "resource 14", "resource 16",
                                               "resource 6"}));
    // The agent that reached the server with the page of that title. It gives nullopt when no such
    // request arrived, which is how the test tells a cancelled request from one that was sent.
    const auto agent_of = [&](std::string_view title) -> std::optional<std::string> {
        for (const auto& request : m_server->requests()) {
            if (request.target == "/page?title=" + std::string(title)) return request.header("User-Agent");
        }
        return std::nullopt;
    };
    EXPECT_EQ(agent_of("policy"), std::optional<std::string>("BC-Test/1 (agent)"));
    // An image is cancelled as blocked by the client; a fetch goes out with the agent.
    EXPECT_EQ(evaluate(browser,
                       "new Promise(r => { const i = new Image(); i.onerror = () => r('failed'); i.onload = () => "
                       "r('loaded'); i.src = '/page?title=img'; })"),
              "failed");
    EXPECT_EQ(evaluate(browser, "fetch('/page?title=xhr').then(r => r.status)"), 200);
    // The check that matters for the image: no request came to the server. An error event alone
    // would not show it, since this address gives a page, which fails as an image even when it is
    // loaded.
    EXPECT_EQ(agent_of("img"), std::nullopt);
    EXPECT_EQ(agent_of("xhr"), std::optional<std::string>("BC-Test/1 (agent)"));

    // A scheme Chromium cannot load goes to the protocol question.
    on_ui([&] { browser->main_frame()->execute_java_script("location.href = 'mailto:x@y.test';", "", 0); });
    ASSERT_TRUE(m_recorder->wait_for("protocol mailto:x@y.test")) << joined(m_recorder->lines());
    // Control- and shift-clicks on a link ask for a new tab and a new window.
    const std::string target = url("/page", {{"title", "new"}});
    // The link covers the square from (0, 0) to (100, 100), fixed in place, so a click at (20, 20)
    // lands on it whatever else the page contains.
    EXPECT_EQ(evaluate(browser, "(() => { const a = document.createElement('a'); a.href = '" + target +
                                    "'; a.textContent = 'x'; a.style = 'position:fixed;left:0;top:0;width:100px;"
                                    "height:100px;display:block'; document.body.append(a); return 1; })()"),
              1);
    const auto click = [&](int modifiers) {
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            on_ui([&] {
                // The ids are computed so that no two of the four messages share one. The sixth
                // character tells press from release: modifiers 2 gives 1900004 and 1900005,
                // modifiers 8 gives 1900016 and 1900017.
                browser->host()->send_dev_tools_message(
                    json::dump(Json{{"id", 1900000 + modifiers * 2 + (type[5] == 'P' ? 0 : 1)},
                                    {"method", "Input.dispatchMouseEvent"},
                                    {"params",
                                     {{"type", type},
                                      {"x", 20},
                                      {"y", 20},
                                      {"button", "left"},
                                      {"clickCount", 1},
                                      {"modifiers", modifiers}}}}));
            });
        }
    };
    click(2);
    ASSERT_TRUE(m_recorder->wait_for("open_url 4 main " + target)) << joined(m_recorder->lines());
    click(8);
    ASSERT_TRUE(m_recorder->wait_for("open_url 6 main " + target)) << joined(m_recorder->lines());
    EXPECT_FALSE(m_recorder->has("title new"));
    // Each click also made a target without an opener that no create of ours
    // claims: both are closed after 5 s instead of staying paused.
    EXPECT_TRUE(eventually(
        [&] {
            std::size_t closed = 0;
            for (const auto& r : m_logs->records()) {
                closed += r.message.find("was claimed by no browser within 5 s, closing it") != std::string::npos;
            }
            // Two clicks, two targets. The count is exact, so a target closed twice or one left
            // behind would both keep the wait from ending well.
            return closed == 2;
        },
        k_wait));
    on_ui([&] { browser->host()->close_browser(true); });
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("closed {}", browser->identifier())));
}

// A pop-up starts loading as soon as its target runs: its first document
// already goes out under its opener's policy, not the profile's agent.
TEST_F(ChromiumEngineTest, APopupsFirstDocumentGoesOutWithItsOpenersAgent) {
    BC_REQUIRE_CHROMIUM();
    m_recorder->user_agent = "BC-Test/1 (opener)";
    // Set as well as the agent, so that the test can see the other half of the opener's policy at
    // work in the pop-up.
    m_recorder->block_images.store(true);
    auto ctx = context("p");
    auto opener = open(ctx, url("/open", {{"url", "/page?title=popped"}, {"features", "width=300,height=200"}}));
    ASSERT_TRUE(opener);
    ASSERT_TRUE(m_recorder->wait_for("title popped")) << joined(m_recorder->lines());
    std::vector<std::optional<std::string>> agents;
    for (const auto& request : m_server->requests()) {
        if (request.target == "/page?title=popped") agents.push_back(request.header("User-Agent"));
    }
    // Compares the whole list: one request for the pop-up's page, carrying the opener's agent. A
    // first request under another agent, corrected by a second load, would make the list longer
    // and fail.
    EXPECT_EQ(agents, (std::vector<std::optional<std::string>>{"BC-Test/1 (opener)"}));
    auto popup = m_recorder->browser(1);
    ASSERT_TRUE(popup);
    EXPECT_EQ(evaluate(popup,
                       "new Promise(r => { const i = new Image(); i.onerror = () => r('failed'); i.onload = () => "
                       "r('loaded'); i.src = '/page?title=img'; })"),
              "failed");
    // The agent is checked inside the page too. The header on the wire and the value scripts read
    // are two things, and a page could see them differ.
    EXPECT_EQ(evaluate(popup, "navigator.userAgent"), "BC-Test/1 (opener)");
    on_ui([&] { popup->host()->close_browser(true); });
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("closed {}", popup->identifier())));
    on_ui([&] { opener->host()->close_browser(true); });
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("closed {}", opener->identifier())));
    m_recorder->forget_browsers();
}

TEST_F(ChromiumEngineTest, PageMessagesComeFromTheirFrameAndOversizedOnesAreDropped) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    const std::string fn("__bcBridge");
    auto browser = open(ctx, url("/bridge", {{"fn", fn}, {"frames", "both"}}));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_recorder->wait_for("message main main:xxxxxxxxxxx")) << joined(m_recorder->lines());
    ASSERT_TRUE(m_recorder->wait_for("message sub child:xxxxxxxxxx")) << joined(m_recorder->lines());
    m_recorder->clear();
    on_ui([&] {
        // 16 * 1024 * 1024 + 1 is 16777217, one byte more than the limit named in the log record
        // below, so the test sits right at the edge.
        browser->main_frame()->load_url(
            url("/bridge", {{"fn", fn}, {"frames", "main"}, {"bytes", std::to_string(16 * 1024 * 1024 + 1)}}));
    });
    ASSERT_TRUE(m_server->wait_for_hit("bridge-main", k_wait));
    // The drop leaves no line with the recorder, so the log is what shows that the message arrived
    // and was refused. Only after that does the absence of "message" lines mean anything.
    ASSERT_TRUE(eventually([&] { return logged("was dropped (more than 16777216 bytes)"); }, k_wait));
    for (const auto& l : m_recorder->lines()) EXPECT_FALSE(l.starts_with("message")) << l;
}

TEST_F(ChromiumEngineTest, DownloadsGoToTheChosenPathAndCanBeCancelled) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, "about:blank");
    ASSERT_TRUE(browser);
    const auto target = m_dir / "saved.bin";
    // Set before the load is sent, as the handler reads it without a lock on the UI thread.
    m_recorder->download_path = target.string();
    const std::size_t size = 30 * 1024 * 1024;
    on_ui([&] {
        browser->main_frame()->load_url(url("/attachment", {{"bytes", std::to_string(size)}, {"filename", "big.bin"}}));
    });
    ASSERT_TRUE(m_recorder->wait_for("download big.bin")) << joined(m_recorder->lines());
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("downloaded {} {}", target.string(), size)))
        << joined(m_recorder->lines());
    EXPECT_EQ(std::filesystem::file_size(target), size);
    std::ifstream in(target, std::ios::binary);
    // One byte from inside the file, compared with what the server produces for that position. The
    // size alone would not notice a file with the right length and the wrong contents.
    in.seekg(12345);
    EXPECT_EQ(in.get(), contract::attachment_byte(12345));

    m_recorder->download_path = (m_dir / "cancelled.bin").string();
    // The earlier download has completed by now, so the flag can act on the second one alone. That
    // request also carries hold_after with 1000000, well below the 31457280 bytes it asks for.
    m_recorder->cancel_downloads.store(true);
    on_ui([&] {
        browser->main_frame()->load_url(
            url("/attachment", {{"bytes", std::to_string(size)}, {"filename", "held.bin"}, {"hold_after", "1000000"}}));
    });
    ASSERT_TRUE(m_recorder->wait_for("download canceled")) << joined(m_recorder->lines());
    // The chosen path was given to the download, yet after the cancel nothing stands there, not
    // even a part of the file.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "cancelled.bin"));
}

TEST_F(ChromiumEngineTest, PreferencesKnownUnknownAndWrongType) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    on_ui([&] {
        std::string error;
        EXPECT_TRUE(ctx->set_preference("download.prompt_for_download", Value::make_bool(true), error)) << error;
        EXPECT_FALSE(ctx->set_preference("no.such", Value::make_bool(true), error));
        EXPECT_EQ(error, "Trying to set an unknown preference: no.such");
        // The preference is known but holds an integer, so a bool is refused with a message naming
        // the expected type. This is a different refusal from the one for an unknown name.
        EXPECT_FALSE(ctx->set_preference("session.restore_on_startup", Value::make_bool(true), error));
        EXPECT_EQ(error, "preference session.restore_on_startup expects a " +
                             std::string(value_type_name(ValueType::integer)));
        auto global = cef_preference_manager_get_global();
        ASSERT_TRUE(global);
        EXPECT_TRUE(global->set_preference("browser.confirm_to_quit", Value::make_bool(false), error));
        EXPECT_FALSE(cef_password_manager_get_global());
        EXPECT_FALSE(cef_extension_manager_get_global());
        EXPECT_TRUE(cef_notification_manager_get_global());
    });
    struct stat st {};
    ASSERT_EQ(::stat((m_root / "p" / "bc-profile.json").c_str(), &st), 0);
    // Readable and writable for the owner and for nobody else. The mask leaves the nine permission
    // bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(testing::read_text(m_root / "p" / "bc-profile.json").find("\"download.prompt_for_download\":true"),
              std::string::npos);
}

// The 24 types the engine applies, in its listing order, with the descriptor
// a page queries for each and whether navigator.permissions knows it.
struct PermissionProbe {
    // The number by which content settings name the type, as passed to set_content_setting() and
    // listed under "type".
    int type;
    const char* descriptor;
    bool queryable = true;
};
// The order is part of the test: entry i is compared with entry i of the engine's listing and with
// the i-th answer of the page. A new type has to be put where the engine lists it, not at the end.
constexpr PermissionProbe k_permission_probes[] = {
    {4, "{name:'geolocation'}"},
    {9, "{name:'camera'}"},
    {58, "{name:'camera',panTiltZoom:true}"},
    {8, "{name:'microphone'}"},
    {32, "{name:'accelerometer'}"},
    {5, "{name:'notifications'}"},
    {59, "{name:'window-management'}"},
    {21, "{name:'background-sync'}"},
    {15, "{name:'protected-media-identifier'}", false},
    {13, "{name:'midi',sysex:true}"},
    {51, "{name:'clipboard-read'}"},
    {61, "{name:'local-fonts'}"},
    {112, "{name:'hand-tracking'}", false},
    {54, "{name:'vr'}", false},
    {55, "{name:'ar'}", false},
    {38, "{name:'idle-detection'}"},
    {97, "{name:'captured-surface-control'}"},
    {101, "{name:'fullscreen',allowWithoutGesture:true}"},
    {105, "{name:'keyboard-lock'}"},
    {106, "{name:'pointer-lock'}"},
    {113, "{name:'web-app-installation'}", false},
    {100, "{name:'web-printing'}", false},
    {127, "{name:'local-network'}"},
    {128, "{name:'loopback-network'}"},
};

// Translates the state a page reads into the content setting the engine lists. Any other text,
// such as an error, gives -1, which equals none of the three settings and so fails the comparison.
int content_setting_of_state(const std::string& state) {
    if (state == "granted") return kContentSettingAllow;
    if (state == "denied") return kContentSettingBlock;
    if (state == "prompt") return kContentSettingAsk;
    return -1;
}

TEST_F(ChromiumEngineTest, AFreshSiteListsAllTwentyFourTypesWithTheDefaultsItsPageReads) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    const std::string probe = url("/permissions", {{"names", "geolocation"}});
    auto browser = open(ctx, probe);
    ASSERT_TRUE(browser);
    std::string descriptors;
    // Each descriptor is followed by a comma, the last one too. JavaScript ignores one trailing
    // comma in an array, so the answers still number as many as the descriptors.
    for (const auto& p : k_permission_probes) descriptors += fmt::format("{},", p.descriptor);
    // Each query handles its own failure and turns it into a text such as "error:TypeError".
    // Without that a single name the page does not know would reject the whole Promise.all and
    // none of the states would come back.
    const Json states = evaluate(browser, fmt::format("Promise.all([{}].map(d => navigator.permissions.query(d)"
                                                      ".then(s => s.state, e => 'error:' + e.name)))",
                                                      descriptors));
    ASSERT_TRUE(states.is_array()) << states.dump();
    ASSERT_EQ(states.size(), std::size(k_permission_probes));
    on_ui([&] {
        auto list = ctx->site_permissions(probe);
        // The sizes have to agree before the loop, as it uses one index for the listing, the table
        // and the page's answers.
        ASSERT_EQ(list->list_size(), std::size(k_permission_probes));
        for (std::size_t i = 0; i < list->list_size(); ++i) {
            const auto& p = k_permission_probes[i];
            SCOPED_TRACE(fmt::format("type {}: the page reads {}", p.type, states[i].dump()));
            auto entry = list->list_at(i);
            EXPECT_EQ(entry->dict_int("type"), p.type);
            EXPECT_TRUE(entry->dict_bool("is_default"));
            EXPECT_FALSE(entry->dict_bool("is_managed"));
            if (p.queryable) {
                EXPECT_EQ(entry->dict_int("value"), content_setting_of_state(states[i].get<std::string>()));
            } else {
                // Not a query a page can make: the engine's own default (allow only for protected media).
                EXPECT_EQ(states[i], "error:TypeError");
                // The page cannot serve as the judge for these types, so the expected defaults are
                // written out here.
                EXPECT_EQ(entry->dict_int("value"), p.type == 15 ? kContentSettingAllow : kContentSettingAsk);
            }
        }
        // Addresses without a web origin have no site to list permissions for, and the answer is
        // an empty list rather than null.
        for (const char* other : {"about:blank", "data:text/html,hi", "file:///tmp/x.html", "ftp://x.example/"}) {
            SCOPED_TRACE(other);
            EXPECT_EQ(ctx->site_permissions(other)->list_size(), 0u);
        }
    });
    m_recorder->forget_browsers();
}

TEST_F(ChromiumEngineTest, PermissionsAreSetListedSeenResetAndKeptPerProfile) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto other = context("q");
    const std::string probe = url("/permissions", {{"names", "geolocation,notifications"}});
    // The value and default flag the listing gives a type.
    auto listed = [&](const RefPtr<RequestContext>& c, int type) {
        // EXPECT_ is used and not ASSERT_, because this lambda returns a string. A type that is
        // not listed gives "missing", which differs from every expected text and so fails with a
        // readable message.
        auto list = c->site_permissions(probe);
        EXPECT_EQ(list->list_size(), std::size(k_permission_probes));
        for (std::size_t i = 0; i < list->list_size(); ++i) {
            auto entry = list->list_at(i);
            if (entry->dict_int("type") == type) {
                return fmt::format("{} {}", entry->dict_int("value"),
                                   entry->dict_bool("is_default") ? "default" : "set");
            }
        }
        return std::string("missing");
    };
    on_ui([&] {
        // Set before any browser is open, so the page's first reading already has to show them;
        // that is checked once the browser exists.
        EXPECT_TRUE(ctx->set_content_setting(probe, probe, 4, kContentSettingAllow));
        EXPECT_TRUE(ctx->set_content_setting(probe, probe, 5, kContentSettingBlock));
        // The types without a DevTools override.
        for (int type : {2, 1, 3, 25, 30, 12, 35, 43, 39, 48, 20, 42, 73, 94}) {
            SCOPED_TRACE(type);
            EXPECT_FALSE(ctx->set_content_setting(probe, probe, type, kContentSettingBlock));
        }
        EXPECT_EQ(listed(ctx, 4), "1 set");
        EXPECT_EQ(listed(ctx, 5), "2 set");
        EXPECT_EQ(listed(ctx, 9), "3 default");
        // The second profile is the control: a setting of one must not show in the other, neither
        // in the listing nor, further down, in the page.
        EXPECT_EQ(listed(other, 4), "3 default");
    });
    auto browser = open(ctx, probe);
    auto foreign = open(other, probe);
    ASSERT_TRUE(browser && foreign);
    const std::string read =
        "Promise.all(['geolocation','notifications'].map(n => "
        "navigator.permissions.query({name: n}).then(s => s.state))).then(a => a.join())";
    EXPECT_EQ(evaluate(browser, read), "granted,denied");
    EXPECT_EQ(evaluate(foreign, read), "prompt,prompt");

    // A new process gets them again.
    const pid_t pid = m_engine->process_pid(m_root / "p");
    // Checked before the kill, since kill() with pid 0 signals the caller's whole process group,
    // which is the test itself.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("closed {}", browser->identifier())));
    // Opening on the same context starts a new process for the profile. The settings have to be
    // applied to it afresh, as the overrides went with the old one.
    auto again = open(ctx, probe);
    ASSERT_TRUE(again);
    EXPECT_EQ(evaluate(again, read), "granted,denied");

    on_ui([&] {
        EXPECT_TRUE(ctx->reset_site_permissions(probe));
        EXPECT_EQ(listed(ctx, 4), "3 default");
        EXPECT_EQ(listed(ctx, 5), "3 default");
    });
    EXPECT_EQ(evaluate(again, read), "prompt,prompt");
    m_recorder->forget_browsers();
}

TEST_F(ChromiumEngineTest, SessionCookiesSurviveAProcessRestart) {
    BC_REQUIRE_CHROMIUM();
    // Short, so that the profile's process stops soon after its last browser has closed and the
    // test need not wait out the usual minute.
    m_idle_stop = 100ms;
    stop_engine();
    start_engine();
    // The third argument asks for session cookies to be kept. Chromium itself drops them at the
    // end of a session, so finding one after the restart is the engine's doing.
    auto ctx = context("p", true, true);
    auto browser = open(ctx, url("/cookies/set", {{"value", "v"}}));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_server->wait_for_hit("cookies-set", k_wait));
    const pid_t first = m_engine->process_pid(m_root / "p");
    on_ui([&] { browser->host()->close_browser(true); });
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("closed {}", browser->identifier())));
    // Idle: the process stops, saving the session cookie.
    ASSERT_TRUE(eventually([&] { return m_engine->process_pid(m_root / "p") == 0; }, k_wait));
    auto next = open(ctx, url("/cookies/read"));
    ASSERT_TRUE(next);
    EXPECT_NE(m_engine->process_pid(m_root / "p"), first);
    auto cookie = m_server->wait_for_hit("cookies", k_wait);
    ASSERT_TRUE(cookie);
    EXPECT_NE(cookie->value.find("session=v"), std::string::npos)
        << cookie->value << " kept: " << testing::read_text(m_root / "p" / "bc-session-cookies.json");
    EXPECT_NE(cookie->value.find("persistent=v"), std::string::npos) << cookie->value;
    m_recorder->forget_browsers();
}

// The full browser ends its session, session cookies and all, once its last
// page closes, though its process runs on: the page it started with stays.
// With no wait for unclaimed pages, that page would be gone before ours.
TEST_F(ChromiumEngineTest, AFullBrowsersSessionCookieOutlivesTheClosingOfItsLastPage) {
    BC_REQUIRE_CHROMIUM();
    // The test needs the full browser as well as the shell, and a machine may have just the
    // latter; it is then skipped and not failed.
    if (!std::filesystem::exists(std::string(k_chromium_window_binary))) GTEST_SKIP() << "no full chromium";
    stop_engine();
    m_binary = std::string(k_chromium_window_binary);
    m_unclaimed_target_wait = 0ms;
    start_engine();
    auto ctx = context("p");
    auto browser = open(ctx, url("/cookies/set", {{"value", "v"}}));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_server->wait_for_hit("cookies-set", k_wait));
    const pid_t process = m_engine->process_pid(m_root / "p");
    on_ui([&] { browser->host()->close_browser(true); });
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("closed {}", browser->identifier())));
    auto next = open(ctx, url("/cookies/read"));
    ASSERT_TRUE(next);
    // The same process on both sides of the close. With another pid the cookie would have come
    // through a restart, which is a different mechanism with its own test.
    EXPECT_EQ(m_engine->process_pid(m_root / "p"), process);
    auto cookie = m_server->wait_for_hit("cookies", k_wait);
    ASSERT_TRUE(cookie);
    EXPECT_NE(cookie->value.find("session=v"), std::string::npos) << cookie->value;
    EXPECT_NE(cookie->value.find("persistent=v"), std::string::npos) << cookie->value;
    m_recorder->forget_browsers();
}

TEST_F(ChromiumEngineTest, DeletesAProfileAndRefusesLinksAndForeignFolders) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, "about:blank");
    ASSERT_TRUE(browser);
    std::filesystem::create_directories(m_dir / "elsewhere");
    // The link stands inside the root but leads out of it. Judging the path by its text alone
    // would accept it and could delete the folder it points to.
    std::filesystem::create_directory_symlink(m_dir / "elsewhere", m_root / "link");
    auto refused = make_ref<DeleteWaiter>(), outside = make_ref<DeleteWaiter>(), done = make_ref<DeleteWaiter>();
    on_ui([&] {
        auto manager = cef_profile_manager_get_global();
        manager->delete_profile((m_root / "link").string(), refused);
        manager->delete_profile((m_dir / "elsewhere").string(), outside);
        // Deleted while its browser is still open. The deletion has to close that browser first,
        // which the "closed" line checked below shows.
        manager->delete_profile((m_root / "p").string(), done);
    });
    ASSERT_TRUE(eventually([&] { return done->calls.load() == 1 && refused->calls && outside->calls; }, k_wait));
    EXPECT_EQ(refused->result.load(), 0);
    EXPECT_EQ(outside->result.load(), 0);
    EXPECT_EQ(done->result.load(), 1);
    EXPECT_TRUE(m_recorder->has(fmt::format("closed {}", browser->identifier())));
    EXPECT_FALSE(std::filesystem::exists(m_root / "p"));
    // The folder behind the link and outside the root is still there: a refusal that reported
    // failure but had already removed something would be caught here.
    EXPECT_TRUE(std::filesystem::exists(m_dir / "elsewhere"));
    // A request context on a link or outside the root is refused, nothing made.
    on_ui([&] {
        RequestContextSettings settings;
        settings.cache_path = (m_root / "link").string();
        // No callback is passed, as a refusal shows in the returned null and there is nothing to
        // wait for.
        EXPECT_FALSE(cef_request_context_create_context(settings, nullptr));
        settings.cache_path = (m_dir / "outside").string();
        EXPECT_FALSE(cef_request_context_create_context(settings, nullptr));
    });
    EXPECT_FALSE(std::filesystem::exists(m_dir / "outside"));
    EXPECT_TRUE(logged("is a symbolic link"));
    EXPECT_TRUE(logged("lies outside the root cache path"));
    // Used again: a fresh process on a fresh folder.
    auto fresh = open(ctx, "about:blank");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(std::filesystem::is_directory(m_root / "p"));
    m_recorder->forget_browsers();
}

// Profiles with an installed extension run on the full chromium.
class ChromiumProfileBinaryTest : public ChromiumEngineTest {
protected:
    void SetUp() override {
        // Has to be set before the base SetUp, which starts the engine with the fields as they
        // are.
        m_extensions = true;
        ChromiumEngineTest::SetUp();
    }
    // The program the profile's process really runs, read from the kernel's link and not from what
    // the engine believes. Without a process the link cannot be read, and the result is an empty
    // string instead of an exception.
    std::string program(const std::string& profile) {
        std::error_code ec;
        return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", m_engine->process_pid(m_root / profile)), ec)
            .string();
    }
    bool runs_on_wanted(const std::string& profile) {
        bool wanted = false;
        on_ui([&] { wanted = cef_profile_manager_get_global()->runs_on_wanted_binary((m_root / profile).string()); });
        return wanted;
    }
};

// The restart waits until the profile's browsers closed; one asked for
// meanwhile waits for the new process, on the other binary, where its page
// gets the view's bounds from the first window on.
TEST_F(ChromiumProfileBinaryTest, ARestartWaitsForTheBrowsersAndOneAskedMeanwhileStartsOnTheOtherBinary) {
    BC_REQUIRE_CHROMIUM();
    if (!std::filesystem::exists(std::string(k_chromium_window_binary))) GTEST_SKIP() << "no full chromium";
    auto ctx = context("p");
    auto first = open(ctx, url("/page", {{"title", "first"}}));
    ASSERT_TRUE(first);
    const pid_t on_shell = m_engine->process_pid(m_root / "p");
    EXPECT_EQ(program("p"), std::string(k_chromium_binary));
    EXPECT_TRUE(runs_on_wanted("p"));

    // A folder with a manifest is all it takes for the profile to count as one with an extension.
    // The running process is not touched by it; what changes is the program the profile wants, so
    // runs_on_wanted() turns from true to false.
    std::filesystem::create_directories(m_root / "p" / "bc-extensions" / "fixture-0000abcd");
    std::ofstream(m_root / "p" / "bc-extensions" / "fixture-0000abcd" / "manifest.json")
        << R"({"manifest_version": 3, "name": "F", "version": "1"})";
    EXPECT_FALSE(runs_on_wanted("p"));
    // Links and names of other profiles are no profile of this engine: nothing to move.
    EXPECT_TRUE(runs_on_wanted("elsewhere"));

    // -1 while no answer has come, then 0 for a restart that was given up and 1 for one that was
    // done. The third value lets the test tell "not yet" from "no".
    std::atomic<int> restarted{-1};
    on_ui([&] {
        cef_profile_manager_get_global()->restart_on_wanted_binary((m_root / "p").string(),
                                                                   [&](bool ok) { restarted = ok ? 1 : 0; });
        m_windows.push_back(
            testing::open_browser_window(RefPtr<Client>(m_recorder.get()), url("/tall"), ctx, Rect{0, 0, 640, 480}));
    });
    // Time for a wrong, early restart to happen. The three checks after it then show that nothing
    // did: no answer, the same process, and the second browser still not created.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(restarted.load(), -1);
    EXPECT_EQ(m_engine->process_pid(m_root / "p"), on_shell);
    EXPECT_EQ(m_recorder->browser(1), nullptr);

    // Closes the first browser's window alone. The second window is still waiting for its browser,
    // and closing it would end what the test is about to look at.
    on_ui([&] { m_windows.front()->close(); });
    ASSERT_TRUE(eventually([&] { return restarted.load() == 1; }, k_wait));
    ASSERT_TRUE(eventually([&] { return m_recorder->browser(1) != nullptr; }, k_wait));
    auto second = m_recorder->browser(1);
    EXPECT_NE(m_engine->process_pid(m_root / "p"), on_shell);
    EXPECT_EQ(program("p"), std::string(k_chromium_window_binary));
    EXPECT_TRUE(runs_on_wanted("p"));
    ASSERT_TRUE(m_recorder->wait_for("title tall")) << joined(m_recorder->lines());
    EXPECT_TRUE(
        eventually([&] { return evaluate(second, "innerWidth + 'x' + innerHeight") == Json("640x480"); }, k_wait))
        << evaluate(second, "innerWidth + 'x' + innerHeight").dump();
}

// A restart whose browsers stay open gives up at its bound: the process goes
// on where it runs, one asked for meanwhile opens there, and a later ask
// restarts it once they close.
TEST_F(ChromiumProfileBinaryTest, ARestartWhoseBrowsersStayOpenGivesUpAtItsBoundAndTheProcessGoesOn) {
    BC_REQUIRE_CHROMIUM();
    if (!std::filesystem::exists(std::string(k_chromium_window_binary))) GTEST_SKIP() << "no full chromium";
    stop_engine();
    m_restart_wait = 1500ms;
    start_engine();
    auto ctx = context("p");
    auto first = open(ctx, url("/page", {{"title", "first"}}));
    ASSERT_TRUE(first);
    const pid_t on_shell = m_engine->process_pid(m_root / "p");
    std::filesystem::create_directories(m_root / "p" / "bc-extensions" / "fixture-0000abcd");
    std::ofstream(m_root / "p" / "bc-extensions" / "fixture-0000abcd" / "manifest.json")
        << R"({"manifest_version": 3, "name": "F", "version": "1"})";

    std::atomic<int> restarted{-1};
    // Taken before the asking, so the measured time includes the full wait. A lower bound is
    // checked because giving up too soon is the error in question; how late the answer may come is
    // left to the general bound.
    const auto asked = std::chrono::steady_clock::now();
    on_ui([&] {
        cef_profile_manager_get_global()->restart_on_wanted_binary((m_root / "p").string(),
                                                                   [&](bool ok) { restarted = ok ? 1 : 0; });
        m_windows.push_back(testing::open_browser_window(
            RefPtr<Client>(m_recorder.get()), url("/page", {{"title", "meanwhile"}}), ctx, Rect{0, 0, 640, 480}));
    });
    ASSERT_TRUE(eventually([&] { return restarted.load() == 0; }, k_wait)) << restarted.load();
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms);
    EXPECT_TRUE(logged("was not restarted: its browsers did not close within 1500 ms"));
    EXPECT_EQ(m_engine->process_pid(m_root / "p"), on_shell);
    EXPECT_EQ(program("p"), std::string(k_chromium_binary));
    // The wish stays: the process still runs on the shell while the profile wants the full
    // browser, which is why asking again further down can succeed.
    EXPECT_FALSE(runs_on_wanted("p"));
    ASSERT_TRUE(m_recorder->wait_for("title meanwhile")) << joined(m_recorder->lines());
    EXPECT_EQ(evaluate(first, "document.title"), Json("first"));

    on_ui([&] {
        // The second asking and the closing of all windows happen in one UI step. The same
        // variable is used again; it holds 0 from the first answer, so waiting for 1 cannot be met
        // by the old value.
        cef_profile_manager_get_global()->restart_on_wanted_binary((m_root / "p").string(),
                                                                   [&](bool ok) { restarted = ok ? 1 : 0; });
        for (auto& w : m_windows) w->close();
    });
    ASSERT_TRUE(eventually([&] { return restarted.load() == 1; }, k_wait)) << restarted.load();
    on_ui([&] { m_windows.clear(); });
    m_recorder->forget_browsers();
    // The recorder's list starts anew at index 0 after forget_browsers(), so the count that open()
    // works with has to start there too.
    m_created = 0;
    auto again = open(ctx, url("/page", {{"title", "again"}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(program("p"), std::string(k_chromium_window_binary));
    EXPECT_TRUE(runs_on_wanted("p"));
}

// A full browser that cannot run a profile with extensions leaves it on the
// shell, its pages working, and says why: a missing program or one that is
// no program before any start, one that fails once its start has.
TEST_F(ChromiumProfileBinaryTest, AProfileWhoseFullBrowserCannotRunGoesOnOnTheShellAndSaysWhy) {
    BC_REQUIRE_CHROMIUM();
    struct Case {
        const char* name;
        const char* contents;  // null: no file
        bool executable;
        const char* problem;
    };
    // The first row writes no file, the second one without permission to run it, the third a
    // script that starts and ends with code 3. `problem` is the text expected after the program's
    // path.
    const Case cases[] = {
        {"missing", nullptr, false, "cannot be found: No such file or directory"},
        {"not a program", "#!/bin/sh\n", false, "is not a program that can be run"},
        {"fails to start", "#!/bin/sh\nexit 3\n", true, "did not start: "},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The round numbers both the program's folder and the profile, so round 0 uses full-0 and
        // p0. A fresh profile per case keeps the outcome of one from reaching the next.
        const auto full = m_dir / fmt::format("full-{}", round) / "chromium";
        if (c.contents) {
            std::filesystem::create_directories(full.parent_path());
            std::ofstream(full) << c.contents;
            std::filesystem::permissions(full, c.executable ? std::filesystem::perms::owner_all
                                                            : std::filesystem::perms::owner_read);
        }
        stop_engine();
        m_extensions_binary = full;
        start_engine();
        const std::string name = fmt::format("p{}", round++);
        std::filesystem::create_directories(m_root / name / "bc-extensions" / "fixture-0000abcd");
        std::ofstream(m_root / name / "bc-extensions" / "fixture-0000abcd" / "manifest.json")
            << R"({"manifest_version": 3, "name": "F", "version": "1"})";
        // Its process starts with the context.
        auto ctx = context(name);
        std::string problem;
        on_ui([&] { problem = cef_profile_manager_get_global()->wanted_binary_problem((m_root / name).string()); });
        // The text starts with the path of the program, so whoever reads it knows which file to
        // look at. It is compared as a beginning because a start that failed may add its own
        // details after it.
        EXPECT_TRUE(problem.starts_with(full.string() + " " + c.problem)) << problem;
        auto browser = open(ctx, url("/page", {{"title", "kept"}}));
        ASSERT_TRUE(browser);
        ASSERT_TRUE(m_recorder->wait_for("title kept")) << joined(m_recorder->lines());
        EXPECT_EQ(program(name), std::string(k_chromium_binary));
        EXPECT_FALSE(runs_on_wanted(name));
        EXPECT_TRUE(logged(fmt::format("Chromium for {} starts on {} without its extensions", (m_root / name).string(),
                                       k_chromium_binary)));
        // The round cleans up after itself so the next one starts from nothing: windows closed and
        // released, browsers and lines forgotten, and the index of open() back at 0. Otherwise
        // "title kept" from this round would satisfy the next one's wait.
        on_ui([&] {
            for (auto& w : m_windows) w->close();
        });
        ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == 0; }, k_wait));
        on_ui([&] { m_windows.clear(); });
        m_recorder->forget_browsers();
        m_recorder->clear();
        m_created = 0;
    }
}

// What a page writes into the profile's pipe costs at most its own message.
class ChromiumPageTexts : public ChromiumEngineTest {
protected:
    // The tab navigates and loads, on the profile's same Chromium.
    void expect_next_load_on(const RefPtr<Browser>& browser, pid_t chromium) {
        // Cleared first, so that the title and the load end can come from the new load alone. The
        // unchanged pid at the end shows that the tab did not recover by way of a new process.
        m_recorder->clear();
        on_ui([&] { browser->main_frame()->load_url(url("/page", {{"title", "after"}})); });
        ASSERT_TRUE(m_recorder->wait_for("title after")) << joined(m_recorder->lines());
        ASSERT_TRUE(m_recorder->wait_for("end main 200")) << joined(m_recorder->lines());
        EXPECT_EQ(m_engine->process_pid(m_root / "p"), chromium);
    }
};

// Chromium writes a page's lone UTF-16 surrogates as \ud800 escapes, in
// titles, console messages, dialog texts, page messages and script results.
TEST_F(ChromiumPageTexts, LoneSurrogatesReachUsAsReplacementsAndTheTabGoesOn) {
    BC_REQUIRE_CHROMIUM();
    // The UTF-8 bytes of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string script =
        "document.title = 'a\\ud800b'; console.log('c\\ud800d', {k: '\\udc00'});"
        " alert('e\\udc00f');";
    std::string page = "data:text/html,";
    for (unsigned char c : "<title>start</title><script>" + script + "</script>") {
        // Everything but letters and digits is percent-encoded, for example "<" as %3C, so that no
        // character of the script is taken as part of the address itself. The loop variable is
        // unsigned because std::isalnum does not accept negative values.
        page += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    auto ctx = context("p");
    auto browser = open(ctx, page);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_recorder->wait_for("title a" + fffd + "b")) << joined(m_recorder->lines());
    const pid_t chromium = m_engine->process_pid(m_root / "p");
    // Two surrogates in the wrong order are no pair and give two replacements; d83d followed by
    // de00 is a proper pair and comes through as one character of four bytes. So it is the lone
    // ones that are replaced, not surrogates as such.
    EXPECT_EQ(evaluate(browser, "'x\\udc00\\ud800y\\ud83d\\ude00'"), "x" + fffd + fffd + "y\xF0\x9F\x98\x80");
    // Our own messages carry such texts back as U+FFFD, and bytes that are no UTF-8 too.
    EXPECT_EQ(evaluate(browser, "'" + fffd + "\xFF'"), fffd + fffd);
    EXPECT_EQ(evaluate(browser, "window." + std::string(k_page_bridge_function) + "('m\\ud800n'), 1"), 1);
    ASSERT_TRUE(m_recorder->wait_for("message main m" + fffd + "n")) << joined(m_recorder->lines());

    expect_next_load_on(browser, chromium);
    EXPECT_TRUE(logged(fmt::format("alert dialog of browser {} accepted", browser->identifier())));
    for (const auto& r : m_logs->records()) {
        EXPECT_EQ(r.message.find("could not be read"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("not JSON"), std::string::npos) << r.message;
    }
}

// A page can make Chromium write messages longer than the pipe takes: a
// title of 65 MiB, or a script result as long.
TEST_F(ChromiumPageTexts, ATextLongerThanThePipeTakesCostsOnlyItsOwnMessage) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, url("/page", {{"title", "before"}}));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_recorder->wait_for("title before"));
    const pid_t chromium = m_engine->process_pid(m_root / "p");
    // 65 MiB are 68157440 bytes, above the limit of 67108864 named below. The title's own event is
    // too long, but the script's answer is just the 1 after the comma and arrives.
    EXPECT_EQ(evaluate(browser, "document.title = 'x'.repeat(65 * 1024 * 1024), 1"), 1);
    // Here the answer itself is too long. The call ends with an empty JSON value and a logged
    // error rather than running into its bound, so whoever waits for it is told.
    EXPECT_EQ(evaluate(browser, "'y'.repeat(65 * 1024 * 1024)"), Json());
    EXPECT_TRUE(logged("with an error: the answer could not be read: a DevTools message longer than 67108864 bytes"));
    EXPECT_TRUE(
        logged("dropped a DevTools message that could not be read: a DevTools message longer than 67108864 "
               "bytes"));

    expect_next_load_on(browser, chromium);
}

TEST_F(ChromiumEngineTest, AKilledProfileProcessClosesItsBrowsersAndTheNextOneWorks) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto a = open(ctx, "about:blank");
    auto b = open(ctx, "about:blank");
    ASSERT_TRUE(a && b);
    // One of the two browsers is in the middle of a load when the process dies, the other idle, so
    // both states have to end in a close.
    on_ui([&] { a->main_frame()->load_url(url("/never")); });
    ASSERT_TRUE(eventually([&] { return a->is_loading(); }, k_wait));
    ::kill(m_engine->process_pid(m_root / "p"), SIGKILL);
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("closed {}", a->identifier())));
    ASSERT_TRUE(m_recorder->wait_for(fmt::format("closed {}", b->identifier())));
    EXPECT_TRUE(logged("was killed by signal 9"));
    m_recorder->clear();
    auto c = open(ctx, url("/page", {{"title", "after"}}));
    ASSERT_TRUE(c);
    ASSERT_TRUE(m_recorder->wait_for("title after"));
    m_recorder->forget_browsers();
}

TEST_F(ChromiumEngineTest, AKilledRendererIsReportedAndAReloadWorks) {
    BC_REQUIRE_CHROMIUM();
    auto browser = open(context("p"), url("/page", {{"title", "r"}}));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_recorder->wait_for("end main 200"));
    const auto found = renderers("p");
    ASSERT_FALSE(found.empty());
    ::kill(found.back(), SIGKILL);
    ASSERT_TRUE(m_recorder->wait_for("terminated"));
    // Losing the renderer is not losing the browser: the object stays usable, and a reload brings
    // the page back in a new renderer.
    EXPECT_TRUE(browser->is_valid());
    m_recorder->clear();
    browser->reload();
    ASSERT_TRUE(m_recorder->wait_for("end main 200")) << joined(m_recorder->lines());
}

TEST_F(ChromiumEngineTest, ARendererKilledMidLoadEndsTheLoadWithoutALoadEndAndTheNextLoadComes) {
    BC_REQUIRE_CHROMIUM();
    auto browser = open(context("p"), url("/never", {{"title", "held"}, {"hit", "started"}}));
    ASSERT_TRUE(browser);
    // The page's own report to the server shows that its script ran, so the navigation is
    // committed and the renderer is in use when it is killed.
    ASSERT_TRUE(m_server->wait_for_hit("started", k_wait));
    ASSERT_TRUE(browser->is_loading());
    const auto found = renderers("p");
    ASSERT_FALSE(found.empty());
    // All of them, because the list does not tell which renderer holds the page; killing a spare
    // one would leave the load running.
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
    ASSERT_TRUE(m_recorder->wait_for("terminated")) << joined(m_recorder->lines());
    ASSERT_TRUE(eventually([&] { return !browser->is_loading(); }, k_wait));
    // The record was not cleared before, so this covers the whole life of the load. A load that
    // was cut off must not look to the client like one that finished.
    for (const auto& line : m_recorder->lines()) EXPECT_FALSE(line.starts_with("end main")) << line;
    m_recorder->clear();
    on_ui([&] { browser->main_frame()->load_url(url("/page", {{"title", "back"}})); });
    ASSERT_TRUE(m_recorder->wait_for("end main 200")) << joined(m_recorder->lines());
    EXPECT_TRUE(m_recorder->has("title back"));
}

// A navigation sent the moment the renderer is killed, before Chromium
// noticed: Chromium aborts it when it does (its reply says so before the
// death is reported), and it is asked again once the death is reported, so
// the page comes. Twice: each navigation has its own resend.
TEST_F(ChromiumEngineTest, ANavigationSentAsTheRendererDiesIsAskedAgain) {
    BC_REQUIRE_CHROMIUM();
    auto browser = open(context("p"), url("/page", {{"title", "r"}}));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_recorder->wait_for("title r"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto found = renderers("p");
        ASSERT_FALSE(found.empty());
        m_recorder->clear();
        // A title per round, so that the page of round 0 cannot be taken for that of round 1.
        const std::string title = fmt::format("after{}", round);
        for (const pid_t pid : found) ::kill(pid, SIGKILL);
        // Its answer is held back, so the death is noticed while it waits.
        on_ui([&] { browser->main_frame()->load_url(url("/page", {{"title", title}, {"delay_ms", "500"}})); });
        ASSERT_TRUE(m_recorder->wait_for("title " + title)) << joined(m_recorder->lines());
        EXPECT_TRUE(m_recorder->wait_for("terminated"));
        EXPECT_TRUE(browser->is_valid());
    }
}

TEST_F(ChromiumEngineTest, AStoppedChromiumKeepsNoUiStepWaitingAndShutdownStillEnds) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, "about:blank");
    ASSERT_TRUE(browser);
    const pid_t pid = m_engine->process_pid(m_root / "p");
    ::kill(-pid, SIGSTOP);
    // UI steps go on: calls are sent, nothing waits for an answer.
    on_ui([&] {
        browser->main_frame()->load_url(url("/page"));
        EXPECT_TRUE(browser->host()->send_dev_tools_message(R"({"id":1000001,"method":"Runtime.evaluate"})"));
    });
    on_ui([] {});
    const auto start = std::chrono::steady_clock::now();
    on_ui([&] {
        // The references go before the shutdown and nothing is closed first, since a stopped
        // browser process could not answer a close.
        m_windows.clear();
        m_contexts.clear();
    });
    m_engine->shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    RecordProperty("shutdown_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The count is taken once shutdown() has returned. Stopped processes do not react to a polite
    // request, so none being left shows that the engine did not depend on their help.
    EXPECT_EQ(live_chromium_processes(), 0);
    m_recorder->forget_browsers();
}

// ---- messenger channel

TEST_F(ChromiumEngineTest, PageMessagesCarryTheSendersOriginAndScriptsRunOnlyInTheExpectedOne) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    const std::string fn(k_page_bridge_function);
    const std::string page = url("/bridge", {{"fn", fn}, {"frames", "main"}});
    const std::string origin = page.substr(0, page.find('/', std::string("http://").size()));
    auto browser = open(ctx, page);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(m_recorder->wait_for("origin main " + origin + " main:xxxxxxxxxxx")) << joined(m_recorder->lines());

    struct Case {
        std::string name, expected;
        bool ran;
    };
    // The second case shares host and scheme with the page and differs in the port alone, which
    // already makes another origin. The third shows that an empty expectation matches nothing
    // instead of everything.
    const std::vector<Case> cases = {
        {"its own origin", origin, true},
        {"another port", "http://127.0.0.1:1", false},
        {"nothing pinned", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_recorder->clear();
        // The callback holds the promise by reference, so the test waits for the answer before the
        // round ends. Waiting on the future with a bound turns a callback that does not come into
        // a failure instead of a hang.
        std::promise<std::pair<bool, std::string>> answer;
        auto answered = answer.get_future();
        on_ui([&] {
            browser->main_frame()->execute_java_script_in_origin("window." + fn + "('ran:" + c.name + "')",
                                                                 "test://run", 0, c.expected,
                                                                 [&answer](bool ran, std::string shown) {
                                                                     answer.set_value({ran, std::move(shown)});
                                                                 });
        });
        ASSERT_EQ(answered.wait_for(k_wait), std::future_status::ready);
        const auto [ran, shown] = answered.get();
        EXPECT_EQ(ran, c.ran);
        // The origin the page really has is reported in the refused cases too, so the caller can
        // see what it met.
        EXPECT_EQ(shown, origin);
        if (c.ran) {
            EXPECT_TRUE(m_recorder->wait_for("origin main " + origin + " " + ("ran:" + c.name).substr(0, 20)))
                << joined(m_recorder->lines());
        }
    }
    // Nothing ran for the refused ones: a last call that runs comes after them.
    m_recorder->clear();
    // A script that is expected to run serves as a marker: once its message has arrived, one from
    // a refused script sent before it would have arrived as well. Looking for the absence of lines
    // without it would prove little.
    on_ui([&] {
        browser->main_frame()->execute_java_script_in_origin("window." + fn + "('last')", "test://run", 0, origin, {});
    });
    ASSERT_TRUE(m_recorder->wait_for("message main last")) << joined(m_recorder->lines());
    for (const auto& line : m_recorder->lines()) EXPECT_EQ(line.find("ran:"), std::string::npos) << line;

    // From this thread, without the UI thread: sent only into a document of
    // the origin; any other answer is left to the caller, with `done`.
    for (const auto& c : cases) {
        SCOPED_TRACE("off the UI thread: " + c.name);
        m_recorder->clear();
        std::promise<std::pair<bool, std::string>> answer;
        auto answered = answer.get_future();
        Frame::ExecuteDone done = [&answer](bool ran, std::string shown) { answer.set_value({ran, std::move(shown)}); };
        const bool sent = browser->execute_in_main_document("window." + fn + "('sent:" + c.name + "')", "test://run",
                                                            c.expected, done);
        EXPECT_EQ(sent, c.ran);
        // A call that was sent takes `done` over and leaves it empty. One that was not sent leaves
        // it set, so the caller still has it for another attempt.
        EXPECT_EQ(static_cast<bool>(done), !c.ran);
        // Nobody will call `done` for a script that was not sent, so waiting for its answer would
        // last the full bound.
        if (!sent) continue;
        ASSERT_EQ(answered.wait_for(k_wait), std::future_status::ready);
        EXPECT_EQ(answered.get(), std::make_pair(true, origin));
        EXPECT_TRUE(m_recorder->wait_for("origin main " + origin + " " + ("sent:" + c.name).substr(0, 20)))
            << joined(m_recorder->lines());
    }
    m_recorder->clear();
    on_ui([&] {
        browser->main_frame()->execute_java_script_in_origin("window." + fn + "('end')", "test://run", 0, origin, {});
    });
    ASSERT_TRUE(m_recorder->wait_for("message main end")) << joined(m_recorder->lines());
    for (const auto& line : m_recorder->lines()) EXPECT_EQ(line.find("sent:"), std::string::npos) << line;
}

}  // namespace
}  // namespace bc::platform::cef::chromium

// file chooser
namespace bc::platform::cef::chromium {
namespace {

// A page's client that records the file dialogs asked of it and answers each
// with the next planned choice (none: holds the callback until answer()).
class ChooserClient final : public Client {
public:
    struct Asked {
        int mode = 0;
        std::vector<std::string> accept_filters;
    };
    class Life final : public LifeSpanHandler {
    public:
        explicit Life(ChooserClient& owner) : m_owner(owner) {}
        // Called on the UI thread while the test polls browser() from its own, hence the lock here
        // and in the other members.
        void on_after_created(const RefPtr<Browser>& browser) override {
            std::lock_guard lock(m_owner.m_mutex);
            m_owner.m_browser = browser;
        }
        // Drops the held dialog along with the browser, so a later answer() finds nothing to
        // answer and returns false.
        void on_before_close(const RefPtr<Browser>&) override {
            std::lock_guard lock(m_owner.m_mutex);
            m_owner.m_browser = nullptr;
            m_owner.m_held = nullptr;
        }

    private:
        ChooserClient& m_owner;
    };
    class Dialogs final : public DialogHandler {
    public:
        explicit Dialogs(ChooserClient& owner) : m_owner(owner) {}
        bool on_file_dialog(const RefPtr<Browser>&, int mode, std::string_view, std::string_view,
                            const std::vector<std::string>& accept_filters, const std::vector<std::string>&,
                            const std::vector<std::string>&, const RefPtr<FileDialogCallback>& callback) override {
            std::lock_guard lock(m_owner.m_mutex);
            m_owner.m_asked.push_back({mode, accept_filters});
            // Nothing is answered here. The callback is kept, so the page's dialog stays open for
            // as long as the test wants, and true tells the engine that the client takes care of
            // it.
            m_owner.m_held = callback;
            return true;
        }

    private:
        ChooserClient& m_owner;
    };

    RefPtr<LifeSpanHandler> get_life_span_handler() override { return m_life; }
    RefPtr<DialogHandler> get_dialog_handler() override { return m_dialogs; }

    RefPtr<Browser> browser() {
        std::lock_guard lock(m_mutex);
        return m_browser;
    }
    std::vector<Asked> asked() {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    // UI thread: answers the held dialog (nothing: a cancel).
    bool answer(std::optional<std::vector<std::string>> paths) {
        RefPtr<FileDialogCallback> held;
        {
            std::lock_guard lock(m_mutex);
            held = std::exchange(m_held, nullptr);
        }
        if (!held) return false;
        // An empty list is not the same as nothing: a list, even an empty one, is passed on as a
        // choice, and nullopt cancels.
        if (paths) {
            held->cont(*paths);
        } else {
            held->cancel();
        }
        return true;
    }
    // Releases what the client holds of the engine. It has to happen before the engine shuts down,
    // because these references would otherwise still count as live objects there.
    void forget() {
        std::lock_guard lock(m_mutex);
        m_browser = nullptr;
        m_held = nullptr;
    }

private:
    std::mutex m_mutex;
    RefPtr<Browser> m_browser;
    std::vector<Asked> m_asked;
    RefPtr<FileDialogCallback> m_held;
    // The handlers get the client by reference and are held by it. As with the recorder, a counted
    // reference back would keep both alive for ever.
    RefPtr<LifeSpanHandler> m_life = make_ref<Life>(*this);
    RefPtr<DialogHandler> m_dialogs = make_ref<Dialogs>(*this);
};

class ChromiumFileChooserTest : public ChromiumEngineTest {
protected:
    void TearDown() override {
        // Needs the UI thread and therefore comes before the base TearDown, which stops the
        // engine. A test that was skipped or failed early has no chooser client, hence the check.
        if (m_chooser) on_ui([&] { m_chooser->forget(); });
        ChromiumEngineTest::TearDown();
    }
    // Does what open() does for the recorder, with a chooser client of its own: its browser does
    // not enter the recorder's list, so the index that open() uses stays as it is.
    RefPtr<Browser> open_chooser(const contract::Query& query) {
        auto ctx = context("p");
        m_chooser = make_ref<ChooserClient>();
        on_ui([&] {
            auto window = testing::open_browser_window(RefPtr<Client>(m_chooser.get()),
                                                       url("/filechooser/input", query), ctx, {0, 0, 800, 600});
            ASSERT_TRUE(window);
            m_windows.push_back(window);
        });
        if (!eventually([&] { return m_chooser->browser() != nullptr; }, k_wait)) return nullptr;
        auto browser = m_chooser->browser();
        // Loaded once its script answers.
        if (!eventually([&] { return evaluate(browser, "typeof bcClickMany") == "function"; }, k_wait)) return nullptr;
        return browser;
    }
    // The user clicks the input (a mouse press and release at (10, 10)).
    void click(const RefPtr<Browser>& browser) {
        // Static, so the ids go on counting over all clicks of the test program and no two clicks
        // share one.
        static int next_id = 3000000;
        on_ui([&] {
            // Press and release are sent in one UI step, in this order; only both together make a
            // click.
            for (const char* type : {"mousePressed", "mouseReleased"}) {
                Json message = {{"id", next_id++},
                                {"method", "Input.dispatchMouseEvent"},
                                {"params",
                                 {{"type", type}, {"x", 10}, {"y", 10}, {"button", "left"}, {"clickCount", 1}}}};
                EXPECT_TRUE(browser->host()->send_dev_tools_message(message.dump()));
            }
        });
    }
    std::vector<contract::Hit> chooser_hits() {
        std::vector<contract::Hit> out;
        for (auto& hit : m_server->hits()) {
            if (hit.name == "filechooser") out.push_back(hit);
        }
        return out;
    }

    RefPtr<ChooserClient> m_chooser;
};

TEST_F(ChromiumFileChooserTest, AClickAsksTheDialogHandlerOnceAndThePageGetsTheChosenFiles) {
    BC_REQUIRE_CHROMIUM();
    auto browser = open_chooser({{"accept", ".csv, image/*,,text/plain"}, {"multiple", "1"}});
    ASSERT_TRUE(browser);
    std::ofstream(m_dir / "a.csv") << "x,y\n";
    std::ofstream(m_dir / "b.png") << "png";
    click(browser);
    ASSERT_TRUE(eventually([&] { return m_chooser->asked().size() == 1; }, k_wait));
    // Clicks while it is open give nothing more.
    EXPECT_EQ(evaluate(browser, "bcClickMany(50)"), 50);
    click(browser);
    evaluate(browser, "1");
    const auto asked = m_chooser->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].mode, kFileDialogOpenMultiple);
    EXPECT_EQ(asked[0].accept_filters, (std::vector<std::string>{".csv", "image/*", "text/plain"}));

    bool answered = false;
    on_ui([&] {
        answered = m_chooser->answer(std::vector<std::string>{(m_dir / "a.csv").string(), (m_dir / "b.png").string()});
    });
    ASSERT_TRUE(answered);
    ASSERT_TRUE(eventually([&] { return !chooser_hits().empty(); }, k_wait));
    // The page reports what it got, so this checks the whole way: from the answer through Chromium
    // to the names and the count that a script reads.
    EXPECT_EQ(Json::parse(chooser_hits()[0].value), Json::parse(R"({"count":2,"names":["a.csv","b.png"]})"));

    // Answered: the next click opens a chooser again; a cancel leaves the input as it was.
    click(browser);
    ASSERT_TRUE(eventually([&] { return m_chooser->asked().size() == 2; }, k_wait));
    on_ui([&] { answered = m_chooser->answer(std::nullopt); });
    ASSERT_TRUE(answered);
    // The third click shows that a cancel, like a choice, frees the input for another dialog. By
    // the time that dialog is there the cancel has taken effect, and the two files and the single
    // report of before can be checked.
    click(browser);
    ASSERT_TRUE(eventually([&] { return m_chooser->asked().size() == 3; }, k_wait));
    EXPECT_EQ(evaluate(browser, "bcInput.files.length"), 2);
    EXPECT_EQ(chooser_hits().size(), 1u);
}

TEST_F(ChromiumFileChooserTest, ModesFromTheInput) {
    BC_REQUIRE_CHROMIUM();
    struct Case {
        std::string name;
        contract::Query query;
        int mode;
    };
    const std::vector<Case> cases = {
        {"one file", {}, kFileDialogOpen},
        {"a folder", {{"directory", "1"}}, kFileDialogOpenFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto browser = open_chooser(c.query);
        ASSERT_TRUE(browser);
        click(browser);
        ASSERT_TRUE(eventually([&] { return m_chooser->asked().size() == 1; }, k_wait));
        EXPECT_EQ(m_chooser->asked()[0].mode, c.mode);
        EXPECT_EQ(m_chooser->asked()[0].accept_filters, std::vector<std::string>{});
        // Cancelled and closed in one step. The wait after it ends when on_before_close() has
        // cleared the browser, so the next round, with a client of its own, does not overlap with
        // this one.
        on_ui([&] {
            (void)m_chooser->answer(std::nullopt);
            m_windows.back()->close();
        });
        ASSERT_TRUE(eventually([&] { return m_chooser->browser() == nullptr; }, k_wait));
        on_ui([&] { m_chooser->forget(); });
    }
}

}  // namespace
}  // namespace bc::platform::cef::chromium
