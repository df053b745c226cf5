/*
 * Plays a browser engine from scripted plans and reports to the client's handlers as an engine
 * would. Browser, host and frame objects are light facades over the shared core and one browser's
 * state, so new ones are made whenever a callback needs them. Navigation, closing and DevTools
 * replies run as tasks posted to the core; they copy what they need under the core's mutex and
 * call the handlers after letting it go. The ModelEngine methods are the scripting side: they look
 * a browser up by id, play an event such as a popup, prompt, menu or login, and hand back what was
 * recorded.
 */
#include <algorithm>

#include <fmt/format.h>

#include "platform/cef/bitmap_image.hpp"
#include "platform/cef/context_menu_entries.hpp"
#include "platform/cef/key_dispatch.hpp"
#include "platform/cef/login_origin.hpp"
#include "platform/cef/model/model_internal.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/url/url.hpp"

namespace bc::platform::cef::model {

namespace {

constexpr std::string_view k_log_target = "brindlecourt_lib::platform::cef::model";

class ModelFrame;
class ModelHost;

// A thin handle: the facades of one browser share its BrowserState, and the shared pointer keeps
// that state readable after the browser has closed. The closed flag, not a null pointer, is then
// what tells the caller.
class ModelBrowser final : public Browser {
public:
    ModelBrowser(std::shared_ptr<ModelCore> core, std::shared_ptr<BrowserState> state)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)) {}
    RefPtr<BrowserHost> host() override;
    RefPtr<Frame> main_frame() override;
    // create_browser sets the id before it shares the state, so this read takes no lock.
    std::int32_t identifier() const override { return m_state->id; }
    bool is_valid() const override {
        std::lock_guard lock(m_core->mutex);
        return !m_state->closed;
    }
    bool can_go_back() const override {
        std::lock_guard lock(m_core->mutex);
        return m_state->index > 0;
    }
    bool can_go_forward() const override {
        std::lock_guard lock(m_core->mutex);
        // With three entries and index 1, 2 < 3 holds and there is an entry ahead; at index 2
        // there is none. The cast keeps the comparison signed, so a negative index compares as
        // expected.
        return m_state->index + 1 < static_cast<int>(m_state->history.size());
    }
    bool is_loading() const override {
        std::lock_guard lock(m_core->mutex);
        return m_state->loading;
    }
    void go_back() override;
    void go_forward() override;
    void reload() override;
    void stop_load() override;

private:
    // Posts a history move by `offset` entries (nothing past either end).
    void go_by(int offset);

    // Must stay declared before m_core: members are initialised in declaration order, and the
    // constructor reads core for m_count before it moves core into m_core. The frame and host
    // classes below depend on the same order.
    ObjectCount m_count;
    std::shared_ptr<ModelCore> m_core;
    std::shared_ptr<BrowserState> m_state;
};

// How commit_entry treats the history: push cuts off the entries ahead and appends, stay
// overwrites the current entry, and go_to moves the index to target_index. The other two modes
// ignore target_index, so their callers pass 0.
enum class HistoryMode { push, stay, go_to };

void navigate(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state, std::string url,
              TransitionType transition, HistoryMode mode, int target_index);

// A frame is just an id that is looked up in the state at each call. commit_entry gives sub-frames
// new ids, so after a navigation a facade of an old sub-frame has an empty URL and is not valid,
// while the main frame keeps its id for the browser's life.
class ModelFrame final : public Frame {
public:
    ModelFrame(std::shared_ptr<ModelCore> core, std::shared_ptr<BrowserState> state, std::int64_t id)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)), m_id(id) {}

    // The main frame goes through navigate with its history, plans and request callbacks. A
    // sub-frame takes a short way: its URL is replaced, and the load handler hears a start and an
    // end with status 200, without a history entry or a question to the request handler.
    void load_url(std::string_view url) override {
        m_core->enter("Frame::load_url", false);
        if (is_main()) {
            m_core->post([core = m_core, state = m_state, url = std::string(url)] {
                navigate(core, state, url, TransitionType::explicit_load, HistoryMode::push, 0);
            });
            return;
        }
        m_core->post([core = m_core, state = m_state, id = m_id, url = std::string(url)] {
            RefPtr<Client> client;
            {
                // The lock covers the state and the copy of the client only. The handlers below
                // run without it, since they may call back into a facade, and many facade methods
                // lock the same mutex.
                std::lock_guard lock(core->mutex);
                if (state->closed) return;
                for (auto& f : state->subs) {
                    if (f.id == id) f.url = url;
                }
                client = state->client;
            }
            auto h = client_handlers(client);
            auto browser = browser_facade(core, state);
            auto frame = make_ref<ModelFrame>(core, state, id);
            if (h.load) {
                h.load->on_load_start(browser, frame, TransitionType::explicit_load);
                h.load->on_load_end(browser, frame, 200);
            }
        });
    }
    // The script is recorded, not run. One form has an effect, an assignment to location.href,
    // which assigned_location recognises and follow_location carries out. On a closed browser the
    // call returns before either happens.
    void execute_java_script(std::string_view code, std::string_view script_url, int start_line) override {
        m_core->enter("Frame::execute_java_script", false);
        {
            std::lock_guard lock(m_core->mutex);
            if (m_state->closed) return;
            m_state->scripts.push_back(ScriptRun{m_id, std::string(code), std::string(script_url), start_line});
        }
        if (auto target = assigned_location(code)) follow_location(std::move(*target));
    }
    std::string url() const override {
        std::lock_guard lock(m_core->mutex);
        if (m_state->main.id == m_id) return m_state->main.url;
        for (const auto& f : m_state->subs) {
            if (f.id == m_id) return f.url;
        }
        return {};
    }
    bool is_main() const override {
        std::lock_guard lock(m_core->mutex);
        return m_state->main.id == m_id;
    }
    std::int64_t identifier() const override { return m_id; }
    // messenger channel
    void execute_java_script_in_origin(std::string_view code, std::string_view script_url, int start_line,
                                       std::string_view expected_origin, ExecuteDone done) override {
        // The origin is read from the frame at the time of the call, so a script meant for a page
        // that has since been left does not run. An empty origin never matches, not even an empty
        // expected one. done is called before this method returns, with the origin found, whether
        // or not the script ran.
        const std::string current = url();
        const std::string origin = current.empty() ? std::string() : origin_of(current);
        const bool ran = !origin.empty() && origin == expected_origin;
        if (ran) execute_java_script(code, script_url, start_line);
        if (done) done(ran, origin);
    }

    // page source
    void get_source(RefPtr<StringVisitor> visitor) override {
        if (!m_core->enter("Frame::get_source", true) || !visitor) return;
        SourcePlan plan;
        {
            std::lock_guard lock(m_core->mutex);
            // Counted before the closed and listed checks, so source_calls also includes requests
            // that then get no answer.
            ++m_core->source_calls;
            if (m_state->closed || !frame_listed()) return;  // released here, unanswered
            if (auto it = m_core->sources.find(url_locked()); it != m_core->sources.end()) plan = it->second;
        }
        // Without scripted text a URL yields an empty page, so a caller gets a source for a URL
        // nobody planned.
        std::u16string text = plan.text ? std::move(*plan.text) : u"<html><head></head><body></body></html>";
        const bool cut = text.size() > kMaxSourceCharacters;
        if (cut) {
            // The limit counts UTF-16 units. If the last unit kept were 0xD83D, the mask would
            // give 0xD800, the mark of a high surrogate, and its other half would lie beyond the
            // cut; the text then ends one unit earlier. end - 1 is in range because this branch
            // runs only for a text longer than the limit.
            std::size_t end = kMaxSourceCharacters;
            // Never split a surrogate pair.
            if ((text[end - 1] & 0xFC00) == 0xD800) --end;
            text.resize(end);
        }
        switch (plan.answer) {
            case SourcePlan::Answer::deliver:
                m_core->post(
                    [visitor = std::move(visitor), text = std::move(text), cut] { visitor->visit(text, cut); });
                return;
            case SourcePlan::Answer::hold: {
                std::lock_guard lock(m_core->mutex);
                // The visitor waits with its text already cut until release_held_sources takes it,
                // or until a renderer crash or the close of the browser drops it unanswered.
                m_state->held_sources.push_back({std::move(visitor), std::move(text), cut});
                return;
            }
            // The task does nothing but carry the visitor, so this reference to it is let go when
            // the task is destroyed and not inside the caller's get_source.
            case SourcePlan::Answer::release: m_core->post([visitor = std::move(visitor)] { (void)visitor; }); return;
        }
    }
    bool is_valid() const override {
        if (!m_core->enter("Frame::is_valid", true)) return false;
        if (m_core->failing(Fault::frame_invalid)) return false;
        std::lock_guard lock(m_core->mutex);
        return !m_state->closed && frame_listed();
    }

private:
    // Under the core's mutex.
    bool frame_listed() const {
        if (m_state->main.id == m_id) return true;
        for (const auto& f : m_state->subs) {
            if (f.id == m_id) return true;
        }
        return false;
    }
    // The same lookup as url(), for callers that already hold the core's mutex; calling url()
    // there would lock it a second time.
    std::string url_locked() const {
        if (m_state->main.id == m_id) return m_state->main.url;
        for (const auto& f : m_state->subs) {
            if (f.id == m_id) return f.url;
        }
        return {};
    }

    // The URL of a page script "location.href = <JSON string>;".
    static std::optional<std::string> assigned_location(std::string_view code) {
        constexpr std::string_view head = "location.href = ";
        if (!code.starts_with(head) || !code.ends_with(";")) return std::nullopt;
        // The head has 16 characters and ends in a space, so a text that passes both tests has at
        // least 17 and the subtraction cannot wrap. For location.href = "x"; with its 20
        // characters, 20 - 16 - 1 leaves the 3 of "x" with its quotes, which is parsed as JSON so
        // that escapes are undone.
        auto literal = json::parse(code.substr(head.size(), code.size() - head.size() - 1));
        if (!literal || !literal->is_string()) return std::nullopt;
        return literal->get<std::string>();
    }
    // The page navigates this frame, as its script asked.
    void follow_location(std::string url) {
        // The main frame needs no special case for such a scheme, since navigate checks for it
        // after asking the request handler. A sub-frame's load_url makes no such check, so its OS
        // schemes are sent to run_os_scheme here, and the frame keeps its URL.
        if (is_main() || !is_os_scheme(*m_core, url)) {
            load_url(url);
            return;
        }
        m_core->post([core = m_core, state = m_state, id = m_id, url = std::move(url)] {
            RefPtr<Client> client;
            {
                std::lock_guard lock(core->mutex);
                if (state->closed) return;
                client = state->client;
            }
            run_os_scheme(client, browser_facade(core, state), make_ref<ModelFrame>(core, state, id), url);
        });
    }

    ObjectCount m_count;
    std::shared_ptr<ModelCore> m_core;
    std::shared_ptr<BrowserState> m_state;
    std::int64_t m_id;
};

// Unlike ModelBrowser::main_frame, this neither reports the call through enter nor refuses a
// closed browser, so the model's own callbacks can always name a main frame.
RefPtr<Frame> main_frame_of(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state) {
    std::int64_t id;
    {
        std::lock_guard lock(core->mutex);
        id = state->main.id;
    }
    return make_ref<ModelFrame>(core, state, id);
}

// Requires an object with an integer id from kFirstCallerDevToolsId up to INT32_MAX and a string
// method; params may be absent but must be an object if present. id and method are written only
// when the result is true.
bool valid_dev_tools_message(std::string_view text, int& id, std::string& method) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return false;
    const Json& msg = *parsed;
    auto id_it = msg.find("id");
    auto method_it = msg.find("method");
    if (id_it == msg.end() || !id_it->is_number_integer()) return false;
    if (method_it == msg.end() || !method_it->is_string()) return false;
    if (auto params = msg.find("params"); params != msg.end() && !params->is_object()) return false;
    // Read with 64 bits and checked before the cast: 4294967297 narrowed to 32 bits first would
    // turn into 1 and hide that it is out of range.
    const auto wide = id_it->get<std::int64_t>();
    if (wide < kFirstCallerDevToolsId || wide > INT32_MAX) return false;
    id = static_cast<int>(wide);
    method = method_it->get<std::string>();
    return true;
}

// A press of a mouse button: the page counts it as the user's interaction.
bool is_mouse_press(std::string_view message) {
    auto msg = json::parse(message);
    if (!msg || !msg->is_object()) return false;
    // A message without params reads as an empty object, whose type is then empty, so it does not
    // count as a press.
    const auto params = msg->value("params", Json::object());
    return params.is_object() && params.value("type", "") == "mousePressed";
}

// The payload is raw JSON text that deliver_reply places as the result or the error without
// quoting, so each entry must be valid JSON by itself. A method that is not named here fails.
DevToolsAnswer default_answer(std::string_view method) {
    if (method == "Page.addScriptToEvaluateOnNewDocument") return {true, R"({"identifier":"1"})"};
    if (method == "Page.captureScreenshot") return {true, R"({"data":"/9j/4AAQSkZJRgABAQAAAQABAAD/2Q=="})"};
    static constexpr std::string_view empty_answers[] = {
        "Page.enable",
        "Page.resetNavigationHistory",
        "Input.dispatchMouseEvent",
        "Input.dispatchKeyEvent",
        "Input.insertText",
        "Page.startScreencast",
        "Page.stopScreencast",
        "Page.screencastFrameAck",
        "Emulation.setDeviceMetricsOverride",
    };
    for (const auto name : empty_answers) {
        if (method == name) return {true, "{}"};
    }
    // Doubled braces are fmt's way to write a literal one. The code is the one JSON-RPC defines
    // for an unknown method.
    return {false, fmt::format(R"({{"code":-32601,"message":"'{}' wasn't found"}})", method)};
}

// Runs as a posted task, so the browser may have closed or the screencast stopped since it was
// asked for; both are checked again under the lock. Each frame raises the session number and the
// count of unacknowledged frames, which screencast_step lowers again on an ack.
void emit_screencast_frame(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state) {
    std::vector<RefPtr<DevToolsMessageObserver>> observers;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t session = 0;
    {
        std::lock_guard lock(core->mutex);
        if (state->closed || !state->screencasting) return;
        width = state->screencast_width;
        height = state->screencast_height;
        session = ++state->screencast_session;
        ++state->screencast_unacked;
        // The observers are copied so that the callbacks run without the mutex and an observer may
        // drop its registration during its own callback without disturbing the loop.
        for (auto& [id, observer] : state->observers) observers.push_back(observer);
    }
    // As the real engine hands a frame on: its numbers read, its picture text.
    const std::string data = solid_jpeg_base64(width, height);
    ScreencastFrame frame{session, data, {}};
    frame.metadata.device_width = width;
    frame.metadata.device_height = height;
    // The session number doubles as the time, so the third frame has timestamp 3 and repeated runs
    // give equal frames.
    frame.metadata.timestamp = static_cast<double>(session);
    auto browser = browser_facade(core, state);
    const std::string raw =
        fmt::format(R"({{"method":"Page.screencastFrame","params":{}}})", screencast_params_text(frame));
    // An observer that returns true for the raw message has dealt with it and does not get the
    // parsed frame. The choice is made per observer, so one taking the raw text does not keep the
    // frame from another.
    for (auto& observer : observers) {
        if (!observer->on_dev_tools_message(browser, raw)) observer->on_screencast_frame(browser, frame);
    }
}

// Most methods first report themselves through enter and give an empty or false answer if it
// returns false. Requests that end in a callback post it, so that the caller is not called back
// while still inside its own call.
class ModelHost final : public BrowserHost {
public:
    ModelHost(std::shared_ptr<ModelCore> core, std::shared_ptr<BrowserState> state)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)) {}

    RefPtr<Browser> browser() override {
        if (!m_core->enter("BrowserHost::browser", true)) return nullptr;
        return browser_facade(m_core, m_state);
    }
    void close_browser(bool force) override {
        m_core->enter("BrowserHost::close_browser", false);
        // The close is a task of its own, and close_browser_now judges the browser's state when
        // that task runs. A browser may therefore be closed already by then, which it handles by
        // returning.
        m_core->post([core = m_core, state = m_state, force] { close_browser_now(core, state, force); });
    }
    RefPtr<RequestContext> request_context() override {
        if (!m_core->enter("BrowserHost::request_context", true)) return nullptr;
        std::lock_guard lock(m_core->mutex);
        return m_state->context;
    }
    void set_audio_muted(bool muted) override {
        if (!m_core->enter("BrowserHost::set_audio_muted", true)) return;
        std::lock_guard lock(m_core->mutex);
        m_state->muted = muted;
    }
    bool is_audio_muted() override {
        if (!m_core->enter("BrowserHost::is_audio_muted", true)) return false;
        std::lock_guard lock(m_core->mutex);
        return m_state->muted;
    }
    void download_image(std::string_view image_url, bool is_favicon, std::uint32_t max_image_size, bool bypass_cache,
                        RefPtr<DownloadImageCallback> callback) override {
        if (!m_core->enter("BrowserHost::download_image", true) || !callback) return;
        std::optional<ImagePlan> plan;
        const bool record = recording();
        {
            std::lock_guard lock(m_core->mutex);
            if (record) {
                // Recorded before the closed check, so a request to a closed browser still shows
                // up in the journal although it gets no answer.
                m_core->image_requests.push_back(
                    ImageRequest{std::string(image_url), is_favicon, max_image_size, bypass_cache});
            }
            if (m_state->closed) return;
            if (auto it = m_core->image_plans.find(image_url); it != m_core->image_plans.end()) plan = it->second;
            // The callback is kept without an answer, so its owner sees a download that hangs.
            // close_browser_now lets it go with the browser.
            if (plan && plan->never_answers) {
                m_state->pending_images.push_back(std::move(callback));
                return;
            }
        }
        m_core->post([callback, plan = std::move(plan), max_image_size, url = std::string(image_url)] {
            // A URL nobody planned answers like a missing page, 404 without an image. A plan
            // without frames also gives no image but keeps its own status.
            if (!plan) {
                callback->on_download_image_finished(url, 404, nullptr);
                return;
            }
            RefPtr<Image> image;
            if (!plan->frames.empty()) {
                std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
                for (const auto& f : plan->frames) sizes.emplace_back(f.width, f.height);
                // choose_size returns an index into sizes, which was filled in the order of
                // frames, so the same index picks the frame. The check for empty frames above is
                // what makes that index meaningful.
                const auto& chosen = plan->frames[image::choose_size(sizes, max_image_size)];
                image = make_bitmap_image(image::scale_down(chosen, max_image_size));
            }
            callback->on_download_image_finished(url, plan->http_status, image);
        });
    }
    void start_download(std::string_view url) override {
        if (!m_core->enter("BrowserHost::start_download", true)) return;
        begin_model_download(m_core, m_state, std::string(url), std::string(), DownloadOrigin::host);
    }
    void set_focus(bool focus) override {
        (void)focus;
        m_core->enter("BrowserHost::set_focus", true);
    }
    RefPtr<Registration> add_dev_tools_message_observer(RefPtr<DevToolsMessageObserver> observer) override {
        if (!m_core->enter("BrowserHost::add_dev_tools_message_observer", true)) return nullptr;
        if (!observer || m_core->failing(Fault::add_dev_tools_observer)) return nullptr;
        // The number identifies the entry for removal, so registering the same observer twice
        // gives two entries that can be dropped one at a time.
        const auto id = m_core->next_observer_id.fetch_add(1);
        bool attach = false;
        {
            std::lock_guard lock(m_core->mutex);
            if (m_state->closed) return nullptr;
            m_state->observers.emplace_back(id, observer);
            // exchange returns the old value: false for the first observer of this browser, so
            // attach is true once, and true for later ones, which get no attached callback.
            attach = !std::exchange(m_state->agent_attached, true);
        }
        if (attach) {
            m_core->post([core = m_core, state = m_state, observer] {
                observer->on_dev_tools_agent_attached(browser_facade(core, state));
            });
        }
        // The registration holds the state weakly, so a caller that keeps it does not keep a
        // closed browser's state alive. Once the state is gone there is nothing left to remove.
        std::weak_ptr<BrowserState> weak = m_state;
        auto core = m_core;
        return make_ref<ModelRegistration>(m_core, [core, weak, id] {
            auto state = weak.lock();
            if (!state) return;
            // Declared before the lock and therefore destroyed after it. If the list held the last
            // reference, the observer's destructor runs with the mutex free.
            RefPtr<DevToolsMessageObserver> gone;
            std::lock_guard lock(core->mutex);
            std::erase_if(state->observers, [&](auto& entry) {
                if (entry.first != id) return false;
                gone = std::move(entry.second);
                return true;
            });
        });
    }
    // True means that the message was taken and a reply is posted or held, even if that reply is
    // an error. False means no reply will come: the message is malformed, a fault was scripted or
    // the browser is closed.
    bool send_dev_tools_message(std::string_view message) override {
        if (!m_core->enter("BrowserHost::send_dev_tools_message", true)) return false;
        int id = 0;
        std::string method;
        if (!valid_dev_tools_message(message, id, method)) return false;
        if (m_core->failing(Fault::send_dev_tools_message)) return false;
        // keys: the tab's keyboard handler sees the key before the page.
        std::string keyed;
        std::vector<KeyEvent> passed_keys;
        RefPtr<KeyboardHandler> keyboard;
        if (method == "Input.dispatchKeyEvent") {
            RefPtr<Client> client;
            {
                std::lock_guard lock(m_core->mutex);
                client = m_state->client;
            }
            keyboard = client ? client->get_keyboard_handler() : nullptr;
            const auto parsed = json::parse(message);
            // The pre-key callback runs right here, before the message is recorded or answered.
            // The lock above is already gone, because the handler may use the browser facade it is
            // given.
            auto decision = decide_key_message(keyboard, browser_facade(m_core, m_state), parsed ? *parsed : Json());
            // The sender still gets a successful empty result, as if the page had the key. The
            // message is not added to sent, and no key callback follows.
            if (decision.dropped) {
                m_core->post([core = m_core, reply = HeldReply{m_state->id, method, id, {true, "{}"}}] {
                    deliver_reply(core, reply);
                });
                return true;
            }
            if (decision.rewritten) {
                // message is a view and points into keyed from here on, so keyed is declared
                // outside this block to outlive the rest of the method.
                keyed = std::move(*decision.rewritten);
                message = keyed;
            }
            passed_keys = std::move(decision.passed);
        }
        HeldReply reply{m_state->id, method, id, {}};
        bool hold = false;
        {
            std::lock_guard lock(m_core->mutex);
            if (m_state->closed) return false;
            // What is recorded is the message after a possible rewrite, so a press whose character
            // was taken appears as rawKeyDown without text.
            if (recording()) m_state->sent.emplace_back(message);
            // Scripted failures come first and are used up one per call, then a scripted answer,
            // which stays, then the default. With two failures queued for a method, calls one and
            // two fail and the third gets the answer.
            auto failure = m_core->failures.find(method);
            if (failure != m_core->failures.end() && !failure->second.empty()) {
                reply.answer = {false, std::move(failure->second.front())};
                failure->second.pop_front();
            } else if (auto answer = m_core->answers.find(method); answer != m_core->answers.end()) {
                reply.answer = answer->second;
            } else {
                reply.answer = default_answer(method);
            }
            if (reply.answer.success && method == "Input.dispatchMouseEvent" && is_mouse_press(message)) {
                // close_browser_now reads this to tell whether the page could have asked before
                // unloading; the next commit clears it.
                m_state->user_activated = true;
            }
            // Holding delays only the reply. The key callbacks and the screencast step below
            // depend on the answer's success, so they still happen for a held method.
            hold = m_core->held_methods.contains(method);
            if (hold) m_core->held_replies.push_back(reply);
        }
        if (!hold) m_core->post([core = m_core, reply] { deliver_reply(core, reply); });
        // Posted after the reply's task, and only when the answer is a success, since a failed
        // dispatch did not bring the key to the page. passed_keys is empty for other methods.
        if (reply.answer.success && keyboard && !passed_keys.empty()) {
            m_core->post([core = m_core, state = m_state, keyboard, passed = std::move(passed_keys)] {
                after_page_keys(keyboard, browser_facade(core, state), passed);
            });
        }
        if (reply.answer.success) screencast_step(method, message);
        return true;
    }

    // file chooser
    std::optional<std::uint64_t> native_window_handle() override {
        if (!m_core->enter("BrowserHost::native_window_handle", true)) return std::nullopt;
        std::lock_guard lock(m_core->mutex);
        return m_state->native_window;
    }
    // context menu
    void show_context_menu(int x, int y, ContextMenuShownCallback shown) override;
    ContextMenuCommandOutcome run_context_menu_command(int command_id, int event_flags) override;
    bool dismiss_context_menu() override;
    void fill_login(std::int64_t form_id, std::string_view origin, std::string_view username, std::string_view password,
                    LoginFillDone done) override;

private:
    bool recording() const {
        std::lock_guard lock(m_core->journal_mutex);
        return m_core->recording;
    }

    // The screencast's deterministic frames: one when it starts, the next
    // for each acknowledged one, as the real engine paces itself by acks.
    void screencast_step(std::string_view method, std::string_view message) {
        bool emit = false;
        {
            std::lock_guard lock(m_core->mutex);
            if (method == "Page.startScreencast") {
                const auto msg = json::parse(message);
                const Json params = msg ? msg->value("params", Json::object()) : Json::object();
                // A missing or non-integer side reads as 800, and the result is kept within 1 to
                // 4096: 0 becomes 1 and 5000 becomes 4096. The clamp works on 64 bits, so the cast
                // that follows cannot overflow.
                const auto side = [&](const char* key) {
                    const auto it = params.find(key);
                    const std::int64_t v =
                        it != params.end() && it->is_number_integer() ? it->get<std::int64_t>() : 800;
                    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 1, 4096));
                };
                m_state->screencast_width = side("maxWidth");
                m_state->screencast_height = side("maxHeight");
                m_state->screencasting = true;
                // A restart while a frame is still unacknowledged sends nothing yet; the ack of
                // that frame then brings the next one. This keeps a second start from running two
                // chains of frames side by side.
                emit = m_state->screencast_unacked == 0;
            } else if (method == "Page.stopScreencast") {
                m_state->screencasting = false;
            } else if (method == "Page.screencastFrameAck") {
                // An ack without an outstanding frame leaves the count at 0 instead of making it
                // negative. In the normal course start sends a frame (count 1), its ack brings the
                // count to 0 and sends the next; after a stop the ack is still counted but nothing
                // follows.
                m_state->screencast_unacked = std::max(0, m_state->screencast_unacked - 1);
                emit = m_state->screencasting && m_state->screencast_unacked == 0;
            }
        }
        if (emit) m_core->post([core = m_core, state = m_state] { emit_screencast_frame(core, state); });
    }

    ObjectCount m_count;
    std::shared_ptr<ModelCore> m_core;
    std::shared_ptr<BrowserState> m_state;
};

RefPtr<BrowserHost> ModelBrowser::host() {
    if (!m_core->enter("Browser::host", true)) return nullptr;
    return make_ref<ModelHost>(m_core, m_state);
}

// Null once the browser has closed, unlike host(), which still gives an object whose methods then
// meet the closed state themselves.
RefPtr<Frame> ModelBrowser::main_frame() {
    if (!m_core->enter("Browser::main_frame", true)) return nullptr;
    {
        std::lock_guard lock(m_core->mutex);
        if (m_state->closed) return nullptr;
    }
    return main_frame_of(m_core, m_state);
}

void ModelBrowser::go_back() {
    m_core->enter("Browser::go_back", false);
    go_by(-1);
}

void ModelBrowser::go_forward() {
    m_core->enter("Browser::go_forward", false);
    go_by(1);
}

// The target is worked out in the task and not at the call. Two go_back calls in a row from index
// 2 thus aim at 1 and then at 0, as the first one has committed by the time the second runs.
void ModelBrowser::go_by(int offset) {
    m_core->post([core = m_core, state = m_state, offset] {
        std::string url;
        int target;
        {
            std::lock_guard lock(core->mutex);
            target = state->index + offset;
            // A negative index means that nothing has been committed yet. From index 0 a step back
            // gives -1, and with three entries a step forward from index 2 gives 3; both end here
            // without a callback.
            if (state->index < 0 || target < 0 || target >= static_cast<int>(state->history.size())) return;
            url = state->history[static_cast<std::size_t>(target)];
        }
        // The index is not moved here but in commit_entry, so a move that the request handler
        // blocks or that fails leaves the history where it was.
        navigate(core, state, url, TransitionType::back_forward, HistoryMode::go_to, target);
    });
}

void ModelBrowser::reload() {
    m_core->enter("Browser::reload", false);
    m_core->post([core = m_core, state = m_state] {
        std::string url;
        {
            std::lock_guard lock(core->mutex);
            if (state->index < 0) return;
            url = state->history[static_cast<std::size_t>(state->index)];
        }
        // The current entry is loaded again under its own address, and with stay a redirect
        // overwrites that entry instead of adding one.
        navigate(core, state, url, TransitionType::reload, HistoryMode::stay, 0);
    });
}

void ModelBrowser::stop_load() {
    m_core->enter("Browser::stop_load", false);
    m_core->post([core = m_core, state = m_state] {
        RefPtr<Client> client;
        std::string url;
        bool back, forward;
        {
            std::lock_guard lock(core->mutex);
            if (state->closed || !state->loading) return;
            // Clearing loading is what cancels the load: a finish still waiting in finish_load
            // sees it and reports nothing. The handlers then hear the abort first and the end of
            // loading second.
            state->loading = false;
            client = state->client;
            url = state->main.url;
            back = state->index > 0;
            forward = state->index + 1 < static_cast<int>(state->history.size());
        }
        auto h = client_handlers(client);
        auto browser = browser_facade(core, state);
        if (h.load) {
            h.load->on_load_error(browser, main_frame_of(core, state), kErrAborted, "net::ERR_ABORTED", url);
            h.load->on_loading_state_change(browser, false, back, forward);
        }
    });
}

// A load that ends before it commits: loading stops and the handlers hear why.
void end_uncommitted_load(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state,
                          const ClientHandlers& h, const RefPtr<Browser>& browser, const RefPtr<Frame>& main, int code,
                          const std::string& text, const std::string& url, bool back, bool forward) {
    {
        std::lock_guard lock(core->mutex);
        state->loading = false;
    }
    // Nothing was committed, so the history, address and title are still those of the previous
    // page. back and forward were read before the load began and remain right for the same reason.
    if (h.load) {
        h.load->on_load_error(browser, main, code, text, url);
        h.load->on_loading_state_change(browser, false, back, forward);
    }
}

// The committed address enters the history as the mode says, and the page's
// state starts afresh. Returns the title shown before it.
std::string commit_entry(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state,
                         const LoadPlan& plan, const std::string& committed, HistoryMode mode, int target_index,
                         const std::string& title, bool& back, bool& forward) {
    // One lock spans the whole change, so no other thread sees the new address with the old
    // history, forms or sub-frames.
    std::lock_guard lock(core->mutex);
    if (mode == HistoryMode::push) {
        // A new page replaces what lay ahead: with three entries and index 0, the list is cut to
        // one, the address is appended and the index becomes 1.
        if (state->index + 1 < static_cast<int>(state->history.size())) {
            state->history.resize(static_cast<std::size_t>(state->index + 1));
        }
        state->history.push_back(committed);
        state->index = static_cast<int>(state->history.size()) - 1;
    } else if (mode == HistoryMode::go_to) {
        state->index = target_index;
    } else if (state->index >= 0) {
        state->history[static_cast<std::size_t>(state->index)] = committed;
    }
    state->main.url = committed;
    // The forms belonged to the old document. A fill_login for one of their ids is answered with
    // gone from now on, unless the new page shows a form under the same id.
    state->login_forms.clear();
    state->asks_before_unload = plan.asks_before_unload;
    state->user_activated = false;
    std::string shown = state->title;
    state->title = title;
    state->subs.clear();
    for (const auto& sub : plan.sub_frames) {
        // Each commit hands out new frame ids, even for the same sub-frame URLs on a reload, so
        // handles to the old document's sub-frames stop matching.
        state->subs.push_back(FrameState{core->next_frame_id.fetch_add(1), sub});
    }
    back = state->index > 0;
    forward = state->index + 1 < static_cast<int>(state->history.size());
    return shown;
}

std::vector<RefPtr<Frame>> sub_frames_of(const std::shared_ptr<ModelCore>& core,
                                         const std::shared_ptr<BrowserState>& state) {
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(core->mutex);
        for (const auto& f : state->subs) ids.push_back(f.id);
    }
    std::vector<RefPtr<Frame>> subs;
    for (auto id : ids) subs.push_back(make_ref<ModelFrame>(core, state, id));
    return subs;
}

// The load's end, at once or after the plan's delay.
void finish_load(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state,
                 const ClientHandlers& h, const RefPtr<Browser>& browser, const RefPtr<Frame>& main,
                 const std::string& committed, const LoadPlan& plan, bool back, bool forward) {
    // loading stays true in this case, which leaves the browser busy until stop_load, a crash, a
    // close or a later load ends it.
    if (plan.outcome == LoadPlan::Outcome::never_finishes) return;
    const bool delayed = plan.finish_after.count() > 0;
    // Captured by value, since a delayed finish runs after navigate has returned and its plan and
    // strings are gone. The state is shared, so the checks inside still see what happened in the
    // meantime.
    auto finish = [core, state, h, browser, main, committed, delayed, status = plan.http_status,
                   favicons = plan.favicon_urls, back, forward] {
        {
            std::lock_guard lock(core->mutex);
            // A stop or close during the callbacks ended this load; a delayed
            // end also gives way to a later navigation.
            if (!state->loading || state->closed || (delayed && state->main.url != committed)) return;
            state->loading = false;
        }
        // The order is fixed: full progress, end of the load, favicons if the plan has some, and
        // last the loading state with back and forward as they were after the commit.
        if (h.display) h.display->on_loading_progress_change(browser, 1.0);
        if (h.load) h.load->on_load_end(browser, main, status);
        if (h.display && !favicons.empty()) h.display->on_favicon_urlchange(browser, favicons);
        if (h.load) h.load->on_loading_state_change(browser, false, back, forward);
    };
    if (!delayed) {
        finish();
        return;
    }
    runtime::Task later(std::move(finish));
    // If the loop does not take the task, it is moved to the ledger instead of being destroyed at
    // the end of this function together with the references it captured.
    if (!core->loop->post_delayed(later, plan.finish_after)) core->loop->ledger().keep_forever(std::move(later));
}

// The path of every main-frame load, run inside a task. Up to commit_entry the old page stays in
// place and each early return leaves the history untouched; after it the start, address, titles,
// sub-frames and resources are reported in that order, and finish_load ends the load.
void navigate(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state, std::string url,
              TransitionType transition, HistoryMode mode, int target_index) {
    RefPtr<Client> client;
    LoadPlan plan;
    bool back, forward;
    {
        std::lock_guard lock(core->mutex);
        if (state->closed) return;
        client = state->client;
        // A URL without a plan keeps the default LoadPlan. The lookup uses the URL as asked for,
        // so a redirect's target does not bring in a plan of its own.
        if (auto it = core->plans.find(url); it != core->plans.end()) plan = it->second;
        back = state->index > 0;
        forward = state->index + 1 < static_cast<int>(state->history.size());
    }
    auto h = client_handlers(client);
    auto browser = browser_facade(core, state);
    auto main = main_frame_of(core, state);
    // A true answer cancels the navigation before anything has changed, so no other callback is
    // made for it.
    if (h.request && h.request->on_before_browse(browser, main, url, false, false)) return;
    // A refused load reports its error without a change of the loading state, because loading has
    // not been switched on yet.
    if (plan.outcome == LoadPlan::Outcome::refused) {
        if (h.load) h.load->on_load_error(browser, main, plan.error_code, plan.error_text, url);
        return;
    }
    if (is_os_scheme(*core, url)) {
        run_os_scheme(client, browser, main, url);
        return;
    }

    {
        std::lock_guard lock(core->mutex);
        state->loading = true;
    }
    if (h.load) h.load->on_loading_state_change(browser, true, back, forward);

    // A failed certificate or a cancelled document ends the load before it commits.
    if (plan.certificate_error &&
        !(h.request && h.request->on_certificate_error(browser, *plan.certificate_error, url))) {
        // Reached when there is no request handler or it returns false. With true the load goes on
        // as if the certificate had been accepted.
        end_uncommitted_load(core, state, h, browser, main, *plan.certificate_error, "net::ERR_CERT_AUTHORITY_INVALID",
                             url, back, forward);
        return;
    }
    if (!ask_resource(core, state, client, browser, main, url, ResourceType::main_frame)) {
        end_uncommitted_load(core, state, h, browser, main, -20, "net::ERR_BLOCKED_BY_CLIENT", url, back, forward);
        return;
    }
    // Checked after the certificate and the resource question, so a load that is going to fail
    // still makes those callbacks, and a block by the client wins over the planned error.
    if (plan.outcome == LoadPlan::Outcome::error) {
        end_uncommitted_load(core, state, h, browser, main, plan.error_code, plan.error_text, url, back, forward);
        return;
    }

    const std::string committed = plan.redirect_to.value_or(url);
    // A new entry shows its URL until the page names itself; a title is
    // reported only when it changes.
    std::vector<std::string> titles;
    // A pushed page has two titles to report, the one derived from its address and its own. If the
    // plan names no title both are equal, and the loop below skips the second because shown
    // already holds it.
    if (mode == HistoryMode::push) titles.push_back(std::string(capped_title(default_title(committed))));
    titles.push_back(std::string(capped_title(plan.title.value_or(default_title(committed)))));
    // back and forward are passed by reference and now describe the history after the commit;
    // finish_load reports these new values. The returned title is the previous page's, against
    // which the first new one is compared.
    std::string shown = commit_entry(core, state, plan, committed, mode, target_index, titles.back(), back, forward);
    const auto subs = sub_frames_of(core, state);
    if (h.load) h.load->on_load_start(browser, main, transition);
    if (h.display) {
        h.display->on_address_change(browser, main, committed);
        for (const auto& title : titles) {
            if (title == shown) continue;
            shown = title;
            h.display->on_title_change(browser, title);
        }
    }
    for (const auto& sub : subs) {
        if (h.load) {
            h.load->on_load_start(browser, sub, transition);
            // A sub-frame ends with 200 unless the plan names another status for its URL. The
            // sub-frames start and end here, before the main frame's own end.
            const auto status = plan.sub_frame_statuses.find(sub->url());
            h.load->on_load_end(browser, sub, status == plan.sub_frame_statuses.end() ? 200 : status->second);
        }
    }
    for (const auto& [resource, type] : plan.resources)
        ask_resource(core, state, client, browser, main, resource, type);
    finish_load(core, state, h, browser, main, committed, plan, back, forward);
}

}  // namespace

// An empty path means there is no profile on disk to look into, so the shell is enough; a profile
// with installed extensions wants the full binary.
ModelBinary wanted_model_binary(std::string_view cache_path) {
    if (cache_path.empty()) return ModelBinary::shell;
    return profile_extensions::has_installed(std::filesystem::path(cache_path)) ? ModelBinary::full
                                                                                : ModelBinary::shell;
}

RefPtr<Browser> browser_facade(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state) {
    return make_ref<ModelBrowser>(core, state);
}

// Returns the state at once, while the created callbacks and the first load follow in tasks. A
// caller can therefore fill in more of the state before the loop runs, as open_popup does.
std::shared_ptr<BrowserState> create_browser(const std::shared_ptr<ModelCore>& core, RefPtr<Client> client,
                                             std::string url, RefPtr<RequestContext> context,
                                             std::function<void(const RefPtr<Browser>&)> after_created) {
    auto state = std::make_shared<BrowserState>();
    state->id = core->next_browser_id.fetch_add(1);
    state->client = std::move(client);
    state->context = std::move(context);
    state->initial_url = url;
    state->main.id = core->next_frame_id.fetch_add(1);
    const std::string profile = state->context ? state->context->cache_path() : std::string();
    const auto binary = wanted_model_binary(profile);
    {
        std::lock_guard lock(core->mutex);
        // try_emplace keeps an existing entry, so the first browser of a profile settles the
        // binary and later ones share it, even if the wish has changed since. close_browser_now
        // removes the entry with the profile's last browser.
        if (!profile.empty()) core->profile_binaries.try_emplace(profile, binary);
        core->browsers_by_id[state->id] = state;
        core->browser_order.push_back(state->id);
    }
    core->browsers.fetch_add(1);
    core->post([core, state, url = std::move(url), after_created = std::move(after_created)] {
        RefPtr<Client> client;
        {
            std::lock_guard lock(core->mutex);
            client = state->client;
        }
        auto h = client_handlers(client);
        auto browser = browser_facade(core, state);
        if (h.life_span) h.life_span->on_after_created(browser);
        if (after_created) after_created(browser);
        bool close_now = false;
        {
            std::lock_guard lock(core->mutex);
            // Set only after both callbacks. A close asked for during them finds this false,
            // leaves close_pending and returns, so on_before_close cannot run in the middle of the
            // creation. The pending close is then carried out here and the first load is skipped.
            state->created_reported = true;
            close_now = state->close_pending;
        }
        if (close_now) {
            close_browser_now(core, state, true);
            return;
        }
        // The first load is a task of its own, so tasks posted by the created callbacks get their
        // turn before it.
        core->post(
            [core, state, url] { navigate(core, state, url, TransitionType::explicit_load, HistoryMode::push, 0); });
    });
    return state;
}

// Runs in two halves around on_before_close. During that callback closed is still false and the
// state complete, so the handler can use the browser; afterwards the state is emptied and taken
// out of the core's lists by id.
void close_browser_now(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state, bool force) {
    RefPtr<Client> client;
    bool dialog = false;
    {
        std::lock_guard lock(core->mutex);
        if (state->closed || state->close_started || core->never_closes) return;
        // A close without force can be kept off by the script, as by a page that wants to stay; a
        // forced one passes this test.
        if (!force && core->beforeunload_keeps) return;
        if (!state->created_reported) {
            state->close_pending = true;
            return;
        }
        // Marks the close as begun while the lock is held. A second close that arrives during the
        // callbacks below returns at the first test, so on_before_close is called once per
        // browser.
        state->close_started = true;
        state->loading = false;
        client = state->client;
        // The dialog needs a page that asks and a user who has interacted with it; a forced close
        // skips it. It has no other effect than the log line, since the model takes it as
        // accepted.
        dialog = !force && state->asks_before_unload && state->user_activated;
    }
    if (dialog) log::debug(k_log_target, "beforeunload dialog of browser {} accepted during its close", state->id);
    end_prompted_downloads(core, state);
    auto h = client_handlers(client);
    if (h.life_span) h.life_span->on_before_close(browser_facade(core, state));
    // These take over what the state held and are destroyed when the function returns. Letting go
    // of the last reference can run a destructor that calls back into the engine, which must not
    // happen under the mutex.
    RefPtr<Client> gone_client;
    RefPtr<RequestContext> gone_context;
    RefPtr<BrowserViewDelegate> gone_delegate;
    std::vector<std::pair<std::uint64_t, RefPtr<DevToolsMessageObserver>>> gone_observers;
    std::vector<BrowserState::HeldSource> gone_sources;
    std::vector<std::function<void(bool)>> restarted;
    {
        std::lock_guard lock(core->mutex);
        gone_sources.swap(state->held_sources);
        state->closed = true;
        gone_client = std::move(state->client);
        gone_context = std::move(state->context);
        gone_delegate = std::move(state->view_delegate);
        gone_observers.swap(state->observers);
        // Erased before the search for other browsers of the profile, so the search does not find
        // this one and take it for a remaining user.
        core->browsers_by_id.erase(state->id);
        // The profile's last browser went: its next one starts on the binary it then wants.
        const std::string profile = gone_context ? gone_context->cache_path() : std::string();
        const bool last =
            std::none_of(core->browsers_by_id.begin(), core->browsers_by_id.end(), [&](const auto& entry) {
                return entry.second->context && entry.second->context->cache_path() == profile;
            });
        // Without a profile path there is no binary entry and nobody waiting. Otherwise the
        // waiters are moved out under the lock and posted after it, each being told true.
        if (!profile.empty() && last) {
            core->profile_binaries.erase(profile);
            if (auto waiting = core->restart_waiters.find(profile); waiting != core->restart_waiters.end()) {
                restarted = std::move(waiting->second);
                core->restart_waiters.erase(waiting);
            }
        }
    }
    for (auto& done : restarted) core->post([done = std::move(done)] { done(true); });
    // favicons: a download that never answered ends with its browser.
    std::vector<RefPtr<DownloadImageCallback>> gone_images;
    {
        std::lock_guard lock(core->mutex);
        gone_images.swap(state->pending_images);
    }
    core->browsers.fetch_sub(1);
}

void deliver_reply(const std::shared_ptr<ModelCore>& core, const HeldReply& reply) {
    std::shared_ptr<BrowserState> state;
    std::vector<RefPtr<DevToolsMessageObserver>> observers;
    {
        std::lock_guard lock(core->mutex);
        auto it = core->browsers_by_id.find(reply.browser_id);
        // The browser closed between sending and delivery: the reply is dropped, and the observers
        // went with the state.
        if (it == core->browsers_by_id.end()) return;
        state = it->second;
        // The reset takes effect on delivery and not when the message was sent. Three entries with
        // index 1 become the middle entry alone with index 0; a reply with an error changes
        // nothing.
        if (reply.answer.success && reply.method == "Page.resetNavigationHistory" && state->index >= 0) {
            std::string current = state->history[static_cast<std::size_t>(state->index)];
            state->history = {current};
            state->index = 0;
        }
        for (auto& [id, observer] : state->observers) observers.push_back(observer);
    }
    const std::string raw = fmt::format(R"({{"id":{},"{}":{}}})", reply.message_id,
                                        reply.answer.success ? "result" : "error", reply.answer.payload);
    auto browser = browser_facade(core, state);
    for (auto& observer : observers) {
        // True from the raw hook means the observer is done with this reply. Otherwise it gets the
        // same reply in parts, with the id, the success and the payload.
        if (observer->on_dev_tools_message(browser, raw)) continue;
        observer->on_dev_tools_method_result(browser, reply.message_id, reply.answer.success, reply.answer.payload);
    }
}

// ---- engine scripting that reaches browsers -----------------------------------

namespace {

// Null for an unknown id and for a closed browser, which is no longer listed. The returned pointer
// keeps the state alive, but a close may follow at once, so callers must not take it as still
// open.
std::shared_ptr<BrowserState> find_state(const std::shared_ptr<ModelCore>& core, std::int32_t id) {
    std::lock_guard lock(core->mutex);
    auto it = core->browsers_by_id.find(id);
    return it == core->browsers_by_id.end() ? nullptr : it->second;
}

// The id of the main frame (index 0) or of a sub-frame (1, 2, ...), with the
// browser's client; nothing without such a frame.
std::optional<std::int64_t> frame_at(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state,
                                     std::size_t index, RefPtr<Client>& client) {
    std::lock_guard lock(core->mutex);
    client = state->client;
    // With two sub-frames, index 2 gives subs[1] and index 3 gives nothing. client is written in
    // each case, also when no frame is found.
    if (index == 0) return state->main.id;
    if (index <= state->subs.size()) return state->subs[index - 1].id;
    return std::nullopt;
}

RefPtr<Client> client_of(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state) {
    std::lock_guard lock(core->mutex);
    return state->client;
}

}  // namespace

void ModelEngine::emit_dev_tools_event(std::int32_t browser_id, std::string_view method, std::string_view params) {
    auto state = find_state(m_core, browser_id);
    if (!state) return;
    std::vector<RefPtr<DevToolsMessageObserver>> observers;
    {
        std::lock_guard lock(m_core->mutex);
        for (auto& [id, observer] : state->observers) observers.push_back(observer);
    }
    auto browser = browser_facade(m_core, state);
    // params goes into the text as it stands, so the caller must pass valid JSON for the raw
    // message to be readable.
    const std::string raw = fmt::format(R"({{"method":"{}","params":{}}})", method, params);
    // A screencast frame goes on in its parts, as the real engine hands it.
    std::optional<ScreencastFrame> frame;
    std::optional<Json> parsed;
    if (method == "Page.screencastFrame") {
        // Parsed once for all observers. If the text is not JSON or not a readable frame, frame
        // stays empty and the event is delivered in its general form.
        if (auto read = json::parse(params)) parsed = std::move(*read);
        if (parsed) frame = read_screencast_frame(*parsed);
    }
    for (auto& observer : observers) {
        if (observer->on_dev_tools_message(browser, raw)) continue;
        if (frame)
            observer->on_screencast_frame(browser, *frame);
        else
            observer->on_dev_tools_event(browser, method, params);
    }
}

bool ModelEngine::send_process_message(std::int32_t browser_id, std::size_t frame_index, std::string_view message) {
    return send_process_message_from(browser_id, frame_index, message, {});
}

// Returns whether there was a browser and frame to send from, not whether the client used the
// message. The client is called directly, before this returns.
bool ModelEngine::send_process_message_from(std::int32_t browser_id, std::size_t frame_index, std::string_view message,
                                            std::string_view sender_origin) {
    auto state = find_state(m_core, browser_id);
    if (!state) return false;
    // Pages control these payloads: an oversized one never reaches the client.
    if (message.size() > kMaxPageMessageBytes) {
        log::warn(k_log_target, "browser {}: a page message of {} bytes dropped (more than {})", browser_id,
                  message.size(), kMaxPageMessageBytes);
        // Dropping counts as sent, because a page would not be told either. A message of exactly
        // kMaxPageMessageBytes still goes through.
        return true;
    }
    RefPtr<Client> client;
    const auto frame_id = frame_at(m_core, state, frame_index, client);
    if (!frame_id) return false;
    if (!client) return false;
    auto frame = make_ref<ModelFrame>(m_core, state, *frame_id);
    // Without a given sender the origin is taken from the frame's current URL. A given one lets a
    // script play a message whose sender differs from the page now shown.
    const std::string origin = sender_origin.empty() ? origin_of(frame->url()) : std::string(sender_origin);
    (void)client->on_page_message_received(browser_facade(m_core, state), frame, ProcessId::renderer, message, origin);
    return true;
}

bool ModelEngine::crash_renderer(std::int32_t browser_id) {
    auto state = find_state(m_core, browser_id);
    if (!state) return false;
    RefPtr<Client> client;
    std::vector<BrowserState::HeldSource> lost_sources;  // released unanswered, here on the UI thread
    {
        std::lock_guard lock(m_core->mutex);
        state->loading = false;
        client = state->client;
        lost_sources.swap(state->held_sources);
    }
    // The swap above took the visitors out under the lock; clearing them here runs their
    // destructors with the mutex free and before the handler hears of the crash. The browser
    // itself stays open and listed.
    lost_sources.clear();
    auto h = client_handlers(client);
    if (h.request) {
        h.request->on_render_process_terminated(browser_facade(m_core, state), TerminationStatus::killed, 9,
                                                "renderer killed");
    }
    return true;
}

bool ModelEngine::open_popup(std::int32_t browser_id, std::string_view url, WindowOpenDisposition disposition,
                             bool user_gesture) {
    auto state = find_state(m_core, browser_id);
    if (!state) return false;
    RefPtr<Client> client;
    RefPtr<RequestContext> context;
    RefPtr<BrowserViewDelegate> opener_delegate;
    {
        std::lock_guard lock(m_core->mutex);
        if (state->closed) return false;
        client = state->client;
        context = state->context;
        opener_delegate = state->view_delegate;
    }
    auto h = client_handlers(client);
    BrowserSettings settings;
    // True from the handler blocks the popup, and false is then returned to the script. The
    // handler works on the settings object that is later stored for the popup.
    if (h.life_span && h.life_span->on_before_popup(browser_facade(m_core, state), main_frame_of(m_core, state), url,
                                                    "", disposition, user_gesture, settings)) {
        return false;
    }
    // Allowed: a browser of its own with the same client and the settings
    // as the handler left them. The opener's view delegate may place its
    // view; otherwise the engine puts it in a window of its own making.
    auto opener_view = bound_browser_view(m_core, state, nullptr);
    RefPtr<BrowserViewDelegate> popup_delegate;
    RefPtr<Client> popup_client = client;
    if (opener_delegate) {
        popup_delegate =
            opener_delegate->get_delegate_for_popup_browser_view(opener_view, settings, popup_client, false);
    }
    // The popup's own callbacks are posted by create_browser, so on the loop's thread the
    // delegate, settings and opener set just below are in place before the first of them runs.
    auto popup_state = create_browser(m_core, popup_client, std::string(url), context, nullptr);
    {
        std::lock_guard lock(m_core->mutex);
        popup_state->view_delegate = popup_delegate;
        popup_state->settings = settings;
        popup_state->opener_id = browser_id;
    }
    auto popup_view = bound_browser_view(m_core, popup_state, popup_delegate);
    // The opener's delegate may take the new view and place it itself. If it declines, or there is
    // none, the view goes into a window made here, so an allowed popup is not left without a
    // place.
    if (opener_delegate && opener_delegate->on_popup_browser_view_created(opener_view, popup_view, false)) return true;
    auto window = make_window(m_core, nullptr);
    if (window) window->add_child_view(popup_view);
    return true;
}

std::optional<BrowserSettings> ModelEngine::browser_settings(std::int32_t browser_id) const {
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->browsers_by_id.find(browser_id);
    if (it == m_core->browsers_by_id.end()) return std::nullopt;
    return it->second->settings;
}

std::optional<std::int32_t> ModelEngine::opener_of(std::int32_t browser_id) const {
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->browsers_by_id.find(browser_id);
    // An opener id of 0 means the browser was not opened as a popup and is answered like an
    // unknown browser.
    if (it == m_core->browsers_by_id.end() || it->second->opener_id == 0) return std::nullopt;
    return it->second->opener_id;
}

namespace {

// The answer is kept in a shared PermissionAnswer, so the handler may hold this callback and
// answer after show_permission_prompt has returned; permission_outcome then reads the late answer.
class ModelPromptAnswer final : public PermissionPromptCallback {
public:
    explicit ModelPromptAnswer(std::shared_ptr<PermissionAnswer> answer) : m_answer(std::move(answer)) {}
    void cont(PermissionResult result) override {
        m_answer->answer([&](PermissionOutcome& o) { o.result = result; });
    }

private:
    std::shared_ptr<PermissionAnswer> m_answer;
};

// Media access is answered with a mask of what is allowed, or cancelled. cancel sets its own flag,
// so it can be told apart from an answer that allows nothing.
class ModelMediaAnswer final : public MediaAccessCallback {
public:
    explicit ModelMediaAnswer(std::shared_ptr<PermissionAnswer> answer) : m_answer(std::move(answer)) {}
    void cont(std::uint32_t allowed) override {
        m_answer->answer([&](PermissionOutcome& o) { o.allowed = allowed; });
    }
    void cancel() override {
        m_answer->answer([](PermissionOutcome& o) { o.cancelled = true; });
    }

private:
    std::shared_ptr<PermissionAnswer> m_answer;
};

}  // namespace

// Three results: nothing for an unknown browser or frame, false when there is no request handler,
// and otherwise the handler's own answer.
std::optional<bool> ModelEngine::open_link(std::int32_t browser_id, std::size_t frame_index, std::string_view url,
                                           WindowOpenDisposition disposition, bool user_gesture) {
    auto state = find_state(m_core, browser_id);
    if (!state) return std::nullopt;
    RefPtr<Client> client;
    const auto frame_id = frame_at(m_core, state, frame_index, client);
    if (!frame_id) return std::nullopt;
    auto h = client_handlers(client);
    if (!h.request) return false;
    return h.request->on_open_urlfrom_tab(browser_facade(m_core, state), make_ref<ModelFrame>(m_core, state, *frame_id),
                                          url, disposition, user_gesture);
}

bool ModelEngine::set_playing(std::int32_t browser_id, bool playing) {
    auto state = find_state(m_core, browser_id);
    if (!state) return false;
    {
        std::lock_guard lock(m_core->mutex);
        // An unchanged state still counts as done but makes no callback, so the handler hears
        // changes only.
        if (state->playing == playing) return true;
        state->playing = playing;
    }
    auto h = client_handlers(client_of(m_core, state));
    if (h.display) h.display->on_audio_state_change(browser_facade(m_core, state), playing);
    return true;
}

// Plays a key typed by the user, with the handler called directly and no DevTools message
// involved. True means that the page got the key, false that the pre-key callback took it.
std::optional<bool> ModelEngine::press_key(std::int32_t browser_id, const KeyEvent& event) {
    auto state = find_state(m_core, browser_id);
    if (!state) return std::nullopt;
    auto h = client_handlers(client_of(m_core, state));
    if (!h.keyboard) return true;
    auto browser = browser_facade(m_core, state);
    bool shortcut = false;
    if (h.keyboard->on_pre_key_event(browser, event, &shortcut)) return false;
    // The page saw it and let it pass.
    (void)h.keyboard->on_key_event(browser, event);
    return true;
}

std::optional<PermissionOutcome> ModelEngine::show_permission_prompt(std::int32_t browser_id, std::string_view origin,
                                                                     std::uint32_t permissions) {
    auto state = find_state(m_core, browser_id);
    if (!state) return std::nullopt;
    // Static and atomic: prompt ids go on counting across engines in one process, so an id from an
    // earlier engine does not turn up again in a later one.
    static std::atomic<std::uint64_t> next_prompt{1};
    auto h = client_handlers(client_of(m_core, state));
    auto answer = std::make_shared<PermissionAnswer>();
    const std::uint64_t id = next_prompt.fetch_add(1);
    const bool handled =
        h.permission && h.permission->on_show_permission_prompt(browser_facade(m_core, state), id, origin, permissions,
                                                                make_ref<ModelPromptAnswer>(answer));
    {
        std::lock_guard lock(answer->mutex);
        // The handler may already have answered inside the call above, so only these two fields
        // are written and its result is left in place.
        answer->outcome.handled = handled;
        answer->outcome.prompt_id = id;
    }
    {
        std::lock_guard lock(m_core->mutex);
        // Kept so that permission_outcome can find an answer given later. The list holds 256
        // prompts: the 257th pushes out the oldest, whose id then yields nothing.
        m_core->prompt_answers.emplace_back(id, answer);
        while (m_core->prompt_answers.size() > 256) m_core->prompt_answers.pop_front();
    }
    return answer->taken(handled);
}

std::optional<PermissionOutcome> ModelEngine::permission_outcome(std::uint64_t prompt_id) const {
    std::shared_ptr<PermissionAnswer> answer;
    {
        std::lock_guard lock(m_core->mutex);
        for (const auto& [id, a] : m_core->prompt_answers) {
            if (id == prompt_id) answer = a;
        }
    }
    // The pointer was copied out under the core's mutex; the answer has its own mutex, which is
    // taken only after the core's has been released.
    if (!answer) return std::nullopt;
    std::lock_guard lock(answer->mutex);
    return answer->outcome;
}

void ModelEngine::dismiss_permission_prompt(std::int32_t browser_id, std::uint64_t prompt_id) {
    auto state = find_state(m_core, browser_id);
    if (!state) return;
    auto h = client_handlers(client_of(m_core, state));
    if (h.permission)
        h.permission->on_dismiss_permission_prompt(browser_facade(m_core, state), prompt_id, PermissionResult::ignore);
}

// No prompt id is given out here, so the returned outcome is the script's only view of the answer;
// it is not added to the list that permission_outcome searches.
std::optional<PermissionOutcome> ModelEngine::request_media_access(std::int32_t browser_id, std::string_view origin,
                                                                   std::uint32_t permissions) {
    auto state = find_state(m_core, browser_id);
    if (!state) return std::nullopt;
    auto h = client_handlers(client_of(m_core, state));
    auto answer = std::make_shared<PermissionAnswer>();
    const bool handled =
        h.permission &&
        h.permission->on_request_media_access_permission(browser_facade(m_core, state), main_frame_of(m_core, state),
                                                         origin, permissions, make_ref<ModelMediaAnswer>(answer));
    return answer->taken(handled);
}

// Filled only while recording is on, and gone with the browser, so an empty list can also mean
// that nothing was recorded or that the browser has closed.
std::vector<std::string> ModelEngine::dev_tools_sent(std::int32_t browser_id) const {
    std::lock_guard lock(m_core->mutex);
    for (auto& [id, state] : m_core->browsers_by_id) {
        if (id == browser_id) return state->sent;
    }
    return {};
}

std::vector<ScriptRun> ModelEngine::scripts_run(std::int32_t browser_id) const {
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->browsers_by_id.find(browser_id);
    return it == m_core->browsers_by_id.end() ? std::vector<ScriptRun>{} : it->second->scripts;
}

std::vector<std::string> ModelEngine::history(std::int32_t browser_id) const {
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->browsers_by_id.find(browser_id);
    return it == m_core->browsers_by_id.end() ? std::vector<std::string>{} : it->second->history;
}

// ---- page source

void ModelEngine::script_source(std::string url, SourcePlan plan) {
    std::lock_guard lock(m_core->mutex);
    // A second plan for the same URL replaces the first. Plans are not used up, so each later
    // get_source for that URL finds it again.
    m_core->sources[std::move(url)] = std::move(plan);
}

std::size_t ModelEngine::release_held_sources(bool deliver) {
    std::vector<BrowserState::HeldSource> held;
    {
        std::lock_guard lock(m_core->mutex);
        for (auto& [id, state] : m_core->browsers_by_id) {
            // The held requests of all browsers are moved out first, so the visitors run without
            // the mutex and may ask for a source again; such a new request is not part of this
            // round.
            for (auto& h : state->held_sources) held.push_back(std::move(h));
            state->held_sources.clear();
        }
    }
    const auto count = held.size();
    for (auto& h : held) {
        // Without deliver the visitors are released unanswered when held goes out of scope. The
        // count returned is the same in both cases.
        if (deliver) h.visitor->visit(h.text, h.cut);
    }
    return count;
}

std::size_t ModelEngine::source_calls() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->source_calls;
}

}  // namespace bc::platform::cef::model

// file chooser
namespace bc::platform::cef::model {
namespace {

class ModelFileDialogCallback final : public FileDialogCallback {
public:
    ModelFileDialogCallback(std::shared_ptr<ModelCore> core, std::shared_ptr<FileDialogOutcome> outcome)
        : m_core(std::move(core)), m_outcome(std::move(outcome)) {}
    void cont(const std::vector<std::string>& file_paths) override {
        if (!m_core->enter("FileDialogCallback::cont", true)) return;
        answer(false, file_paths);
    }
    void cancel() override {
        if (!m_core->enter("FileDialogCallback::cancel", true)) return;
        answer(true, {});
    }

private:
    // Each answer is counted but only the first is kept: cont followed by cancel leaves cancelled
    // false, the paths of cont and answers at 2.
    void answer(bool cancelled, const std::vector<std::string>& paths) {
        std::lock_guard lock(m_core->file_dialog_mutex);
        ++m_outcome->answers;
        if (m_outcome->answered) return;
        m_outcome->answered = true;
        m_outcome->cancelled = cancelled;
        m_outcome->paths = paths;
    }

    std::shared_ptr<ModelCore> m_core;
    std::shared_ptr<FileDialogOutcome> m_outcome;
};

}  // namespace

void ModelEngine::set_native_window(std::int32_t browser_id, std::optional<std::uint64_t> window) {
    auto state = find_state(m_core, browser_id);
    if (!state) return;
    std::lock_guard lock(m_core->mutex);
    state->native_window = window;
}

// Gives the dialog a ticket, asks the handler and returns the ticket even if there is no handler;
// handled in the outcome tells the difference. The handler may answer later through its callback.
std::optional<std::uint64_t> ModelEngine::open_file_dialog(std::int32_t browser_id, FileDialogAsk ask) {
    auto state = find_state(m_core, browser_id);
    if (!state) return std::nullopt;
    auto outcome = std::make_shared<FileDialogOutcome>();
    std::uint64_t ticket = 0;
    {
        bool recording = false;
        {
            std::lock_guard lock(m_core->journal_mutex);
            recording = m_core->recording;
        }
        std::lock_guard lock(m_core->file_dialog_mutex);
        ticket = m_core->next_file_dialog++;
        // Stored before the handler runs, so the outcome can be looked up by its ticket from then
        // on. Without recording it is not kept, and file_dialog_outcome gives a default one for
        // the ticket.
        if (recording) m_core->file_dialogs[ticket] = outcome;
    }
    auto h = client_handlers(client_of(m_core, state));
    // Called with file_dialog_mutex free, because a handler that answers at once ends up in
    // ModelFileDialogCallback::answer, which takes that mutex.
    const bool handled =
        h.dialog && h.dialog->on_file_dialog(browser_facade(m_core, state), ask.mode, ask.title, ask.default_file_path,
                                             ask.accept_filters, ask.accept_extensions, ask.accept_descriptions,
                                             make_ref<ModelFileDialogCallback>(m_core, outcome));
    std::lock_guard lock(m_core->file_dialog_mutex);
    outcome->handled = handled;
    return ticket;
}

FileDialogOutcome ModelEngine::file_dialog_outcome(std::uint64_t ticket) const {
    std::lock_guard lock(m_core->file_dialog_mutex);
    auto it = m_core->file_dialogs.find(ticket);
    return it == m_core->file_dialogs.end() ? FileDialogOutcome{} : *it->second;
}

// context menu

class ModelMenu final : public MenuModel {
public:
    ModelMenu(std::shared_ptr<ModelCore> core, std::vector<ModelMenuItem> items)
        : m_core(std::move(core)), m_items(std::move(items)) {}

    std::size_t count() const override {
        m_core->enter("MenuModel::count", true);
        return m_items.size();
    }
    MenuItemType type_at(std::size_t index) const override {
        m_core->enter("MenuModel::type_at", true);
        // An index past the end gives none, and command_id_at gives -1, so a handler that walks
        // too far reads a harmless value instead of going out of bounds.
        return index < m_items.size() ? m_items[index].type : MenuItemType::none;
    }
    int command_id_at(std::size_t index) const override {
        m_core->enter("MenuModel::command_id_at", true);
        return index < m_items.size() ? m_items[index].command_id : -1;
    }
    bool remove(int command_id) override {
        if (!m_core->enter("MenuModel::remove", true)) return false;
        // Separators are passed over, so remove(-1) does not take one by the id they carry. Only
        // the first match goes; set_enabled below changes all entries with the id.
        auto it = std::ranges::find_if(m_items, [&](const ModelMenuItem& i) {
            return i.type != MenuItemType::separator && i.command_id == command_id;
        });
        if (it == m_items.end()) return false;
        m_items.erase(it);
        return true;
    }
    bool remove_at(std::size_t index) override {
        if (!m_core->enter("MenuModel::remove_at", true) || index >= m_items.size()) return false;
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    }
    bool add_separator() override {
        if (!m_core->enter("MenuModel::add_separator", true)) return false;
        m_items.push_back({MenuItemType::separator, -1, {}, true});
        return true;
    }
    bool add_item(int command_id, std::string_view label) override {
        if (!m_core->enter("MenuModel::add_item", true)) return false;
        m_items.push_back({MenuItemType::command, command_id, std::string(label), true});
        return true;
    }
    bool set_enabled(int command_id, bool enabled) override {
        if (!m_core->enter("MenuModel::set_enabled", true)) return false;
        bool found = false;
        for (auto& i : m_items) {
            if (i.type != MenuItemType::separator && i.command_id == command_id) i.enabled = enabled, found = true;
        }
        return found;
    }
    std::vector<ModelMenuItem> items() const { return m_items; }

private:
    std::shared_ptr<ModelCore> m_core;
    std::vector<ModelMenuItem> m_items;
};

// What an open menu needs after the handler has been asked: the client and frame it was opened for
// and the entries left after the handler's changes. choose_menu_command and dismiss_menu take it
// out of the core when the menu ends.
struct OpenContextMenu {
    RefPtr<Client> client;
    std::int64_t frame_id = 0;
    RefPtr<ContextMenuParams> params;
    std::vector<ModelMenuItem> items;
};

// Free functions over the core, because both ModelEngine and ModelHost use them and a host has no
// engine object to call. The m_core here is a parameter, not a member.
std::optional<ContextMenuShown> open_menu(const std::shared_ptr<ModelCore>& m_core, std::int32_t browser_id,
                                          ContextMenuRequest request);
std::optional<bool> choose_menu_command(const std::shared_ptr<ModelCore>& m_core, std::int32_t browser_id,
                                        int command_id, int event_flags, ContextMenuFacts* facts);
bool dismiss_menu(const std::shared_ptr<ModelCore>& m_core, std::int32_t browser_id);

std::optional<ContextMenuShown> ModelEngine::open_context_menu(std::int32_t browser_id, ContextMenuRequest request) {
    return open_menu(m_core, browser_id, std::move(request));
}

std::optional<ContextMenuShown> open_menu(const std::shared_ptr<ModelCore>& m_core, std::int32_t browser_id,
                                          ContextMenuRequest request) {
    auto state = find_state(m_core, browser_id);
    if (!state) return std::nullopt;
    RefPtr<Client> client;
    const auto frame_id = frame_at(m_core, state, request.frame_index, client);
    if (!frame_id) return std::nullopt;
    (void)dismiss_menu(m_core, browser_id);
    // The browser's previous menu has been dismissed just before, and its handler told, so a
    // browser has at most one open menu and the callbacks of two menus do not mix.
    auto h = client_handlers(client);
    auto browser = browser_facade(m_core, state);
    auto frame = make_ref<ModelFrame>(m_core, state, *frame_id);
    RefPtr<ContextMenuParams> params;
    if (!request.without_params) {
        ContextMenuFacts facts = std::move(request.facts);
        facts.type_flags = request.type_flags;
        facts.selection_text = std::move(request.selection_text);
        params = make_ref<menu_entries::FactsParams>(std::move(facts));
    }
    auto menu = make_ref<ModelMenu>(m_core, std::move(request.items));
    // without_model hands the handler a null menu, but the model object still exists, so the
    // entries read after the calls are then the requested ones unchanged.
    const RefPtr<MenuModel> handed = request.without_model ? nullptr : RefPtr<MenuModel>(menu);
    ContextMenuShown shown;
    if (h.context_menu) {
        h.context_menu->on_before_context_menu(browser, frame, params, handed);
        shown.shown_by_handler = h.context_menu->run_context_menu(browser, frame, params, handed);
    }
    // Read after both callbacks, so it holds what the handler removed, added or disabled. Only
    // these entries can be chosen later.
    shown.items = menu->items();
    auto open = std::make_shared<OpenContextMenu>(OpenContextMenu{client, *frame_id, params, shown.items});
    std::lock_guard lock(m_core->mutex);
    // The menu is remembered even when the handler shows it itself, so a command can still be
    // chosen or the menu dismissed through the engine.
    m_core->open_menus[browser_id] = std::move(open);
    return shown;
}

std::optional<bool> ModelEngine::choose_context_menu_command(std::int32_t browser_id, int command_id, int event_flags) {
    return choose_menu_command(m_core, browser_id, command_id, event_flags, nullptr);
}

std::optional<bool> choose_menu_command(const std::shared_ptr<ModelCore>& m_core, std::int32_t browser_id,
                                        int command_id, int event_flags, ContextMenuFacts* facts) {
    auto state = find_state(m_core, browser_id);
    if (!state) return std::nullopt;
    std::shared_ptr<OpenContextMenu> open;
    {
        std::lock_guard lock(m_core->mutex);
        auto it = m_core->open_menus.find(browser_id);
        if (it == m_core->open_menus.end()) return std::nullopt;
        // A separator or an id that the menu does not list gives no result and leaves the menu
        // open for another choice.
        const bool listed = std::ranges::any_of(it->second->items, [&](const ModelMenuItem& i) {
            return i.type != MenuItemType::separator && i.command_id == command_id;
        });
        if (!listed) return std::nullopt;
        // Taken out before the handler runs, so one menu yields one command, and a handler that
        // opens a new menu in response does not have it removed here.
        open = std::move(it->second);
        m_core->open_menus.erase(it);
    }
    if (facts && open->params) *facts = open->params->facts();
    auto h = client_handlers(open->client);
    auto browser = browser_facade(m_core, state);
    auto frame = make_ref<ModelFrame>(m_core, state, open->frame_id);
    const bool handled = h.context_menu &&
                         h.context_menu->on_context_menu_command(browser, frame, open->params, command_id, event_flags);
    // A command the handler did not take is the engine's to carry out. The model only notes its
    // id, and engine_menu_commands returns the list in order.
    if (!handled) {
        std::lock_guard lock(m_core->mutex);
        m_core->engine_menu_commands[browser_id].push_back(command_id);
    }
    // The dismissal comes after the command, whether or not it was handled, and is heard only by a
    // client with a context menu handler.
    if (h.context_menu) h.context_menu->on_context_menu_dismissed(browser, frame);
    return handled;
}

bool ModelEngine::dismiss_context_menu(std::int32_t browser_id) { return dismiss_menu(m_core, browser_id); }

void ModelEngine::plan_context_menu(std::int32_t browser_id, ContextMenuRequest request) {
    std::lock_guard lock(m_core->mutex);
    // The plan stays until another replaces it: show_context_menu copies it, so each right-click
    // in that browser meets the same page.
    m_core->planned_menus[browser_id] = std::move(request);
}

bool dismiss_menu(const std::shared_ptr<ModelCore>& m_core, std::int32_t browser_id) {
    auto state = find_state(m_core, browser_id);
    std::shared_ptr<OpenContextMenu> open;
    {
        std::lock_guard lock(m_core->mutex);
        auto it = m_core->open_menus.find(browser_id);
        if (it == m_core->open_menus.end()) return false;
        open = std::move(it->second);
        m_core->open_menus.erase(it);
    }
    // The open entry is removed even when its browser has gone, but then there is no facade to
    // report with. True means that a menu was open.
    if (!state) return true;
    if (auto h = client_handlers(open->client); h.context_menu) {
        h.context_menu->on_context_menu_dismissed(browser_facade(m_core, state),
                                                  make_ref<ModelFrame>(m_core, state, open->frame_id));
    }
    return true;
}

std::vector<int> ModelEngine::engine_menu_commands(std::int32_t browser_id) const {
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->engine_menu_commands.find(browser_id);
    return it == m_core->engine_menu_commands.end() ? std::vector<int>{} : it->second;
}

// context menu: a right-click finds what the test planned for the browser
// (a plain page without a plan).
void ModelHost::show_context_menu(int x, int y, ContextMenuShownCallback shown) {
    if (!m_core->enter("BrowserHost::show_context_menu", true)) return;
    ContextMenuRequest request;
    {
        std::lock_guard lock(m_core->mutex);
        if (auto it = m_core->planned_menus.find(m_state->id); it != m_core->planned_menus.end()) request = it->second;
    }
    request.facts.x = x;
    request.facts.y = y;
    std::optional<ShownContextMenu> out;
    // A page that prevents the menu gets no open_menu call, so no handler hears of it, and shown
    // is called with nothing.
    if (!request.prevented) {
        // A request without entries gets those the engine itself would offer for these facts, such
        // as a plan that names only a selection.
        if (request.items.empty()) {
            ContextMenuFacts facts = request.facts;
            facts.type_flags = request.type_flags;
            facts.selection_text = request.selection_text;
            request.items = menu_entries::engine_entries(facts, {});
        }
        // Copied before request is moved into open_menu, since the answer to the caller needs the
        // facts afterwards.
        ContextMenuFacts facts = request.facts;
        facts.type_flags = request.type_flags;
        facts.selection_text = request.selection_text;
        // The caller gets entries only if it has to show the menu. A handler that showed it
        // itself, or a frame that does not exist, leaves out empty.
        if (auto opened = open_menu(m_core, m_state->id, std::move(request)); opened && !opened->shown_by_handler) {
            out = ShownContextMenu{std::move(facts), menu_entries::offered(std::move(opened->items))};
        }
    }
    // The answer is posted in every case that gets this far. The lambda is mutable so that it can
    // move out on instead of copying it.
    m_core->post([shown = std::move(shown), out = std::move(out)]() mutable {
        if (shown) shown(std::move(out));
    });
}

ContextMenuCommandOutcome ModelHost::run_context_menu_command(int command_id, int event_flags) {
    if (!m_core->enter("BrowserHost::run_context_menu_command", true)) return {};
    ContextMenuFacts facts;
    const auto handled = choose_menu_command(m_core, m_state->id, command_id, event_flags, &facts);
    ContextMenuCommandOutcome outcome;
    // No open menu or an id it does not list: chosen stays false, which differs from a command
    // that was chosen but not handled.
    if (!handled) return outcome;
    outcome.chosen = true;
    outcome.handled = *handled;
    // Only a command the handler left to the engine has an effect of its own, the text to copy or
    // the wish to paste. Both are handed back for the caller to carry out.
    if (!*handled) {
        outcome.copy_text = menu_entries::copied_text(command_id, facts);
        outcome.paste = command_id == menu_entries::paste;
    }
    return outcome;
}

bool ModelHost::dismiss_context_menu() {
    if (!m_core->enter("BrowserHost::dismiss_context_menu", true)) return false;
    return dismiss_menu(m_core, m_state->id);
}

namespace {

// A URL without a web origin gives an empty text, which the login code below treats as a page
// where logins are not watched.
std::string model_origin_of(std::string_view url) { return relaunch::url::web_origin(url).value_or(""); }

// The main document's origin when logins are watched there, else empty.
std::string watched_origin(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state) {
    std::string origin;
    {
        std::lock_guard lock(core->mutex);
        origin = model_origin_of(state->main.url);
    }
    return is_login_origin(origin) ? origin : std::string();
}

}  // namespace

void ModelHost::fill_login(std::int64_t form_id, std::string_view origin, std::string_view username,
                           std::string_view password, LoginFillDone done) {
    m_core->enter("BrowserHost::fill_login", true);
    LoginFill result = LoginFill::filled;
    {
        std::lock_guard lock(m_core->mutex);
        const auto form = m_state->login_forms.find(form_id);
        const std::string shown = model_origin_of(m_state->main.url);
        // The page may have changed since the form was reported, so everything is judged now, and
        // the first failed test gives the answer: form gone, other origin, action on another
        // origin, fields hidden. An empty action skips the third test. The credentials are
        // recorded only when all tests pass.
        if (m_state->closed || form == m_state->login_forms.end()) {
            result = LoginFill::gone;
        } else if (shown != origin || !is_login_origin(origin)) {
            result = LoginFill::other_origin;
        } else if (!form->second.action.empty() && model_origin_of(form->second.action) != origin) {
            result = LoginFill::action_elsewhere;
        } else if (!form->second.shown) {
            result = LoginFill::hidden;
        } else {
            m_state->login_fills.push_back({form_id, std::string(username), std::string(password)});
        }
    }
    // The result is posted after the lock is gone, for refusals as well as for a fill, so done
    // always gets one answer and never inside this call.
    if (done) m_core->post([done = std::move(done), result] { done(result); });
}

bool ModelEngine::show_login_form(std::int32_t browser_id, std::int64_t form_id, std::string_view action_url,
                                  bool fields_shown) {
    auto state = find_state(m_core, browser_id);
    if (!state) return false;
    const std::string origin = watched_origin(m_core, state);
    // Nothing is stored or reported for a page that is_login_origin refuses, for instance plain
    // http on a host that is not loopback.
    if (origin.empty()) return false;
    {
        std::lock_guard lock(m_core->mutex);
        // A form shown again under the same id replaces the earlier action and visibility. The
        // handler is told after the entry exists, so it may ask for a fill from inside its
        // callback.
        state->login_forms[form_id] = BrowserState::LoginForm{std::string(action_url), fields_shown};
    }
    auto h = client_handlers(client_of(m_core, state));
    if (h.login) h.login->on_login_form_seen(browser_facade(m_core, state), origin, form_id);
    return true;
}

bool ModelEngine::set_login_form_action(std::int32_t browser_id, std::int64_t form_id, std::string_view action_url) {
    auto state = find_state(m_core, browser_id);
    if (!state) return false;
    std::lock_guard lock(m_core->mutex);
    auto it = state->login_forms.find(form_id);
    if (it == state->login_forms.end()) return false;
    // Changes a known form without telling the login handler. fill_login reads the action at the
    // time of the fill, so a form that now points to another origin is answered with
    // action_elsewhere.
    it->second.action = std::string(action_url);
    return true;
}

bool ModelEngine::focus_login_field(std::int32_t browser_id, std::int64_t form_id, Rect field) {
    auto state = find_state(m_core, browser_id);
    if (!state) return false;
    const std::string origin = watched_origin(m_core, state);
    {
        std::lock_guard lock(m_core->mutex);
        // The field must belong to a form shown on the current page; a navigation clears the
        // forms, so an old id gives false and no callback.
        if (origin.empty() || !state->login_forms.contains(form_id)) return false;
    }
    auto h = client_handlers(client_of(m_core, state));
    if (h.login) h.login->on_login_field_focused(browser_facade(m_core, state), origin, form_id, field);
    return true;
}

bool ModelEngine::submit_login(std::int32_t browser_id, std::string_view username, std::string_view password) {
    auto state = find_state(m_core, browser_id);
    if (!state) return false;
    const std::string origin = watched_origin(m_core, state);
    // As the engine checks what a page reports.
    if (origin.empty() || password.empty() || username.size() > kMaxLoginFieldBytes ||
        password.size() > kMaxLoginFieldBytes || username.find('\0') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos) {
        // An empty username is let through, an empty password is not. Both may be as long as
        // kMaxLoginFieldBytes but no longer, and a NUL character in either refuses the whole
        // report before the handler hears of it.
        return false;
    }
    auto h = client_handlers(client_of(m_core, state));
    if (h.login) h.login->on_login_submitted(browser_facade(m_core, state), origin, username, password);
    return true;
}

// Lists the fills that passed each test of fill_login, in the order they came. They are kept with
// the browser across navigations, and a closed or unknown browser gives an empty list.
std::vector<ModelEngine::LoginFillRecord> ModelEngine::login_fills(std::int32_t browser_id) const {
    auto state = find_state(m_core, browser_id);
    if (!state) return {};
    std::lock_guard lock(m_core->mutex);
    return state->login_fills;
}

}  // namespace bc::platform::cef::model
