// Context menus of pages on Chromium. A headless Chromium shows no menu and
// reports none, so a right-click is pressed into the page by the engine, and
// a script bound into every document before the page's own (main world, all
// frames of the session) hears the page's `contextmenu` event: once the
// event's dispatch is over it reports, through a binding it hides from the
// page, what lay under the pointer in its own frame, or that the page kept
// the click (preventDefault). The frame under the point is asked of
// Chromium itself (DOM.getNodeForLocation), and only that frame's report is
// taken. A frame in a process of its own (a cross-origin frame on the full
// Chromium) has no script of ours: after a short wait its menu is the
// frame's, with nothing read from it. The menu is built from the report,
// handed to the client's context-menu handler and kept open for its command.

#include <chrono>

#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/context_menu_entries.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::cef::chromium {

namespace {

constexpr std::string_view k_menu_log = "cef.chromium";
constexpr std::string_view k_menu_binding = "__bcMenu";
// How long the page's report may take before the menu is built without it.
constexpr std::chrono::milliseconds k_menu_wait{600};
// A report longer than this is refused (the script sends far less).
constexpr std::size_t k_max_menu_report = 64 * 1024;
// Texts of a report, at most (UTF-8 bytes; the script cuts them first).
constexpr std::size_t k_max_menu_url = 8 * 1024;
constexpr std::size_t k_max_menu_link_text = 4 * 1024;
constexpr std::size_t k_max_menu_selection = 32 * 1024;
// Refusals of one browser are logged once per this much time.
constexpr std::chrono::seconds k_refusal_quiet{30};

// Captures what it uses before the page's scripts can replace it, and takes
// the binding off the page's global object so the page cannot call it.
constexpr std::string_view k_menu_script = R"JS((() => {
  const report = globalThis.__bcMenu;
  if (typeof report !== 'function') return;
  try { delete globalThis.__bcMenu; } catch (e) {}
  const apply = Reflect.apply, stringify = JSON.stringify, later = setTimeout, test = RegExp.prototype.test;
  const closest = Element.prototype.closest, selection = getSelection, selectionText = Selection.prototype.toString;
  const wellFormed = String.prototype.toWellFormed, slice = String.prototype.slice, trim = String.prototype.trim;
  const Img = HTMLImageElement, Video = HTMLVideoElement, Audio = HTMLAudioElement, El = Element;
  const Input = HTMLInputElement, Area = HTMLTextAreaElement;
  const textual = /^(text|search|url|tel|email|password|number|)$/;
  const cut = (value, max) => {
    let t = typeof value === 'string' ? value : '';
    if (t.length > max * 4) t = apply(slice, t, [0, max * 4]);
    t = apply(wellFormed, apply(trim, t, []), []);
    if (t.length > max) {
      t = apply(slice, t, [0, max]);
      const last = t.charCodeAt(t.length - 1);
      if (last >= 0xd800 && last <= 0xdbff) t = apply(slice, t, [0, max - 1]);
    }
    return t;
  };
  // An address too long to hold whole (a large data: URL) is none.
  const address = (value) => (typeof value === 'string' && value.length <= 8192 ? apply(wellFormed, value, []) : '');
  addEventListener('contextmenu', (e) => {
    if (!e.isTrusted) return;
    const target = e.target;
    later(() => {
      if (e.defaultPrevented) return report('{"prevented":true}');
      const el = target instanceof El ? target : (target && target.parentElement) || null;
      const link = el ? apply(closest, el, ['a[href], area[href]']) : null;
      let media = '', src = '';
      if (el instanceof Img) media = 'image';
      else if (el instanceof Video) media = 'video';
      else if (el instanceof Audio) media = 'audio';
      if (media) src = address(el.currentSrc || el.src);
      const field = !!el && (el.isContentEditable || el instanceof Area || (el instanceof Input && apply(test, textual, [el.type])));
      let picked = '';
      if (field && (el instanceof Input || el instanceof Area)) {
        if (el.type !== 'password' && typeof el.selectionStart === 'number') picked = apply(slice, el.value, [el.selectionStart, el.selectionEnd]);
      } else {
        const s = apply(selection, globalThis, []);
        picked = s ? apply(selectionText, s, []) : '';
      }
      report(stringify({
        link: link ? address(link.href) : '',
        linkText: link ? cut(link.innerText, 1024) : '',
        media: src ? media : '',
        src,
        selection: cut(picked, 8192),
        editable: field,
      }));
    }, 0);
  }, true);
})();)JS";

}  // namespace

// One right-click on its way, and the menu it opened.
struct PageMenuState {
    struct Ask {
        std::uint64_t number = 0;
        int x = 0;
        int y = 0;
        BrowserHost::ContextMenuShownCallback shown;
        // The frame under the point, once Chromium said (and its node).
        std::optional<std::string> frame;
        std::int64_t node = 0;
        // A report that came before the frame was known.
        std::optional<std::pair<std::string, Json>> early;
    };
    std::optional<Ask> ask;
    std::uint64_t next_ask = 1;

    // The frame by its id: a frame object holds its browser's state, which
    // holds this.
    struct Open {
        RefPtr<ContextMenuParams> params;
        std::string frame_id;
        std::vector<ContextMenuEntry> entries;
    };
    std::optional<Open> open;

    std::chrono::steady_clock::time_point last_warning{};
    std::size_t quiet_refusals = 0;
};

namespace {

class PageMenuModel final : public MenuModel {
public:
    explicit PageMenuModel(std::vector<ContextMenuEntry> entries) : m_entries(std::move(entries)) {}
    std::size_t count() const override { return m_entries.size(); }
    MenuItemType type_at(std::size_t index) const override {
        return index < m_entries.size() ? m_entries[index].type : MenuItemType::none;
    }
    int command_id_at(std::size_t index) const override {
        return index < m_entries.size() ? m_entries[index].command_id : -1;
    }
    bool remove(int command_id) override {
        const auto it = std::ranges::find_if(m_entries, [&](const ContextMenuEntry& e) {
            return e.type != MenuItemType::separator && e.command_id == command_id;
        });
        if (it == m_entries.end()) return false;
        m_entries.erase(it);
        return true;
    }
    bool remove_at(std::size_t index) override {
        if (index >= m_entries.size()) return false;
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    }
    bool add_separator() override {
        m_entries.push_back({MenuItemType::separator, -1, {}, true});
        return true;
    }
    bool add_item(int command_id, std::string_view label) override {
        // The client's menus are short; a handler that adds without end is stopped.
        if (m_entries.size() >= 256) return false;
        m_entries.push_back({MenuItemType::command, command_id, std::string(label.substr(0, 1024)), true});
        return true;
    }
    bool set_enabled(int command_id, bool enabled) override {
        bool found = false;
        for (auto& e : m_entries) {
            if (e.type != MenuItemType::separator && e.command_id == command_id) e.enabled = enabled, found = true;
        }
        return found;
    }
    const std::vector<ContextMenuEntry>& entries() const { return m_entries; }

private:
    std::vector<ContextMenuEntry> m_entries;
};

PageMenuState& menu_state(BrowserState& state) {
    if (!state.page_menu) state.page_menu = std::make_shared<PageMenuState>();
    return *state.page_menu;
}

// One warning line per browser per k_refusal_quiet, counting the others.
void refuse_menu_report(BrowserState& state, std::string_view why) {
    auto& m = menu_state(state);
    const auto now = std::chrono::steady_clock::now();
    if (m.last_warning != std::chrono::steady_clock::time_point{} && now - m.last_warning < k_refusal_quiet) {
        ++m.quiet_refusals;
        return;
    }
    if (m.quiet_refusals > 0) {
        log::warn(k_menu_log, "browser {}: a context-menu report was refused: {} ({} more refused before)", state.id,
                  why, m.quiet_refusals);
    } else {
        log::warn(k_menu_log, "browser {}: a context-menu report was refused: {}", state.id, why);
    }
    m.last_warning = now;
    m.quiet_refusals = 0;
}

// Answers the ask (once): the menu or nothing.
void answer(PageMenuState::Ask& ask, std::optional<ShownContextMenu> menu) {
    auto shown = std::exchange(ask.shown, {});
    if (shown) shown(std::move(menu));
}

// A reply's view of the ask it was sent for: the browser and its profile
// still there and that ask still the one waiting, or nothing.
struct Waiting {
    std::shared_ptr<BrowserState> state;
    std::shared_ptr<Profile> profile;
    PageMenuState::Ask* ask = nullptr;
    explicit operator bool() const { return ask != nullptr; }
    // Takes the ask out, to answer it.
    PageMenuState::Ask take() {
        auto& m = menu_state(*state);
        auto out = std::move(*m.ask);
        m.ask.reset();
        return out;
    }
};
Waiting still_waiting(const std::weak_ptr<BrowserState>& weak, const std::weak_ptr<Profile>& weak_profile,
                      std::uint64_t number) {
    Waiting w{weak.lock(), weak_profile.lock()};
    if (!w.state || !w.profile) return {};
    auto& m = menu_state(*w.state);
    if (m.ask && m.ask->number == number) w.ask = &*m.ask;
    return w;
}

std::string text_of(const Json& report, std::string_view key, std::size_t max_bytes) {
    const auto it = report.find(key);
    if (it == report.end() || !it->is_string()) return {};
    std::string text = it->get_ref<const std::string&>();
    if (!util::text::is_valid_utf8(text)) text = util::text::to_valid_utf8(text);
    if (text.size() > max_bytes) {
        // Cut at a character's start.
        std::size_t end = max_bytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
    }
    return text;
}

// Only web addresses and data: go to the menu; a script's address never.
std::string menu_url(std::string url) {
    const auto lowered = ascii_lowered(url.substr(0, 16));
    if (lowered.starts_with("http:") || lowered.starts_with("https:") || lowered.starts_with("data:") ||
        lowered.starts_with("blob:") || lowered.starts_with("file:")) {
        return url;
    }
    return {};
}

std::string page_url_of(BrowserState& state) {
    std::lock_guard lock(state.mutex);
    return state.url;
}

// Builds the menu for what lay under the point, lets the handler edit it
// and answers the ask with what the engine shows.
void present(Profile& profile, const std::shared_ptr<BrowserState>& state, PageMenuState::Ask ask,
             const std::string& frame, ContextMenuFacts facts) {
    auto core = profile.core->shared_from_this();
    facts.x = ask.x;
    facts.y = ask.y;
    facts.page_url = page_url_of(*state);
    if (frame != state->target_id) {
        facts.type_flags |= kContextMenuTypeFrame;
        if (auto it = state->sub_frames.find(frame); it != state->sub_frames.end()) facts.frame_url = it->second.url;
    }
    bool can_back = false, can_forward = false;
    {
        std::lock_guard lock(state->mutex);
        can_back = state->back;
        can_forward = state->forward;
    }
    auto model = make_ref<PageMenuModel>(menu_entries::engine_entries(facts, {can_back, can_forward}));
    auto params = make_ref<menu_entries::FactsParams>(facts);
    auto browser = browser_facade(core, state);
    auto frame_ref = frame_facade(core, state, frame, facts.frame_url);
    auto h = client_handlers(state->client);
    bool by_handler = false;
    if (h.context_menu) {
        h.context_menu->on_before_context_menu(browser, frame_ref, params, model);
        by_handler = h.context_menu->run_context_menu(browser, frame_ref, params, model);
    }
    auto& m = menu_state(*state);
    m.open = PageMenuState::Open{params, frame, model->entries()};
    if (by_handler) {
        answer(ask, std::nullopt);
        return;
    }
    answer(ask, ShownContextMenu{std::move(facts), menu_entries::offered(model->entries())});
}

// A report of the frame under the point: the page kept the click, or what lay there.
void take_report(Profile& profile, const std::shared_ptr<BrowserState>& state, const std::string& frame,
                 const Json& report) {
    auto& m = menu_state(*state);
    if (!m.ask) return;
    auto ask = std::move(*m.ask);
    m.ask.reset();
    if (report.value("prevented", false) == true) {
        answer(ask, std::nullopt);
        return;
    }
    ContextMenuFacts facts;
    facts.link_url = menu_url(text_of(report, "link", k_max_menu_url));
    if (!facts.link_url.empty()) {
        facts.type_flags |= kContextMenuTypeLink;
        facts.link_text = text_of(report, "linkText", k_max_menu_link_text);
    }
    const std::string media = text_of(report, "media", 16);
    facts.source_url = menu_url(text_of(report, "src", k_max_menu_url));
    if (!facts.source_url.empty() && (media == "image" || media == "video" || media == "audio")) {
        facts.type_flags |= kContextMenuTypeMedia;
        facts.media_type = media == "image"   ? ContextMenuMediaType::image
                           : media == "video" ? ContextMenuMediaType::video
                                              : ContextMenuMediaType::audio;
    } else {
        facts.source_url.clear();
    }
    facts.selection_text = text_of(report, "selection", k_max_menu_selection);
    if (!util::text::trim(facts.selection_text).empty())
        facts.type_flags |= kContextMenuTypeSelection;
    else
        facts.selection_text.clear();
    if (report.value("editable", false) == true) facts.type_flags |= kContextMenuTypeEditable;
    present(profile, state, std::move(ask), frame, std::move(facts));
}

// No report came: over a frame of a process of its own, that frame's menu
// (nothing read from it); otherwise the page's.
void report_missing(Waiting w, std::uint64_t number) {
    auto& state = w.state;
    if (state->closed || state->session.empty()) {
        auto ask = w.take();
        answer(ask, std::nullopt);
        return;
    }
    const std::int64_t node = w.ask->node;
    if (node == 0) {
        present(*w.profile, state, w.take(), state->target_id, {});
        return;
    }
    std::weak_ptr<BrowserState> weak = state;
    std::weak_ptr<Profile> weak_profile = w.profile;
    w.profile->send(
        "DOM.describeNode", Json{{"backendNodeId", node}}, state->session,
        [weak, weak_profile, number](DevToolsResult r) {
            auto w = still_waiting(weak, weak_profile, number);
            if (!w) return;
            auto& s = w.state;
            auto ask = w.take();
            std::string frame = s->target_id;
            if (r) {
                const auto described = r->value("node", Json::object());
                const std::string name = described.value("nodeName", "");
                const std::string inner = described.value("frameId", "");
                if ((name == "IFRAME" || name == "FRAME") && !inner.empty() && inner.size() <= 256) frame = inner;
            }
            present(*w.profile, s, std::move(ask), frame, {});
        },
        std::chrono::milliseconds(1000));
}

}  // namespace

void watch_context_menus(Profile& profile, const std::string& session) {
    profile.send("Runtime.addBinding", Json{{"name", std::string(k_menu_binding)}}, session);
    profile.send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", std::string(k_menu_script)}}, session);
}

bool context_menu_event(Profile& profile, const std::shared_ptr<BrowserState>& state, const DevToolsEvent& event) {
    if (event.method != "Runtime.bindingCalled" || event.params.value("name", "") != k_menu_binding) return false;
    auto& m = menu_state(*state);
    const auto payload = event.params.find("payload");
    if (payload == event.params.end() || !payload->is_string()) return true;
    const auto& text = payload->get_ref<const std::string&>();
    if (!m.ask) {
        refuse_menu_report(*state, "no right-click is waiting for one");
        return true;
    }
    if (text.size() > k_max_menu_report) {
        refuse_menu_report(*state, fmt::format("{} bytes, more than {}", text.size(), k_max_menu_report));
        return true;
    }
    auto it = state->context_frames.find(event.params.value("executionContextId", 0));
    if (it == state->context_frames.end()) {
        refuse_menu_report(*state, "it came from no document of the page");
        return true;
    }
    auto report = json::parse(text);
    if (!report || !report->is_object()) {
        refuse_menu_report(*state, "it is not an object");
        return true;
    }
    const std::string frame = it->second;
    if (!m.ask->frame) {
        // Chromium has not said yet which frame is under the point.
        if (!m.ask->early) m.ask->early = std::pair{frame, std::move(*report)};
        return true;
    }
    if (*m.ask->frame != frame) {
        refuse_menu_report(*state, "it came from a frame that is not under the pointer");
        return true;
    }
    take_report(profile, state, frame, *report);
    return true;
}

void show_page_menu(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state, int x, int y,
                    BrowserHost::ContextMenuShownCallback shown) {
    auto profile = state->profile.lock();
    auto& m = menu_state(*state);
    // A newer right-click replaces the one waiting, and closes the menu open.
    if (m.ask) {
        auto old = std::move(*m.ask);
        m.ask.reset();
        answer(old, std::nullopt);
    }
    (void)dismiss_page_menu(core, state);
    if (!profile || state->closed || state->session.empty()) {
        core->post([shown = std::move(shown)] {
            if (shown) shown(std::nullopt);
        });
        return;
    }
    const std::uint64_t number = m.next_ask++;
    m.ask = PageMenuState::Ask{number, x, y, std::move(shown), std::nullopt, 0, std::nullopt};
    std::weak_ptr<BrowserState> weak = state;
    std::weak_ptr<Profile> weak_profile = profile;
    profile->send(
        "DOM.getNodeForLocation",
        Json{{"x", x}, {"y", y}, {"includeUserAgentShadowDOM", false}, {"ignorePointerEventsNone", true}},
        state->session,
        [weak, weak_profile, number](DevToolsResult r) {
            auto w = still_waiting(weak, weak_profile, number);
            if (!w) return;
            std::string frame = w.state->target_id;
            if (r) {
                const std::string found = r->value("frameId", "");
                if (!found.empty() && found.size() <= 256) frame = found;
                w.ask->node = r->value("backendNodeId", std::int64_t{0});
            }
            w.ask->frame = frame;
            if (auto early = std::exchange(w.ask->early, std::nullopt)) {
                if (early->first == frame)
                    take_report(*w.profile, w.state, frame, early->second);
                else
                    refuse_menu_report(*w.state, "it came from a frame that is not under the pointer");
            }
        },
        k_menu_wait);
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        profile->send("Input.dispatchMouseEvent",
                      Json{{"type", type},
                           {"x", x},
                           {"y", y},
                           {"button", "right"},
                           {"buttons", std::string_view(type) == "mousePressed" ? 2 : 0},
                           {"clickCount", 1}},
                      state->session);
    }
    core->post_delayed(
        [weak, weak_profile, number] {
            if (auto w = still_waiting(weak, weak_profile, number)) report_missing(std::move(w), number);
        },
        k_menu_wait);
}

ContextMenuCommandOutcome run_page_menu_command(const std::shared_ptr<EngineCore>& core,
                                                const std::shared_ptr<BrowserState>& state, int command_id,
                                                int event_flags) {
    ContextMenuCommandOutcome outcome;
    auto& m = menu_state(*state);
    if (!m.open) return outcome;
    const bool listed = std::ranges::any_of(m.open->entries, [&](const ContextMenuEntry& e) {
        return e.type != MenuItemType::separator && e.command_id == command_id;
    });
    if (!listed) return outcome;
    auto open = std::move(*m.open);
    m.open.reset();
    outcome.chosen = true;
    auto browser = browser_facade(core, state);
    const auto frame = frame_facade(core, state, open.frame_id, open.params->facts().frame_url);
    auto h = client_handlers(state->client);
    outcome.handled =
        h.context_menu && h.context_menu->on_context_menu_command(browser, frame, open.params, command_id, event_flags);
    if (!outcome.handled) {
        const ContextMenuFacts facts = open.params->facts();
        auto profile = state->profile.lock();
        const auto key = [&](Json params) {
            if (profile && !state->session.empty())
                profile->send("Input.dispatchKeyEvent", std::move(params), state->session);
        };
        namespace e = menu_entries;
        switch (command_id) {
            case e::back: browser->go_back(); break;
            case e::forward: browser->go_forward(); break;
            case e::reload: browser->reload(); break;
            case e::open_link_new_tab:
            case e::open_link_new_window:
                if (h.request && !facts.link_url.empty()) {
                    (void)h.request->on_open_urlfrom_tab(browser, frame, facts.link_url,
                                                         command_id == e::open_link_new_tab
                                                             ? WindowOpenDisposition::new_foreground_tab
                                                             : WindowOpenDisposition::new_window,
                                                         true);
                }
                break;
            case e::open_image_new_tab:
                if (h.request && !facts.source_url.empty()) {
                    (void)h.request->on_open_urlfrom_tab(browser, frame, facts.source_url,
                                                         WindowOpenDisposition::new_foreground_tab, true);
                }
                break;
            case e::save_link:
                if (!facts.link_url.empty()) browser->host()->start_download(facts.link_url);
                break;
            case e::save_image:
            case e::save_media:
                if (!facts.source_url.empty()) browser->host()->start_download(facts.source_url);
                break;
            case e::cut:
                // The text goes to the clipboard through the embedder; the
                // field loses it here.
                key(Json{{"type", "rawKeyDown"}, {"commands", Json::array({"deleteBackward"})}});
                break;
            case e::select_all: key(Json{{"type", "rawKeyDown"}, {"commands", Json::array({"selectAll"})}}); break;
            default:
                // Private windows, printing, saving the page, its source and
                // the inspector have nothing behind them in a headless engine.
                if (!e::copied_text(command_id, facts) && command_id != e::paste) {
                    log::debug(k_menu_log, "browser {}: menu command {} does nothing in this engine", state->id,
                               command_id);
                }
                break;
        }
        outcome.copy_text = e::copied_text(command_id, facts);
        outcome.paste = command_id == e::paste;
    }
    if (h.context_menu) h.context_menu->on_context_menu_dismissed(browser, frame);
    return outcome;
}

bool dismiss_page_menu(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state) {
    if (!state->page_menu || !state->page_menu->open) return false;
    auto open = std::move(*state->page_menu->open);
    state->page_menu->open.reset();
    if (auto h = client_handlers(state->client); h.context_menu && !state->closed) {
        h.context_menu->on_context_menu_dismissed(
            browser_facade(core, state), frame_facade(core, state, open.frame_id, open.params->facts().frame_url));
    }
    return true;
}

}  // namespace bc::platform::cef::chromium
