/*
 * Delivers a named event with a JSON payload to in-process listeners first, then to web views
 * through the current front-end sink. The emit functions of the handle meet in one core function,
 * which checks the name, copies the matching listeners and web views under their locks, and calls
 * out with those locks released. The queue, binary and tab frame functions work on the same kind
 * of sink snapshot but involve neither listeners nor the name check. A type has to be in the
 * registry before it can be emitted by type.
 */
#include "platform/shell/events.hpp"

#include <mutex>

#include "platform/shell/bridge/event_message.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "platform/shell/shell_core.hpp"

namespace bc::platform::shell {

// Turns the yes or no of the wire rule into an error that quotes the name. Emission calls it
// before anything else, so an illegal name reaches no listener and no web view.
Result<void> check_event_name(std::string_view name) {
    if (!bridge::wire::is_event_name(name)) {
        return fail("illegal event name `{}`: only letters, digits, '-', '/', ':' and '_' are allowed", name);
    }
    return {};
}

// ---- EventRegistry --------------------------------------------------------------

Result<void> EventRegistry::insert(std::string type_name, std::string event_name) {
    // One exclusive lock spans both checks and both insertions, so two threads cannot both find
    // the same name free. Both checks come before the first insertion, so a refused call leaves
    // the two maps unchanged and in step.
    std::unique_lock lock(m_mutex);
    if (m_by_name.contains(event_name)) {
        return fail("Another event with name {} is already registered!", event_name);
    }
    if (m_by_type.contains(type_name)) {
        return fail("event type {} is already registered", type_name);
    }
    m_by_name.emplace(event_name, type_name);
    m_by_type.emplace(std::move(type_name), std::move(event_name));
    return {};
}

// Returns a copy, so the result stays valid after the lock is released. The maps compare with
// std::less<>, so the view is looked up without building a string.
std::optional<std::string> EventRegistry::event_name(std::string_view type_name) const {
    std::shared_lock lock(m_mutex);
    const auto it = m_by_type.find(type_name);
    if (it == m_by_type.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::size_t EventRegistry::size() const {
    std::shared_lock lock(m_mutex);
    return m_by_type.size();
}

// ---- emission -------------------------------------------------------------------

namespace detail {

// The returned pointer keeps the sink alive for the caller even if another one is set meanwhile.
// Callers take it once per operation, so the member they test is the member they call.
std::shared_ptr<const FrontendSink> ShellCore::current_sink() const {
    std::lock_guard lock(sink_mutex);
    return sink;
}

// The first error from the sink ends the emission: web views later in the order get nothing, while
// the listeners have already run.
Result<void> ShellCore::emit(std::string_view event, const std::optional<std::string>& target, const Json& payload) {
    BC_TRY(check_event_name(event));

    // An emission has mostly no in-process listener or one: the first is
    // kept apart, so that neither allocates.
    std::shared_ptr<EventListener> first;
    std::vector<std::shared_ptr<EventListener>> more;
    {
        // Only pointers are copied under the lock. The calls come after it is released, so a
        // listener may itself listen, unlisten or emit without deadlock.
        std::lock_guard lock(listener_mutex);
        for (const auto& entry : listeners) {
            if (entry.event == event && (!entry.target || !target || *entry.target == *target)) {
                if (first) {
                    more.push_back(entry.listener);
                } else {
                    first = entry.listener;
                }
            }
        }
    }
    // The delivery holds a view and references to the arguments of this call. A listener that
    // needs them later must copy them.
    const EventDelivery delivery{event, target, payload};
    if (first) (*first)(delivery);
    for (const auto& listener : more) {
        (*listener)(delivery);
    }

    const auto frontend = current_sink();
    // Without a wants function the sink takes every event name. The event function is required
    // even where event_message is set, since its absence ends the emission here.
    if (!frontend || !frontend->event || (frontend->wants && !frontend->wants(event))) {
        return {};  // nobody to deliver to
    }
    auto targets = receivers(target);
    // One message for every web view, so the frame text is written once.
    const bridge::EventMessage message(event, payload);
    for (auto& receiver : targets) {
        const Webview webview = webview_handle(std::move(receiver));
        if (!webview.is_alive()) {
            continue;  // destroyed meanwhile
        }
        if (frontend->event_message) {
            BC_TRY(frontend->event_message(webview, message));
        } else {
            BC_TRY(frontend->event(webview, event, payload));
        }
    }
    return {};
}

// Collects in window order, then web view order. Both label tests sit in one condition, so a web
// view whose own label equals its window's label is added once. The shared pointers keep the
// records alive after the lock is released.
std::vector<std::shared_ptr<WebviewRecord>> ShellCore::receivers(const std::optional<std::string>& target) const {
    std::vector<std::shared_ptr<WebviewRecord>> out;
    std::lock_guard lock(model_mutex);
    for (const auto& window : windows) {
        for (const auto& webview : window->webviews) {
            if (!target || webview->label == *target || webview->window_label == *target) out.push_back(webview);
        }
    }
    return out;
}

}  // namespace detail

// A label can match several web views, and the longest queue among them is reported: counts of 2,
// 7 and 4 give the one with 7.
OutgoingQueue AppHandle::outgoing_queue(std::string_view label) const {
    OutgoingQueue out;
    const auto frontend = m_core->current_sink();
    if (!frontend || !frontend->queue) return out;
    for (auto& receiver : m_core->receivers(std::string(label))) {
        const Webview webview = m_core->webview_handle(std::move(receiver));
        if (!webview.is_alive()) continue;
        const OutgoingQueue queue = frontend->queue(webview);
        // On a tie the later web view wins, and a queue that merely equals the initial count still
        // replaces the default value.
        if (queue.queued >= out.queued) out = queue;
    }
    return out;
}

// On either early false, done is dropped without being called, so a caller waiting for it must
// look at the result too.
bool AppHandle::send_binary(std::string_view webview_label, std::uint64_t connection,
                            std::shared_ptr<const std::string> message, std::function<void(bool written)> done) const {
    const auto frontend = m_core->current_sink();
    if (!frontend || !frontend->binary) return false;
    const auto target = webview(webview_label);
    if (!target) return false;
    return frontend->binary(*target, connection, std::move(message), std::move(done));
}

// The frame comes by rvalue reference and is moved only in the last line, so after an early false
// the caller's frame is untouched.
bool AppHandle::send_tab_frame(std::string_view webview_label, std::uint64_t connection,
                               const bridge::wire::TabFrameHeader& header, bridge::wire::TabFrameMessage&& frame,
                               std::function<void(bool written)> done) const {
    const auto frontend = m_core->current_sink();
    if (!frontend || !frontend->tab_frame) return false;
    const auto target = webview(webview_label);
    if (!target) return false;
    return frontend->tab_frame(*target, connection, header, std::move(frame), std::move(done));
}

// False also covers a sink that cannot answer and a label without a web view, so it does not prove
// that a connection existed and closed.
bool AppHandle::connection_open(std::string_view webview_label, std::uint64_t connection) const {
    const auto frontend = m_core->current_sink();
    if (!frontend || !frontend->connection_open) return false;
    const auto target = webview(webview_label);
    return target && frontend->connection_open(*target, connection);
}

Result<void> AppHandle::emit(std::string_view event, const Json& payload) const {
    return m_core->emit(event, std::nullopt, payload);
}

Result<void> AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
    return m_core->emit(event, std::string(label), payload);
}

// The name is a copy held until the emission returns, so the registry is not locked while
// listeners run. An unknown type fails before any delivery.
Result<void> AppHandle::emit_type(std::string_view type_name, const Json& payload) const {
    const auto name = m_core->events.event_name(type_name);
    if (!name) {
        return fail("event type {} is not registered", type_name);
    }
    return m_core->emit(*name, std::nullopt, payload);
}

// The id is taken and the entry appended under one lock, so list order is id order, which is also
// the order of calls. The name is not checked here: a listener for an illegal name is accepted but
// never called.
ListenerId AppHandle::listen(std::string event, EventListener listener, std::optional<std::string> target) const {
    std::lock_guard lock(m_core->listener_mutex);
    const ListenerId id = m_core->next_listener++;
    m_core->listeners.push_back(
        {id, std::move(event), std::move(target), std::make_shared<EventListener>(std::move(listener))});
    return id;
}

// An unknown id removes nothing and is no error. An emission that has already copied the listener
// can still call it after this returns, so whatever the listener captured must live that long.
void AppHandle::unlisten(ListenerId id) const {
    std::lock_guard lock(m_core->listener_mutex);
    std::erase_if(m_core->listeners, [id](const detail::ListenerEntry& entry) { return entry.id == id; });
}

}  // namespace bc::platform::shell
