#include "plugins/browser/web_notifications/notifications.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cef/engine.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/browser/tab_core/engine_services.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/cef/conversions.hpp"
#include "plugins/notifications/kinds/cef/lifecycle.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::notifications {
namespace {

namespace kinds = plugins::notifications::kinds::cef;
using kinds::types::InContext;
using kinds::types::MessengerTab;

// The centre's ids of the pages' notifications, back to the engine's origin
// and id, so that a person's click or close reaches the page. As many as the
// centre's journal keeps; the oldest go first.
constexpr std::size_t k_max_raised = 2048;

}  // namespace

// Shared by the object, its observer and the centre's dismissal listener, so
// that none of them outlives what it reads.
struct WebNotifications::State {
    platform::shell::WeakAppHandle app;
    std::shared_ptr<store::TabRegistry> tabs;
    // Filled once for the object's life, so that the observer stays registered.
    cef::RefPtr<cef::Registration> registration;
    cef::RefPtr<cef::NotificationManager> manager;
    // This object set the centre's dismissal listener (and takes it back).
    bool listening = false;
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> by_envelope;
    std::deque<std::string> order;
};

namespace {

using State = WebNotifications::State;

class WebNotificationObserver final : public cef::WebNotificationObserver {
public:
    explicit WebNotificationObserver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void on_notification_received(const cef::WebNotification* notification) override;
    void on_notification_closed(const cef::WebNotification& notification) override;

private:
    std::shared_ptr<State> m_state;
};

std::string envelope_id(std::string_view origin, std::string_view id) {
    kinds::types::CefNotification n;
    n.notification_id = id;
    n.page_origin = origin;
    return kinds::conversions::to_envelope(n).id;
}

void remember(State& raised, std::string key, const cef::WebNotification& n) {
    std::lock_guard lock(raised.mutex);
    auto [it, fresh] = raised.by_envelope.insert_or_assign(key, std::pair{n.origin, n.id});
    if (!fresh) return;
    raised.order.push_back(std::move(key));
    while (raised.order.size() > k_max_raised) {
        raised.by_envelope.erase(raised.order.front());
        raised.order.pop_front();
    }
}

std::optional<std::pair<std::string, std::string>> take(State& raised, std::string_view key) {
    std::lock_guard lock(raised.mutex);
    const auto it = raised.by_envelope.find(key);
    if (it == raised.by_envelope.end()) return std::nullopt;
    auto out = std::move(it->second);
    raised.by_envelope.erase(it);
    std::erase(raised.order, key);
    return out;
}

// The person closed or opened entries in the centre: the pages that raised
// them hear it.
void on_dismissed(State& state, const cef::RefPtr<cef::NotificationManager>& manager,
                  std::span<const plugins::notifications::envelope::NotificationId> ids,
                  plugins::notifications::center::Dismissal how) {
    for (const auto& id : ids) {
        auto raised = take(state, id);
        if (!raised) continue;
        manager->notification_action(raised->first, raised->second,
                                     how == plugins::notifications::center::Dismissal::Activated
                                         ? cef::NotificationAction::Click
                                         : cef::NotificationAction::Close);
    }
}

std::optional<std::string> active_context_id() {
    const auto active = db::active_context::current();
    if (const auto* context = std::get_if<db::active_context::Context>(&active)) return context->id;
    return std::nullopt;
}

std::optional<CefNotificationOwner> owner_under_scope(store::TabRegistry& registry, std::string_view scope) {
    if (scope.empty()) return std::nullopt;
    const auto tabs = registry.live_tabs_under_url(scope);
    std::vector<std::string> contexts;
    for (const auto& tab : tabs) {
        if (tab.context_id) contexts.push_back(*tab.context_id);
    }
    if (!contexts.empty()) {
        std::ranges::sort(contexts);
        contexts.erase(std::unique(contexts.begin(), contexts.end()), contexts.end());
        if (contexts.size() == 1) return InContext{std::move(contexts.front()), std::nullopt};
        const auto active = active_context_id();
        if (active && std::ranges::binary_search(contexts, *active)) return InContext{*active, std::nullopt};
        return std::nullopt;
    }
    const std::string* messenger = nullptr;
    for (const auto& tab : tabs) {
        if (tab.profile_id != tab::messenger_profile_id) continue;
        if (messenger) return std::nullopt;
        messenger = &tab.tab_id;
    }
    if (!messenger) return std::nullopt;
    return MessengerTab{*messenger};
}

// Milliseconds as the engine gives them, cut toward zero; nothing when the
// value is no finite 64-bit count.
std::optional<std::int64_t> timestamp_ms(double value) {
    constexpr double limit = 9.2e18;
    if (!(value > -limit && value < limit)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::string_view scope_url(const cef::WebNotification& notification) {
    const std::string_view trimmed = util::text::trim(notification.service_worker_scope);
    return trimmed.empty() ? std::string_view(notification.origin) : trimmed;
}

std::optional<CefNotificationOwner> find_owner(store::TabRegistry& tabs, std::int32_t browser_id,
                                               std::string_view scope) {
    if (const auto tab = tabs.owning_tab_by_cef(browser_id)) {
        if (tab->context_id) return InContext{*tab->context_id, tab->tab_id};
        if (tab->profile_id == tab::messenger_profile_id) return MessengerTab{tab->tab_id};
        return std::nullopt;
    }
    return owner_under_scope(tabs, scope);
}

WebNotifications::WebNotifications(platform::shell::WeakAppHandle app, std::shared_ptr<store::TabRegistry> tabs)
    : m_state(std::make_shared<State>()) {
    m_state->app = std::move(app);
    m_state->tabs = std::move(tabs);
}

WebNotifications::~WebNotifications() {
    if (const auto app = m_state->app.lock(); app && m_state->listening) {
        plugins::notifications::center::set_dismissal_listener(*app, nullptr);
    }
    m_state->registration = nullptr;
    m_state->manager = nullptr;
}

void WebNotifications::init_observer() {
    startup_journal::record("plugins::browser::notifications::init_notification_observer");
    auto manager = cef::cef_notification_manager_get_global();
    if (!manager) {
        log::warn(log_target, "init_notification_observer: notification_manager_get_global returned None");
        return;
    }
    auto observer = cef::make_ref<WebNotificationObserver>(m_state);
    auto registration = manager->add_observer(observer);
    auto& slots = *m_state;
    if (registration) {
        // A second registration is released at once: the first stays.
        if (!slots.registration) slots.registration = std::move(registration);
        log::info(log_target, "init_notification_observer: observer registered");
    } else {
        log::error(log_target, "init_notification_observer: add_observer returned None");
    }
    observer = nullptr;
    if (!slots.manager) slots.manager = std::move(manager);
    // The manager's action may be called from any thread, unlike the getter.
    const auto app = m_state->app.lock();
    if (!app) return;
    plugins::notifications::center::set_dismissal_listener(*app, [state = m_state, manager = slots.manager](auto ids,
                                                                                                            auto how) {
        on_dismissed(*state, manager, ids, how);
    });
    slots.listening = true;
}

namespace {

void receive_from_page(State& state, const cef::WebNotification* notification) {
    if (!notification) {
        log::error(log_target, "WebNotificationObserver::on_notification_received: notification is None");
        return;
    }
    const auto app = state.app.lock();
    if (!app) {
        log::warn(log_target, "WebNotificationObserver::on_notification_received: the application is gone");
        return;
    }
    const std::string_view scope = scope_url(*notification);
    auto owner = find_owner(*state.tabs, notification->browser_id, scope);
    if (log::enabled(log::Level::Debug, log_target)) {
        std::string_view tab = "none";
        std::string_view context = "none";
        if (owner) {
            if (const auto* in = std::get_if<InContext>(&*owner)) {
                context = in->context_id;
                if (in->tab_id) tab = *in->tab_id;
            } else {
                tab = std::get<MessengerTab>(*owner).tab_id;
            }
        }
        log::debug(log_target, "[publish_cef_notification] {} source={} renotify={} scope={} tab={} ctx={}",
                   notification->id, notification->source_type, notification->is_renotify, scope, tab, context);
    }
    remember(state, envelope_id(notification->origin, notification->id), *notification);
    kinds::lifecycle::publish(*app, kinds::types::CefNotification{.timestamp = timestamp_ms(notification->timestamp),
                                                                  .page_owner = std::move(owner),
                                                                  .notification_id = notification->id,
                                                                  .page_origin = notification->origin,
                                                                  .document_url = notification->document_url,
                                                                  .title = notification->title,
                                                                  .body = notification->body});
}

void close_from_page(State& state, const cef::WebNotification& notification) {
    const auto app = state.app.lock();
    if (!app) return;
    // Forgotten first: the centre's dismissal does not come back to the page.
    const std::string key = envelope_id(notification.origin, notification.id);
    if (!take(state, key)) return;
    const plugins::notifications::envelope::NotificationId ids[] = {key};
    plugins::notifications::center::dismiss(*app, ids);
}

void WebNotificationObserver::on_notification_received(const cef::WebNotification* notification) {
    receive_from_page(*m_state, notification);
}

void WebNotificationObserver::on_notification_closed(const cef::WebNotification& notification) {
    close_from_page(*m_state, notification);
}

}  // namespace

void WebNotifications::on_received(const cef::WebNotification* notification) {
    receive_from_page(*m_state, notification);
}

void WebNotifications::on_closed(const cef::WebNotification& notification) { close_from_page(*m_state, notification); }

}  // namespace bc::plugins::browser::notifications
