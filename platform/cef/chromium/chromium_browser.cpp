// Browsers of the Chromium engine: their facades, their creation over
// DevTools sessions, the event cache, pop-ups, page messages and downloads.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/cef/external_launch.hpp"
#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/chromium/launch.hpp"
#include "platform/os/fs/names.hpp"
#include "util/atomic_file.hpp"
#include "util/data_url.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::platform::cef::chromium {

namespace {

// The place and size in Page.windowOpen's "windowFeatures" ("left=40",
// "width=400", ...): the page's own words, so each is cut to a sane range.
PopupFeatures popup_features(const Json& features) {
    PopupFeatures out;
    if (!features.is_array()) return out;
    for (std::size_t i = 0; i < features.size() && i < 64; ++i) {
        if (!features[i].is_string()) continue;
        const auto& text = features[i].get_ref<const std::string&>();
        const auto eq = text.find('=');
        if (eq == std::string::npos || text.size() > 64) continue;
        const std::string_view key = std::string_view(text).substr(0, eq);
        const std::string_view value = std::string_view(text).substr(eq + 1);
        std::int64_t number = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec != std::errc() || end == value.data()) continue;
        const auto bounded = static_cast<std::int32_t>(std::clamp<std::int64_t>(number, -1'000'000, 1'000'000));
        if (key == "left" || key == "screenx")
            out.x = bounded;
        else if (key == "top" || key == "screeny")
            out.y = bounded;
        else if (key == "width" || key == "innerwidth")
            out.width = bounded;
        else if (key == "height" || key == "innerheight")
            out.height = bounded;
    }
    return out;
}

constexpr std::string_view k_browser_log = "cef.chromium";
// An unclaimed target waits at most this long for unanswered creations of
// ours, looking again at this interval at the least.
constexpr std::chrono::milliseconds k_unclaimed_hold_limit{60000};
constexpr std::chrono::milliseconds k_unclaimed_recheck{100};
// Bound for the first window of a full browser to measure its strip, while
// the profile's resizes wait: a cold start on two busy cores answers in seconds.
constexpr std::chrono::milliseconds k_insets_wait{10000};
// Input messages held while a focus change is unanswered, and for how long
// at most.
constexpr std::size_t k_max_held_input = 256;
constexpr std::chrono::milliseconds k_focus_hold_bound{2000};
// How long a paused target's resume may take before it is closed anyway.
constexpr std::chrono::milliseconds k_resume_bound{5000};
// How long a resumed, refused target may take to ask for its page: long, as
// closing it while its request is on its way to us stalls Chromium, and one
// that asks for nothing holds nobody.
constexpr std::chrono::milliseconds k_refused_request_wait{30000};
// How long no page's window may have been attached or resumed before the
// refused windows are closed: a page's loop of window.open calls goes from
// one resume to its next attach within this, even on two loaded cores (at
// 1 s, the closes still came in the middle of such a loop there).
constexpr std::chrono::milliseconds k_popup_quiet{3000};
// Refused windows waiting for that quiet, at most; more are closed at once.
constexpr std::size_t k_max_deferred_closes = 128;
// How long a window's close may take to destroy it before the next close goes.
constexpr std::chrono::milliseconds k_close_turn{2000};
// How often closes held by a paused window look again.
constexpr std::chrono::milliseconds k_close_retry{100};
// How long start_download's hidden page may wait for its download to begin.
constexpr std::chrono::seconds k_download_helper_bound{30};
// How long before a renderer's death is reported the abort of our
// navigation counts as that death's doing.
constexpr std::chrono::seconds k_abort_before_crash{2};

// Installed in every document: keeps the page's audio contexts and media
// elements in step with window.__bcMuted.
constexpr std::string_view k_mute_hook = R"JS((() => {
  if (window.__bcMuteHooked) return;
  window.__bcMuteHooked = true;
  const contexts = [];
  window.__bcAudioContexts = contexts;
  const Orig = window.AudioContext;
  if (Orig) {
    window.AudioContext = class extends Orig {
      constructor(...args) { super(...args); contexts.push(this); if (window.__bcMuted) this.suspend(); }
    };
  }
  let title = null;
  const report = window.__bcTitle;
  new MutationObserver(() => {
    if (window.__bcMuted) for (const e of document.querySelectorAll('audio,video')) e.muted = true;
    if (report && window === window.top && document.title !== title && document.querySelector('title')) {
      title = document.title;
      report(title);
    }
  }).observe(document, {childList: true, subtree: true, characterData: true});
})())JS";

std::string mute_script(bool muted) {
    return fmt::format(
        "(() => {{ window.__bcMuted = {0}; for (const e of document.querySelectorAll('audio,video')) e.muted = {0};"
        " for (const c of window.__bcAudioContexts || []) {{ {0} ? c.suspend() : c.resume(); }} }})()",
        muted ? "true" : "false");
}

// Microseconds since 1601-01-01 UTC, the engine's clock for end times.
std::int64_t now_1601_us() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count() + 11644473600000000;
}

std::filesystem::path staging_path(const Profile& profile, const std::string& guid) {
    return profile.folder / "bc-download-staging" / guid;
}

// Chromium writes "<guid>.crdownload" while a download runs and renames it to
// "<guid>" when it is whole; an interrupted one keeps its partial file.
void remove_staging(const Profile& profile, const std::string& guid) {
    std::error_code ec;
    const auto path = staging_path(profile, guid);
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path.string() + ".crdownload", ec);
}

std::shared_ptr<Profile> profile_of(const std::shared_ptr<BrowserState>& state) { return state->profile.lock(); }

// The navigation we asked for failed. A renderer that dies aborts the
// navigation it was given just before its death is reported, so an aborted
// one is kept for a moment for the resend. Chromium reports the abort twice
// (the command's reply and the network event) in either order; whichever
// comes first decides.
void note_navigation_end(BrowserState& state, bool aborted) {
    if (state.asked && aborted) {
        state.asked->aborted_at = std::chrono::steady_clock::now();
    } else {
        state.asked.reset();
    }
}

// A page script as Runtime.evaluate's expression, named after its source.
std::string script_expression(std::string_view code, std::string_view script_url) {
    std::string expression(code);
    if (!script_url.empty()) expression += fmt::format("\n//# sourceURL={}", script_url);
    return expression;
}

// messenger channel: the main document for senders off the UI thread, as
// execute_java_script_in_origin finds it: the main frame's newest default
// context. UI thread, after each change of the contexts, the session or the
// close.
void note_main_document(const Profile& p, BrowserState& state) {
    std::optional<BrowserState::MainDocument> document;
    if (!state.closed && !state.session.empty()) {
        for (const auto& [context, frame] : state.context_frames) {
            if (frame != state.target_id) continue;
            auto it = state.context_origins.find(context);
            document = BrowserState::MainDocument{p.slot, state.session, context,
                                                  it == state.context_origins.end() ? std::string() : it->second};
        }
    }
    std::lock_guard lock(state.mutex);
    state.main_document = std::move(document);
}

// Runs `action` on the UI thread with the browser's live profile.
void on_ui(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
           std::function<void(Profile&, const std::shared_ptr<BrowserState>&)> action) {
    core->post([state, action = std::move(action)] {
        auto profile = profile_of(state);
        if (!profile || state->closed) return;
        action(*profile, state);
    });
}

class ChromiumFrame final : public Frame {
public:
    ChromiumFrame(std::shared_ptr<EngineCore> core, std::shared_ptr<BrowserState> state, std::string frame,
                  std::int64_t id, bool main, std::string url)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)), m_frame(std::move(frame)), m_id(id),
          m_main(main), m_url(std::move(url)) {}

    void load_url(std::string_view url) override {
        const bool main = m_main;
        const std::string frame = m_frame;
        on_ui(m_core, m_state, [url = std::string(url), main, frame](Profile& p, const auto& state) {
            if (main) {
                if (!state->created_reported) {
                    state->initial_url = url;
                    return;
                }
                p.navigate(state, url, TransitionType::explicit_load);
                return;
            }
            for (const auto& [ctx, f] : state->context_frames) {
                if (f != frame) continue;
                p.send("Runtime.evaluate",
                       Json{{"expression", "location.href = " + json::dump(Json(url))},
                            {"contextId", ctx},
                            {"silent", true}},
                       state->session);
                break;
            }
        });
    }
    void execute_java_script(std::string_view code, std::string_view script_url, int start_line) override {
        (void)start_line;
        std::string expression = script_expression(code, script_url);
        const bool main = m_main;
        const std::string frame = m_frame;
        on_ui(m_core, m_state, [expression = std::move(expression), main, frame](Profile& p, const auto& state) {
            if (state->session.empty()) return;
            Json params{{"expression", expression}, {"silent", true}};
            if (!main) {
                for (const auto& [ctx, f] : state->context_frames) {
                    if (f == frame) params["contextId"] = ctx;
                }
                if (!params.contains("contextId")) return;
            }
            p.send("Runtime.evaluate", std::move(params), state->session);
        });
    }
    // messenger channel
    void execute_java_script_in_origin(std::string_view code, std::string_view script_url, int start_line,
                                       std::string_view expected_origin, ExecuteDone done) override {
        (void)start_line;
        std::string expression = script_expression(code, script_url);
        std::function<void(Profile&, const std::shared_ptr<BrowserState>&)> action =
            [expression = std::move(expression), main = m_main, frame = m_frame,
             expected = std::string(expected_origin), done = std::move(done)](Profile& p, const auto& state) {
                const std::string& target = main ? state->target_id : frame;
                // The newest default context of the frame is its document.
                std::optional<int> context;
                std::string origin;
                for (const auto& [ctx, f] : state->context_frames) {
                    if (f != target) continue;
                    context = ctx;
                    auto it = state->context_origins.find(ctx);
                    origin = it == state->context_origins.end() ? std::string() : it->second;
                }
                // Evaluated in that context: a document that replaces it
                // meanwhile is another context, and the call fails there.
                const bool ran = context && !state->session.empty() && !origin.empty() && origin == expected;
                if (ran) {
                    p.send("Runtime.evaluate",
                           Json{{"expression", expression}, {"contextId", *context}, {"silent", true}}, state->session);
                }
                if (done) done(ran, origin);
            };
        // Already on the UI thread (the tab core's callers are): no second hop.
        if (m_core->on_ui()) {
            auto profile = profile_of(m_state);
            if (profile && !m_state->closed) action(*profile, m_state);
            return;
        }
        on_ui(m_core, m_state, std::move(action));
    }
    std::string url() const override {
        if (!m_main) return m_url;
        std::lock_guard lock(m_state->mutex);
        return m_state->url;
    }
    bool is_main() const override { return m_main; }
    std::int64_t identifier() const override { return m_id; }

    // page source
    void get_source(RefPtr<StringVisitor> visitor) override {
        if (!visitor) return;
        read_frame_source(m_core, m_state, m_frame, std::move(visitor));
    }
    // UI thread. A sub-frame is valid while its document holds it.
    bool is_valid() const override { return !m_state->closed && (m_main || m_state->frame_ids.contains(m_frame)); }

private:
    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    std::shared_ptr<BrowserState> m_state;
    const std::string m_frame;
    const std::int64_t m_id;
    const bool m_main;
    const std::string m_url;
};

RefPtr<Frame> main_frame_of(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state) {
    return make_ref<ChromiumFrame>(core, state, state->target_id, 1, true, std::string());
}

RefPtr<Frame> frame_of(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                       const std::string& frame, const std::string& url) {
    if (frame.empty() || frame == state->target_id) return main_frame_of(core, state);
    return make_ref<ChromiumFrame>(core, state, frame, state->frame_number(frame), false, url);
}

// on_before_browse for a navigation the layer starts (load_url, the view's
// URL, reload, back and forward); true: the client cancelled it. A page's
// own navigations (links, scripts) are not asked: DevTools shows them only
// once they run.
bool before_browse_cancels(Profile& p, const std::shared_ptr<BrowserState>& state, const std::string& url) {
    auto h = client_handlers(state->client);
    if (!h.request) return false;
    auto core = p.core->shared_from_this();
    auto browser = browser_facade(core, state);
    return h.request->on_before_browse(browser, main_frame_of(core, state), url, false, false);
}

class ChromiumRegistration final : public Registration {
public:
    ChromiumRegistration(std::shared_ptr<EngineCore> core, std::function<void()> remove)
        : m_count(core, &core->registrations), m_remove(std::move(remove)) {}
    ~ChromiumRegistration() override {
        if (m_remove) m_remove();
    }

private:
    LiveCount m_count;
    std::function<void()> m_remove;
};

class ChromiumDownloadItem final : public DownloadItem {
public:
    ChromiumDownloadItem(std::shared_ptr<EngineCore> core, std::shared_ptr<DownloadState> state)
        : m_count(std::move(core)), m_state(std::move(state)) {}
    std::uint32_t id() const override { return m_state->id; }
    std::string url() const override {
        return read([](const DownloadState& s) { return s.url; });
    }
    std::string full_path() const override {
        return read([](const DownloadState& s) { return s.full_path; });
    }
    std::int64_t received_bytes() const override {
        return read([](const DownloadState& s) { return s.received; });
    }
    std::int64_t total_bytes() const override {
        return read([](const DownloadState& s) { return s.total; });
    }
    bool is_in_progress() const override {
        return read([](const DownloadState& s) { return !s.complete && !s.canceled && !s.interrupted; });
    }
    bool is_complete() const override {
        return read([](const DownloadState& s) { return s.complete; });
    }
    bool is_canceled() const override {
        return read([](const DownloadState& s) { return s.canceled; });
    }
    bool is_interrupted() const override {
        return read([](const DownloadState& s) { return s.interrupted; });
    }
    int percent_complete() const override {
        return read([](const DownloadState& s) {
            if (s.complete) return 100;
            if (s.total <= 0) return -1;
            return static_cast<int>(std::min<std::int64_t>(100, s.received * 100 / s.total));
        });
    }
    std::int64_t current_speed() const override {
        return read([](const DownloadState& s) { return s.speed; });
    }
    std::int64_t end_time() const override {
        return read([](const DownloadState& s) { return s.end_time; });
    }
    std::string original_url() const override {
        return read([](const DownloadState& s) { return s.original_url; });
    }

private:
    template <class F>
    auto read(F f) const -> decltype(f(std::declval<const DownloadState&>())) {
        std::lock_guard lock(m_state->mutex);
        return f(*m_state);
    }
    LiveCount m_count;
    std::shared_ptr<DownloadState> m_state;
};

void finish_download_move(Profile& profile, const std::shared_ptr<DownloadState>& d);
void cancel_download(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<DownloadState>& d);

// UI thread. The chosen target, which full_path shows from now on.
void set_download_target(Profile& profile, const std::shared_ptr<DownloadState>& d, std::string path) {
    (void)profile;
    d->target = path;
    std::lock_guard lock(d->mutex);
    d->full_path = std::move(path);
}

void start_download_move(Profile& profile, const std::shared_ptr<DownloadState>& d) {
    // A download cancelled while its target was being chosen lands nowhere.
    if (d->moving || !d->target || !d->finished_in_staging) return;
    {
        std::lock_guard lock(d->mutex);
        if (d->canceled) return;
    }
    d->moving = true;
    const auto from = staging_path(profile, d->guid);
    const std::filesystem::path to = *d->target;
    std::weak_ptr<Profile> weak = profile.weak_from_this();
    auto loop = profile.core->loop;
    // Never over another file: a taken name gives the next free one.
    const bool started = profile.core->run_job("chromium-files", [from, to, weak, d, loop] {
        auto moved = os::fs::move_no_replace(from.string(), to.parent_path().string(), to.filename().string());
        if (!moved) {
            log::error(k_browser_log, "download {} not saved: {}", d->guid, moved.error().message);
            ::unlink(from.c_str());
        }
        runtime::Task task = [weak, d, used = moved ? (to.parent_path() / *moved).string() : std::string()] {
            auto self = weak.lock();
            {
                std::lock_guard lock(d->mutex);
                d->end_time = now_1601_us();
                d->speed = 0;
                if (!used.empty()) {
                    d->complete = true;
                    d->full_path = used;
                } else {
                    d->interrupted = true;
                }
            }
            if (self) finish_download_move(*self, d);
        };
        (void)loop->post(task);
    });
    if (!started) {
        {
            std::lock_guard lock(d->mutex);
            d->interrupted = true;
            d->end_time = now_1601_us();
        }
        std::error_code ec;
        std::filesystem::remove(from, ec);
        finish_download_move(profile, d);
    }
}

class ChromiumDownloadControl final : public DownloadItemCallback {
public:
    ChromiumDownloadControl(std::shared_ptr<EngineCore> core, std::shared_ptr<DownloadState> state)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)) {}
    void cancel() override { cancel_download(m_core, m_state); }
    // DevTools cannot pause or resume a download.
    bool pause() override { return false; }
    bool resume() override { return false; }

private:
    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    std::shared_ptr<DownloadState> m_state;
};

void notify_download(Profile& profile, const std::shared_ptr<DownloadState>& d) {
    if (!d->browser) return;
    auto h = client_handlers(d->browser->client);
    if (!h.download) return;
    auto core = profile.core->shared_from_this();
    h.download->on_download_updated(browser_facade(core, d->browser), make_ref<ChromiumDownloadItem>(core, d),
                                    make_ref<ChromiumDownloadControl>(core, d));
}

void finish_download_move(Profile& profile, const std::shared_ptr<DownloadState>& d) {
    notify_download(profile, d);
    profile.downloads.erase(d->guid);
}

// UI thread. Chromium's download is asked to cancel (its "canceled"
// progress ends the item); one of ours ends here, its file going once it
// is written, unless it is being moved into place already.
void send_cancel(Profile& profile, const std::shared_ptr<DownloadState>& d) {
    if (!d->ours) {
        profile.send("Browser.cancelDownload", Json{{"guid", d->guid}}, std::nullopt);
        return;
    }
    if (d->moving) return;
    {
        std::lock_guard lock(d->mutex);
        if (d->canceled || d->interrupted || d->complete) return;
        d->canceled = true;
        d->end_time = now_1601_us();
        d->speed = 0;
    }
    if (d->finished_in_staging) remove_staging(profile, d->guid);
    finish_download_move(profile, d);
}

void cancel_download(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<DownloadState>& d) {
    d->cancel_requested = true;
    core->post([d] {
        auto profile = d->browser ? profile_of(d->browser) : nullptr;
        if (!profile) return;
        // Whole in staging and still waiting for its target: Chromium has
        // nothing left to cancel, so the item ends here.
        if (d->finished_in_staging && !d->moving) {
            {
                std::lock_guard lock(d->mutex);
                d->canceled = true;
                d->end_time = now_1601_us();
                d->speed = 0;
            }
            remove_staging(*profile, d->guid);
            finish_download_move(*profile, d);
            return;
        }
        send_cancel(*profile, d);
    });
}

class ChromiumBeforeDownload final : public BeforeDownloadCallback {
public:
    ChromiumBeforeDownload(std::shared_ptr<EngineCore> core, std::shared_ptr<DownloadState> state)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)) {}
    // Released without a target: nobody will choose one.
    ~ChromiumBeforeDownload() override {
        if (!m_done.exchange(true)) cancel_download(m_core, m_state);
    }
    // The save prompt answers instead.
    void disarm() { m_done.store(true); }
    void cont(std::string_view download_path, bool show_dialog) override {
        (void)show_dialog;
        if (m_done.exchange(true)) return;
        auto d = m_state;
        m_core->post([d, path = std::string(download_path)] {
            auto profile = d->browser ? profile_of(d->browser) : nullptr;
            if (!profile) return;
            std::string name;
            {
                std::lock_guard lock(d->mutex);
                name = d->suggested_name;
            }
            set_download_target(*profile, d,
                                path.empty() ? (profile->folder / "Downloads" / os::fs::safe_file_name(name)).string()
                                             : path);
            if (path.empty()) {
                std::error_code ec;
                std::filesystem::create_directories(profile->folder / "Downloads", ec);
            }
            start_download_move(*profile, d);
        });
    }

private:
    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    std::shared_ptr<DownloadState> m_state;
    std::atomic<bool> m_done{false};
};

// The tab's answer to the save prompt: the first path is the target; a
// cancel, no path or a release without an answer cancels the download.
class ChromiumSaveAnswer final : public FileDialogCallback {
public:
    ChromiumSaveAnswer(std::shared_ptr<EngineCore> core, std::shared_ptr<DownloadState> state)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)) {}
    ~ChromiumSaveAnswer() override {
        if (!m_done.exchange(true)) cancel_download(m_core, m_state);
    }
    void cont(const std::vector<std::string>& file_paths) override {
        if (m_done.exchange(true)) return;
        if (file_paths.empty()) {
            cancel_download(m_core, m_state);
            return;
        }
        m_core->post([d = m_state, path = file_paths.front()] {
            auto profile = d->browser ? profile_of(d->browser) : nullptr;
            if (!profile) return;
            set_download_target(*profile, d, path);
            start_download_move(*profile, d);
        });
    }
    void cancel() override {
        if (m_done.exchange(true)) return;
        cancel_download(m_core, m_state);
    }

private:
    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    std::shared_ptr<DownloadState> m_state;
    std::atomic<bool> m_done{false};
};

// A data URL's text at most: the bytes it holds are never more.
constexpr std::size_t k_max_data_url_bytes = 2 * 1024 * 1024;

// A new staging file holding `bytes`, as Chromium leaves a whole download.
Result<void> write_staging(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("cannot create its staging file: {}", std::strerror(errno));
    const auto written = write_all_bytes(fd, bytes);
    const int error = !written ? written.error() : ::close(fd) != 0 ? errno : 0;
    if (!written) ::close(fd);
    if (error != 0) {
        ::unlink(path.c_str());
        return fail("cannot write its staging file: {}", std::strerror(error));
    }
    return {};
}

// UI thread: the staging file of one of our downloads was written, or not.
void data_download_written(Profile& profile, const std::shared_ptr<DownloadState>& d, bool written) {
    bool ended = false;
    {
        std::lock_guard lock(d->mutex);
        ended = d->canceled || d->interrupted;
        if (!ended && !written) {
            d->interrupted = true;
            d->end_time = now_1601_us();
        } else if (!ended) {
            d->received = d->total;
        }
    }
    if (ended || !written) {
        remove_staging(profile, d->guid);
        if (!ended) finish_download_move(profile, d);
        return;
    }
    notify_download(profile, d);
    profile.download_in_staging(d);
}

// UI thread. Chromium downloads no data URL it can show (text, HTML, an
// image: it renders them), so every data URL is decoded here and written to
// staging as Chromium leaves its own; from there on it is a download like
// any other, with the same handlers, states and move.
void start_data_download(Profile& profile, const std::shared_ptr<BrowserState>& requester, const std::string& url) {
    auto decoded = util::data_url::decode(url, k_max_data_url_bytes);
    if (!decoded) {
        log::warn(k_browser_log, "start_download: {}; no download", decoded.error().to_string());
        announce_failed_download(profile, requester, url);
        return;
    }
    auto d = profile.begin_download(requester, bc::uuid::new_v4(), url, url, os::fs::url_file_name(url), true, true);
    if (!d) return;
    {
        std::lock_guard lock(d->mutex);
        if (d->canceled) return;  // nobody chose where it goes
        d->total = static_cast<std::int64_t>(decoded->body.size());
    }
    std::weak_ptr<Profile> weak = profile.weak_from_this();
    auto loop = profile.core->loop;
    const bool started = profile.core->run_job("chromium-files", [path = staging_path(profile, d->guid),
                                                                  body = std::move(decoded->body), weak, d, loop] {
        const auto written = write_staging(path, body);
        if (!written) log::error(k_browser_log, "download {} not saved: {}", d->guid, written.error().message());
        runtime::Task task = [weak, d, ok = written.has_value()] {
            if (auto self = weak.lock()) data_download_written(*self, d, ok);
        };
        (void)loop->post(task);
    });
    if (!started) data_download_written(profile, d, false);
}

class ChromiumHost;

class ChromiumBrowser final : public Browser {
public:
    ChromiumBrowser(std::shared_ptr<EngineCore> core, std::shared_ptr<BrowserState> state)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)) {}
    RefPtr<BrowserHost> host() override;
    RefPtr<Frame> main_frame() override {
        if (m_state->closed) return nullptr;
        return main_frame_of(m_core, m_state);
    }
    // Sent from here when the document the UI thread last saw has the
    // origin; otherwise the UI thread decides, with what it knows by then.
    bool execute_in_main_document(std::string_view code, std::string_view script_url, std::string_view expected_origin,
                                  Frame::ExecuteDone& done) override {
        std::optional<BrowserState::MainDocument> document;
        {
            std::lock_guard lock(m_state->mutex);
            document = m_state->main_document;
        }
        if (!document || document->origin.empty() || document->origin != expected_origin) return false;
        std::string expression = script_expression(code, script_url);
        // A context that went meanwhile fails the call in Chromium: then it ran nowhere.
        auto answer = std::make_shared<Frame::ExecuteDone>();
        ReplyHandler on_reply = [answer, origin = document->origin](DevToolsResult result) {
            if (*answer) result ? (*answer)(true, origin) : (*answer)(false, std::string());
        };
        Json params{{"expression", std::move(expression)}, {"contextId", document->context}, {"silent", true}};
        {
            std::lock_guard lock(document->slot->mutex);
            if (!document->slot->connection) return false;
            *answer = std::move(done);
            if (document->slot->connection->send("Runtime.evaluate", std::move(params), document->session,
                                                 std::move(on_reply))) {
                return true;
            }
        }
        // Refused by the pipe (the process is ending): nothing ran.
        if (*answer) (*answer)(false, std::string());
        return true;
    }
    std::int32_t identifier() const override { return m_state->id; }
    bool is_valid() const override {
        return get([](const BrowserState& s) { return s.valid; });
    }
    bool can_go_back() const override {
        return get([](const BrowserState& s) { return s.back; });
    }
    bool can_go_forward() const override {
        return get([](const BrowserState& s) { return s.forward; });
    }
    bool is_loading() const override {
        return get([](const BrowserState& s) { return s.loading; });
    }
    void go_back() override { go_by(-1); }
    void go_forward() override { go_by(1); }
    void reload() override {
        on_ui(m_core, m_state, [](Profile& p, const auto& state) {
            if (state->session.empty()) return;
            std::string url;
            {
                std::lock_guard lock(state->mutex);
                url = state->url;
            }
            if (before_browse_cancels(p, state, url)) return;
            state->next_transition = TransitionType::reload;
            state->error_reported = false;
            state->asked = BrowserState::AskedNavigation{"Page.reload", Json::object(), false, std::nullopt};
            p.send("Page.reload", Json::object(), state->session);
        });
    }
    void stop_load() override {
        on_ui(m_core, m_state, [](Profile& p, const auto& state) {
            if (state->session.empty()) return;
            {
                std::lock_guard lock(state->mutex);
                state->stop_requested = state->loading;
            }
            state->asked.reset();
            p.send("Page.stopLoading", Json::object(), state->session);
        });
    }

private:
    template <class F>
    bool get(F f) const {
        std::lock_guard lock(m_state->mutex);
        return f(*m_state);
    }
    void go_by(int offset) {
        on_ui(m_core, m_state, [offset](Profile& p, const auto& state) {
            if (state->session.empty()) return;
            std::weak_ptr<BrowserState> weak = state;
            p.send("Page.getNavigationHistory", nullptr, state->session, [&p, weak, offset](DevToolsResult r) {
                auto s = weak.lock();
                if (!s || s->closed || !r) return;
                const auto& entries = (*r)["entries"];
                const int index = r->value("currentIndex", 0) + offset;
                if (!entries.is_array() || index < 0 || index >= static_cast<int>(entries.size())) return;
                const auto& entry = entries[static_cast<std::size_t>(index)];
                if (before_browse_cancels(p, s, entry.value("url", ""))) return;
                s->next_transition = TransitionType::back_forward;
                s->error_reported = false;
                Json params{{"entryId", entry.value("id", 0)}};
                s->asked = BrowserState::AskedNavigation{"Page.navigateToHistoryEntry", params, false, std::nullopt};
                p.send("Page.navigateToHistoryEntry", std::move(params), s->session);
            });
        });
    }

    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    std::shared_ptr<BrowserState> m_state;
};

bool valid_dev_tools_message(std::string_view message) {
    auto parsed = json::parse(message);
    if (!parsed || !parsed->is_object()) return false;
    auto id = parsed->find("id");
    auto method = parsed->find("method");
    if (id == parsed->end() || !id->is_number_integer()) return false;
    if (method == parsed->end() || !method->is_string()) return false;
    if (auto params = parsed->find("params"); params != parsed->end() && !params->is_object()) return false;
    return true;
}

class ChromiumHost final : public BrowserHost {
public:
    ChromiumHost(std::shared_ptr<EngineCore> core, std::shared_ptr<BrowserState> state)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)) {}
    RefPtr<Browser> browser() override { return browser_facade(m_core, m_state); }
    void close_browser(bool force) override { request_browser_close(m_state, force); }
    RefPtr<RequestContext> request_context() override { return m_state->context; }
    void set_audio_muted(bool muted) override {
        if (m_state->muted == muted) return;
        m_state->muted = muted;
        auto profile = profile_of(m_state);
        if (profile && !m_state->session.empty()) apply_mute(*profile, m_state);
    }
    bool is_audio_muted() override { return m_state->muted; }
    void download_image(std::string_view image_url, bool is_favicon, std::uint32_t max_image_size, bool bypass_cache,
                        RefPtr<DownloadImageCallback> callback) override {
        download_icon(m_state, std::string(image_url), is_favicon, max_image_size, bypass_cache, std::move(callback));
    }
    void start_download(std::string_view url) override {
        auto profile = profile_of(m_state);
        if (!profile || m_state->closed || profile->state == Profile::State::idle) return;
        if (util::data_url::is_data_url(url)) {
            start_data_download(*profile, m_state, std::string(url));
            return;
        }
        std::weak_ptr<BrowserState> weak = m_state;
        Profile* p = profile.get();
        p->send_creation(Json{{"url", "about:blank"}}, [p, weak, url = std::string(url)](DevToolsResult r) {
            auto s = weak.lock();
            if (!s || !r) return;
            const std::string target = r->value("targetId", "");
            p->helper_targets[target] = Profile::Helper{s, url, {}};
            // A URL that never answers (or fails) would keep the
            // helper, and with it the process, for ever.
            std::weak_ptr<Profile> weak_profile = p->weak_from_this();
            p->core->post_delayed(
                [weak_profile, target, gen = p->generation] {
                    auto self = weak_profile.lock();
                    if (!self || self->generation != gen) return;
                    auto it = self->helper_targets.find(target);
                    if (it == self->helper_targets.end()) return;
                    log::warn(k_browser_log, "start_download: no download began within {} s; its page is closed",
                              k_download_helper_bound.count());
                    auto helper = it->second;
                    self->helper_targets.erase(it);
                    announce_failed_download(*self, helper.requester, helper.url);
                    self->send("Target.closeTarget", Json{{"targetId", target}}, std::nullopt);
                    self->check_idle();
                },
                k_download_helper_bound);
            if (auto it = p->unclaimed.find(target); it != p->unclaimed.end()) {
                const std::string session = it->second.value("sessionId", "");
                p->unclaimed.erase(it);
                p->attach_helper(target, session);
            }
        });
    }
    void set_focus(bool focus) override {
        m_state->focus = focus;
        auto profile = profile_of(m_state);
        if (profile && !m_state->session.empty()) {
            const std::uint64_t change = ++m_state->focus_changes_sent;
            m_state->focus_change = change;
            std::weak_ptr<BrowserState> weak = m_state;
            std::weak_ptr<Profile> weak_profile = profile;
            auto release = [weak, weak_profile, change] {
                if (auto s = weak.lock()) release_input(weak_profile.lock(), *s, change);
            };
            profile->send("Emulation.setFocusEmulationEnabled", Json{{"enabled", focus}}, m_state->session,
                          [release](DevToolsResult) { release(); });
            // An answer that never comes (a refused message, a replaced
            // process) must not hold the page's input for ever.
            profile->core->post_delayed(release, k_focus_hold_bound);
        }
    }
    static void note_input_call(BrowserState& s, std::string_view message) {
        const auto parsed = json::parse(message);
        if (!parsed) return;
        // A page whose answers never come keeps no more than this many.
        if (s.input_calls.size() >= k_max_held_input) s.input_calls.clear();
        s.input_calls[parsed->value("id", std::int64_t{0})] = parsed->value("method", "");
    }
    // Sends what waited behind focus change `change`, unless a later one is
    // still unanswered.
    static void release_input(const std::shared_ptr<Profile>& p, BrowserState& s, std::uint64_t change) {
        if (s.focus_change != change) return;
        s.focus_change = 0;
        auto held = std::exchange(s.held_input, {});
        if (!p || !p->connection || s.closed || s.app_session.empty()) return;
        for (const auto& message : held) {
            if (auto sent = p->connection->send_pass_through(message, s.app_session); !sent) {
                log::debug(k_browser_log, "DevTools message not sent: {}", sent.error().to_string());
            }
        }
    }
    RefPtr<Registration> add_dev_tools_message_observer(RefPtr<DevToolsMessageObserver> observer) override {
        if (!observer || m_state->closed) return nullptr;
        const auto id = m_core->next_observer_id.fetch_add(1);
        m_state->observers.emplace_back(id, std::move(observer));
        std::weak_ptr<BrowserState> weak = m_state;
        return make_ref<ChromiumRegistration>(m_core, [weak, id] {
            if (auto s = weak.lock()) {
                std::erase_if(s->observers, [id](const auto& entry) { return entry.first == id; });
            }
        });
    }
    bool send_dev_tools_message(std::string_view message) override {
        if (!m_core->on_ui() || !valid_dev_tools_message(message)) return false;
        auto profile = profile_of(m_state);
        if (!profile || !profile->connection || m_state->closed) return false;
        if (m_state->app_session.empty()) {
            // Dropped, a stream's first calls would leave it without a frame.
            if (!m_state->attach_pending || m_state->before_attach.size() >= k_max_held_input) return false;
            m_state->before_attach.emplace_back(message);
            return true;
        }
        const bool input = message.find("\"method\":\"Input.") != std::string_view::npos;
        // keys: the tab's keyboard handler sees the key before the page.
        std::string keyed;
        auto keyboard = input && message.find("\"Input.dispatchKeyEvent\"") != std::string_view::npos && m_state->client
                            ? m_state->client->get_keyboard_handler()
                            : nullptr;
        if (keyboard) {
            const auto parsed = json::parse(message);
            if (!parsed) return false;
            auto passed = key_through_handler(*profile, m_state, keyboard, *parsed);
            if (!passed) return true;
            keyed = std::move(*passed);
            message = keyed;
        }
        if (m_state->focus_change != 0 && input) {
            // Past the bound it is refused rather than sent out of order.
            if (m_state->held_input.size() >= k_max_held_input) return false;
            m_state->held_input.emplace_back(message);
            note_input_call(*m_state, message);
            return true;
        }
        auto sent = profile->connection->send_pass_through(message, m_state->app_session);
        if (!sent) {
            log::debug(k_browser_log, "DevTools message not sent: {}", sent.error().to_string());
            return false;
        }
        if (input) {
            // A press on the page is a click outside its extension pop-ups.
            if (message.find("\"mousePressed\"") != std::string_view::npos)
                extension_owner_pressed(*profile, m_state->id);
            note_input_call(*m_state, message);
        } else if (const auto parsed = json::parse(message)) {
            const std::string method = parsed->value("method", "");
            if (method == "Page.resetNavigationHistory" || method == "Page.navigateToHistoryEntry") {
                m_state->history_calls.insert(parsed->value("id", std::int64_t{0}));
            }
        }
        return true;
    }

    // context menu
    void show_context_menu(int x, int y, ContextMenuShownCallback shown) override {
        show_page_menu(m_core, m_state, x, y, std::move(shown));
    }
    ContextMenuCommandOutcome run_context_menu_command(int command_id, int event_flags) override {
        return run_page_menu_command(m_core, m_state, command_id, event_flags);
    }
    bool dismiss_context_menu() override { return dismiss_page_menu(m_core, m_state); }
    void fill_login(std::int64_t form_id, std::string_view origin, std::string_view username, std::string_view password,
                    LoginFillDone done) override {
        fill_page_login(m_core, m_state, form_id, origin, username, password, std::move(done));
    }

    static void apply_mute(Profile& p, const std::shared_ptr<BrowserState>& state) {
        p.send("Runtime.evaluate", Json{{"expression", mute_script(state->muted)}, {"silent", true}}, state->session);
        if (state->muted) {
            std::weak_ptr<BrowserState> weak = state;
            p.send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", "window.__bcMuted = true;"}},
                   state->session, [weak](DevToolsResult r) {
                       auto s = weak.lock();
                       if (s && r) s->mute_script = r->value("identifier", "");
                   });
        } else if (!state->mute_script.empty()) {
            p.send("Page.removeScriptToEvaluateOnNewDocument", Json{{"identifier", state->mute_script}},
                   state->session);
            state->mute_script.clear();
        }
    }

private:
    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    std::shared_ptr<BrowserState> m_state;
};

RefPtr<BrowserHost> ChromiumBrowser::host() { return make_ref<ChromiumHost>(m_core, m_state); }

void set_history(Profile& p, const std::shared_ptr<BrowserState>& state, std::function<void()> then = {}) {
    std::weak_ptr<BrowserState> weak = state;
    p.send("Page.getNavigationHistory", nullptr, state->session, [weak, then = std::move(then)](DevToolsResult r) {
        auto s = weak.lock();
        if (!s || s->closed) return;
        if (r) {
            const int index = r->value("currentIndex", 0);
            const auto& entries = (*r)["entries"];
            const int size = entries.is_array() ? static_cast<int>(entries.size()) : 0;
            std::lock_guard lock(s->mutex);
            s->back = index > 0;
            s->forward = index + 1 < size;
        }
        if (then) then();
    });
}

void loading_state(Profile& p, const std::shared_ptr<BrowserState>& state) {
    auto h = client_handlers(state->client);
    if (!h.load) return;
    bool loading, back, forward;
    {
        std::lock_guard lock(state->mutex);
        loading = state->loading;
        back = state->back;
        forward = state->forward;
    }
    h.load->on_loading_state_change(browser_facade(p.core->shared_from_this(), state), loading, back, forward);
}

// The main frame stopped loading: the history, then the state change.
void finish_loading(Profile& p, const std::shared_ptr<BrowserState>& state) {
    if (state->blank_entry == BrowserState::Blank::to_drop) {
        // Only once the first page is the current entry (a commit's event
        // comes before Chromium made it so).
        state->blank_entry = BrowserState::Blank::dropped;
        p.send("Page.resetNavigationHistory", Json::object(), state->session);
    }
    std::weak_ptr<BrowserState> weak = state;
    Profile* profile = &p;
    const auto starts = state->load_starts;
    set_history(p, state, [profile, weak, starts] {
        auto s = weak.lock();
        if (!s || s->closed || s->load_starts != starts) return;
        {
            std::lock_guard lock(s->mutex);
            if (!s->loading) return;
            s->loading = false;
        }
        loading_state(*profile, s);
    });
}

// certificate errors
// Chromium's net errors 200 to 299 are the certificate's. By the time it
// reports one the request is cancelled (no prompt, no interstitial in the
// headless shell): the request handler is told, and its answer can only be
// the cancel that already happened.
void tell_certificate_error(const ClientHandlers& h, const RefPtr<Browser>& browser, int code, std::string_view url) {
    if (code > -200 || code <= -300 || !h.request) return;
    if (h.request->on_certificate_error(browser, code, url)) {
        log::warn(k_browser_log, "certificate error {} on {} allowed, but Chromium has cancelled the request", code,
                  util::text::log_excerpt(url));
    }
}

// UI thread, as `state` closes. Its save prompts go with it: a download
// still waiting for its target is cancelled and hears so before the browser
// reports its close, so no record of it outlives the browser. A later answer
// of its prompt finds it cancelled and moves nothing.
void end_unplaced_downloads(Profile& profile, const std::shared_ptr<BrowserState>& state) {
    std::vector<std::shared_ptr<DownloadState>> unplaced;
    for (const auto& [guid, d] : profile.downloads) {
        if (d->browser != state || d->target) continue;
        std::lock_guard lock(d->mutex);
        if (!d->canceled && !d->interrupted) unplaced.push_back(d);
    }
    for (const auto& d : unplaced) {
        d->cancel_requested = true;
        {
            std::lock_guard lock(d->mutex);
            d->canceled = true;
            d->end_time = now_1601_us();
            d->speed = 0;
        }
        notify_download(profile, d);
        if (d->finished_in_staging || d->ours) {
            // One of ours still being written is removed once it is.
            remove_staging(profile, d->guid);
            profile.downloads.erase(d->guid);
        } else {
            // Its "canceled" progress removes the partial file.
            profile.send("Browser.cancelDownload", Json{{"guid", d->guid}}, std::nullopt);
        }
    }
}

}  // namespace

RefPtr<Frame> frame_facade(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                           const std::string& frame, const std::string& url) {
    return frame_of(core, state, frame, url);
}

void report_download_ended(Profile& profile, const std::shared_ptr<DownloadState>& d) { notify_download(profile, d); }

void announce_failed_download(Profile& profile, const std::shared_ptr<BrowserState>& requester,
                              const std::string& url) {
    if (!requester || requester->closed) return;
    auto d = std::make_shared<DownloadState>();
    d->id = profile.core->next_download_id.fetch_add(1);
    d->browser = requester;
    d->url = url;
    d->original_url = url;
    d->suggested_name = os::fs::url_file_name(url);
    d->interrupted = true;
    d->end_time = now_1601_us();
    d->cancel_requested = true;
    auto h = client_handlers(requester->client);
    if (!h.download || !requester->created_reported) return;
    auto core = profile.core->shared_from_this();
    auto before = make_ref<ChromiumBeforeDownload>(core, d);
    before->disarm();
    (void)h.download->on_before_download(browser_facade(core, requester), make_ref<ChromiumDownloadItem>(core, d),
                                         d->suggested_name, before);
    notify_download(profile, d);
}

std::int64_t BrowserState::frame_number(const std::string& frame) {
    auto [it, inserted] = frame_ids.try_emplace(frame, next_frame_id + 1);
    if (inserted) ++next_frame_id;
    return it->second;
}

RefPtr<Frame> browser_frame(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                            const std::string& frame) {
    return frame_of(core, state, frame, "");
}

RefPtr<Browser> browser_facade(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state) {
    return make_ref<ChromiumBrowser>(core, state);
}

void refresh_history(Profile& profile, const std::shared_ptr<BrowserState>& state, std::function<void()> then) {
    set_history(profile, state, std::move(then));
}

void request_browser_close(const std::shared_ptr<BrowserState>& state, bool force) {
    auto profile = profile_of(state);
    if (!profile) return;
    profile->core->post([state, force] {
        auto p = profile_of(state);
        if (!p || state->closed || state->closing) return;
        if (!state->created_reported) {
            state->close_requested = true;
            state->close_force = state->close_force || force;
            if (state->close_force) p->close_uncreated(state);
            return;
        }
        state->close_force = force;
        p->do_close(state);
    });
}

void set_viewport(const std::shared_ptr<BrowserState>& state, Rect bounds) {
    state->bounds = bounds;
    auto p = profile_of(state);
    if (!p || state->target_id.empty() || state->closed) return;
    // Applied once the window strip is measured (apply_held_viewports).
    if (p->measuring_insets()) return;
    const auto [extra_width, extra_height] = p->window_insets.value_or(std::pair{0, 0});
    auto apply = [p, bounds, extra_width, extra_height](int window) {
        p->send("Browser.setWindowBounds",
                Json{{"windowId", window},
                     {"bounds", {{"width", bounds.width + extra_width}, {"height", bounds.height + extra_height}}}},
                std::nullopt);
    };
    if (state->window_id) {
        apply(*state->window_id);
        return;
    }
    std::weak_ptr<BrowserState> weak = state;
    p->send("Browser.getWindowForTarget", Json{{"targetId", state->target_id}}, std::nullopt,
            [weak, apply](DevToolsResult r) {
                auto s = weak.lock();
                if (!s || !r) return;
                s->window_id = r->value("windowId", 0);
                apply(*s->window_id);
            });
}

// ---- Profile: browsers ----------------------------------------------------------

void Profile::add_browser(const std::shared_ptr<BrowserState>& state) {
    log::debug(k_browser_log, "browser {} asked for on {}", state->id, folder.string());
    live.insert(state);
    core->browsers.fetch_add(1);
    ++idle_token;
    // While a restart onto the other binary waits, new browsers wait for
    // the next process.
    if (this->state == State::ready && restart_waiters.empty()) {
        begin_create(state);
        return;
    }
    when_ready.push_back([this, state] { begin_create(state); });
    ensure_started();
}

void Profile::begin_create(const std::shared_ptr<BrowserState>& state) {
    if (state->closed || state->create_started) return;
    state->create_started = true;
    state->generation = generation;
    // The first window of a full browser measures its strip (measure_window_insets).
    if (!window_insets && !is_headless_shell(binary) && !measuring_insets()) {
        insets_measurer = state;
        // Nor do the others wait for ever on one whose page never answers.
        core->post_delayed(
            [weak_profile = weak_from_this(), weak = std::weak_ptr<BrowserState>(state)] {
                auto p = weak_profile.lock();
                auto s = weak.lock();
                if (!p || !s || p->insets_measurer.lock() != s) return;
                log::warn(k_browser_log, "browser {}: its window strip was not measured in time", s->id);
                p->insets_measurer.reset();
                p->apply_held_viewports();
            },
            k_insets_wait);
    }
    const int width = state->bounds.width > 0 ? state->bounds.width : 800;
    const int height = state->bounds.height > 0 ? state->bounds.height : 600;
    Json params{{"url", "about:blank"}, {"newWindow", true}, {"width", width}, {"height", height}};
    // The headless shell has no extension system: nothing to keep away.
    if (state->without_extensions && !is_headless_shell(binary)) {
        create_in_own_context(state, std::move(params));
        return;
    }
    send_create_target(state, std::move(params));
}

void Profile::send_create_target(const std::shared_ptr<BrowserState>& state, Json params) {
    std::weak_ptr<BrowserState> weak = state;
    send_creation(std::move(params), [this, weak](DevToolsResult r) {
        auto s = weak.lock();
        if (!s || s->closed) return;
        if (!r) {
            log::error(k_browser_log, "browser {} not created: {}", s->id, r.error().message);
            finish_close(s);
            return;
        }
        s->target_id = r->value("targetId", "");
        by_target[s->target_id] = s;
        auto it = unclaimed.find(s->target_id);
        if (it == unclaimed.end()) {
            if (s->close_requested && s->close_force) do_close(s);
            return;
        }
        const std::string session = it->second.value("sessionId", "");
        unclaimed.erase(it);
        if (s->close_requested && s->close_force) {
            do_close(s);
            return;
        }
        claim(s, session);
    });
}

void Profile::refuse_paused_target(const std::string& target, const std::string& session) {
    // A pop-up's opener (in the same renderer) stays paused while the pop-up
    // is, and Chromium does not resume it when the paused target is closed
    // first; nor does it always come back from a close while the pop-up's
    // first request is held. So: resumed first, with every request of its
    // page failed, and closed once its first request was failed.
    refused_sessions[session].close = [weak = weak_from_this(), target, gen = generation] {
        auto self = weak.lock();
        if (self && self->generation == gen) self->queue_close_target(target);
    };
    send("Fetch.enable", Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}},
         session);
    resume_popup(session, [this, session](DevToolsResult) {
        // A page that asks for nothing is closed a while after it runs.
        core->post_delayed(
            [weak = weak_from_this(), session] {
                if (auto self = weak.lock()) self->close_refused(session, true);
            },
            k_refused_request_wait);
    });
    // Nor is one whose resume is never answered kept for ever.
    core->post_delayed(
        [weak = weak_from_this(), session] {
            if (auto self = weak.lock()) self->close_refused(session, true);
        },
        k_resume_bound + k_refused_request_wait);
}

void Profile::close_refused(const std::string& session, bool bound) {
    auto it = refused_sessions.find(session);
    if (it == refused_sessions.end() || (bound && it->second.failing > 0)) return;
    auto close = std::move(it->second.close);
    refused_sessions.erase(it);
    if (!close) return;
    deferred_closes.push_back(std::move(close));
    flush_refused_closes();
}

void Profile::resume_popup(const std::string& session, std::function<void(DevToolsResult)> on_reply) {
    send("Runtime.runIfWaitingForDebugger", nullptr, session,
         [this, session, on_reply = std::move(on_reply)](DevToolsResult r) {
             if (paused_popups.erase(session) > 0) last_popup_step = std::chrono::steady_clock::now();
             if (on_reply) on_reply(std::move(r));
             pump_closes();
         });
}

void Profile::queue_close(std::string target, std::function<void()> send_it, bool refused) {
    (refused ? refused_close_queue : close_queue).push_back({std::move(target), std::move(send_it)});
    pump_closes();
}

void Profile::queue_close_target(const std::string& target) {
    queue_close(
        target,
        [this, target] {
            send("Target.closeTarget", Json{{"targetId", target}}, std::nullopt, [this, target](DevToolsResult r) {
                if (!r) close_done(target);
            });
        },
        true);
}

void Profile::close_done(const std::string& target) {
    if (target.empty() || target != close_in_flight) return;
    close_in_flight.clear();
    pump_closes();
}

void Profile::pump_closes() {
    if (!close_in_flight.empty() || (close_queue.empty() && refused_close_queue.empty())) return;
    if (any_paused_popup(std::chrono::steady_clock::now())) {
        // Tried again once the paused windows are resumed, or after a while.
        post_once(&Profile::close_pump_armed, &Profile::pump_closes, k_close_retry);
        return;
    }
    auto& lane = close_queue.empty() ? refused_close_queue : close_queue;
    auto next = std::move(lane.front());
    lane.pop_front();
    close_in_flight = next.target;
    const auto token = ++close_token;
    core->post_delayed(
        [weak = weak_from_this(), gen = generation, token] {
            auto self = weak.lock();
            if (!self || self->generation != gen || self->close_token != token || self->close_in_flight.empty()) return;
            log::debug(k_browser_log, "target {} was not destroyed within {} ms of its close; closing the next",
                       self->close_in_flight, k_close_turn.count());
            self->close_in_flight.clear();
            self->pump_closes();
        },
        k_close_turn);
    next.send();
}

void Profile::flush_refused_closes() {
    const auto now = std::chrono::steady_clock::now();
    const bool busy = any_paused_popup(now) || now - last_popup_step < k_popup_quiet;
    const std::size_t keep = busy ? k_max_deferred_closes : 0;
    if (deferred_closes.size() > keep) {
        if (busy) {
            log::debug(k_browser_log, "{} refused windows wait for their close; closing the oldest",
                       deferred_closes.size());
        }
        const auto last = deferred_closes.end() - static_cast<std::ptrdiff_t>(keep);
        std::vector<std::function<void()>> due(std::make_move_iterator(deferred_closes.begin()),
                                               std::make_move_iterator(last));
        deferred_closes.erase(deferred_closes.begin(), last);
        for (auto& close : due) close();
    }
    if (!deferred_closes.empty())
        post_once(&Profile::deferred_closes_armed, &Profile::flush_refused_closes, k_popup_quiet);
}

bool Profile::any_paused_popup(std::chrono::steady_clock::time_point now) {
    // One whose resume never came back (its target went) holds nobody.
    std::erase_if(paused_popups, [&](const auto& entry) { return now - entry.second > k_resume_bound; });
    return !paused_popups.empty();
}

void Profile::post_once(bool Profile::*armed, void (Profile::*step)(), std::chrono::milliseconds delay) {
    if (this->*armed) return;
    this->*armed = true;
    core->post_delayed(
        [weak = weak_from_this(), gen = generation, armed, step] {
            auto self = weak.lock();
            if (!self || self->generation != gen) return;
            (*self).*armed = false;
            ((*self).*step)();
        },
        delay);
}

void Profile::fail_paused_request(const std::string& request, const std::string& session) {
    // A refused window's request is aborted, not blocked: it stays on its
    // empty first document until its close, with no error page (and no
    // error-page process) for each one.
    const auto refused = refused_sessions.find(session);
    if (refused != refused_sessions.end()) ++refused->second.failing;
    const std::string_view reason = refused != refused_sessions.end() ? "Aborted" : "BlockedByClient";
    send("Fetch.failRequest", Json{{"requestId", request}, {"errorReason", reason}}, session,
         [this, session](DevToolsResult) { close_refused(session, false); });
}

void Profile::resume_claimed(const std::shared_ptr<BrowserState>& state, const std::string& session,
                             std::function<void(DevToolsResult)> step, bool refused) {
    std::weak_ptr<BrowserState> weak = state;
    if (refused) {
        // As refuse_paused_target, closed through its browser.
        refused_sessions[session].close = [this, weak] {
            auto s = weak.lock();
            if (s && !s->closed && !s->closing) do_close(s);
        };
        send("Fetch.enable", Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}},
             session);
        core->post_delayed(
            [profile = weak_from_this(), session] {
                if (auto p = profile.lock()) p->close_refused(session, true);
            },
            k_resume_bound + k_refused_request_wait);
    }
    resume_popup(session, [this, weak, session, refused, step = std::move(step)](DevToolsResult r) {
        auto s = weak.lock();
        if (!s) return;
        s->waiting_resume = false;
        if (refused) {
            core->post_delayed(
                [profile = weak_from_this(), session] {
                    if (auto p = profile.lock()) p->close_refused(session, true);
                },
                k_refused_request_wait);
            return;
        }
        // A forced close asked while it was paused goes now.
        if (!s->closed && !s->closing && s->close_requested && s->close_force && !s->created_reported) {
            do_close(s);
            return;
        }
        step(std::move(r));
    });
}

void Profile::close_uncreated(const std::shared_ptr<BrowserState>& state) {
    // A forced close does not wait for the creation to be reported, which
    // waits on the page's renderer: a renderer that is slow to start, or
    // never answers, would hold the close (and the browser's count) for as
    // long. Not asked of Chromium yet: it ends here; asked: its target is
    // closed as soon as createTarget names it.
    if (!state->create_started) {
        finish_close(state);
        return;
    }
    if (state->target_id.empty()) return;
    if (!state->waiting_resume) {
        do_close(state);
        return;
    }
    // Paused: closed once its resume is answered, or after a bound.
    core->post_delayed(
        [profile = weak_from_this(), weak = std::weak_ptr<BrowserState>(state)] {
            auto p = profile.lock();
            auto s = weak.lock();
            // A resumed one is closed by its resume's road (a refused one
            // never while its page's request is held, nor while a page waits
            // in window.open).
            if (!p || !s || s->closed || s->closing || !s->waiting_resume || p->refused_sessions.contains(s->session)) {
                return;
            }
            log::debug(k_browser_log, "browser {} was not resumed within {} ms; closing it", s->id,
                       k_resume_bound.count());
            p->do_close(s);
        },
        k_resume_bound);
}

namespace {

// A page target no browser claimed yet waits a while, then is closed: once
// no creation of ours is unanswered (a late answer may still claim it), and
// at the latest after k_unclaimed_hold_limit.
void expire_unclaimed_target(const std::weak_ptr<Profile>& weak, const std::string& target,
                             std::chrono::steady_clock::time_point held_since) {
    auto p = weak.lock();
    if (!p) return;
    auto it = p->unclaimed.find(target);
    if (it == p->unclaimed.end()) return;
    const auto held = std::chrono::steady_clock::now() - held_since;
    if (p->creations_unanswered > 0 && held < k_unclaimed_hold_limit) {
        p->core->post_delayed([weak, target, held_since] { expire_unclaimed_target(weak, target, held_since); },
                              std::max(p->core->settings.unclaimed_target_wait, k_unclaimed_recheck));
        return;
    }
    p->unclaimed.erase(it);
    log::debug(k_browser_log, "target {} was claimed by no browser within {:g} s, closing it", target,
               std::chrono::duration<double>(p->core->settings.unclaimed_target_wait).count());
    p->queue_close_target(target);
}

// The page a full browser (not the headless shell) opens as it starts stays
// open, unseen: when its last page closes, the full browser ends its session
// and the session cookies with it, even though the process runs on.
bool keep_first_page(Profile& profile, const std::string& target, const std::string& session, bool waiting) {
    if (profile.state != Profile::State::starting || !profile.first_page.empty() || is_headless_shell(profile.binary)) {
        return false;
    }
    profile.first_page = target;
    if (waiting) {
        profile.send(
            "Runtime.runIfWaitingForDebugger", nullptr, session, [](DevToolsResult) {},
            std::chrono::milliseconds(5000));
    }
    return true;
}

void hold_unclaimed_target(Profile& profile, const std::string& target, const Json& params) {
    profile.unclaimed[target] = params;
    profile.core->post_delayed([weak = profile.weak_from_this(), target,
                                since =
                                    std::chrono::steady_clock::now()] { expire_unclaimed_target(weak, target, since); },
                               profile.core->settings.unclaimed_target_wait);
}

}  // namespace

void Profile::on_attached(const Json& params) {
    const std::string session = params.value("sessionId", "");
    const auto info = params.value("targetInfo", Json::object());
    const std::string target = info.value("targetId", "");
    const bool waiting = params.value("waitingForDebugger", false);
    if (attach_extension_target(*this, params)) return;
    if (info.value("type", "") != "page") {
        if (attach_notification_worker(*this, params)) return;
        // Bounded: the full Chromium's toolbar targets of a window that
        // closes at once never answer it, and each such reply would wait
        // for the process's life.
        if (waiting) {
            send(
                "Runtime.runIfWaitingForDebugger", nullptr, session, [](DevToolsResult) {},
                std::chrono::milliseconds(5000));
        }
        return;
    }
    if (auto it = by_target.find(target); it != by_target.end()) {
        if (it->second->session.empty() && !it->second->closing) claim(it->second, session);
        return;
    }
    if (helper_targets.contains(target)) {
        attach_helper(target, session);
        return;
    }
    if (attach_icon_page(target, session)) return;
    const std::string opener = info.value("openerId", "");
    if (opener.empty()) {
        // Ours, before createTarget's answer came; or one Chromium made for
        // a modified click (Ctrl-, middle- or shift-click), which nothing of
        // ours will claim and which would stay paused for ever.
        if (keep_first_page(*this, target, session, waiting)) return;
        hold_unclaimed_target(*this, target, params);
        return;
    }
    if (waiting) {
        paused_popups[session] = std::chrono::steady_clock::now();
        last_popup_step = paused_popups[session];
    }
    auto it = by_target.find(opener);
    if (it == by_target.end() || !it->second->created_reported || it->second->closed) {
        refuse_paused_target(target, session);
        return;
    }
    auto opener_state = it->second;
    if (!opener_state->opened_windows.empty()) {
        Json opened = std::move(opener_state->opened_windows.front());
        opener_state->opened_windows.erase(opener_state->opened_windows.begin());
        decide_popup(opener_state, params, opened);
        return;
    }
    // Its URL comes with the opener's Page.windowOpen; without one soon, the
    // pop-up is decided on what is known.
    opener_state->waiting_popups.push_back(params);
    std::weak_ptr<BrowserState> weak = opener_state;
    core->post_delayed(
        [this, weak, target] {
            auto s = weak.lock();
            if (!s || s->closed) return;
            for (auto w = s->waiting_popups.begin(); w != s->waiting_popups.end(); ++w) {
                if ((*w)["targetInfo"].value("targetId", "") != target) continue;
                Json held = std::move(*w);
                s->waiting_popups.erase(w);
                decide_popup(s, held, Json());
                return;
            }
        },
        std::chrono::milliseconds(1000));
}

namespace {

// What the opener asked for: the address, a tab or a pop-up, whether the
// user's gesture opened it, and the pop-up's features.
struct PopupAsk {
    std::string url;
    WindowOpenDisposition disposition = WindowOpenDisposition::new_foreground_tab;
    bool user_gesture = true;
    std::optional<PopupFeatures> features;
};

PopupAsk popup_ask_of(const Json& params, const Json& opened) {
    PopupAsk ask;
    ask.url = params["targetInfo"].value("url", "");
    if (opened.is_object()) {
        ask.url = opened.value("url", ask.url);
        ask.user_gesture = opened.value("userGesture", true);
        // Pop-up features (a size, "popup") leave the toolbar out; a plain
        // window.open asks for one, as a tab has.
        const auto features_array = opened.value("windowFeatures", Json::array());
        const bool toolbar =
            features_array.is_array() && std::any_of(features_array.begin(), features_array.end(), [](const Json& f) {
                return f.is_string() && f.get<std::string>() == "toolbar";
            });
        if (!toolbar) ask.disposition = WindowOpenDisposition::new_popup;
        ask.features = popup_features(features_array);
    }
    return ask;
}

}  // namespace

void Profile::decide_popup(const std::shared_ptr<BrowserState>& opener_state, const Json& params, const Json& opened) {
    const std::string session = params.value("sessionId", "");
    const std::string target = params["targetInfo"].value("targetId", "");
    auto [url, disposition, user_gesture, features] = popup_ask_of(params, opened);
    auto h = client_handlers(opener_state->client);
    BrowserSettings popup_settings;
    auto shared_core = core->shared_from_this();
    if (!h.life_span || h.life_span->on_before_popup(browser_facade(shared_core, opener_state),
                                                     main_frame_of(shared_core, opener_state), url, "", disposition,
                                                     user_gesture, popup_settings)) {
        log::debug(k_browser_log, "pop-up of browser {} refused: {}", opener_state->id, url);
        refuse_paused_target(target, session);
        return;
    }
    // Allowed: a browser with the opener's client, offered to the opener's
    // view delegate before its creation is reported.
    auto opener_view = bound_browser_view(shared_core, opener_state, nullptr);
    RefPtr<Client> popup_client = opener_state->client;
    RefPtr<BrowserViewDelegate> popup_delegate;
    if (opener_state->view_delegate) {
        popup_delegate = opener_state->view_delegate->get_delegate_for_popup_browser_view(opener_view, popup_settings,
                                                                                          popup_client, false);
    }
    auto popup = std::make_shared<BrowserState>();
    popup->id = core->next_browser_id.fetch_add(1);
    popup->client = popup_client;
    popup->context = opener_state->context;
    popup->profile = weak_from_this();
    popup->is_popup = true;
    popup->bounds = opener_state->bounds;
    popup->generation = generation;
    popup->create_started = true;
    popup->target_id = target;
    popup->view_delegate = popup_delegate;
    if (disposition == WindowOpenDisposition::new_popup) popup->popup_features = features.value_or(PopupFeatures{});
    // Chromium loads it by itself once resumed: kept for the request policy only.
    popup->initial_url = url;
    by_target[target] = popup;
    live.insert(popup);
    core->browsers.fetch_add(1);
    // Resumed only once the opener's delegate has placed it: one it refuses
    // (a tab over its pop-up limit) is closed before its page starts. A
    // refused pop-up that ran first loaded its page in the opener's renderer
    // and closed there mid-load, and under load each such close held the
    // opener's next window.open for seconds.
    auto resume = [this, weak = std::weak_ptr<BrowserState>(popup), session, step = claim_paused(popup, session)] {
        auto s = weak.lock();
        if (!s || s->closed) {
            resume_popup(session);
            return;
        }
        resume_claimed(s, session, step, s->close_requested || s->closing);
    };
    auto popup_view = bound_browser_view(shared_core, popup, popup_delegate);
    auto opener_delegate = opener_state->view_delegate;
    // After the delegate's own posts, such as the close of a refused one.
    if (opener_delegate && opener_delegate->on_popup_browser_view_created(opener_view, popup_view, false)) {
        core->post(std::move(resume));
        return;
    }
    // Declined: a window of the engine's own.
    if (auto window = make_window(shared_core, nullptr)) window->add_child_view(popup_view);
    core->post(std::move(resume));
}

void Profile::attach_helper(const std::string& target, const std::string& session) {
    auto it = helper_targets.find(target);
    if (it == helper_targets.end()) return;
    it->second.session = session;
    send("Fetch.enable", Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Response"}}})}},
         session);
    send("Runtime.runIfWaitingForDebugger", nullptr, session);
    // A navigation that fails before any answer (a redirect loop, a refused
    // connection) ends the helper at once rather than at its bound.
    std::weak_ptr<Profile> weak = weak_from_this();
    send("Page.navigate", Json{{"url", it->second.url}}, session, [weak, target](DevToolsResult r) {
        auto self = weak.lock();
        if (!self || !r || !r->is_object()) return;
        auto helper = self->helper_targets.find(target);
        if (helper == self->helper_targets.end()) return;
        const std::string error = r->value("errorText", "");
        if (r->value("isDownload", false)) helper->second.downloading = true;
        if (error.empty() || helper->second.downloading) return;
        const auto requester = helper->second.requester;
        const std::string url = helper->second.url;
        self->helper_targets.erase(helper);
        log::warn(k_browser_log, "start_download: the page failed ({}); no download", error);
        announce_failed_download(*self, requester, url);
        self->send("Target.closeTarget", Json{{"targetId", target}}, std::nullopt);
        self->check_idle();
    });
}

void Profile::claim(const std::shared_ptr<BrowserState>& state, const std::string& session) {
    resume_claimed(state, session, claim_paused(state, session), false);
}

bool Profile::measuring_insets() const {
    auto measurer = insets_measurer.lock();
    return measurer && !measurer->closed && !window_insets;
}

void Profile::apply_held_viewports() {
    for (const auto& b : std::vector<std::shared_ptr<BrowserState>>(live.begin(), live.end())) {
        if (!b->closed && b->bounds.width > 0 && b->bounds.height > 0) set_viewport(b, b->bounds);
    }
}

namespace {
// The full browser's window keeps its (unseen) toolbars above the page, so
// the page would get less than the view's bounds; its windows are made
// larger by what the process's first window measures, and the page's
// viewport is the view's bounds as on the headless shell, whose window is
// all page. The first window is measured at the size it was made with, and
// every resize of the profile waits until it answered: on two busy cores the
// first resize often came first. Nor is its page laid out at that size at
// once (under load it still reads the default window's size for a while),
// so the strip counts once two readings a moment apart agree.
constexpr int k_insets_reads = 40;
constexpr std::string_view k_insets_world = "bc-window-strip";
constexpr std::chrono::milliseconds k_insets_read_gap{100};

void read_window_insets(std::weak_ptr<Profile> weak_profile, std::weak_ptr<BrowserState> weak, std::string session,
                        int reads_left, std::optional<std::pair<int, int>> last);

// Whatever the answer, the windows that waited get their bounds (grown
// when it measured, as they are when it did not: the next window measures).
void finish_window_insets(const std::weak_ptr<Profile>& weak_profile, const std::weak_ptr<BrowserState>& weak,
                          std::optional<std::pair<int, int>> insets) {
    auto p = weak_profile.lock();
    if (!p || p->insets_measurer.lock() != weak.lock()) return;
    p->insets_measurer.reset();
    if (insets) {
        p->window_insets = insets;
        log::debug(k_browser_log, "the window strip of {} is {} x {}", p->folder.string(), insets->first,
                   insets->second);
    } else {
        log::warn(k_browser_log, "the window strip of {} could not be measured", p->folder.string());
    }
    p->apply_held_viewports();
}

// The strip is the window's size less the page's. Two readings alike end
// the measure; otherwise another read follows after a gap, while reads are
// left.
void judge_window_insets(const std::shared_ptr<Profile>& p, const std::weak_ptr<Profile>& weak_profile,
                         const std::weak_ptr<BrowserState>& weak, const std::string& session, int reads_left,
                         std::optional<std::pair<int, int>> last, int width, int height, const DevToolsResult& size) {
    int page_width = 0, page_height = 0;
    if (size) {
        const std::string text = size->value("result", Json::object()).value("value", "");
        (void)std::sscanf(text.c_str(), "%d %d", &page_width, &page_height);
    }
    const int dx = width - page_width, dy = height - page_height;
    // Toolbars are a strip of the window, never most of it.
    std::optional<std::pair<int, int>> reading;
    if (page_width > 0 && page_height > 0 && dx >= 0 && dy >= 0 && dx <= 200 && dy <= 200) {
        reading = std::pair{dx, dy};
    }
    if (reading && reading == last) {
        finish_window_insets(weak_profile, weak, reading);
        return;
    }
    if (reads_left <= 1) {
        finish_window_insets(weak_profile, weak, std::nullopt);
        return;
    }
    p->core->post_delayed([weak_profile, weak, session, reads_left,
                           reading] { read_window_insets(weak_profile, weak, session, reads_left - 1, reading); },
                          k_insets_read_gap);
}

// The page's own size, scroll bars included, read in a world of ours (the
// page's scripts cannot change what it says).
void read_page_size(const std::shared_ptr<Profile>& p, const std::shared_ptr<BrowserState>& s,
                    std::weak_ptr<Profile> weak_profile, std::weak_ptr<BrowserState> weak, std::string session,
                    int reads_left, std::optional<std::pair<int, int>> last, int width, int height) {
    const Json create{{"frameId", s->target_id}, {"worldName", std::string(k_insets_world)}};
    p->send("Page.createIsolatedWorld", create, session,
            [weak_profile, weak, session, reads_left, last, width, height](DevToolsResult world) {
                auto s = weak.lock();
                auto p = weak_profile.lock();
                if (!s || !p || s->closed) {
                    finish_window_insets(weak_profile, weak, std::nullopt);
                    return;
                }
                const Json evaluate{{"expression", "innerWidth + ' ' + innerHeight"},
                                    {"contextId", world ? world->value("executionContextId", 0) : 0},
                                    {"returnByValue", true}};
                p->send("Runtime.evaluate", evaluate, session,
                        [weak_profile, weak, session, reads_left, last, width, height](DevToolsResult size) {
                            auto s = weak.lock();
                            auto p = weak_profile.lock();
                            if (!s || !p || s->closed) {
                                finish_window_insets(weak_profile, weak, std::nullopt);
                                return;
                            }
                            judge_window_insets(p, weak_profile, weak, session, reads_left, last, width, height, size);
                        });
            });
}

void read_window_insets(std::weak_ptr<Profile> weak_profile, std::weak_ptr<BrowserState> weak, std::string session,
                        int reads_left, std::optional<std::pair<int, int>> last) {
    auto p = weak_profile.lock();
    auto s = weak.lock();
    if (!p || !s) return;
    if (s->closed || p->insets_measurer.lock() != s) {
        finish_window_insets(weak_profile, weak, std::nullopt);
        return;
    }
    p->send("Browser.getWindowForTarget", Json{{"targetId", s->target_id}}, std::nullopt,
            [weak_profile, weak, session, reads_left, last](DevToolsResult window) {
                auto s = weak.lock();
                auto p = weak_profile.lock();
                if (!s || !p) return;
                if (!window || s->closed) {
                    finish_window_insets(weak_profile, weak, std::nullopt);
                    return;
                }
                s->window_id = window->value("windowId", 0);
                const Json outer = window->value("bounds", Json::object());
                const int width = outer.value("width", 0), height = outer.value("height", 0);
                read_page_size(p, s, weak_profile, weak, session, reads_left, last, width, height);
            });
}

void measure_window_insets(Profile& profile, const std::shared_ptr<BrowserState>& state, const std::string& session) {
    if (profile.window_insets || state->is_popup) return;
    if (is_headless_shell(profile.binary)) {
        profile.window_insets = std::pair{0, 0};
        return;
    }
    // One window measures at a time; it was chosen at its creation.
    if (profile.insets_measurer.lock() != state) return;
    read_window_insets(profile.weak_from_this(), state, session, k_insets_reads, std::nullopt);
}
}  // namespace

std::function<void(DevToolsResult)> Profile::claim_paused(const std::shared_ptr<BrowserState>& state,
                                                          const std::string& session) {
    state->session = session;
    note_main_document(*this, *state);
    state->waiting_resume = true;
    // Input held for the page this session replaces is not this page's.
    state->focus_change = 0;
    state->held_input.clear();
    state->input_calls.clear();
    state->key_calls.clear();
    by_session[session] = state;
    send("Page.enable", Json::object(), session);
    send("Network.enable", Json::object(), session);
    send("Runtime.enable", Json::object(), session);
    // With Runtime on, Chromium walks the stack for every console call and
    // thrown exception to describe it; nothing here reads those traces, and
    // the walk is a good part of what a page's console line costs it.
    send("Runtime.setMaxCallStackSizeToCapture", Json{{"size", 0}}, session);
    send("Inspector.enable", Json::object(), session);
    send("Runtime.addBinding", Json{{"name", std::string(k_binding_name)}}, session);
    send("Runtime.addBinding", Json{{"name", std::string(k_title_binding)}}, session);
    send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", std::string(k_mute_hook)}}, session);
    watch_icons(*this, session);
    // The prompt script wraps the requesting calls before the notification
    // script takes Notification over: keep this order.
    watch_permissions(*this, session);
    watch_audio(*this, state, session);
    watch_logins(*this, state, session);
    watch_context_menus(*this, session);
    watch_notifications(*this, session);
    if (!user_agent.empty()) send("Emulation.setUserAgentOverride", Json{{"userAgent", user_agent}}, session);
    if (state->muted) ChromiumHost::apply_mute(*this, state);
    if (state->focus) send("Emulation.setFocusEmulationEnabled", Json{{"enabled", true}}, session);
    // file chooser
    enable_file_chooser(*this, session);
    measure_window_insets(*this, state, session);
    auto remaining = std::make_shared<int>(2);
    std::weak_ptr<BrowserState> weak = state;
    auto step = [this, weak, remaining](DevToolsResult) {
        auto s = weak.lock();
        // A browser closed meanwhile reports its creation with its close.
        if (!s || s->closed || s->closing) return;
        if (--*remaining == 0) report_created(s);
    };
    state->attach_pending = true;
    send("Target.attachToTarget", Json{{"targetId", state->target_id}, {"flatten", true}}, std::nullopt,
         [this, weak, step](DevToolsResult r) mutable {
             if (auto s = weak.lock()) {
                 s->attach_pending = false;
                 auto early = std::exchange(s->before_attach, {});
                 if (r) {
                     s->app_session = r->value("sessionId", "");
                     by_app_session[s->app_session] = s;
                     ChromiumHost host(core->shared_from_this(), s);
                     for (const auto& message : early) {
                         if (!host.send_dev_tools_message(message))
                             log::debug(k_browser_log, "a DevTools message held for the attach was not sent");
                     }
                 }
             }
             step(std::move(r));
         });
    // A pop-up's first document is requested as soon as its target runs: its
    // tab's policy (agent, cancelled types) goes first.
    if (state->is_popup) apply_request_policy(state, session);
    return step;
}

namespace {

// The probe of each resource type: the names Chromium's Fetch filter takes
// for it, and the types its paused requests carry. Chromium refuses a whole
// filter that names a type it does not filter by ("Prefetch", "Manifest" and
// "TextTrack" among them), so only names it takes are sent. A prefetch is
// paused as a "Fetch" (reported as "Other" elsewhere) with a prefetch
// purpose header. Chromium has no type for favicons: the favicon type is
// never asked.
struct ProbeType {
    ResourceType type;
    std::vector<std::string_view> filter;
    std::vector<std::string_view> paused;
};

const std::vector<ProbeType>& probe_types() {
    static const std::vector<ProbeType> types = {
        {ResourceType::main_frame, {"Document"}, {"Document"}},
        {ResourceType::stylesheet, {"Stylesheet"}, {"Stylesheet"}},
        {ResourceType::script, {"Script"}, {"Script"}},
        {ResourceType::image, {"Image"}, {"Image"}},
        {ResourceType::font_resource, {"Font"}, {"Font"}},
        {ResourceType::media, {"Media"}, {"Media"}},
        {ResourceType::prefetch, {"Fetch", "Other"}, {"Prefetch"}},
        {ResourceType::xhr, {"XHR", "Fetch", "EventSource"}, {"XHR", "Fetch", "EventSource"}},
        {ResourceType::ping, {"Ping"}, {"Ping"}},
        {ResourceType::csp_report, {"CSPViolationReport"}, {"CSPViolationReport"}},
        {ResourceType::sub_resource, {"Other"}, {"Manifest", "TextTrack", "Other"}},
    };
    return types;
}

bool prefetch_purpose(const Json& headers) {
    if (!headers.is_object()) return false;
    for (const auto& [name, value] : headers.items()) {
        const std::string lowered = ascii_lowered(name);
        if ((lowered == "sec-purpose" || lowered == "purpose") && value.is_string() &&
            ascii_lowered(value.get<std::string>()).find("prefetch") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The type of a request Chromium paused (Fetch.requestPaused).
ResourceType paused_type(const Json& params) {
    if (prefetch_purpose(params.value("request", Json::object()).value("headers", Json::object()))) {
        return ResourceType::prefetch;
    }
    const std::string type = params.value("resourceType", "Other");
    for (const auto& probe : probe_types()) {
        if (std::find(probe.paused.begin(), probe.paused.end(), type) != probe.paused.end()) return probe.type;
    }
    return ResourceType::sub_resource;
}

}  // namespace

void Profile::apply_request_policy(const std::shared_ptr<BrowserState>& state, const std::string& session) {
    // The profile's agent is already set (claim): only an override is sent.
    std::string agent;
    std::set<std::string_view> filter;
    auto h = client_handlers(state->client);
    auto shared_core = core->shared_from_this();
    auto browser = browser_facade(shared_core, state);
    auto frame = main_frame_of(shared_core, state);
    const std::string& url = state->initial_url;
    auto resource = h.request ? h.request->get_resource_request_handler(browser, frame, url, true, false) : nullptr;
    state->cancelled_types.clear();
    for (const auto& probe : resource ? probe_types() : std::vector<ProbeType>{}) {
        ResourceRequest request;
        request.url = url;
        request.resource_type = probe.type;
        if (!resource->on_before_resource_load(browser, frame, request)) {
            state->cancelled_types.insert(probe.type);
            filter.insert(probe.filter.begin(), probe.filter.end());
        } else if (probe.type == ResourceType::main_frame && !request.user_agent.empty()) {
            agent = request.user_agent;
        }
    }
    if (!agent.empty()) send("Emulation.setUserAgentOverride", Json{{"userAgent", agent}}, session);
    if (filter.empty()) return;
    Json patterns = Json::array();
    for (const auto type : filter) {
        patterns.push_back(Json{{"urlPattern", "*"}, {"resourceType", std::string(type)}, {"requestStage", "Request"}});
    }
    send("Fetch.enable", Json{{"patterns", std::move(patterns)}}, session, [id = state->id](DevToolsResult r) {
        if (!r) log::warn(k_browser_log, "browser {}: its requests are not filtered: {}", id, r.error().message);
    });
}

void Profile::report_created(const std::shared_ptr<BrowserState>& state) {
    if (state->created_reported) return;
    state->created_reported = true;
    auto shared_core = core->shared_from_this();
    auto browser = browser_facade(shared_core, state);
    auto h = client_handlers(state->client);
    if (h.life_span) h.life_span->on_after_created(browser);
    if (state->after_created) {
        auto after = std::move(state->after_created);
        state->after_created = nullptr;
        after(browser);
    }
    if (state->closed) return;
    if (state->close_requested) {
        do_close(state);
        return;
    }
    // After on_after_created, the first of a browser's callbacks, and before
    // its first navigation, which the session carries out in order after it.
    if (state->is_popup) return;
    extension_tab_added(*this);
    apply_request_policy(state, state->session);
    if (!state->initial_url.empty()) navigate(state, state->initial_url, TransitionType::explicit_load);
}

void Profile::navigate(const std::shared_ptr<BrowserState>& state, const std::string& url, TransitionType transition) {
    if (state->session.empty()) return;
    if (before_browse_cancels(*this, state, url)) return;
    state->next_transition = transition;
    state->error_reported = false;
    state->asked = BrowserState::AskedNavigation{"Page.navigate", Json{{"url", url}}, false, std::nullopt};
    send_navigate(state, url);
}

namespace {
// The browser's own pages (settings, flags, version and the like): the
// headless shell has none, and the full browser's are no web pages for a tab.
bool is_engine_page(std::string_view url) {
    const std::string scheme = ascii_lowered(std::string(url.substr(0, std::min(url.find(':'), std::size_t{32}))));
    return scheme == "chrome" || scheme == "chrome-untrusted" || scheme == "chrome-search";
}
}  // namespace

void Profile::send_navigate(const std::shared_ptr<BrowserState>& state, const std::string& url) {
    std::weak_ptr<BrowserState> weak = state;
    auto answered = [this, weak, url](DevToolsResult r) {
        auto s = weak.lock();
        if (!s || s->closed || s->error_reported) return;
        std::string text;
        int code = 0;
        if (!r) {
            text = "net::ERR_INVALID_URL";
            code = net_error_code(text);
        } else if (auto e = r->find("errorText"); e != r->end() && e->is_string() && !e->get<std::string>().empty()) {
            text = e->get<std::string>();
            code = net_error_code(text);
        } else {
            return;
        }
        s->error_reported = true;
        note_navigation_end(*s, text == "net::ERR_ABORTED");
        auto h = client_handlers(s->client);
        auto shared_core = core->shared_from_this();
        tell_certificate_error(h, browser_facade(shared_core, s), code, url);
        if (h.load)
            h.load->on_load_error(browser_facade(shared_core, s), main_frame_of(shared_core, s), code, text, url);
        if (!r) {
            // Refused before it began: a loading state is reported only when
            // one was.
            bool was_loading;
            {
                std::lock_guard lock(s->mutex);
                was_loading = std::exchange(s->loading, false);
            }
            if (was_loading) loading_state(*this, s);
        }
    };
    // Refused before it begins on both binaries, as an invalid URL.
    if (is_engine_page(url)) {
        core->post([weak_profile = weak_from_this(), answered = std::move(answered)]() mutable {
            if (weak_profile.lock())
                answered(std::unexpected(DevToolsError{DevToolsFailure::Protocol, 0, "an engine page"}));
        });
        return;
    }
    send("Page.navigate", Json{{"url", url}}, state->session, std::move(answered));
}

void Profile::do_close(const std::shared_ptr<BrowserState>& state) {
    log::debug(k_browser_log, "closing browser {} (target {}, force {})", state->id, state->target_id,
               state->close_force);
    state->closing = true;
    send_close(state, CloseSend::first);
}

void Profile::send_close(const std::shared_ptr<BrowserState>& state, CloseSend which) {
    std::weak_ptr<BrowserState> weak = state;
    if (which == CloseSend::first && !state->target_id.empty()) {
        queue_close(
            state->target_id,
            [this, weak] {
                auto s = weak.lock();
                if (!s || s->closed) {
                    close_done(s ? s->target_id : close_in_flight);
                    return;
                }
                s->close_sent = true;
                send_close(s, CloseSend::queued);
            },
            state->is_popup && !state->created_reported);
        return;
    }
    const bool first = which != CloseSend::again;
    auto after = [this, weak, first](DevToolsResult r) {
        auto s = weak.lock();
        if (!s || s->closed) return;
        if (!r) {
            close_done(s->target_id);
            finish_close(s);
            return;
        }
        if (!first || !s->close_force) return;
        // A forced close that Chromium accepted ends the browser even when the
        // target's destruction is never reported (seen on a re-created folder).
        // The target is asked once more, so that Chromium does not keep a page
        // that we no longer count.
        core->post_delayed(
            [this, weak] {
                auto b = weak.lock();
                if (!b || b->closed) return;
                log::debug(k_browser_log, "browser {} was not destroyed within 2000 ms of its close", b->id);
                send("Target.closeTarget", Json{{"targetId", b->target_id}}, std::nullopt);
                finish_close(b);
            },
            std::chrono::milliseconds(2000));
    };
    if (state->close_force || state->session.empty()) {
        send("Target.closeTarget", Json{{"targetId", state->target_id}}, std::nullopt, after);
    } else {
        send("Page.close", Json::object(), state->session, after);
    }
}

void Profile::finish_close(std::shared_ptr<BrowserState> state) {
    if (state->closed) return;
    auto shared_core = core->shared_from_this();
    auto browser = browser_facade(shared_core, state);
    auto h = client_handlers(state->client);
    if (!state->created_reported) {
        state->created_reported = true;
        if (h.life_span) h.life_span->on_after_created(browser);
        state->after_created = nullptr;
    }
    state->closed = true;
    {
        std::lock_guard lock(state->mutex);
        state->valid = false;
        state->loading = false;
        state->main_document.reset();
    }
    if (!state->target_id.empty()) by_target.erase(state->target_id);
    if (!state->session.empty()) by_session.erase(state->session);
    if (!state->app_session.empty()) by_app_session.erase(state->app_session);
    live.erase(state);
    dispose_own_context(*state);
    drop_source_reads(*state);
    drop_permission_waits(*state);
    core->browsers.fetch_sub(1);
    // favicons: downloads under way end with the browser, unanswered.
    auto image_callbacks = std::move(state->image_callbacks);
    image_callbacks.clear();
    log::debug(k_browser_log, "browser {} closed", state->id);
    end_unplaced_downloads(*this, state);
    if (h.life_span) h.life_span->on_before_close(browser);
    browser.reset();
    // What the browser held goes now: the client may hold the browser back.
    auto observers = std::move(state->observers);
    state->observers.clear();
    auto client = std::move(state->client);
    auto context = std::move(state->context);
    auto view_delegate = std::move(state->view_delegate);
    observers.clear();
    view_delegate.reset();
    client.reset();
    context.reset();
    // The window that measured went before it answered: the others wait no more.
    if (insets_measurer.lock() == state) {
        insets_measurer.reset();
        apply_held_viewports();
    }
    check_idle();
    restart_when_empty();
}

// The main frame's and sub-frames' loads: start, stop, commit, same-document
// moves and the load event.
namespace {

// A stop the caller asked for ends the load as an abort.
void report_stop_as_abort(const std::shared_ptr<BrowserState>& state, const BrowserEventView& view) {
    state->error_reported = true;
    std::string url;
    {
        std::lock_guard lock(state->mutex);
        url = state->url;
    }
    if (view.handlers.load) {
        view.handlers.load->on_load_error(browser_facade(view.core, state), main_frame_of(view.core, state),
                                          kErrAborted, "net::ERR_ABORTED", url);
    }
}

// The main frame stopped loading: the load ends (an abort is told first
// when a stop came after the commit); a sub frame's stop is its load end.
void frame_stopped_loading(Profile& profile, const std::shared_ptr<BrowserState>& state, const BrowserEventView& view) {
    const auto& [m, p, shared_core, h, main] = view;
    auto browser = [&] { return browser_facade(view.core, state); };
    const std::string frame = p.value("frameId", "");
    if (frame != main) {
        if (!h.load || !state->frame_ids.contains(frame)) return;
        // A document that did not come from the network (about:blank, srcdoc) counts as 200, as the main frame's
        // does.
        const auto it = state->sub_frames.find(frame);
        const std::string url = it == state->sub_frames.end() ? std::string() : it->second.url;
        const int status = it == state->sub_frames.end() || it->second.status == 0 ? 200 : it->second.status;
        h.load->on_load_end(browser(), frame_of(shared_core, state, frame, url), status);
        return;
    }
    // Read again once loading stopped: the commit's event can come before
    // Chromium cleared the tab's own action values.
    if (!state->is_popup) extension_tab_committed(profile);
    if (state->load_end_pending) {
        state->stop_pending = true;
        return;
    }
    if (std::exchange(state->stop_requested, false) && !state->load_ended && !state->error_reported) {
        // Stopped after the commit: Chromium reports no failure of its own.
        report_stop_as_abort(state, view);
    }
    finish_loading(profile, state);
}

// A frame committed a document: the main frame's address, history and
// load start; a sub frame's load start.
void frame_navigated(Profile& profile, const std::shared_ptr<BrowserState>& state, const BrowserEventView& view) {
    const auto& [m, p, shared_core, h, main] = view;
    auto browser = [&] { return browser_facade(view.core, state); };
    const auto frame = p.value("frame", Json::object());
    std::string url = frame.value("url", "") + frame.value("urlFragment", "");
    const std::string id = frame.value("id", "");
    if (id == main && p.value("type", "") != "BackForwardCacheRestore") {
        state->committed_status = state->doc_status;
        ++state->commits;
        state->load_ended = false;
    }
    if (id == main) {
        state->sub_frames.clear();  // the old document's frames went with it
        if (!state->is_popup) extension_tab_committed(profile);
    }
    if (url.starts_with("chrome-error://")) return;
    if (id != main) {
        if (state->frame_ids.contains(id)) {
            auto& sub = state->sub_frames[id];
            sub.url = url;
            sub.status = std::exchange(sub.answered, 0);
        }
        if (h.load) h.load->on_load_start(browser(), frame_of(shared_core, state, id, url), TransitionType::link);
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        state->url = url;
    }
    state->asked.reset();
    const auto transition = std::exchange(state->next_transition, TransitionType::link);
    if (h.load) h.load->on_load_start(browser(), main_frame_of(shared_core, state), transition);
    if (h.display) h.display->on_address_change(browser(), main_frame_of(shared_core, state), url);
    if (state->blank_entry == BrowserState::Blank::kept) state->blank_entry = BrowserState::Blank::to_drop;
    set_history(profile, state);
    if (state->closing && state->close_sent && state->close_resends < k_max_close_resends) {
        // Chromium answers a close that comes between a navigation's
        // response and its commit with success, then drops it with the
        // document the commit replaces: the page would live on. Asked
        // again of the document that committed.
        ++state->close_resends;
        log::debug(k_browser_log, "browser {} committed a document after its close; closing it again", state->id);
        profile.send_close(state, Profile::CloseSend::again);
    }
}

// The document's load event: the load ends once its title is made sure of
// (a stop that completed the document is the abort the caller asked for).
void load_event_fired(Profile& profile, const std::shared_ptr<BrowserState>& state, const BrowserEventView& view) {
    if (std::exchange(state->stop_requested, false) && !state->load_ended && !state->error_reported) {
        // A stop completes the document and fires its load event: that is
        // the abort the caller asked for, not a load that ended.
        state->load_ended = true;
        report_stop_as_abort(state, view);
        finish_loading(profile, state);
        return;
    }
    // The title is made sure of first: a page's title need not change
    // after our hook was installed. Never waited for long: the load end
    // must not hang on a page that does not answer.
    state->load_end_pending = true;
    state->load_ended = true;
    std::weak_ptr<BrowserState> weak = state;
    const int status = state->committed_status ? state->committed_status : 200;
    const auto commits = state->commits;
    profile.send(
        "Runtime.evaluate", Json{{"expression", "document.title"}, {"returnByValue", true}, {"silent", true}},
        state->session,
        [self = &profile, weak, status, commits](DevToolsResult r) {
            auto s = weak.lock();
            if (!s || s->closed) return;
            if (s->commits != commits) {
                // A newer document committed meanwhile: this end is not its.
                s->load_end_pending = false;
                if (std::exchange(s->stop_pending, false)) finish_loading(*self, s);
                return;
            }
            auto shared = self->core->shared_from_this();
            auto hs = client_handlers(s->client);
            auto b = browser_facade(shared, s);
            if (r) {
                const auto value = (*r)["result"].value("value", Json());
                if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
                    std::string title(capped_title(value.get_ref<const std::string&>()));
                    if (title != s->title) {
                        s->title = std::move(title);
                        if (hs.display) hs.display->on_title_change(b, s->title);
                    }
                }
            }
            if (hs.display) hs.display->on_loading_progress_change(b, 1.0);
            if (hs.load) hs.load->on_load_end(b, main_frame_of(shared, s), status);
            deliver_pending_icons(shared, s);
            s->load_end_pending = false;
            if (std::exchange(s->stop_pending, false)) finish_loading(*self, s);
        },
        std::chrono::milliseconds(2000));
}

}  // namespace

bool Profile::load_event(const std::shared_ptr<BrowserState>& state, const BrowserEventView& view) {
    const auto& [m, p, shared_core, h, main] = view;
    auto browser = [&] { return browser_facade(view.core, state); };
    if (m == "Page.frameStartedLoading") {
        if (p.value("frameId", "") != main) return true;
        ++state->load_starts;
        state->load_ended = false;
        // A finish still waiting for the previous load's end is not this load's.
        state->stop_pending = false;
        {
            std::lock_guard lock(state->mutex);
            if (state->loading) return true;
            state->loading = true;
        }
        state->stop_requested = false;
        loading_state(*this, state);
    } else if (m == "Page.frameStoppedLoading") {
        frame_stopped_loading(*this, state, view);
    } else if (m == "Page.frameNavigated") {
        frame_navigated(*this, state, view);
    } else if (m == "Page.navigatedWithinDocument") {
        if (p.value("frameId", "") != main) return true;
        const std::string url = p.value("url", "");
        {
            std::lock_guard lock(state->mutex);
            state->url = url;
        }
        state->asked.reset();
        if (h.display) h.display->on_address_change(browser(), main_frame_of(shared_core, state), url);
        set_history(*this, state);
    } else if (m == "Page.loadEventFired") {
        load_event_fired(*this, state, view);
    } else {
        return false;
    }
    return true;
}

// The document requests' answers and failures, and the requests the filter
// paused.
bool Profile::network_event(const std::shared_ptr<BrowserState>& state, const BrowserEventView& view) {
    const auto& [m, p, shared_core, h, main] = view;
    auto browser = [&] { return browser_facade(view.core, state); };
    if (m == "Network.requestWillBeSent") {
        if (p.value("type", "") != "Document" || p.value("frameId", "") != main) return true;
        state->doc_request = p.value("requestId", "");
        state->doc_url = p.value("request", Json::object()).value("url", "");
        state->doc_status = 0;
        state->error_reported = false;
    } else if (m == "Network.responseReceived") {
        const int status = p.value("response", Json::object()).value("status", 0);
        if (p.value("requestId", "") == state->doc_request) {
            state->doc_status = status;
            return true;
        }
        // A sub-frame's document: its status is the frame's once it commits.
        const std::string frame = p.value("frameId", "");
        if (p.value("type", "") == "Document" && frame != main && state->frame_ids.contains(frame)) {
            state->sub_frames[frame].answered = status;
        }
    } else if (m == "Network.loadingFailed") {
        if (p.value("requestId", "") != state->doc_request || state->error_reported) return true;
        state->error_reported = true;
        note_navigation_end(*state, p.value("canceled", false));
        const std::string text =
            p.value("canceled", false) ? "net::ERR_ABORTED" : p.value("errorText", "net::ERR_FAILED");
        tell_certificate_error(h, browser(), net_error_code(text), state->doc_url);
        if (h.load) {
            h.load->on_load_error(browser(), main_frame_of(shared_core, state), net_error_code(text), text,
                                  state->doc_url);
        }
    } else if (m == "Fetch.requestPaused") {
        // Every request of a refused pop-up is failed; else the filter
        // paused a type the policy cancels, or one of its name that it keeps.
        const std::string request = p.value("requestId", "");
        if (refused_sessions.contains(state->session) || state->cancelled_types.contains(paused_type(p))) {
            fail_paused_request(request, state->session);
        } else {
            send("Fetch.continueRequest", Json{{"requestId", request}}, state->session);
        }
    } else {
        return false;
    }
    return true;
}

// What a page asks of its browser (new windows, file choosers, dialogs), its
// frames coming and going, its renderer's end and the session's.
namespace {

// The renderer ended: loading stops, and what was asked of a document that
// had not committed is asked once more (not when it was aborted a while
// before the end).
void renderer_crashed(Profile& profile, const std::shared_ptr<BrowserState>& state, const BrowserEventView& view) {
    const ClientHandlers& h = view.handlers;
    auto browser = [&] { return browser_facade(view.core, state); };
    {
        std::lock_guard lock(state->mutex);
        state->loading = false;
    }
    log::warn(k_browser_log, "the renderer of browser {} ended", state->id);
    drop_source_reads(*state);
    forget_source_world(*state, 0);
    if (h.request)
        h.request->on_render_process_terminated(browser(), TerminationStatus::crashed, -1, "the renderer ended");
    if (state->closed || state->closing || !state->asked || state->asked->retried) return;
    if (state->asked->aborted_at &&
        std::chrono::steady_clock::now() - *state->asked->aborted_at > k_abort_before_crash) {
        state->asked.reset();
        return;
    }
    state->asked->retried = true;
    log::info(k_browser_log, "browser {}: its renderer ended before {} committed; asked again", state->id,
              state->asked->method);
    state->error_reported = false;
    if (state->asked->method == "Page.navigate") {
        profile.send_navigate(state, state->asked->params.value("url", ""));
    } else {
        profile.send(state->asked->method, state->asked->params, state->session);
    }
}

}  // namespace

bool Profile::page_event(const std::shared_ptr<BrowserState>& state, const BrowserEventView& view) {
    const auto& [m, p, shared_core, h, main] = view;
    auto browser = [&] { return browser_facade(view.core, state); };
    if (m == "Page.frameRequestedNavigation") {
        const std::string url = p.value("url", "");
        const std::string disposition = p.value("disposition", "");
        auto frame = frame_of(shared_core, state, p.value("frameId", ""), "");
        if (disposition == "newTab" || disposition == "newWindow") {
            // Chromium does not tell a foreground from a background tab.
            const auto asked =
                disposition == "newTab" ? WindowOpenDisposition::new_background_tab : WindowOpenDisposition::new_window;
            if (h.request) (void)h.request->on_open_urlfrom_tab(browser(), frame, url, asked, true);
        } else if (disposition == "currentTab" && !engine_loads_scheme(url)) {
            (void)execute_external_protocol(state->client, browser(), frame, url);
        }
    } else if (m == "Page.windowOpen") {
        if (!state->waiting_popups.empty()) {
            Json held = std::move(state->waiting_popups.front());
            state->waiting_popups.erase(state->waiting_popups.begin());
            decide_popup(state, held, p);
        } else if (state->opened_windows.size() < 16) {
            state->opened_windows.push_back(p);
        }
    } else if (m == "Inspector.targetCrashed") {
        renderer_crashed(*this, state, view);
    } else if (m == "Page.fileChooserOpened") {
        // file chooser
        on_file_chooser_opened(*this, state, p);
    } else if (m == "Page.javascriptDialogOpening") {
        // There is no one to ask. A beforeunload dialog only comes of a close
        // or a navigation that we asked for (Chromium shows it only after a
        // user gesture), so it is let through.
        const std::string type = p.value("type", "");
        const bool accept = type == "alert" || type == "beforeunload";
        if (type == "beforeunload" && state->closing) {
            log::debug(k_browser_log, "beforeunload dialog of browser {} accepted during its close", state->id);
        } else {
            log::debug(k_browser_log, "{} dialog of browser {} {}", type, state->id, accept ? "accepted" : "dismissed");
        }
        send("Page.handleJavaScriptDialog", Json{{"accept", accept}}, state->session);
    } else if (m == "Page.frameAttached") {
        (void)state->frame_number(p.value("frameId", ""));
    } else if (m == "Page.frameDetached") {
        // Removed from its document for good (a "swap" moves it to a
        // process of its own and it lives on): its objects turn invalid and
        // the browser forgets it, so a page making frames does not grow us.
        if (p.value("reason", "remove") == "remove") {
            state->frame_ids.erase(p.value("frameId", ""));
            state->sub_frames.erase(p.value("frameId", ""));
        }
    } else if (m == "Inspector.detached") {
        finish_close(state);
    } else {
        return false;
    }
    return true;
}

// The page's script contexts and the messages of our bindings.
bool Profile::runtime_event(const std::shared_ptr<BrowserState>& state, const BrowserEventView& view) {
    const auto& [m, p, shared_core, h, main] = view;
    auto browser = [&] { return browser_facade(view.core, state); };
    if (m == "Runtime.executionContextCreated") {
        const auto ctx = p.value("context", Json::object());
        const auto aux = ctx.value("auxData", Json::object());
        if (aux.value("isDefault", false)) state->context_frames[ctx.value("id", 0)] = aux.value("frameId", "");
        if (aux.value("isDefault", false)) state->context_origins[ctx.value("id", 0)] = ctx.value("origin", "");
        // Every document has the icons' world (watch_icons): reads of its source use it too.
        if (!aux.value("isDefault", false) && ctx.value("name", "") == k_icon_world) {
            note_source_world(*state, aux.value("frameId", ""), ctx.value("id", 0));
        }
        note_main_document(*this, *state);
    } else if (m == "Runtime.executionContextDestroyed") {
        state->context_frames.erase(p.value("executionContextId", 0));
        state->context_origins.erase(p.value("executionContextId", 0));
        note_main_document(*this, *state);
        forget_source_world(*state, p.value("executionContextId", 0));
    } else if (m == "Runtime.executionContextsCleared") {
        state->context_frames.clear();
        state->context_origins.clear();
        note_main_document(*this, *state);
        forget_source_world(*state, 0);
    } else if (m == "Runtime.bindingCalled" && p.value("name", "") == k_title_binding) {
        const auto payload = p.find("payload");
        if (payload == p.end() || !payload->is_string()) return true;
        const std::string title(capped_title(payload->get_ref<const std::string&>()));
        if (title == state->title) return true;
        state->title = title;
        if (h.display) h.display->on_title_change(browser(), title);
    } else if (m == "Runtime.bindingCalled") {
        if (p.value("name", "") != k_binding_name) return true;
        const auto payload = p.find("payload");
        if (payload == p.end() || !payload->is_string()) return true;
        const auto& text = payload->get_ref<const std::string&>();
        if (text.size() > k_max_page_message) {
            log::warn(k_browser_log, "a page message of {} bytes from browser {} was dropped (more than {} bytes)",
                      text.size(), state->id, k_max_page_message);
            return true;
        }
        std::string frame = main;
        const int context = p.value("executionContextId", 0);
        if (auto it = state->context_frames.find(context); it != state->context_frames.end()) {
            frame = it->second;
        }
        // The origin of the document that posted, from its context: never
        // the frame's current URL, which may already be another page's.
        std::string origin;
        if (auto it = state->context_origins.find(context); it != state->context_origins.end()) origin = it->second;
        if (state->client) {
            state->client->on_page_message_received(browser(), frame_of(shared_core, state, frame, ""),
                                                    ProcessId::renderer, text, origin);
        }
    } else {
        return false;
    }
    return true;
}

// Each event goes to the first step that knows it.
void Profile::browser_event(const std::shared_ptr<BrowserState>& state, const DevToolsEvent& event) {
    auto shared_core = core->shared_from_this();
    if (icon_event(shared_core, state, event)) return;
    if (permission_event(shared_core, state, event)) return;
    if (audio_event(shared_core, state, event)) return;
    if (login_event(shared_core, state, event)) return;
    if (context_menu_event(*this, state, event)) return;
    if (notification_event(*this, state, event)) return;
    const BrowserEventView view{event.method, event.params, shared_core, client_handlers(state->client),
                                state->target_id};
    if (load_event(state, view)) return;
    if (network_event(state, view)) return;
    if (page_event(state, view)) return;
    (void)runtime_event(state, view);
}

// ---- Profile: downloads ---------------------------------------------------------

void Profile::download_event(const DevToolsEvent& event) {
    const auto& p = event.params;
    const std::string guid = p.value("guid", "");
    if (event.method == "Browser.downloadWillBegin") {
        const std::string frame = p.value("frameId", "");
        std::shared_ptr<BrowserState> owner;
        std::string original_url;
        bool asked_by_host = false;
        if (auto it = helper_targets.find(frame); it != helper_targets.end()) {
            owner = it->second.requester;
            original_url = it->second.url;
            asked_by_host = true;
            send("Target.closeTarget", Json{{"targetId", frame}}, std::nullopt);
            helper_targets.erase(it);
        }
        for (const auto& b : live) {
            if (owner) break;
            if (b->target_id == frame || b->frame_ids.contains(frame)) owner = b;
        }
        std::string url = p.value("url", "");
        if (original_url.empty()) original_url = url;
        (void)begin_download(owner, guid, std::move(url), std::move(original_url), p.value("suggestedFilename", ""),
                             asked_by_host, false);
        return;
    }
    if (event.method != "Browser.downloadProgress") return;
    auto it = downloads.find(guid);
    if (it == downloads.end() || it->second->ours) return;
    auto d = it->second;
    const std::string progress = p.value("state", "inProgress");
    {
        std::lock_guard lock(d->mutex);
        d->received = p.value("receivedBytes", std::int64_t{0});
        const double total = p.value("totalBytes", 0.0);
        d->total = total > 0 ? static_cast<std::int64_t>(total) : -1;
        d->speed = d->speed_window.update(d->received, core->loop->clock()->now());
        if (progress == "canceled") {
            if (d->cancel_requested)
                d->canceled = true;
            else
                d->interrupted = true;
            d->end_time = now_1601_us();
            d->speed = 0;
        }
    }
    if (progress == "completed") {
        download_in_staging(d);
        return;
    }
    notify_download(*this, d);
    if (progress == "canceled") {
        remove_staging(*this, guid);
        downloads.erase(guid);
    }
}

std::shared_ptr<DownloadState> Profile::begin_download(const std::shared_ptr<BrowserState>& owner,
                                                       const std::string& guid, std::string url,
                                                       std::string original_url, std::string suggested_name,
                                                       bool asked_by_host, bool ours) {
    auto shared_core = core->shared_from_this();
    auto d = std::make_shared<DownloadState>();
    d->id = core->next_download_id.fetch_add(1);
    d->guid = guid;
    d->browser = owner;
    d->url = std::move(url);
    d->original_url = std::move(original_url);
    d->suggested_name = suggested_name.empty() ? "download" : std::move(suggested_name);
    d->ours = ours;
    d->speed_window.start(0, core->loop->clock()->now());
    auto h = owner ? client_handlers(owner->client) : ClientHandlers{};
    const bool usable = owner && owner->created_reported && !owner->closed;
    // A page's own download is asked about first; refused, nothing is kept.
    if (!asked_by_host && h.download && usable &&
        !h.download->can_download(browser_facade(shared_core, owner), d->url, "GET")) {
        send("Browser.cancelDownload", Json{{"guid", guid}}, std::nullopt);
        remove_staging(*this, guid);
        return nullptr;
    }
    downloads[guid] = d;
    bool handled = false;
    auto before = make_ref<ChromiumBeforeDownload>(shared_core, d);
    if (h.download && usable) {
        handled =
            h.download->on_before_download(browser_facade(shared_core, owner),
                                           make_ref<ChromiumDownloadItem>(shared_core, d), d->suggested_name, before);
    }
    if (handled) return d;
    before->disarm();
    bool prompt = false;
    if (auto it = record.preferences.find("download.prompt_for_download"); it != record.preferences.end()) {
        prompt = it->second.is_boolean() && it->second.get<bool>();
    } else if (auto g = core->global_prefs.find("download.prompt_for_download"); g != core->global_prefs.end()) {
        prompt = g->second->get_bool();
    }
    if (prompt && usable && h.dialog) {
        auto answer = make_ref<ChromiumSaveAnswer>(shared_core, d);
        if (h.dialog->on_file_dialog(browser_facade(shared_core, owner), kFileDialogSave, "",
                                     os::fs::safe_file_name(d->suggested_name), {}, {}, {}, answer)) {
            return d;
        }
    }
    if (prompt || !owner) {
        // There is no dialog to ask where: the download is cancelled.
        log::info(k_browser_log, "download of {} cancelled: nobody chose where to save it", d->guid);
        d->cancel_requested = true;
        send_cancel(*this, d);
    } else {
        std::error_code ec;
        std::filesystem::create_directories(folder / "Downloads", ec);
        set_download_target(*this, d, (folder / "Downloads" / os::fs::safe_file_name(d->suggested_name)).string());
    }
    return d;
}

void Profile::download_in_staging(const std::shared_ptr<DownloadState>& d) {
    d->finished_in_staging = true;
    // Cancelled while it was still written: with its browser (it has heard
    // so), or by a stop that came too late for Chromium and that nobody will
    // place (it hears so now).
    enum class End { none, already, now } end = End::none;
    {
        std::lock_guard lock(d->mutex);
        if (d->canceled || d->interrupted) {
            end = End::already;
        } else if (d->cancel_requested && !d->target) {
            d->canceled = true;
            d->end_time = now_1601_us();
            d->speed = 0;
            end = End::now;
        }
    }
    if (end != End::none) {
        remove_staging(*this, d->guid);
        if (end == End::now) {
            finish_download_move(*this, d);
        } else if (auto it = downloads.find(d->guid); it != downloads.end() && it->second == d) {
            downloads.erase(it);
        }
        return;
    }
    if (d->target) start_download_move(*this, d);
}

}  // namespace bc::platform::cef::chromium
