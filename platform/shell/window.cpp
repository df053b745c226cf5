#include "platform/shell/window.hpp"

#include <algorithm>

#include "platform/shell/shell_core.hpp"
#include "platform/shell/token.hpp"

namespace bc::platform::shell {

namespace {

bool window_label_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
}

constexpr std::string_view window_not_found = "window not found";

// Runs `body(record, events)` under the model lock on a live window after
// using up an injected failure of `op`; posts the collected window events
// after unlocking.
template <class R, class F>
Result<R> window_apply(detail::ShellCore& core, detail::WindowRecord& record, std::optional<WindowOp> op, F&& body) {
    std::vector<WindowEvent> events;
    Result<R> result = [&]() -> Result<R> {
        std::lock_guard lock(core.model_mutex);
        if (!record.alive) {
            return fail(std::string(window_not_found));
        }
        if (op) {
            if (auto it = record.failures.find(*op); it != record.failures.end() && !it->second.empty()) {
                std::string message = std::move(it->second.front());
                it->second.pop_front();
                return fail(std::move(message));
            }
        }
        return body(record, events);
    }();
    core.post_window_events(std::move(events));
    return result;
}

}  // namespace

Result<void> check_label(std::string_view label) {
    if (label.empty() || !std::ranges::all_of(label, window_label_char_ok)) {
        return fail("invalid label `{}`: only ASCII letters, digits, '-', '/', ':' and '_' are allowed", label);
    }
    return {};
}

// ---- the core's part ------------------------------------------------------------

namespace detail {

std::shared_ptr<WindowRecord> ShellCore::find_window_locked(std::string_view label) const {
    for (const auto& record : windows) {
        if (record->label == label) {
            return record;
        }
    }
    return nullptr;
}

Window ShellCore::window_handle(std::shared_ptr<WindowRecord> record) {
    return Window(shared_from_this(), std::move(record));
}

Webview ShellCore::webview_handle(std::shared_ptr<WebviewRecord> record) {
    return Webview(shared_from_this(), std::move(record));
}

Result<Window> ShellCore::create_window(const WindowConfig& config) {
    BC_TRY(check_label(config.label));
    if (config.parent) {
        BC_TRY(check_label(*config.parent));
    }
    std::string token = BC_TRY(random_token());

    auto webview = std::make_shared<WebviewRecord>();
    webview->label = config.label;
    webview->window_label = config.label;
    webview->token = std::move(token);
    webview->url = config.url;

    auto record = std::make_shared<WindowRecord>();
    record->label = config.label;
    record->title = config.title;
    record->size = config.size;
    record->position = config.position.value_or(Position{});
    record->visible = config.visible;
    record->maximized = config.maximized;
    record->fullscreen = config.fullscreen;
    record->parent = config.parent;
    record->webviews.push_back(webview);

    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(model_mutex);
        if (find_window_locked(config.label)) {
            return fail("a window with label `{}` already exists", config.label);
        }
        for (const auto& [other_token, other] : by_token) {
            if (other->label == config.label) {
                return fail("a webview with label `{}` already exists", config.label);
            }
        }
        if (config.visible && config.focus) {
            for (const auto& other : windows) {
                if (other->focused) {
                    other->focused = false;
                    events.push_back({other->label, WindowEventKind::Unfocused});
                }
            }
            record->focused = true;
            events.push_back({record->label, WindowEventKind::Focused});
        }
        windows.push_back(record);
        by_token.emplace(webview->token, webview);
    }
    post_window_events(std::move(events));
    return window_handle(std::move(record));
}

}  // namespace detail

// ---- Webview --------------------------------------------------------------------

Webview::Webview(std::shared_ptr<detail::ShellCore> core, std::shared_ptr<detail::WebviewRecord> record)
    : m_core(std::move(core)), m_record(std::move(record)) {}

// Label, token and URL never change after creation, so reading them needs no lock.
const std::string& Webview::label() const { return m_record->label; }
const std::string& Webview::window_label() const { return m_record->window_label; }
const std::string& Webview::token() const { return m_record->token; }
const std::string& Webview::url() const { return m_record->url; }

bool Webview::is_alive() const {
    std::lock_guard lock(m_core->model_mutex);
    return m_record->alive;
}

std::optional<Window> Webview::window() const {
    std::shared_ptr<detail::WindowRecord> owner;
    {
        std::lock_guard lock(m_core->model_mutex);
        if (!m_record->alive) {
            return std::nullopt;
        }
        owner = m_core->find_window_locked(m_record->window_label);
    }
    if (!owner) {
        return std::nullopt;
    }
    return m_core->window_handle(std::move(owner));
}

AppHandle Webview::app() const { return AppHandle(m_core); }

// ---- Window ---------------------------------------------------------------------

Window::Window(std::shared_ptr<detail::ShellCore> core, std::shared_ptr<detail::WindowRecord> record)
    : m_core(std::move(core)), m_record(std::move(record)) {}

const std::string& Window::label() const { return m_record->label; }

bool Window::is_alive() const {
    std::lock_guard lock(m_core->model_mutex);
    return m_record->alive;
}

Result<void> Window::show() const {
    return window_apply<void>(*m_core, *m_record, WindowOp::Show,
                              [](detail::WindowRecord& r, auto&) -> Result<void> {
                                  r.visible = true;
                                  return {};
                              });
}

Result<void> Window::hide() const {
    return window_apply<void>(*m_core, *m_record, WindowOp::Hide,
                              [](detail::WindowRecord& r, std::vector<WindowEvent>& events) -> Result<void> {
                                  r.visible = false;
                                  if (r.focused) {
                                      r.focused = false;
                                      events.push_back({r.label, WindowEventKind::Unfocused});
                                  }
                                  return {};
                              });
}

Result<bool> Window::is_visible() const {
    return window_apply<bool>(*m_core, *m_record, std::nullopt,
                              [](detail::WindowRecord& r, auto&) -> Result<bool> { return r.visible; });
}

Result<void> Window::minimize() const {
    return window_apply<void>(*m_core, *m_record, WindowOp::Minimize,
                              [](detail::WindowRecord& r, std::vector<WindowEvent>& events) -> Result<void> {
                                  r.minimized = true;
                                  if (r.focused) {
                                      r.focused = false;
                                      events.push_back({r.label, WindowEventKind::Unfocused});
                                  }
                                  return {};
                              });
}

Result<void> Window::unminimize() const {
    return window_apply<void>(*m_core, *m_record, WindowOp::Unminimize,
                              [](detail::WindowRecord& r, auto&) -> Result<void> {
                                  r.minimized = false;
                                  return {};
                              });
}

Result<bool> Window::is_minimized() const {
    return window_apply<bool>(*m_core, *m_record, std::nullopt,
                              [](detail::WindowRecord& r, auto&) -> Result<bool> { return r.minimized; });
}

Result<void> Window::maximize() const {
    return window_apply<void>(*m_core, *m_record, WindowOp::Maximize,
                              [](detail::WindowRecord& r, auto&) -> Result<void> {
                                  r.maximized = true;
                                  return {};
                              });
}

Result<void> Window::unmaximize() const {
    return window_apply<void>(*m_core, *m_record, WindowOp::Unmaximize,
                              [](detail::WindowRecord& r, auto&) -> Result<void> {
                                  r.maximized = false;
                                  return {};
                              });
}

Result<bool> Window::is_maximized() const {
    return window_apply<bool>(*m_core, *m_record, std::nullopt,
                              [](detail::WindowRecord& r, auto&) -> Result<bool> { return r.maximized; });
}

Result<void> Window::set_focus() const {
    detail::ShellCore& core = *m_core;
    return window_apply<void>(core, *m_record, WindowOp::SetFocus,
                              [&core](detail::WindowRecord& r, std::vector<WindowEvent>& events) -> Result<void> {
                                  if (r.focused) {
                                      return {};
                                  }
                                  for (const auto& other : core.windows) {
                                      if (other->focused) {
                                          other->focused = false;
                                          events.push_back({other->label, WindowEventKind::Unfocused});
                                      }
                                  }
                                  r.focused = true;
                                  events.push_back({r.label, WindowEventKind::Focused});
                                  return {};
                              });
}

Result<bool> Window::is_focused() const {
    return window_apply<bool>(*m_core, *m_record, std::nullopt,
                              [](detail::WindowRecord& r, auto&) -> Result<bool> { return r.focused; });
}

Result<bool> Window::is_fullscreen() const {
    return window_apply<bool>(*m_core, *m_record, WindowOp::IsFullscreen,
                              [](detail::WindowRecord& r, auto&) -> Result<bool> { return r.fullscreen; });
}

Result<void> Window::set_fullscreen(bool fullscreen) const {
    std::vector<std::function<void(bool)>> observers;
    auto result = window_apply<void>(
        *m_core, *m_record, WindowOp::SetFullscreen,
        [fullscreen, &observers](detail::WindowRecord& r, std::vector<WindowEvent>& events) -> Result<void> {
            if (r.fullscreen != fullscreen) {
                r.fullscreen = fullscreen;
                observers = r.fullscreen_observers;
                events.push_back({r.label, WindowEventKind::FullscreenChanged});
            }
            return {};
        });
    for (auto& observer : observers) {
        m_core->post([observer = std::move(observer), fullscreen] { observer(fullscreen); });
    }
    return result;
}

Result<void> Window::observe_fullscreen_transitions(std::function<void(bool entering)> observer) const {
    return window_apply<void>(*m_core, *m_record, std::nullopt,
                              [&observer](detail::WindowRecord& r, auto&) -> Result<void> {
                                  r.fullscreen_observers.push_back(std::move(observer));
                                  return {};
                              });
}

Result<Size> Window::size() const {
    return window_apply<Size>(*m_core, *m_record, std::nullopt,
                              [](detail::WindowRecord& r, auto&) -> Result<Size> { return r.size; });
}

Result<void> Window::set_size(Size size) const {
    if (size.width < 0 || size.height < 0) {
        return fail("invalid window size {}x{}", size.width, size.height);
    }
    return window_apply<void>(*m_core, *m_record, WindowOp::SetSize,
                              [size](detail::WindowRecord& r, std::vector<WindowEvent>& events) -> Result<void> {
                                  if (r.size != size) {
                                      r.size = size;
                                      events.push_back({r.label, WindowEventKind::Resized});
                                  }
                                  return {};
                              });
}

Result<Position> Window::position() const {
    return window_apply<Position>(*m_core, *m_record, std::nullopt,
                                  [](detail::WindowRecord& r, auto&) -> Result<Position> { return r.position; });
}

Result<void> Window::set_position(Position position) const {
    return window_apply<void>(*m_core, *m_record, WindowOp::SetPosition,
                              [position](detail::WindowRecord& r, std::vector<WindowEvent>& events) -> Result<void> {
                                  if (r.position != position) {
                                      r.position = position;
                                      events.push_back({r.label, WindowEventKind::Moved});
                                  }
                                  return {};
                              });
}

Result<std::string> Window::title() const {
    return window_apply<std::string>(*m_core, *m_record, std::nullopt,
                                     [](detail::WindowRecord& r, auto&) -> Result<std::string> { return r.title; });
}

Result<std::optional<std::string>> Window::parent() const {
    return window_apply<std::optional<std::string>>(
        *m_core, *m_record, std::nullopt,
        [](detail::WindowRecord& r, auto&) -> Result<std::optional<std::string>> { return r.parent; });
}

Result<void> Window::set_parent(std::optional<std::string> parent_label) const {
    if (parent_label) {
        BC_TRY(check_label(*parent_label));
        if (*parent_label == m_record->label) {
            return fail("window `{}` cannot be its own parent", m_record->label);
        }
    }
    detail::ShellCore& core = *m_core;
    return window_apply<void>(
        core, *m_record, WindowOp::SetParent,
        [&core, parent_label = std::move(parent_label)](detail::WindowRecord& r, auto&) mutable -> Result<void> {
            if (parent_label && !core.find_window_locked(*parent_label)) {
                return fail(std::string(window_not_found));
            }
            r.parent = std::move(parent_label);
            return {};
        });
}

Result<void> Window::close() const {
    {
        std::lock_guard lock(m_core->model_mutex);
        if (m_record->alive) {
            if (auto it = m_record->failures.find(WindowOp::Close);
                it != m_record->failures.end() && !it->second.empty()) {
                std::string message = std::move(it->second.front());
                it->second.pop_front();
                return fail(std::move(message));
            }
        }
    }
    return destroy();
}

Result<void> Window::destroy() const {
    detail::ShellCore& core = *m_core;
    bool last_window = false;
    auto result = window_apply<void>(
        core, *m_record, std::nullopt,
        [&core, &last_window](detail::WindowRecord& r, std::vector<WindowEvent>& events) -> Result<void> {
            r.alive = false;
            r.focused = false;
            for (const auto& webview : r.webviews) {
                webview->alive = false;
                core.by_token.erase(webview->token);
            }
            std::erase_if(core.windows, [&r](const auto& other) { return other.get() == &r; });
            // Children of a destroyed window are left without a parent.
            for (const auto& other : core.windows) {
                if (other->parent == r.label) {
                    other->parent.reset();
                }
            }
            events.push_back({r.label, WindowEventKind::Destroyed});
            last_window = core.windows.empty();
            return {};
        });
    if (!result) {
        return result;
    }
    std::vector<std::shared_ptr<detail::WebviewRecord>> gone;
    {
        std::lock_guard lock(core.model_mutex);
        gone = m_record->webviews;
    }
    const auto frontend = core.current_sink();
    for (auto& record : gone) {
        const Webview webview = core.webview_handle(std::move(record));
        if (frontend && frontend->webview_destroyed) {
            frontend->webview_destroyed(webview);
        }
        core.resources.release_all(webview);
    }
    if (last_window) {
        core.post_exit_request(std::nullopt);
    }
    return result;
}

std::vector<Webview> Window::webviews() const {
    std::vector<std::shared_ptr<detail::WebviewRecord>> records;
    {
        std::lock_guard lock(m_core->model_mutex);
        if (m_record->alive) {
            records = m_record->webviews;
        }
    }
    std::vector<Webview> out;
    for (auto& record : records) {
        out.push_back(m_core->webview_handle(std::move(record)));
    }
    return out;
}

void Window::fail_next(WindowOp op, std::string message) const {
    std::lock_guard lock(m_core->model_mutex);
    m_record->failures[op].push_back(std::move(message));
}

// ---- AppHandle's window lookups -------------------------------------------------

std::optional<Window> AppHandle::window(std::string_view label) const {
    std::shared_ptr<detail::WindowRecord> record;
    {
        std::lock_guard lock(m_core->model_mutex);
        record = m_core->find_window_locked(label);
    }
    if (!record) {
        return std::nullopt;
    }
    return m_core->window_handle(std::move(record));
}

std::vector<Window> AppHandle::windows() const {
    std::vector<std::shared_ptr<detail::WindowRecord>> records;
    {
        std::lock_guard lock(m_core->model_mutex);
        records = m_core->windows;
    }
    std::vector<Window> out;
    for (auto& record : records) {
        out.push_back(m_core->window_handle(std::move(record)));
    }
    return out;
}

std::optional<Webview> AppHandle::webview(std::string_view label) const {
    std::shared_ptr<detail::WebviewRecord> found;
    {
        std::lock_guard lock(m_core->model_mutex);
        for (const auto& record : m_core->windows) {
            for (const auto& webview : record->webviews) {
                if (webview->label == label) {
                    found = webview;
                }
            }
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return m_core->webview_handle(std::move(found));
}

std::optional<Webview> AppHandle::webview_for_token(std::string_view token) const {
    std::shared_ptr<detail::WebviewRecord> found;
    {
        // Every token is compared in full, in time independent of where the
        // bytes differ, so a caller learns nothing from how long a miss takes.
        std::lock_guard lock(m_core->model_mutex);
        for (const auto& [known, record] : m_core->by_token) {
            if (known.size() != token.size()) continue;
            unsigned char diff = 0;
            for (std::size_t i = 0; i < known.size(); ++i) {
                diff |= static_cast<unsigned char>(known[i] ^ token[i]);
            }
            if (diff == 0) found = record;
        }
        if (!found) return std::nullopt;
    }
    return m_core->webview_handle(std::move(found));
}

Result<Window> AppHandle::create_window(WindowConfig config) const { return m_core->create_window(config); }

}  // namespace bc::platform::shell
