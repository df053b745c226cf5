#pragma once

// For the tests of this folder: a real shell with the notification events
// registered, a recording toast backend, a settable session, active context
// and display state, and every event and log line kept in order.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "platform/os/notifications/testing/recording.hpp"
#include "platform/shell/app.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/image_cache.hpp"
#include "plugins/notifications/services.hpp"
#include "plugins/notifications/system_toast.hpp"
#include "plugins/set_do_not_disturb/controller.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::notifications::testing {

inline constexpr const char* notification_event_names[] = {"notification-published-event", "notification-updated-event",
                                                           "notification-removed-event",
                                                           "notifications-invalidated-event"};

class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(logs, log::Level::Trace);
        db::active_context::testing::reset();
        set_display(false, false);
        toasts = std::make_shared<platform::os::notifications::testing::RecordingBackend>();
        platform::os::notifications::install(toasts);

        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        auto registry = bindings::build_event_registry();
        ASSERT_TRUE(registry);
        for (const auto& entry : registry->entries()) {
            ASSERT_TRUE(app().event_registry().insert(entry.type_name, entry.event_name));
        }
        for (const char* name : notification_event_names) {
            app().listen(name, [this](const platform::shell::EventDelivery& delivery) {
                std::lock_guard lock(m_events_lock);
                m_events.push_back(std::string(delivery.name) + " " + delivery.payload.dump());
            });
        }
    }
    void TearDown() override {
        // Toasts are blocking-pool jobs: one still running when the process
        // ends would use the backend and the journal while they are destroyed.
        wait_for([this] { return system_toast::testing::shows_in_jobs(app()) == 0; });
        platform::os::notifications::install(nullptr);
        log::testing::replace_logger(nullptr, log::Level::Off);
        db::active_context::testing::reset();
        set_display(false, false);
    }

public:
    const platform::shell::AppHandle& app() const { return m_app->handle(); }
    // The localized texts of this test's application.
    templates::Templates& texts() const { return services_of(app()).templates; }

    // Signs in (a user id) or out (none); the first call registers AuthState.
    void set_user(std::optional<std::string> user_id) {
        if (app().try_state<auth::AuthState>() == nullptr) {
            app().manage(auth::AuthState::with_clock([] { return std::int64_t{0}; }));
        }
        app().state<auth::AuthState>().with_inner([&](auth::AuthInner& inner) {
            inner.session.user_id = user_id;
            inner.session.status =
                user_id ? auth::AuthSessionStatus::Authenticated : auth::AuthSessionStatus::Unauthenticated;
        });
    }
    static void set_context(db::active_context::ActiveContext value) {
        (void)db::active_context::replace(std::move(value));
    }
    static void set_display(bool full_screen, bool folded) {
        auto& display = set_do_not_disturb::controller::DISPLAY_STATE();
        std::lock_guard lock(display.mutex);
        display.state.mode = full_screen ? set_do_not_disturb::controller::AppDisplayMode::Fullscreen
                                         : set_do_not_disturb::controller::AppDisplayMode::Windowed;
        display.state.folded = folded;
    }

    // The events so far as "name payload"; clears them.
    std::vector<std::string> take_events() {
        std::lock_guard lock(m_events_lock);
        return std::exchange(m_events, {});
    }
    struct RecordedEvent {
        std::string name;
        Json payload;
    };
    // The events so far, their payloads parsed; clears them.
    std::vector<RecordedEvent> take_parsed_events() {
        std::vector<RecordedEvent> out;
        for (const auto& line : take_events()) {
            const auto space = line.find(' ');
            out.push_back({line.substr(0, space), Json::parse(line.substr(space + 1))});
        }
        return out;
    }
    // The toasts shown once `count` of them arrived (5 s at most): shows are
    // blocking-pool jobs.
    std::vector<platform::os::notifications::Toast> shown(std::size_t count) {
        wait_for([&] { return toasts->calls().shown.size() >= count; });
        return toasts->calls().shown;
    }
    std::vector<std::vector<std::string>> closed(std::size_t count) {
        wait_for([&] { return toasts->calls().closed.size() >= count; });
        return toasts->calls().closed;
    }
    std::vector<std::vector<std::string>> retained(std::size_t count) {
        wait_for([&] { return toasts->calls().retained.size() >= count; });
        return toasts->calls().retained;
    }
    // Lines of the given log target prefix, as "LEVEL message"; clears all.
    std::vector<std::string> take_logs(std::string_view target_prefix = "brindlecourt_lib::plugins::notifications") {
        std::vector<std::string> out;
        for (const auto& record : logs->records()) {
            if (record.target.starts_with(target_prefix)) {
                out.push_back(std::string(log::level_label(record.level)) + " " + record.message);
            }
        }
        logs->take();
        return out;
    }

    template <class F>
    static void wait_for(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::shared_ptr<log::testing::CaptureLogger> logs;
    std::shared_ptr<platform::os::notifications::testing::RecordingBackend> toasts;

private:
    std::optional<platform::shell::App> m_app;
    std::mutex m_events_lock;
    std::vector<std::string> m_events;
};

// An envelope of origin "app" with a title, from a fixed source.
inline envelope::NotificationEnvelope make_envelope(std::string id, envelope::Audience audience,
                                                    envelope::Dedup dedup = envelope::Dedup::Once,
                                                    envelope::Deferral deferral = envelope::Deferral::Discard,
                                                    envelope::Origin origin = envelope::Origin::App) {
    envelope::NotificationEnvelope out;
    out.id = std::move(id);
    out.kind = envelope::NotificationKind::Messenger;
    out.audience = std::move(audience);
    out.content.source = {"src", "Source"};
    out.content.title = "t:" + out.id;
    out.origin = origin;
    out.dedup = dedup;
    out.deferral = deferral;
    return out;
}

}  // namespace bc::plugins::notifications::testing
