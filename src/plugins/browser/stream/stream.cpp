#include "plugins/browser/stream/stream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cef/objects.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "platform/shell/typed_event.hpp"
#include "plugins/browser/popups/surface.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/timer.hpp"
#include "types/json_result.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::stream {
namespace {

namespace cef = platform::cef;
namespace wire = platform::shell::bridge::wire;
using Clock = std::chrono::steady_clock;
using types::error::Error;

constexpr auto frame_interval = std::chrono::microseconds(1'000'000 / max_frames_per_second);
// How often streams are checked against their tab and connection, for the
// ends nothing else reports (a connection that went away while the page
// was still).
constexpr std::chrono::milliseconds sweep_interval{250};
// A screencast start the engine refuses (a page between two documents
// answers "Not attached to an active page") is sent again, this often and
// at most this many times in a row.
constexpr std::chrono::milliseconds start_retry_delay{100};
constexpr int max_start_retries = 100;
// How often a waiting stream's still image is asked for again.
constexpr int max_still_tries = 20;
constexpr int reapply_size_every = 4;
constexpr std::chrono::seconds still_answer_wait{2};
// The page is asked what lies under the pointer at most this often.
constexpr std::chrono::milliseconds look_interval{100};
// An answer about the page under the pointer larger than this is not read.
constexpr std::size_t max_look_answer_bytes = 16 * 1024;

}  // namespace

// The records of one room of streams.
namespace stream_records {

struct PendingFrame {
    // The JPEG, decoded into the message the bridge sends.
    wire::TabFrameMessage message;
    std::int64_t session = 0;  // the engine's frame number, for its ack; -1 for a still image
};

// An input event on its way to the engine: a DevTools call, or focus
// (method empty) given through the host.
struct HeldInput {
    std::string method;
    Json params;
    bool focus = false;
    Clock::time_point at{};
    // Work that acts at a point of the page (its menu), run in the input's
    // place instead of a message.
    std::function<void()> action;
};

struct Stream {
    std::string tab_id;
    Requester requester;
    double pixel_ratio = 1;
    bool streaming = false;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    bool in_flight = false;
    bool flush_scheduled = false;
    bool oversize_logged = false;
    // A begin is on its way to the UI thread.
    bool begin_pending = false;
    // The engine's answers awaited: the screencast's start and a still image
    // of the page (message ids, 0 for none).
    std::int32_t start_request = 0;
    std::int32_t still_request = 0;
    int start_failures = 0;
    // A screencast frame of the size asked at the last start came since: the
    // still is not needed. Frames of the stopped screencast (the old size)
    // may still come after a resize, and do not count.
    bool framed = false;
    std::pair<std::uint32_t, std::uint32_t> asked_size{0, 0};
    // The size asked at the last start in the page's own pixels, applied again
    // when stills keep coming at another size (below).
    std::pair<std::int32_t, std::int32_t> asked_layout{0, 0};
    // A waiting stream's still shows a page that was loading, or the engine
    // refused it, or a still came at another size than asked while no frame
    // had that size: the sweep asks again (a few times) once the page is loaded.
    bool still_wanted = false;
    int still_tries = 0;
    Clock::time_point still_asked{};
    // The page under the pointer: the newest point not looked at yet, whether
    // a look is on its way or due, the isolated world the looks run in (its
    // execution context, once made) and what was last reported.
    std::optional<std::pair<double, double>> hover;
    bool look_busy = false;
    Clock::time_point last_look{};
    std::int32_t look_request = 0;
    std::int32_t tree_request = 0;
    std::int32_t world_request = 0;
    std::int64_t world = 0;
    std::optional<std::pair<std::string, std::optional<std::string>>> reported;
    std::optional<PendingFrame> pending;
    Clock::time_point last_sent{};
    // The engine's answer to the last size given to the page, awaited (its
    // message id, 0 for none): the renderer may take input before the size,
    // and the answer comes once it has the size. Input meanwhile waits, in order.
    std::int32_t metrics_request = 0;
    std::deque<HeldInput> held;
    cef::RefPtr<cef::Registration> observer;
    FrameCounts counts;
};

struct InputBudget {
    Clock::time_point window_start{};
    int used = 0;
};

struct Streams {
    std::mutex mutex;
    // In start order: the first waiting one is the next to stream.
    std::vector<std::unique_ptr<Stream>> list;
    std::map<std::string, InputBudget, std::less<>> input;
    std::map<std::string, FrameCounts, std::less<>> ended_counts;
    std::uint64_t next_generation = 1;
    bool sweeping = false;
};

}  // namespace stream_records

namespace {

using stream_records::HeldInput;
using stream_records::PendingFrame;
using stream_records::Stream;
using stream_records::InputBudget;
using stream_records::Streams;

Stream* find_locked(Streams& s, std::string_view id) {
    for (auto& stream : s.list) {
        if (stream->tab_id == id) return stream.get();
    }
    return nullptr;
}

Stream* find_generation_locked(Streams& s, std::string_view id, std::uint64_t generation) {
    Stream* stream = find_locked(s, id);
    return stream && stream->generation == generation ? stream : nullptr;
}

Error not_found(std::string_view id) { return Error{404, fmt::format("tab '{}' not found", id)}; }

struct TabView {
    cef::RefPtr<cef::Browser> browser;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A pop-up's surface (popups/surface.hpp) streams as its tab does, while
// its tab is shown and it is open, at the size it lies over the tab.
bool is_popup_surface(std::string_view id) { return popups::surface::read_surface_id(id).has_value(); }

// The requesters are web views of the application of the streams' registry.
bool requester_open(const store::TabRegistry& tabs, const Requester& requester) {
    const auto app = tabs.application()->get();
    return app && app->connection_open(requester.webview_label, requester.connection);
}

void send_devtools_as(const cef::RefPtr<cef::Browser>& browser, std::int32_t message_id, std::string_view method,
                      Json params) {
    auto host = browser ? browser->host() : nullptr;
    if (!host) return;
    const Json message = {{"id", message_id}, {"method", std::string(method)}, {"params", std::move(params)}};
    if (!host->send_dev_tools_message(json::dump(message))) {
        log::debug(log_target, "{} was not sent", method);
    }
}

void emit_state(const store::TabRegistry& tabs, const Requester& requester, std::string_view id, TabStreamState state,
                std::string_view reason) {
    const auto app = tabs.application()->get();
    if (!app) return;
    TabStreamStateEvent event{{std::string(id), state, std::nullopt}};
    if (!reason.empty()) event.data.reason = std::string(reason);
    (void)platform::shell::emit_record_to(*app, requester.webview_label, event);
}

std::int32_t scaled(std::int32_t css, double ratio) {
    return static_cast<std::int32_t>(std::clamp(std::lround(css * ratio), 1L, 16384L));
}

// The picture decoded once, straight into the message the bridge sends;
// nothing for a text that is not base64.
std::optional<wire::TabFrameMessage> decoded_frame(std::string_view id, std::string_view base64) {
    auto message = wire::TabFrameMessage::for_tab(id);
    if (!message) return std::nullopt;
    if (!util::base64::decode_append(message->buffer(), base64, util::base64::Alphabet::Standard,
                                     util::base64::Padding::Required)) {
        return std::nullopt;
    }
    return std::move(*message);
}

// ---- The page's cursor and the link under the pointer ----------------------
// Headless Chromium reports neither, so after pointer moves the page is asked
// (in an isolated world of ours, which the page's scripts cannot reach) for
// the computed cursor of the element under the point and the address of the
// link around it. At most one look is on its way and one every look_interval;
// the newest point wins.
// The cursor names a card may show; anything else shows as "default".
constexpr std::string_view cursor_names[] = {
    "default",   "none",        "context-menu", "help",          "pointer",     "progress",   "wait",
    "cell",      "crosshair",   "text",         "vertical-text", "alias",       "copy",       "move",
    "no-drop",   "not-allowed", "grab",         "grabbing",      "all-scroll",  "col-resize", "row-resize",
    "n-resize",  "e-resize",    "s-resize",     "w-resize",      "ne-resize",   "nw-resize",  "se-resize",
    "sw-resize", "ew-resize",   "ns-resize",    "nesw-resize",   "nwse-resize", "zoom-in",    "zoom-out",
};

// What the page answers: [computed cursor, link address or "", over an editable field].
std::string look_expression(double x, double y) {
    return fmt::format(R"js((function (x, y) {{
  const e = document.elementFromPoint(x, y);
  if (!e) return ['default', '', false];
  const a = e.closest('a[href], area[href]');
  const href = a && typeof a.href === 'string' ? a.href : '';
  const field = e.isContentEditable || e.matches('textarea, input:not([type=button], [type=submit], [type=reset], [type=checkbox], [type=radio], [type=image], [type=file], [type=color], [type=range])');
  return [String(getComputedStyle(e).cursor).slice(0, 256), href.length <= {} ? href : '', !!field];
}})({}, {}))js",
                       max_link_chars, x, y);
}

// The text of a member of an object, or nothing.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The main frame's id in an answer to Page.getFrameTree.
std::optional<std::string> look_main_frame(const Json& answer) {
    const auto tree = answer.find("frameTree");
    if (tree == answer.end() || !tree->is_object()) return std::nullopt;
    const auto frame_it = tree->find("frame");
    if (frame_it == tree->end()) return std::nullopt;
    return text_member(*frame_it, "id");
}

// The context id in an answer to Page.createIsolatedWorld; 0 when absent.
std::int64_t look_world_context(const Json& answer) {
    const auto it = answer.find("executionContextId");
    if (it != answer.end() && it->is_number_integer()) return it->template get<std::int64_t>();
    return 0;
}

// The value the look's script returned; none when it threw or gave nothing.
const Json* look_value(const Json& answer) {
    if (answer.contains("exceptionDetails")) return nullptr;
    const auto outer = answer.find("result");
    if (outer == answer.end() || !outer->is_object()) return nullptr;
    const auto inner = outer->find("value");
    return inner != outer->end() ? &*inner : nullptr;
}

// Under the lock: whether a stream's still image is to be asked for again
// (a streaming one's only while no frame of the asked size came): it was
// wanted, or its answer is overdue (a page between documents may never answer).
bool still_due_locked(Stream& stream) {
    if (stream.still_request != 0 && Clock::now() - stream.still_asked > still_answer_wait) {
        stream.still_request = 0;
        stream.still_wanted = ++stream.still_tries <= max_still_tries;
    }
    return stream.still_wanted && stream.still_request == 0;
}

// Reads the frames of one stream and the answers to its calls; on the UI
// thread, while the streams live.
class FrameObserver final : public cef::DevToolsMessageObserver {
public:
    FrameObserver(std::weak_ptr<TabStreams::State> streams, std::string id, std::uint64_t generation)
        : m_streams(std::move(streams)), m_id(std::move(id)), m_generation(generation) {}
    void on_screencast_frame(const cef::RefPtr<cef::Browser>&, const cef::ScreencastFrame& frame) override;
    void on_dev_tools_method_result(const cef::RefPtr<cef::Browser>&, int message_id, bool success,
                                    std::string_view result) override;

private:
    std::weak_ptr<TabStreams::State> m_streams;
    std::string m_id;
    std::uint64_t m_generation;
};

}  // namespace

struct TabStreams::State : std::enable_shared_from_this<TabStreams::State> {
    explicit State(store::RegistryRef registry)
        : tabs(std::move(registry)), timers(
                                         runtime::real_clock(),
                                         [stopped = timers_stopped](runtime::Task task) {
                                             return !stopped->load() && ui_thread::run_on_cef_ui(std::move(task));
                                         },
                                         "tab-streams") {}

    store::RegistryRef tabs;
    Streams streams;
    // Set once every browser is gone for the exit: the engine's UI thread is
    // about to stop, and a task posted to it then is refused.
    std::shared_ptr<std::atomic<bool>> timers_stopped = std::make_shared<std::atomic<bool>>(false);
    // The streams' own timers, by the real clock (frame pacing is about real
    // time, whatever clock the engine's tasks follow); due tasks run on the UI
    // thread and hold the streams weakly.
    runtime::TimerService timers;

    // `work(*this)` after `delay` on the UI thread, while the streams live.
    template <class F>
    void run_later(std::chrono::milliseconds delay, F work) {
        (void)timers.run_after(delay, [weak = weak_from_this(), work = std::move(work)]() mutable {
            if (const auto self = weak.lock()) work(*self);
        });
    }
    // `work(*this)` on the UI thread, while the streams live.
    template <class F>
    bool on_ui(F work) {
        return ui_thread::run_on_cef_ui([weak = weak_from_this(), work = std::move(work)]() mutable {
            if (const auto self = weak.lock()) work(*self);
        });
    }

    cef::RefPtr<cef::Browser> surface_browser(std::string_view id) {
        if (is_popup_surface(id)) return popups::surface::surface_browser(id);
        return tabs->tab_browser(id);
    }

    Answer<TabView> shown_popup(std::string_view id, const popups::surface::SurfaceName& name) {
        auto tab = shown_tab(name.tab_id);
        if (!tab) return tab;
        const auto popup = popups::surface::open_surface(id);
        if (!popup) return std::unexpected(not_found(id));
        return TabView{popup->browser, popup->placed.width, popup->placed.height};
    }

    // The tab as a stream or its input needs it: known, not closing, shown and live.
    Answer<TabView> shown_tab(std::string_view id) {
        if (const auto name = popups::surface::read_surface_id(id)) return shown_popup(id, *name);
        auto& registry = *tabs;
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record || record->agent_read || record->closing) return std::unexpected(not_found(id));
        if (record->suspended) return std::unexpected(Error{409, fmt::format("tab '{}' is suspended", id)});
        if (record->tearing_down()) return std::unexpected(not_found(id));
        if (record->hidden) return std::unexpected(Error{409, fmt::format("tab '{}' is not shown", id)});
        return TabView{record->browser, record->rect.width, record->rect.height};
    }

    void send_devtools(const cef::RefPtr<cef::Browser>& browser, std::string_view method, Json params) {
        send_devtools_as(browser, tabs->take_message_ids(1), method, std::move(params));
    }

    void send_devtools_to_tab(std::string_view id, std::string method, Json params) {
        (void)on_ui(
            [id = std::string(id), method = std::move(method), params = std::move(params)](State& self) mutable {
                self.send_devtools(self.surface_browser(id), method, std::move(params));
            });
    }

    void ack(std::string_view id, std::int64_t session) {
        send_devtools_to_tab(id, "Page.screencastFrameAck", Json{{"sessionId", session}});
    }

    // UI: gives the page its size; a stream that hears the engine's answers
    // holds the tab's input until it comes.
    void apply_metrics(std::string_view id, const cef::RefPtr<cef::Browser>& browser, std::int32_t width,
                       std::int32_t height, double ratio) {
        if (width <= 0 || height <= 0) return;
        const std::int32_t request = tabs->take_message_ids(1);
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            if (Stream* stream = find_locked(s, id); stream && stream->observer) stream->metrics_request = request;
        }
        send_devtools_as(browser, request, "Emulation.setDeviceMetricsOverride",
                         Json{{"width", width}, {"height", height}, {"deviceScaleFactor", ratio}, {"mobile", false}});
    }

    // UI: an input event goes to the engine now, or behind those held while
    // the page's new size is on its way.
    void deliver_input(const std::string& id, HeldInput input) {
        std::optional<std::uint64_t> first_held;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_locked(s, id);
            if (stream && (stream->metrics_request != 0 || !stream->held.empty()) &&
                stream->held.size() < max_held_inputs) {
                input.at = Clock::now();
                stream->held.push_back(std::move(input));
                if (stream->held.size() > 1) return;
                first_held = stream->generation;
            }
        }
        if (first_held) {
            run_later(max_input_hold, [id, g = *first_held](State& self) { self.release_held(id, g); });
            return;
        }
        // A full queue goes out first, in order.
        release_held(id, 0, true);
        send_input_now(id, input);
    }

    void send_input_now(const std::string& id, const HeldInput& input) {
        if (input.action) {
            input.action();
            return;
        }
        auto browser = surface_browser(id);
        if (!browser) return;
        if (input.method.empty()) {
            if (auto host = browser->host()) host->set_focus(input.focus);
            return;
        }
        send_devtools(browser, input.method, input.params);
    }

    // UI: the held input goes once the size was answered or the oldest has
    // waited its most (the answer is then given up); otherwise it is looked
    // at again then. `generation` 0 is the tab's stream, whichever it is.
    void release_held(const std::string& id, std::uint64_t generation, bool at_once = false) {
        std::deque<HeldInput> due;
        std::optional<std::pair<std::chrono::milliseconds, std::uint64_t>> again;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = generation ? find_generation_locked(s, id, generation) : find_locked(s, id);
            if (!stream || stream->held.empty()) return;
            const auto left = stream->held.front().at + max_input_hold - Clock::now();
            if (!at_once && stream->metrics_request != 0 && left > Clock::duration::zero()) {
                again = {std::chrono::ceil<std::chrono::milliseconds>(left), stream->generation};
            } else {
                if (!at_once && stream->metrics_request != 0) {
                    log::debug(log_target, "tab '{}': the page's new size was not answered in time; its input goes on",
                               util::text::log_excerpt(id));
                    stream->metrics_request = 0;
                }
                due.swap(stream->held);
            }
        }
        if (again) {
            run_later(again->first, [id, g = again->second](State& self) { self.release_held(id, g); });
            return;
        }
        for (const auto& input : due) send_input_now(id, input);
    }

    // UI: asks the engine for the stream's frames when it streams, and in any
    // case for a still image of the page as it is: the screencast sends a frame
    // only when the page draws a new one, and a waiting card shows the still.
    // Both answers are awaited (on_result): a refused start is sent again.
    void capture(const std::string& id, std::uint64_t generation, const cef::RefPtr<cef::Browser>& browser,
                 std::int32_t width, std::int32_t height, double ratio, bool streaming) {
        const std::int32_t first = tabs->take_message_ids(2);
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream) return;
            if (streaming) {
                stream->start_request = first;
                // A new size: its stills may be asked again until one has it.
                stream->still_tries = 0;
            }
            stream->still_request = first + 1;
            stream->still_asked = Clock::now();
            stream->framed = false;
            stream->asked_size = {static_cast<std::uint32_t>(scaled(std::max(width, 1), ratio)),
                                  static_cast<std::uint32_t>(scaled(std::max(height, 1), ratio))};
            stream->asked_layout = {width, height};
        }
        if (streaming) {
            send_devtools_as(browser, first, "Page.startScreencast",
                             Json{{"format", "jpeg"},
                                  {"quality", jpeg_quality},
                                  {"maxWidth", scaled(std::max(width, 1), ratio)},
                                  {"maxHeight", scaled(std::max(height, 1), ratio)},
                                  {"everyNthFrame", 1}});
        }
        send_devtools_as(browser, first + 1, "Page.captureScreenshot",
                         Json{{"format", "jpeg"}, {"quality", jpeg_quality}, {"optimizeForSpeed", true}});
    }

    // UI: the stream's engine side begins: its frames are read, the viewport
    // set, the screencast started (when it streams) and a still image asked for.
    // A tab whose browser is not built yet is begun by the sweep once it is.
    void begin(const std::string& id, std::uint64_t generation) {
        const auto not_yet = [&] {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            if (Stream* stream = find_generation_locked(s, id, generation)) stream->begin_pending = false;
        };
        auto tab = shown_tab(id);
        auto host = tab && tab->browser ? tab->browser->host() : nullptr;
        if (!host) {
            not_yet();
            return;
        }
        bool observed = false;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream) return;
            observed = stream->observer != nullptr;
        }
        // A waiting stream that is promoted has its observer already.
        cef::RefPtr<cef::Registration> registration;
        if (!observed)
            registration =
                host->add_dev_tools_message_observer(cef::make_ref<FrameObserver>(weak_from_this(), id, generation));
        double ratio = 1;
        bool streaming = false;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream) return;  // ended meanwhile; the registration goes below
            stream->begin_pending = false;
            if (!stream->observer) std::swap(stream->observer, registration);
            if (stream->hover && !stream->look_busy) schedule_look_locked(*stream);
            ratio = stream->pixel_ratio;
            streaming = stream->streaming;
        }
        registration.reset();
        apply_metrics(id, tab->browser, tab->width, tab->height, ratio);
        capture(id, generation, tab->browser, tab->width, tab->height, ratio, streaming);
    }

    // Takes the stream out; the engine stops and the first waiting one starts.
    // Called without the lock.
    void end(std::string_view id, std::string_view reason) {
        std::unique_ptr<Stream> ended;
        std::optional<std::pair<std::string, std::uint64_t>> promoted;
        Requester promoted_requester;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            auto it = std::find_if(s.list.begin(), s.list.end(), [&](const auto& st) { return st->tab_id == id; });
            if (it == s.list.end()) return;
            ended = std::move(*it);
            s.list.erase(it);
            // Kept for a look after the end; a few hundred at most.
            if (s.ended_counts.size() >= 256) s.ended_counts.clear();
            s.ended_counts[ended->tab_id] = ended->counts;
            if (ended->streaming && !is_popup_surface(ended->tab_id)) {
                for (auto& waiting : s.list) {
                    if (waiting->streaming) continue;
                    waiting->streaming = true;
                    waiting->begin_pending = true;
                    promoted = std::pair{waiting->tab_id, waiting->generation};
                    promoted_requester = waiting->requester;
                    break;
                }
            }
        }
        const bool was_streaming = ended->streaming;
        const std::int64_t pending_session = ended->pending ? ended->pending->session : -1;
        (void)on_ui([id = ended->tab_id, observer = std::move(ended->observer), was_streaming,
                     pending_session](State& self) mutable {
            if (!was_streaming) return;
            auto browser = self.surface_browser(id);
            if (pending_session >= 0)
                self.send_devtools(browser, "Page.screencastFrameAck", Json{{"sessionId", pending_session}});
            self.send_devtools(browser, "Page.stopScreencast", Json::object());
            observer.reset();
        });
        emit_state(*tabs, ended->requester, ended->tab_id, TabStreamState::Stopped, reason);
        if (promoted) {
            emit_state(*tabs, promoted_requester, promoted->first, TabStreamState::Streaming, "");
            (void)on_ui([p = *promoted](State& self) { self.begin(p.first, p.second); });
        }
    }

    // Under the lock: whether a frame may leave now, scheduling a later try
    // when only the frame rate holds it back.
    bool ready_to_send_locked(Stream& stream, const std::string& id) {
        if (stream.in_flight || !stream.pending) return false;
        // A waiting stream sends only its still image.
        if (!stream.streaming && stream.pending->session >= 0) return false;
        const auto now = Clock::now();
        const auto due = stream.last_sent + frame_interval;
        if (now >= due) return true;
        if (!stream.flush_scheduled) {
            stream.flush_scheduled = true;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
            run_later(std::chrono::milliseconds(wait), [id, generation = stream.generation](State& self) {
                {
                    std::lock_guard lock(self.streams.mutex);
                    if (Stream* st = find_generation_locked(self.streams, id, generation)) st->flush_scheduled = false;
                }
                self.send_next(id, generation);
            });
        }
        return false;
    }

    // Sends the newest frame when the stream may; any thread, without the lock.
    void send_next(const std::string& id, std::uint64_t generation) {
        std::optional<wire::TabFrameMessage> message;
        wire::TabFrameHeader header;
        Requester requester;
        std::int64_t session = 0;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream || !ready_to_send_locked(*stream, id)) return;
            PendingFrame frame = std::move(*stream->pending);
            stream->pending.reset();
            const auto [width, height] = jpeg_size(frame.message.image());
            header = {id, width, height, stream->sequence};
            message = std::move(frame.message);
            ++stream->sequence;
            stream->in_flight = true;
            stream->last_sent = Clock::now();
            requester = stream->requester;
            session = frame.session;
        }
        // The bridge writes the frame's header in front of the image, which was
        // decoded into its message and is not copied again.
        const auto app = tabs->application()->get();
        const bool queued =
            app && app->send_tab_frame(requester.webview_label, requester.connection, header, std::move(*message),
                                       [weak = weak_from_this(), id, generation, session](bool written) {
                                           if (const auto self = weak.lock())
                                               self->frame_done(id, generation, session, written);
                                       });
        if (!queued) frame_done(id, generation, session, false);
    }

    // The bridge wrote (or dropped) a frame: the engine may make the next.
    void frame_done(const std::string& id, std::uint64_t generation, std::int64_t session, bool written) {
        if (session >= 0) ack(id, session);
        bool connection_gone = false;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream) return;
            stream->in_flight = false;
            if (written) {
                ++stream->counts.sent;
            } else {
                connection_gone = true;
            }
        }
        if (connection_gone) {
            // A dropped frame means the socket closed or gave up on us.
            Requester requester;
            {
                auto& s = streams;
                std::lock_guard lock(s.mutex);
                if (Stream* stream = find_generation_locked(s, id, generation)) requester = stream->requester;
            }
            if (!requester_open(*tabs, requester)) {
                end(id, "connection closed");
                return;
            }
        }
        send_next(id, generation);
    }

    // Counts a frame dropped for its size; the first of a stream is logged.
    void note_oversized(const std::string& id, std::uint64_t generation, std::size_t approx_bytes) {
        bool log_oversize = false;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            if (Stream* stream = find_generation_locked(s, id, generation)) {
                ++stream->counts.oversized;
                log_oversize = !std::exchange(stream->oversize_logged, true);
            }
        }
        if (log_oversize) {
            log::warn(log_target, "tab '{}': dropping frames larger than {} bytes (this one is about {})",
                      util::text::log_excerpt(id), max_frame_bytes, approx_bytes);
        }
    }

    // UI: one frame from the engine, its picture still base64 text. Every
    // frame not kept is acknowledged, or the engine would wait for it.
    void on_frame(const std::string& id, std::uint64_t generation, const cef::ScreencastFrame& frame) {
        const std::int64_t session = frame.session;
        if (frame.data.empty()) {
            ack(id, session);
            return;
        }
        // Bounded before anything is decoded.
        if (frame.data.size() / 4 * 3 > max_frame_bytes) {
            note_oversized(id, generation, frame.data.size() / 4 * 3);
            ack(id, session);
            return;
        }
        bool drop = false;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            drop = !stream || !stream->streaming;
        }
        std::optional<wire::TabFrameMessage> message;
        if (!drop) message = decoded_frame(id, frame.data);
        if (!message) {
            ack(id, session);
            return;
        }
        const std::string_view jpeg = message->image();
        std::optional<std::int64_t> replaced;
        bool stale = false;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream) {
                replaced = session;
            } else {
                if (stream->pending && stream->pending->session >= 0) {
                    // The connection lags: only the newest frame is kept.
                    replaced = stream->pending->session;
                    ++stream->counts.replaced;
                }
                const bool sized = jpeg_size(jpeg) == stream->asked_size;
                if (!sized && stream->framed) {
                    // Drawn before the asked size took (a restarted screencast can
                    // send one late): it must not replace a picture at the asked
                    // size, and a still is asked so the card shows the page as it is.
                    stream->framed = false;
                    stream->still_wanted = ++stream->still_tries <= max_still_tries;
                    stale = true;
                } else {
                    if (sized) stream->framed = true;
                    stream->pending = PendingFrame{std::move(*message), session};
                }
            }
        }
        if (stale) {
            ack(id, session);
            return;
        }
        if (replaced) ack(id, *replaced);
        send_next(id, generation);
    }

    // A still image of the page (the answer to Page.captureScreenshot): sent as
    // the stream's frame unless a screencast frame came first. Bounded as frames are.
    void on_still(const std::string& id, std::uint64_t generation, std::string_view result) {
        if (result.size() > max_frame_bytes / 3 * 4 + 64 * 1024) {
            note_oversized(id, generation, result.size() / 4 * 3);
            return;
        }
        auto parsed = json::parse(result);
        if (!parsed || !parsed->is_object()) return;
        const auto data_it = parsed->find("data");
        if (data_it == parsed->end() || !data_it->is_string()) return;
        const std::string& data = data_it->get_ref<const std::string&>();
        if (data.size() / 4 * 3 > max_frame_bytes) {
            note_oversized(id, generation, data.size() / 4 * 3);
            return;
        }
        auto message = decoded_frame(id, data);
        // An answer that is no image with a size is not drawn.
        if (!message || jpeg_size(message->image()).first == 0) return;
        const std::string_view jpeg = message->image();
        const auto browser = surface_browser(id);
        const bool loading = browser && browser->is_loading();
        std::optional<std::int64_t> replaced;
        std::optional<std::pair<std::int32_t, std::int32_t>> reapply;
        double reapply_ratio = 1;
        bool kept = false;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream) return;
            const bool sized = jpeg_size(jpeg) == stream->asked_size;
            if (loading && !stream->streaming) stream->still_wanted = ++stream->still_tries <= max_still_tries;
            // Taken before the page was laid out at the size just asked (a busy
            // renderer applies it late): asked again, as a page that does not
            // draw again sends no screencast frame at its new size.
            if (!sized && !stream->framed) {
                stream->still_wanted = ++stream->still_tries <= max_still_tries;
                // Chromium can drop a size given while the window it belongs to
                // is still being resized (seen on a busy machine with pop-ups that
                // grow back): its page then stays at the old size however often
                // it is asked for a still. So every few tries the size is given again.
                if (stream->still_tries % reapply_size_every == 0) {
                    reapply = stream->asked_layout;
                    reapply_ratio = stream->pixel_ratio;
                }
            }
            kept = !(stream->framed || (stream->pending && !sized));
            if (kept) {
                // At the asked size it stands in for a frame of the old one.
                if (stream->pending && stream->pending->session >= 0) replaced = stream->pending->session;
                if (sized) stream->framed = true;
                stream->pending = PendingFrame{std::move(*message), -1};
            }
        }
        if (reapply && browser) apply_metrics(id, browser, reapply->first, reapply->second, reapply_ratio);
        if (!kept) return;
        if (replaced) ack(id, *replaced);
        send_next(id, generation);
    }

    // UI: the engine's answer to one of the stream's calls (or another's: those
    // are not ours and are left).
    void on_result(const std::string& id, std::uint64_t generation, int message_id, bool success,
                   std::string_view result) {
        bool start = false;
        bool retry = false;
        bool look = false;
        bool metrics = false;
        bool sized = false;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream || message_id == 0) return;
            if (message_id == stream->metrics_request) {
                stream->metrics_request = 0;
                metrics = true;
                sized = !stream->held.empty();
            } else if (message_id == stream->start_request) {
                start = true;
                stream->start_request = 0;
                if (success)
                    stream->start_failures = 0;
                else
                    retry = ++stream->start_failures <= max_start_retries;
            } else if (message_id == stream->still_request) {
                stream->still_request = 0;
                if (!success) stream->still_wanted = !stream->streaming && ++stream->still_tries <= max_still_tries;
            } else if (message_id == stream->look_request || message_id == stream->tree_request ||
                       message_id == stream->world_request) {
                look = true;
            } else {
                return;
            }
        }
        if (metrics) {
            // The page has its size: the input held for it goes, after any
            // that reaches the UI thread before this.
            if (sized) (void)on_ui([id, generation](State& self) { self.release_held(id, generation); });
            return;
        }
        if (look) {
            on_look_result(id, generation, message_id, success, result);
            return;
        }
        if (!start) {
            if (success) on_still(id, generation, result);
            return;
        }
        if (success) return;
        const std::string_view shown = result.substr(0, 200);
        if (retry) {
            log::debug(log_target, "tab '{}': the screencast did not start ({}); asked again", id, shown);
            run_later(start_retry_delay, [id, generation](State& self) { self.restart_screencast(id, generation); });
        } else {
            log::warn(log_target, "tab '{}': the screencast did not start after {} tries: {}",
                      util::text::log_excerpt(id), max_start_retries, util::text::log_excerpt(shown, 256));
        }
    }

    // UI: a refused start, sent again while the stream streams and its tab is shown.
    void restart_screencast(const std::string& id, std::uint64_t generation) {
        double ratio = 1;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream || !stream->streaming || !stream->observer || stream->start_request != 0) return;
            ratio = stream->pixel_ratio;
        }
        auto tab = shown_tab(id);
        if (!tab || !tab->browser) return;
        capture(id, generation, tab->browser, tab->width, tab->height, ratio, true);
    }

    // Reports what is under the pointer when it changed.
    void report_look(const std::string& id, std::uint64_t generation, std::string cursor,
                     std::optional<std::string> link) {
        Requester requester;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream) return;
            auto now = std::pair{cursor, link};
            if (stream->reported == now) return;
            stream->reported = std::move(now);
            requester = stream->requester;
        }
        const auto app = tabs->application()->get();
        if (!app) return;
        (void)platform::shell::emit_record_to(*app, requester.webview_label,
                                              TabCursorEvent{{id, std::move(cursor), std::move(link)}});
    }

    // Under the lock: the next look is due after the interval, if a point waits.
    void schedule_look_locked(Stream& stream) {
        if (!stream.hover) {
            stream.look_busy = false;
            return;
        }
        stream.look_busy = true;
        const auto due = stream.last_look + look_interval;
        const auto now = Clock::now();
        const auto wait =
            now >= due ? std::chrono::milliseconds(0) : std::chrono::ceil<std::chrono::milliseconds>(due - now);
        run_later(wait,
                  [id = stream.tab_id, generation = stream.generation](State& self) { self.look(id, generation); });
    }

    // UI: asks the page about the newest point, making the isolated world first.
    void look(const std::string& id, std::uint64_t generation) {
        auto browser = surface_browser(id);
        std::int32_t message_id = 0;
        std::string method;
        Json params;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream) return;
            if (!browser || !stream->hover) {
                stream->look_busy = false;
                return;
            }
            message_id = tabs->take_message_ids(1);
            if (stream->world == 0) {
                // The world is made in the page's main frame, named by the frame tree.
                stream->tree_request = message_id;
                method = "Page.getFrameTree";
                params = Json::object();
            } else {
                const auto [x, y] = *stream->hover;
                stream->hover.reset();
                stream->look_request = message_id;
                stream->last_look = Clock::now();
                method = "Runtime.evaluate";
                params = Json{{"expression", look_expression(x, y)},
                              {"contextId", stream->world},
                              {"returnByValue", true},
                              {"silent", true}};
            }
        }
        send_devtools_as(browser, message_id, method, std::move(params));
    }

    // UI: an answer on the way to a look: the frame tree, the world made, or the look itself.
    void on_look_result(const std::string& id, std::uint64_t generation, int message_id, bool success,
                        std::string_view result) {
        std::optional<Json> parsed;
        if (result.size() <= max_look_answer_bytes) {
            if (auto read = json::parse(result)) parsed = std::move(*read);
        }
        const bool readable = success && parsed && parsed->is_object();
        std::optional<std::pair<std::string, std::optional<std::string>>> seen;
        std::optional<std::pair<std::int32_t, std::string>> make_world;
        bool again = false;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_generation_locked(s, id, generation);
            if (!stream) return;
            if (message_id == stream->tree_request) {
                stream->tree_request = 0;
                std::optional<std::string> frame = readable ? look_main_frame(*parsed) : std::nullopt;
                if (!frame || frame->empty() || frame->size() > 256) {
                    stream->look_busy = false;  // the next move asks again
                    return;
                }
                stream->world_request = tabs->take_message_ids(1);
                make_world = std::pair{stream->world_request, std::move(*frame)};
            } else if (message_id == stream->world_request) {
                stream->world_request = 0;
                const std::int64_t context = readable ? look_world_context(*parsed) : 0;
                if (context <= 0) {
                    stream->look_busy = false;
                    return;
                }
                stream->world = context;
                again = true;
            } else if (message_id == stream->look_request) {
                stream->look_request = 0;
                const Json* value = readable ? look_value(*parsed) : nullptr;
                if (!value) {
                    // The world went with the document (a navigation): made anew
                    // for the next point.
                    stream->world = 0;
                    schedule_look_locked(*stream);
                    return;
                }
                if (value->is_array() && value->size() == 3 && (*value)[0].is_string() && (*value)[1].is_string() &&
                    (*value)[2].is_boolean()) {
                    auto link = link_address((*value)[1].get_ref<const std::string&>());
                    auto cursor = cursor_name((*value)[0].get_ref<const std::string&>(), link.has_value(),
                                              (*value)[2].get<bool>());
                    seen = std::pair{std::move(cursor), std::move(link)};
                } else {
                    seen = std::pair{std::string("default"), std::nullopt};
                }
                schedule_look_locked(*stream);
            } else {
                return;
            }
        }
        if (make_world) {
            send_devtools_as(surface_browser(id), make_world->first, "Page.createIsolatedWorld",
                             Json{{"frameId", std::move(make_world->second)}, {"worldName", "brindlecourt-pointer"}});
        }
        if (again) look(id, generation);
        if (seen) report_look(id, generation, std::move(seen->first), std::move(seen->second));
    }

    // A pointer move to (x, y): the page is asked what lies there.
    void note_hover(std::string_view id, double x, double y) {
        auto& s = streams;
        std::lock_guard lock(s.mutex);
        Stream* stream = find_locked(s, id);
        if (!stream) return;
        stream->hover = std::pair{x, y};
        // A point that comes before the stream was begun is looked at once it is.
        if (stream->observer && !stream->look_busy) schedule_look_locked(*stream);
    }

    void sweep() {
        struct Seen {
            std::string id;
            Requester requester;
            std::uint64_t generation;
            bool unbegun;  // its engine side was not begun yet
            bool still;    // its still image is to be asked again
        };
        std::vector<Seen> seen_streams;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            for (const auto& stream : s.list) {
                seen_streams.push_back(Seen{
                    stream->tab_id, stream->requester, stream->generation, !stream->observer && !stream->begin_pending,
                    (!stream->streaming || !stream->framed) && stream->observer && still_due_locked(*stream)});
            }
            if (seen_streams.empty()) {
                s.sweeping = false;
                return;
            }
        }
        for (const auto& seen : seen_streams) {
            if (!requester_open(*tabs, seen.requester)) {
                end(seen.id, "connection closed");
                continue;
            }
            auto tab = shown_tab(seen.id);
            if (!tab) {
                end(seen.id, tab.error().code == 404 ? "closed" : "hidden");
                continue;
            }
            // Started before the tab's browser was built: begin now that it is.
            if (seen.unbegun && tab->browser) {
                {
                    auto& s = streams;
                    std::lock_guard lock(s.mutex);
                    Stream* stream = find_generation_locked(s, seen.id, seen.generation);
                    if (!stream || stream->begin_pending || stream->observer) continue;
                    stream->begin_pending = true;
                }
                (void)on_ui([id = seen.id, g = seen.generation](State& self) { self.begin(id, g); });
            }
            if (seen.still && tab->browser && !tab->browser->is_loading()) {
                double ratio = 1;
                {
                    auto& s = streams;
                    std::lock_guard lock(s.mutex);
                    Stream* stream = find_generation_locked(s, seen.id, seen.generation);
                    if (!stream || (stream->streaming && stream->framed)) continue;
                    stream->still_wanted = false;
                    ratio = stream->pixel_ratio;
                }
                capture(seen.id, seen.generation, tab->browser, tab->width, tab->height, ratio, false);
            }
        }
        run_later(sweep_interval, [](State& self) { self.sweep(); });
    }

    void schedule_sweep() {
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            if (std::exchange(s.sweeping, true)) return;
        }
        run_later(sweep_interval, [](State& self) { self.sweep(); });
    }

    // The checks every stream and input call makes of its caller and tab; a
    // take-over ends another connection's stream of the tab instead of refusing.
    Answer<TabView> checked_tab(std::string_view id, const Requester& requester, TakeOver take_over = TakeOver::No) {
        if (requester.connection == 0) return std::unexpected(Error{400, "a tab stream needs the bridge's WebSocket"});
        auto tab = shown_tab(id);
        if (!tab) return tab;
        Requester owner;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            Stream* stream = find_locked(s, id);
            if (!stream) return tab;
            owner = stream->requester;
        }
        if (owner.webview_label == requester.webview_label && owner.connection == requester.connection) return tab;
        if (!requester_open(*tabs, owner)) {
            end(id, "connection closed");
        } else if (take_over == TakeOver::Yes) {
            end(id, shown_elsewhere);
        } else {
            return std::unexpected(Error{403, std::string(streamed_elsewhere)});
        }
        return tab;
    }

    Answer<std::pair<std::int32_t, std::int32_t>> input_view(std::string_view id, const Requester& requester) {
        auto tab = checked_tab(id, requester);
        if (!tab) return std::unexpected(tab.error());
        return std::pair{tab->width, tab->height};
    }

    Answer<std::string> start(std::string_view id, const Requester& requester, const Json* device_pixel_ratio,
                              TakeOver take_over) {
        double ratio = 1;
        if (device_pixel_ratio) {
            if (!device_pixel_ratio->is_number() || !std::isfinite(device_pixel_ratio->get<double>()) ||
                device_pixel_ratio->get<double>() < min_pixel_ratio ||
                device_pixel_ratio->get<double>() > max_pixel_ratio) {
                return std::unexpected(Error{400, "devicePixelRatio must be a number from 0.5 to 4"});
            }
            ratio = device_pixel_ratio->get<double>();
        }
        if (id.empty() || id.size() > wire::max_tab_id_bytes) return std::unexpected(not_found(id));
        auto tab = checked_tab(id, requester, take_over);
        if (!tab) return std::unexpected(tab.error());
        std::optional<std::uint64_t> begin_generation;
        bool restart = false;
        std::string state;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            if (Stream* stream = find_locked(s, id)) {
                restart = stream->pixel_ratio != ratio && stream->streaming;
                stream->pixel_ratio = ratio;
                state = stream->streaming ? "streaming" : "waiting";
            } else {
                auto fresh = std::make_unique<Stream>();
                fresh->tab_id = std::string(id);
                fresh->requester = requester;
                fresh->pixel_ratio = ratio;
                fresh->generation = s.next_generation++;
                const bool popup = is_popup_surface(id);
                const auto live = std::count_if(s.list.begin(), s.list.end(), [&](const auto& st) {
                    return st->streaming && is_popup_surface(st->tab_id) == popup;
                });
                if (popup && static_cast<std::size_t>(live) >= max_popup_streams) {
                    return std::unexpected(Error{429, fmt::format("too many pop-ups streamed; '{}' waits", id)});
                }
                fresh->streaming = popup || static_cast<std::size_t>(live) < max_streams;
                // A waiting one is begun too: its card gets a still image.
                fresh->begin_pending = true;
                begin_generation = fresh->generation;
                state = fresh->streaming ? "streaming" : "waiting";
                s.list.push_back(std::move(fresh));
            }
        }
        if (begin_generation) {
            (void)on_ui([id = std::string(id), g = *begin_generation](State& self) { self.begin(id, g); });
        }
        // A new pixel ratio: the page and its frames take the new scale.
        if (restart) viewport_changed(id);
        schedule_sweep();
        return state;
    }

    Answer<void> stop(std::string_view id, const Requester& requester) {
        auto tab = checked_tab(id, requester);
        if (!tab && tab.error().code != 409) return std::unexpected(tab.error());
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            if (!find_locked(s, id)) return std::unexpected(Error{404, fmt::format("tab '{}' has no stream", id)});
        }
        end(id, "stopped");
        return {};
    }

    Answer<std::string> input(std::string_view id, const Requester& requester, const Json& event) {
        auto tab = checked_tab(id, requester);
        if (!tab) return std::unexpected(tab.error());
        auto read = read_input(event, tab->width, tab->height);
        if (!read) return std::unexpected(Error{400, std::move(read.error())});
        // A move, sent or coalesced, is where the pointer now is.
        if (read->kind == InputEvent::Kind::PointerMove) note_hover(id, read->x, read->y);
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            auto& budget = s.input[std::string(id)];
            const auto now = Clock::now();
            if (now - budget.window_start >= std::chrono::seconds(1)) budget = InputBudget{now, 0};
            if (budget.used >= max_input_per_second) {
                const auto kind = read->kind;
                if (kind == InputEvent::Kind::PointerMove || kind == InputEvent::Kind::Wheel)
                    return std::string("coalesced");
                return std::unexpected(Error{429, fmt::format("too many input events for tab '{}'", id)});
            }
            ++budget.used;
        }
        auto [method, params] = devtools_input(*read);
        HeldInput input;
        input.method = std::move(method);
        input.params = std::move(params);
        input.focus = read->kind == InputEvent::Kind::Focus;
        (void)on_ui([id = std::string(id), input = std::move(input)](State& self) mutable {
            self.deliver_input(id, std::move(input));
        });
        return std::string("sent");
    }

    bool after_input(std::string_view id, std::function<void()> action) {
        HeldInput input;
        input.action = std::move(action);
        return on_ui([id = std::string(id), input = std::move(input)](State& self) mutable {
            self.deliver_input(id, std::move(input));
        });
    }

    void tab_left_view(std::string_view id, std::string_view reason) {
        end(id, reason);
        std::vector<std::string> popups_of_tab;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            for (const auto& stream : s.list) {
                const auto name = popups::surface::read_surface_id(stream->tab_id);
                if (name && name->tab_id == id) popups_of_tab.push_back(stream->tab_id);
            }
        }
        for (const auto& popup : popups_of_tab) end(popup, reason);
        auto& s = streams;
        std::lock_guard lock(s.mutex);
        if (auto it = s.input.find(id); it != s.input.end()) s.input.erase(it);
    }

    void viewport_changed(std::string_view id) {
        (void)on_ui([id = std::string(id)](State& self) { self.apply_viewport(id); });
    }

    // UI: the view's size and the stream's pixel ratio, given to the page and its frames.
    void apply_viewport(const std::string& id) {
        cef::RefPtr<cef::Browser> browser;
        std::int32_t width = 0;
        std::int32_t height = 0;
        if (is_popup_surface(id)) {
            // A pop-up lays out at the size it lies over its tab.
            const auto popup = popups::surface::open_surface(id);
            if (!popup) return;
            browser = popup->browser;
            width = popup->placed.width;
            height = popup->placed.height;
        } else {
            auto& registry = *tabs;
            std::lock_guard lock(registry.mutex);
            auto* record = registry.find(id);
            if (!record || record->agent_read || record->tearing_down()) return;
            browser = record->browser;
            width = record->rect.width;
            height = record->rect.height;
        }
        if (!browser) return;
        double ratio = 1;
        bool streaming = false;
        std::optional<std::uint64_t> generation;
        {
            auto& s = streams;
            std::lock_guard lock(s.mutex);
            if (Stream* stream = find_locked(s, id); stream && stream->observer) {
                ratio = stream->pixel_ratio;
                streaming = stream->streaming;
                generation = stream->generation;
            }
        }
        apply_metrics(id, browser, width, height, ratio);
        if (!generation) return;
        // A running screencast keeps the size it started with.
        if (streaming) send_devtools(browser, "Page.stopScreencast", Json::object());
        capture(id, *generation, browser, width, height, ratio, streaming);
    }

    std::size_t streaming_count() {
        std::lock_guard lock(streams.mutex);
        return static_cast<std::size_t>(
            std::count_if(streams.list.begin(), streams.list.end(), [](const auto& st) { return st->streaming; }));
    }

    std::size_t waiting_count() {
        std::lock_guard lock(streams.mutex);
        return static_cast<std::size_t>(
            std::count_if(streams.list.begin(), streams.list.end(), [](const auto& st) { return !st->streaming; }));
    }

    FrameCounts counts(std::string_view id) {
        std::lock_guard lock(streams.mutex);
        if (Stream* stream = find_locked(streams, id)) return stream->counts;
        if (auto it = streams.ended_counts.find(id); it != streams.ended_counts.end()) return it->second;
        return {};
    }
};

namespace {

void FrameObserver::on_screencast_frame(const cef::RefPtr<cef::Browser>&, const cef::ScreencastFrame& frame) {
    if (const auto streams = m_streams.lock()) streams->on_frame(m_id, m_generation, frame);
}

void FrameObserver::on_dev_tools_method_result(const cef::RefPtr<cef::Browser>&, int message_id, bool success,
                                               std::string_view result) {
    if (const auto streams = m_streams.lock()) streams->on_result(m_id, m_generation, message_id, success, result);
}

}  // namespace

TabStreams::TabStreams(store::RegistryRef tabs) : m_state(std::make_shared<State>(std::move(tabs))) {}
TabStreams::~TabStreams() = default;

Answer<std::string> TabStreams::start(std::string_view id, const Requester& requester, const Json* device_pixel_ratio,
                                      TakeOver take_over) {
    return m_state->start(id, requester, device_pixel_ratio, take_over);
}
Answer<void> TabStreams::stop(std::string_view id, const Requester& requester) { return m_state->stop(id, requester); }
Answer<std::string> TabStreams::input(std::string_view id, const Requester& requester, const Json& event) {
    return m_state->input(id, requester, event);
}
Answer<std::pair<std::int32_t, std::int32_t>> TabStreams::input_view(std::string_view id, const Requester& requester) {
    return m_state->input_view(id, requester);
}
bool TabStreams::after_input(std::string_view id, std::function<void()> action) {
    return m_state->after_input(id, std::move(action));
}
void TabStreams::tab_left_view(std::string_view id, std::string_view reason) { m_state->tab_left_view(id, reason); }
void TabStreams::viewport_changed(std::string_view id) { m_state->viewport_changed(id); }
void TabStreams::stop_timers_for_exit() { m_state->timers_stopped->store(true); }
std::size_t TabStreams::streaming_count() const { return m_state->streaming_count(); }
std::size_t TabStreams::waiting_count() const { return m_state->waiting_count(); }
FrameCounts TabStreams::counts(std::string_view id) const { return m_state->counts(id); }

namespace {

std::optional<double> number_field(const Json& event, std::string_view key) {
    const auto it = event.find(key);
    if (it == event.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

int virtual_key_code(std::string_view key, std::string_view code) {
    static constexpr std::pair<std::string_view, int> named[] = {
        {"Backspace", 8},  {"Tab", 9},      {"Enter", 13},      {"Shift", 16},     {"Control", 17}, {"Alt", 18},
        {"Escape", 27},    {" ", 32},       {"PageUp", 33},     {"PageDown", 34},  {"End", 35},     {"Home", 36},
        {"ArrowLeft", 37}, {"ArrowUp", 38}, {"ArrowRight", 39}, {"ArrowDown", 40}, {"Delete", 46},  {"Meta", 91},
    };
    for (const auto& [name, code] : named) {
        if (key == name) return code;
    }
    if (key.size() == 1) {
        const char c = key[0];
        if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return c;
    }
    // Another layout's letter (Control+Ц is Control+W): the key's place.
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return code[3];
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return code[5];
    return 0;
}

// One input event's fields, each read with its bound; an error names the field.
struct StreamInputFields {
    const Json& event;

    static std::string missing(std::string_view f) { return fmt::format("input event field `{}` is missing", f); }
    static std::string wrong(std::string_view f) { return fmt::format("input event field `{}` has the wrong type", f); }
    static std::string range(std::string_view f) { return fmt::format("input event field `{}` is out of range", f); }

    std::optional<std::string> coordinate(std::string_view f, double limit, double& into) const {
        if (!event.contains(f)) return missing(f);
        const auto v = number_field(event, f);
        if (!v) return wrong(f);
        if (*v < 0 || *v > limit) return range(f);
        into = *v;
        return std::nullopt;
    }
    std::optional<std::string> small_int(std::string_view f, int lo, int hi, int& into) const {
        const auto it = event.find(f);
        if (it == event.end()) return std::nullopt;
        if (!it->is_number_integer()) return wrong(f);
        const auto v = it->get<std::int64_t>();
        if (v < lo || v > hi) return range(f);
        into = static_cast<int>(v);
        return std::nullopt;
    }
    std::optional<std::string> string_field(std::string_view f, bool required, std::size_t limit,
                                            std::string& into) const {
        const auto it = event.find(f);
        if (it == event.end()) return required ? std::optional(missing(f)) : std::nullopt;
        if (!it->is_string()) return wrong(f);
        const auto& value = it->get_ref<const std::string&>();
        if (value.size() > limit) return fmt::format("input event field `{}` is longer than {} bytes", f, limit);
        into = value;
        return std::nullopt;
    }
};

std::expected<InputEvent::Kind, std::string> stream_input_kind(const Json& event) {
    using Kind = InputEvent::Kind;
    if (!event.is_object()) return std::unexpected("input event must be an object");
    const auto type_it = event.find("type");
    if (type_it == event.end()) return std::unexpected("input event field `type` is missing");
    if (!type_it->is_string()) return std::unexpected("input event field `type` has the wrong type");
    static constexpr std::pair<std::string_view, Kind> kinds[] = {
        {"pointerMove", Kind::PointerMove},
        {"pointerDown", Kind::PointerDown},
        {"pointerUp", Kind::PointerUp},
        {"wheel", Kind::Wheel},
        {"keyDown", Kind::KeyDown},
        {"keyUp", Kind::KeyUp},
        {"text", Kind::Text},
        {"paste", Kind::Paste},
        {"focus", Kind::Focus},
        {"blur", Kind::Blur},
    };
    const std::string& type = type_it->get_ref<const std::string&>();
    const auto kind_it =
        std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return k.first == type; });
    if (kind_it == std::end(kinds))
        return std::unexpected(fmt::format("unknown input event type `{}`", type.substr(0, 64)));
    return kind_it->second;
}

// The pointer's button and click count; a press or release without a button is the left one.
std::optional<std::string> read_stream_pointer_button(const StreamInputFields& fields, InputEvent& out) {
    std::optional<std::string> error = fields.string_field("button", false, max_key_bytes, out.button);
    if (!error && out.button != "left" && out.button != "middle" && out.button != "right" && out.button != "none") {
        error = StreamInputFields::range("button");
    }
    if (!error) {
        out.click_count = out.kind == InputEvent::Kind::PointerMove ? 0 : 1;
        error = fields.small_int("clickCount", 0, 3, out.click_count);
    }
    if (!error && out.kind != InputEvent::Kind::PointerMove && out.button == "none") out.button = "left";
    return error;
}

std::optional<std::string> read_stream_wheel_deltas(const StreamInputFields& fields, InputEvent& out) {
    for (auto [f, into] : {std::pair{"deltaX", &out.delta_x}, std::pair{"deltaY", &out.delta_y}}) {
        if (!fields.event.contains(f)) return StreamInputFields::missing(f);
        const auto v = number_field(fields.event, f);
        if (!v) return StreamInputFields::wrong(f);
        if (std::abs(*v) > 10000) return StreamInputFields::range(f);
        *into = *v;
    }
    return std::nullopt;
}

}  // namespace

std::expected<InputEvent, std::string> read_input(const Json& event, std::int32_t width, std::int32_t height) {
    using Kind = InputEvent::Kind;
    const auto kind = stream_input_kind(event);
    if (!kind) return std::unexpected(kind.error());
    InputEvent out;
    out.kind = *kind;
    const bool pointer = out.kind == Kind::PointerMove || out.kind == Kind::PointerDown || out.kind == Kind::PointerUp;
    const bool wheel = out.kind == Kind::Wheel;
    const bool key = out.kind == Kind::KeyDown || out.kind == Kind::KeyUp;
    const bool text = out.kind == Kind::Text || out.kind == Kind::Paste;

    const auto allowed = [&](std::string_view f) {
        if (f == "type") return true;
        if (f == "x" || f == "y") return pointer || wheel;
        if (f == "modifiers") return pointer || wheel || key;
        if (f == "button" || f == "clickCount") return pointer;
        if (f == "deltaX" || f == "deltaY") return wheel;
        if (f == "key" || f == "code") return key;
        if (f == "text") return key || text;
        return false;
    };
    for (const auto& [field, value] : event.items()) {
        if (!allowed(field)) {
            return std::unexpected(fmt::format("unknown input event field `{}`", field.substr(0, 64)));
        }
    }

    const StreamInputFields fields{event};
    std::optional<std::string> error;
    if (pointer || wheel) {
        if (!error) error = fields.coordinate("x", std::max(width, 0), out.x);
        if (!error) error = fields.coordinate("y", std::max(height, 0), out.y);
        if (!error) error = fields.small_int("modifiers", 0, 15, out.modifiers);
    }
    if (pointer && !error) error = read_stream_pointer_button(fields, out);
    if (wheel && !error) error = read_stream_wheel_deltas(fields, out);
    if (key) {
        if (!error) error = fields.string_field("key", true, max_key_bytes, out.key);
        if (!error) error = fields.string_field("code", true, max_key_bytes, out.code);
        if (!error) error = fields.small_int("modifiers", 0, 15, out.modifiers);
        if (!error) error = fields.string_field("text", false, max_key_bytes, out.text);
    }
    if (text) {
        if (!error) error = fields.string_field("text", true, max_text_bytes, out.text);
    }
    if (error) return std::unexpected(std::move(*error));
    return out;
}

std::pair<std::string, Json> devtools_input(const InputEvent& event) {
    using Kind = InputEvent::Kind;
    switch (event.kind) {
        case Kind::PointerMove:
        case Kind::PointerDown:
        case Kind::PointerUp: {
            const char* type = event.kind == Kind::PointerMove   ? "mouseMoved"
                               : event.kind == Kind::PointerDown ? "mousePressed"
                                                                 : "mouseReleased";
            Json params = {{"type", type}, {"x", event.x}, {"y", event.y}};
            params["button"] = event.button;
            params["clickCount"] = event.click_count;
            params["modifiers"] = event.modifiers;
            return {"Input.dispatchMouseEvent", std::move(params)};
        }
        case Kind::Wheel: {
            Json params = {{"type", "mouseWheel"}, {"x", event.x}, {"y", event.y}};
            params["deltaX"] = event.delta_x;
            params["deltaY"] = event.delta_y;
            params["modifiers"] = event.modifiers;
            return {"Input.dispatchMouseEvent", std::move(params)};
        }
        case Kind::KeyDown:
        case Kind::KeyUp: {
            Json params = {{"type",
                            event.kind == Kind::KeyUp ? "keyUp" : (event.text.empty() ? "rawKeyDown" : "keyDown")},
                           {"key", event.key},
                           {"code", event.code},
                           {"modifiers", event.modifiers},
                           {"windowsVirtualKeyCode", virtual_key_code(event.key, event.code)}};
            if (event.kind == Kind::KeyDown && !event.text.empty()) params["text"] = event.text;
            return {"Input.dispatchKeyEvent", std::move(params)};
        }
        case Kind::Text:
        case Kind::Paste: return {"Input.insertText", Json{{"text", event.text}}};
        case Kind::Focus:
        case Kind::Blur: return {"", Json::object()};
    }
    return {"", Json::object()};
}

namespace {
using StreamEnvelope = types::json_result::JsonResult<TabStreamStateData>;
using CursorEnvelope = types::json_result::JsonResult<TabCursorData>;
}  // namespace

Json write_json(const TabStreamStateEvent& event) { return json::write(StreamEnvelope::ok(event.data)); }
Json write_json(const TabCursorEvent& event) { return json::write(CursorEnvelope::ok(event.data)); }

json::NamedDefinition describe_json(json::Tag<TabStreamStateEvent>, json::TypeCollection& types) {
    return types::json_result::describe_envelope(json::describe<TabStreamStateData>(types), types,
                                                 types::json_result::Failing::Never);
}
json::NamedDefinition describe_json(json::Tag<TabCursorEvent>, json::TypeCollection& types) {
    return types::json_result::describe_envelope(json::describe<TabCursorData>(types), types,
                                                 types::json_result::Failing::Never);
}

std::string cursor_name(std::string_view computed, bool link, bool field) {
    // A list of images ends with the keyword to fall back to.
    if (const auto comma = computed.rfind(','); comma != std::string_view::npos) computed.remove_prefix(comma + 1);
    while (!computed.empty() && computed.front() == ' ') computed.remove_prefix(1);
    while (!computed.empty() && computed.back() == ' ') computed.remove_suffix(1);
    if (computed == "auto") return link ? "pointer" : field ? "text" : "default";
    for (const auto name : cursor_names) {
        if (computed == name) return std::string(name);
    }
    return "default";
}

std::optional<std::string> link_address(std::string_view href) {
    if (href.empty() || href.size() > max_link_chars) return std::nullopt;
    for (const char c : href) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return std::nullopt;
    }
    const auto starts = [&](std::string_view prefix) {
        if (href.size() <= prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const char c = href[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
        }
        return true;
    };
    if (!starts("http://") && !starts("https://") && !starts("mailto:")) return std::nullopt;
    return std::string(href);
}

std::pair<std::uint32_t, std::uint32_t> jpeg_size(std::string_view jpeg) {
    // Walks the marker segments to the first start-of-frame.
    if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8) {
        return {0, 0};
    }
    std::size_t at = 2;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(jpeg[i])); };
    while (at + 4 <= jpeg.size()) {
        if (byte(at) != 0xFF) return {0, 0};
        const std::uint32_t marker = byte(at + 1);
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const std::size_t length = (byte(at + 2) << 8) | byte(at + 3);
        const bool start_of_frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (start_of_frame) {
            if (at + 9 > jpeg.size()) return {0, 0};
            return {(byte(at + 7) << 8) | byte(at + 8), (byte(at + 5) << 8) | byte(at + 6)};
        }
        if (length < 2) return {0, 0};
        at += 2 + length;
    }
    return {0, 0};
}

}  // namespace bc::plugins::browser::stream
