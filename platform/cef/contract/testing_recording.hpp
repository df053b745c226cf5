/*
 * Turns engine callbacks into data a test can compare: text lines, plus structs where a line would
 * lose detail. The client makes one shared record and hands it to its eight handler objects, so
 * calls that reach different handlers land in a single list in the order they came. Load and close
 * handlers add their line first and tell the page hooks after, so a hook that looks at the records
 * finds the call already there. Answers travel the other way through the same record: a case sets
 * a download plan or a permission answer, and the handlers read it when the engine next calls. The
 * window delegate, the DevTools observer and the waiters at the end keep records of their own.
 */
#pragma once

// The contract suite's recording handlers: a client whose handlers write each
// call as one text line (the lines testing_handler_order.hpp pins), a window
// delegate, a DevTools observer and the small callbacks, all recording what
// the engine tells them. Every callback comes on the UI thread, where the
// case reads the records; nothing here locks.
//
// Line forms (URLs and titles longer than 160 bytes are cut, see short_text):
//   after_created | before_close | render_terminated
//   before_browse <url>
//   loading_state <true|false> back=<0|1> forward=<0|1>
//   load_start <main|sub> <link|explicit|reload|back_forward>
//   load_end <main|sub> <status>
//   load_error <main|sub> <code> <failed url>
//   address <main|sub> <url>
//   title <title>
//   progress <0..1>
//   favicons <count>
//   message <main|sub> <bytes>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/context_menu_entries.hpp"
#include "platform/cef/contract/testing_engine_harness.hpp"
#include "platform/cef/engine.hpp"

namespace bc::platform::cef::contract {

using Lines = std::vector<std::string>;

// `text`, or its first 160 bytes and its size when longer.
inline std::string short_text(std::string_view text) {
    // The limit counts bytes, and a text of exactly 160 is kept whole. A 200-byte URL becomes its
    // first 160 bytes and "...(200 bytes)", so two long texts with the same start but different
    // sizes still give different lines.
    constexpr std::size_t keep = 160;
    if (text.size() <= keep) return std::string(text);
    return fmt::format("{}...({} bytes)", text.substr(0, keep), text.size());
}

inline std::string_view transition_name(TransitionType transition) {
    switch (transition) {
        case TransitionType::link: return "link";
        case TransitionType::explicit_load: return "explicit";
        case TransitionType::reload: return "reload";
        case TransitionType::back_forward: return "back_forward";
    }
    // Reached by a value outside the four cases. The switch has no default, so a compiler that
    // checks enum switches can point out an enumerator added later.
    return "?";
}

// The null test comes first, so is_main() is not called on a null frame; such a frame is reported
// as "sub".
inline std::string_view frame_kind(const RefPtr<Frame>& frame) { return frame && frame->is_main() ? "main" : "sub"; }

// Lines starting with `prefix`, in order.
inline Lines lines_with(const Lines& lines, std::string_view prefix) {
    // Matches by plain prefix, not by word: "load_end" picks the load_end lines alone, while
    // "load" would also take the loading_state lines.
    Lines out;
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
}

// Compares whole lines: "load_end main" counts nothing where the record holds "load_end main 200".
// Use lines_with for a partial match.
inline std::size_t count_of(const Lines& lines, std::string_view line) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l == line ? 1 : 0;
    return n;
}

// A sub-frame's load end: the frame's address and the status given with it.
struct SubFrameLoad {
    std::string url;
    int status = 0;
    friend bool operator==(const SubFrameLoad&, const SubFrameLoad&) = default;
};

// A message with its full text; the matching line in the record holds only the size.
struct PageMessage {
    bool main = false;
    std::string text;
    friend bool operator==(const PageMessage&, const PageMessage&) = default;
    // Main-frame messages sort first, because true > false, and then by text: {sub, "a"} and
    // {main, "b"} sort to main "b", sub "a". It looks at the same two fields as ==, so two
    // messages are equivalent in a sort exactly when they are equal.
    friend bool operator<(const PageMessage& a, const PageMessage& b) {
        return a.main != b.main ? a.main > b.main : a.text < b.text;
    }
};

// What the download handler saw of one download, last state first seen.
struct DownloadRecord {
    std::string suggested_name;
    std::string full_path;
    std::int64_t received = 0;
    // Stays -1 until the first update, so a download that was announced but never updated can be
    // told from one with a reported total of 0.
    std::int64_t total = -1;
    bool complete = false;
    bool canceled = false;
    // Counts the updates that were matched to this record; one that arrives before the download
    // was announced is not included.
    std::size_t updates = 0;
};

// How the client answers on_before_download.
struct DownloadPlan {
    // Continue at this path; empty: the client declines (engine default).
    std::string path;
    // Cancel once at least this many bytes arrived.
    std::optional<std::int64_t> cancel_after;
};

// What one client's handlers recorded.
struct Recording {
    // Borrowed, not owned; the handlers test it for null before each call.
    PageHooks* hooks = nullptr;
    Lines lines;
    std::vector<PageMessage> messages;
    std::vector<SubFrameLoad> sub_frame_loads;
    std::vector<DownloadRecord> downloads;
    // Runs parallel to downloads: entry i of both lists belongs to the same download. Whatever
    // adds to or removes from one list must do the same to the other, or updates go to the wrong
    // record.
    std::vector<std::uint32_t> download_ids;
    DownloadPlan download_plan;
    std::optional<PermissionResult> permission_answer;
    // One flag for the whole client, not one per download: after the first cancel no other
    // download is cancelled.
    bool cancel_sent = false;
    // A single slot holding a counted reference. A second browser created with the same client
    // replaces the first here, and a close of either empties it; the two counters below keep the
    // full tally.
    RefPtr<Browser> browser;
    std::size_t created = 0;
    std::size_t closed = 0;

    void add(std::string line) { lines.push_back(std::move(line)); }
};

class RecordingLifeSpan final : public LifeSpanHandler {
public:
    explicit RecordingLifeSpan(std::shared_ptr<Recording> r) : m_r(std::move(r)) {}
    void on_after_created(const RefPtr<Browser>& browser) override {
        ++m_r->created;
        m_r->browser = browser;
        m_r->add("after_created");
    }
    void on_before_close(const RefPtr<Browser>& browser) override {
        ++m_r->closed;
        m_r->add("before_close");
        if (m_r->hooks) m_r->hooks->closed(browser);
        // Cleared last, so the hook above can still reach the browser through the client's
        // browser(). After this the record no longer keeps the closed browser alive.
        m_r->browser.reset();
    }

private:
    std::shared_ptr<Recording> m_r;
};

class RecordingLoad final : public LoadHandler {
public:
    explicit RecordingLoad(std::shared_ptr<Recording> r) : m_r(std::move(r)) {}
    void on_loading_state_change(const RefPtr<Browser>&, bool loading, bool back, bool forward) override {
        // The plain {} writes a bool as true or false, while {:d} writes 1 or 0, which gives lines
        // such as "loading_state true back=0 forward=1".
        m_r->add(fmt::format("loading_state {} back={:d} forward={:d}", loading, back, forward));
    }
    void on_load_start(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, TransitionType transition) override {
        m_r->add(fmt::format("load_start {} {}", frame_kind(frame), transition_name(transition)));
        // Called for sub-frames as well as the main frame, so the hook has to look at the frame
        // itself.
        if (m_r->hooks) m_r->hooks->committed(browser, frame);
    }
    void on_load_end(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, int status) override {
        m_r->add(fmt::format("load_end {} {}", frame_kind(frame), status));
        // The address is read now, while the frame is at hand. A null frame still gets a "load_end
        // sub" line above but no entry here, so the two counts can differ.
        if (frame && !frame->is_main()) m_r->sub_frame_loads.push_back(SubFrameLoad{frame->url(), status});
        if (m_r->hooks) m_r->hooks->loaded(browser, frame);
    }
    // The engine's error text is left out of the line, so cases depend on the code and the failed
    // address only. No hook is told of an error.
    void on_load_error(const RefPtr<Browser>&, const RefPtr<Frame>& frame, int code, std::string_view,
                       std::string_view failed_url) override {
        m_r->add(fmt::format("load_error {} {} {}", frame_kind(frame), code, short_text(failed_url)));
    }

private:
    std::shared_ptr<Recording> m_r;
};

class RecordingDisplay final : public DisplayHandler {
public:
    explicit RecordingDisplay(std::shared_ptr<Recording> r) : m_r(std::move(r)) {}
    void on_address_change(const RefPtr<Browser>&, const RefPtr<Frame>& frame, std::string_view url) override {
        m_r->add(fmt::format("address {} {}", frame_kind(frame), short_text(url)));
    }
    void on_title_change(const RefPtr<Browser>&, std::string_view title) override {
        m_r->add(fmt::format("title {}", short_text(title)));
    }
    void on_loading_progress_change(const RefPtr<Browser>&, double progress) override {
        // fmt writes the shortest digits that read back as the same double, so 0.1 is recorded as
        // "0.1" without trailing digits.
        m_r->add(fmt::format("progress {}", progress));
    }
    void on_favicon_urlchange(const RefPtr<Browser>&, const std::vector<std::string>& icons) override {
        // Only the number of icons is kept; their addresses are not recorded.
        m_r->add(fmt::format("favicons {}", icons.size()));
    }
    void on_audio_state_change(const RefPtr<Browser>&, bool playing) override {
        m_r->add(playing ? "audio playing" : "audio silent");
    }

private:
    std::shared_ptr<Recording> m_r;
};

class RecordingRequest final : public RequestHandler {
public:
    explicit RecordingRequest(std::shared_ptr<Recording> r) : m_r(std::move(r)) {}
    bool on_before_browse(const RefPtr<Browser>&, const RefPtr<Frame>&, std::string_view url, bool, bool) override {
        m_r->add(fmt::format("before_browse {}", short_text(url)));
        // In CEF false lets the navigation go on, so recording does not change what is loaded.
        return false;
    }
    void on_render_process_terminated(const RefPtr<Browser>&, TerminationStatus, int, std::string_view) override {
        m_r->add("render_terminated");
    }
    // certificate errors
    bool on_certificate_error(const RefPtr<Browser>&, int cert_error, std::string_view request_url) override {
        m_r->add(fmt::format("certificate_error {} {}", cert_error, short_text(request_url)));
        // In CEF false cancels the request at once, so a page with a certificate error does not
        // load through this client.
        return false;
    }

private:
    std::shared_ptr<Recording> m_r;
};

// Keeps Control+W from the page (as the tabs do); records every key.
class RecordingKeyboard final : public KeyboardHandler {
public:
    explicit RecordingKeyboard(std::shared_ptr<Recording> r) : m_r(std::move(r)) {}
    bool on_pre_key_event(const RefPtr<Browser>&, const KeyEvent& event, bool*) override {
        // Recorded before the decision below, so a key that is kept from the page still shows in
        // the lines.
        m_r->add(
            fmt::format("pre_key {} {} {}", static_cast<int>(event.type), event.modifiers, event.windows_key_code));
        // True marks the key as handled. Only the raw key-down qualifies; other event types of the
        // same key pass on. The modifiers are tested as a bit mask, so Control+W with Shift also
        // held is taken too.
        return event.type == KeyEventType::raw_key_down && (event.modifiers & kEventFlagControlDown) != 0 &&
               event.windows_key_code == 87;
    }
    bool on_key_event(const RefPtr<Browser>&, const KeyEvent& event) override {
        // Unlike the pre_key line this one leaves out the modifiers. In CEF this call comes after
        // the page had its chance at the key, so a key taken in on_pre_key_event does not arrive
        // here.
        m_r->add(fmt::format("key {} {}", static_cast<int>(event.type), event.windows_key_code));
        return false;
    }

private:
    std::shared_ptr<Recording> m_r;
};

// Answers each prompt with the case's answer at once; without one it leaves
// the prompt to the engine.
class RecordingPermission final : public PermissionHandler {
public:
    explicit RecordingPermission(std::shared_ptr<Recording> r) : m_r(std::move(r)) {}
    bool on_show_permission_prompt(const RefPtr<Browser>&, std::uint64_t, std::string_view origin,
                                   std::uint32_t permissions,
                                   const RefPtr<PermissionPromptCallback>& callback) override {
        // Written before the answer is looked up, so prompts left to the engine are recorded as
        // well. The origin is written in full, without the 160-byte cut.
        m_r->add(fmt::format("prompt {} {}", origin, permissions));
        if (!m_r->permission_answer) return false;
        // The answer is given from inside this call, and the true below tells the engine the
        // prompt is taken. It is not used up: later prompts get the same answer until the case
        // sets another.
        callback->cont(*m_r->permission_answer);
        return true;
    }

private:
    std::shared_ptr<Recording> m_r;
};

// on_before_download opens a record and on_download_updated later finds it by the download's id
// and overwrites its state, so a record shows the latest update rather than a history.
class RecordingDownload final : public DownloadHandler {
public:
    explicit RecordingDownload(std::shared_ptr<Recording> r) : m_r(std::move(r)) {}
    bool on_before_download(const RefPtr<Browser>&, const RefPtr<DownloadItem>& item, std::string_view suggested_name,
                            const RefPtr<BeforeDownloadCallback>& callback) override {
        DownloadRecord record;
        record.suggested_name = std::string(suggested_name);
        m_r->downloads.push_back(std::move(record));
        // Pushed together with the record to keep the two lists in step; a missing item is noted
        // with id 0.
        m_r->download_ids.push_back(item ? item->id() : 0);
        // The record made above stays even when the client declines, so later updates with that id
        // still fill it.
        if (m_r->download_plan.path.empty()) return false;
        // In CEF the second argument asks for a save dialog; false writes straight to the path.
        callback->cont(m_r->download_plan.path, false);
        return true;
    }
    void on_download_updated(const RefPtr<Browser>&, const RefPtr<DownloadItem>& item,
                             const RefPtr<DownloadItemCallback>& callback) override {
        if (!item) return;
        DownloadRecord* record = nullptr;
        for (std::size_t i = 0; i < m_r->download_ids.size(); ++i) {
            // The scan goes on after a match, so the newest record wins when an id occurs twice:
            // with ids {7, 9, 7} an update for 7 goes to entry 2. The pointer holds only while
            // nothing is added to downloads.
            if (m_r->download_ids[i] == item->id()) record = &m_r->downloads[i];
        }
        // An update may come for a download that was not announced to this handler; it is ignored.
        if (!record) return;
        ++record->updates;
        record->full_path = item->full_path();
        record->received = item->received_bytes();
        record->total = item->total_bytes();
        record->complete = item->is_complete();
        record->canceled = item->is_canceled();
        const auto& plan = m_r->download_plan;
        // With cancel_after at 1000, updates of 400 and 900 bytes pass and the first at 1000 or
        // more cancels. A download that finishes in one step may never be seen in progress and is
        // then not cancelled.
        if (plan.cancel_after && !m_r->cancel_sent && item->is_in_progress() &&
            item->received_bytes() >= *plan.cancel_after) {
            // Set before the call, so an update delivered from inside cancel() cannot send a
            // second one.
            m_r->cancel_sent = true;
            callback->cancel();
        }
    }

private:
    std::shared_ptr<Recording> m_r;
};

// The client: each handler is an object of its own (one reference count
// each), all writing into one Recording.
// context menu: takes printing out of every menu and, with text selected,
// adds command 900, which it runs itself.
class RecordingContextMenu final : public ContextMenuHandler {
public:
    explicit RecordingContextMenu(std::shared_ptr<Recording> r) : m_r(std::move(r)) {}
    void on_before_context_menu(const RefPtr<Browser>&, const RefPtr<Frame>& frame,
                                const RefPtr<ContextMenuParams>& params, const RefPtr<MenuModel>& model) override {
        // With null params the flags are written as 0 and the selected text as nothing, which
        // leaves the line ending in a space.
        m_r->add(fmt::format("context_menu {} {} {}", frame_kind(frame), params ? params->type_flags() : 0,
                             params ? params->selection_text() : ""));
        if (!model) return;
        (void)model->remove(menu_entries::print);
        // The flags are a bit mask, so a selection inside a link or an editable field counts too.
        // The id given here comes back as command_id when the entry is chosen.
        if (params && (params->type_flags() & kContextMenuTypeSelection) != 0) (void)model->add_item(900, "own");
    }
    bool on_context_menu_command(const RefPtr<Browser>&, const RefPtr<Frame>&, const RefPtr<ContextMenuParams>&,
                                 int command_id, int) override {
        m_r->add(fmt::format("menu_command {}", command_id));
        // True claims the client's own command; for other ids false leaves the work to the engine.
        return command_id == 900;
    }
    void on_context_menu_dismissed(const RefPtr<Browser>&, const RefPtr<Frame>&) override {
        m_r->add("menu_dismissed");
    }

private:
    std::shared_ptr<Recording> m_r;
};

// The handlers share ownership of the record, so one that the engine still holds after the client
// is gone can go on writing to it.
class RecordingClient final : public Client {
public:
    // `hooks` may be null; it must outlive the client's engine calls.
    explicit RecordingClient(PageHooks* hooks)
        : m_r(std::make_shared<Recording>()), m_life(make_ref<RecordingLifeSpan>(m_r)),
          m_load(make_ref<RecordingLoad>(m_r)), m_display(make_ref<RecordingDisplay>(m_r)),
          m_request(make_ref<RecordingRequest>(m_r)), m_download(make_ref<RecordingDownload>(m_r)),
          m_keyboard(make_ref<RecordingKeyboard>(m_r)), m_permission(make_ref<RecordingPermission>(m_r)),
          m_context_menu(make_ref<RecordingContextMenu>(m_r)) {
        // Setting this after the handlers were built is enough, because they hold the same
        // Recording and not a copy.
        m_r->hooks = hooks;
    }

    // --- records, UI thread
    const Lines& lines() const { return m_r->lines; }
    // The lines from `mark` (a size of lines() taken before) on.
    Lines since(std::size_t mark) const {
        // A mark past the end is clamped and gives an empty list: of five lines, mark 3 gives the
        // last two and mark 9 none. The result is a copy, so later callbacks do not change it.
        const auto& l = m_r->lines;
        return Lines(l.begin() + static_cast<std::ptrdiff_t>(std::min(mark, l.size())), l.end());
    }
    // This and the next two return the live lists. A later callback may add to them and move their
    // elements, so take a copy or an index rather than keep a reference to an element.
    const std::vector<PageMessage>& messages() const { return m_r->messages; }
    const std::vector<SubFrameLoad>& sub_frame_loads() const { return m_r->sub_frame_loads; }
    const std::vector<DownloadRecord>& downloads() const { return m_r->downloads; }
    // The browser of on_after_created (null before it and after on_before_close).
    const RefPtr<Browser>& browser() const { return m_r->browser; }
    std::size_t created() const { return m_r->created; }
    std::size_t closed() const { return m_r->closed; }
    // Read anew at each download callback, so a new cancel limit also applies to downloads already
    // running. It does not reset cancel_sent.
    void set_download_plan(DownloadPlan plan) { m_r->download_plan = std::move(plan); }
    // What the permission handler answers from now on (nothing: it leaves
    // the prompt to the engine).
    void set_permission_answer(std::optional<PermissionResult> answer) { m_r->permission_answer = answer; }

    // The getters return the same object on each call, so it does not matter how often the engine
    // asks.
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return m_life; }
    RefPtr<LoadHandler> get_load_handler() override { return m_load; }
    RefPtr<DisplayHandler> get_display_handler() override { return m_display; }
    RefPtr<RequestHandler> get_request_handler() override { return m_request; }
    RefPtr<DownloadHandler> get_download_handler() override { return m_download; }
    RefPtr<KeyboardHandler> get_keyboard_handler() override { return m_keyboard; }
    RefPtr<PermissionHandler> get_permission_handler() override { return m_permission; }
    bool on_process_message_received(const RefPtr<Browser>&, const RefPtr<Frame>& frame, ProcessId,
                                     std::string_view message) override {
        m_r->add(fmt::format("message {} {}", frame_kind(frame), message.size()));
        // The text is copied in full and is not cut. A null frame counts as a sub-frame, in
        // agreement with the line above.
        m_r->messages.push_back(PageMessage{frame && frame->is_main(), std::string(message)});
        return true;
    }
    // context menu
    RefPtr<ContextMenuHandler> get_context_menu_handler() override { return m_context_menu; }

private:
    // Must stay the first member: members are built in the order they are declared, and the
    // handlers below copy this pointer while they are built.
    std::shared_ptr<Recording> m_r;
    RefPtr<LifeSpanHandler> m_life;
    RefPtr<LoadHandler> m_load;
    RefPtr<DisplayHandler> m_display;
    RefPtr<RequestHandler> m_request;
    RefPtr<DownloadHandler> m_download;
    RefPtr<KeyboardHandler> m_keyboard;
    RefPtr<PermissionHandler> m_permission;
    // context menu
    RefPtr<ContextMenuHandler> m_context_menu;
};

// Tells the page hooks which view holds which browser.
class RecordingViewDelegate final : public BrowserViewDelegate {
public:
    explicit RecordingViewDelegate(PageHooks* hooks) : m_hooks(hooks) {}
    void on_browser_created(const RefPtr<BrowserView>& view, const RefPtr<Browser>& browser) override {
        if (m_hooks) m_hooks->browser_created(view, browser);
    }

private:
    // Borrowed: the hooks must live as long as the view can still report a browser.
    PageHooks* m_hooks;
};

// Window delegate lines: initial_bounds | window_created |
// can_close <true|false> | window_destroyed.
class RecordingWindowDelegate final : public WindowDelegate {
public:
    explicit RecordingWindowDelegate(Rect initial) : m_initial(initial) {}
    const Lines& lines() const { return m_lines; }
    // Takes effect at the next can_close call; closing is allowed by default.
    void set_allow_close(bool allow) { m_allow_close = allow; }

    void on_window_created(const RefPtr<Window>&) override { m_lines.emplace_back("window_created"); }
    void on_window_destroyed(const RefPtr<Window>&) override { m_lines.emplace_back("window_destroyed"); }
    bool can_close(const RefPtr<Window>&) override {
        // Recorded before the answer is returned, so a refused attempt shows as "can_close false".
        // In CEF the window then stays open, and no window_destroyed should follow from that
        // attempt.
        m_lines.push_back(fmt::format("can_close {}", m_allow_close));
        return m_allow_close;
    }
    Rect get_initial_bounds(const RefPtr<Window>&) override {
        m_lines.emplace_back("initial_bounds");
        return m_initial;
    }

private:
    Rect m_initial;
    bool m_allow_close = true;
    Lines m_lines;
};

struct DevToolsResult {
    int id = 0;
    bool success = false;
    std::string result;
};

class RecordingObserver final : public DevToolsMessageObserver {
public:
    const std::vector<DevToolsResult>& results() const { return m_results; }
    std::size_t raw_messages() const { return m_raw; }
    std::size_t events() const { return m_events; }
    // The result of `id`; null when none came.
    const DevToolsResult* result_of(int id) const {
        // The first match wins, so an id used twice gives its earliest result. The pointer leads
        // into m_results and is good only until the next result is added.
        for (const auto& r : m_results) {
            if (r.id == id) return &r;
        }
        return nullptr;
    }

    bool on_dev_tools_message(const RefPtr<Browser>&, std::string_view) override {
        ++m_raw;
        // In CEF false passes the message on to the result and event callbacks below; true would
        // keep both from being called. The raw count therefore takes in messages that are also
        // counted there.
        return false;
    }
    void on_dev_tools_method_result(const RefPtr<Browser>&, int id, bool success, std::string_view result) override {
        m_results.push_back(DevToolsResult{id, success, std::string(result)});
    }
    void on_dev_tools_event(const RefPtr<Browser>&, std::string_view, std::string_view) override { ++m_events; }

private:
    std::vector<DevToolsResult> m_results;
    std::size_t m_raw = 0;
    std::size_t m_events = 0;
};

class ContextWaiter final : public RequestContextHandler {
public:
    void on_request_context_initialized(const RefPtr<RequestContext>& context) override {
        ++m_calls;
        // Keeps the latest context only; an earlier one that was not taken is released.
        m_context = context;
    }
    std::size_t calls() const { return m_calls; }
    // Hands over the reference and leaves the slot empty, so a second call gives null until
    // another context arrives. The call count is not reset, so it can still be checked afterwards.
    RefPtr<RequestContext> take() { return std::exchange(m_context, nullptr); }

private:
    std::size_t m_calls = 0;
    RefPtr<RequestContext> m_context;
};

struct ProfileDeletion {
    std::string path;
    bool success = false;
};

class DeleteWaiter final : public ProfileDeleteCallback {
public:
    const std::vector<ProfileDeletion>& answers() const { return m_answers; }
    void on_profile_deleted(std::string_view path, bool success) override {
        // The path is copied because the view need not outlive the call. Answers stay in the order
        // they came, including failed ones.
        m_answers.push_back(ProfileDeletion{std::string(path), success});
    }

private:
    std::vector<ProfileDeletion> m_answers;
};

}  // namespace bc::platform::cef::contract
