/*
 * Builds and publishes the app-wide notifications for an available update and for the outcome of a
 * password import. Each publisher first fetches its section of localized templates and stops with
 * a warning when there is none; otherwise it fills the texts, wraps them through app_envelope and
 * hands the envelope to center::publish, whose result is dropped. The update's id depends on the
 * version alone, which lets dismiss_available address the same notification without any stored
 * state.
 */
#include <chrono>
#include <string>

#include "context/identity.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/passwords_import.hpp"
#include "plugins/notifications/services.hpp"
#include "plugins/notifications/update.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::kinds {
namespace {

// Wall-clock milliseconds since the Unix epoch, so the value can step backwards when the system
// clock is set.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What both kinds share: to everyone, from the application, once, never waiting.
envelope::NotificationEnvelope app_envelope(std::string id, envelope::NotificationKind kind, std::string title,
                                            std::string body, route::RouteTarget target, std::int64_t received_at) {
    envelope::NotificationEnvelope out;
    out.id = std::move(id);
    out.kind = kind;
    out.audience = envelope::Audience::everyone();
    out.received_at = received_at;
    out.content.source = {std::string(context::app_identifier), std::string(context::app_name)};
    out.content.title = std::move(title);
    out.content.body = std::move(body);
    // The route names no context, in keeping with an audience that is not tied to one.
    out.route = route::NotificationRoute{std::nullopt, std::move(target)};
    out.origin = envelope::Origin::App;
    out.dedup = envelope::Dedup::Once;
    out.deferral = envelope::Deferral::Discard;
    return out;
}

// Publishing and dismissing must both build the id here, or a dismissal would miss its
// notification; version 1.4.0 gives "update:available:1.4.0".
std::string update_id(std::string_view version) { return "update:available:" + std::string(version); }

}  // namespace

namespace update {

void publish_available(const platform::shell::AppHandle& app, std::string_view version) {
    const auto section = services_of(app).templates.update();
    if (!section) {
        log::warn(log_target, "[update_templates] localized templates are not set yet");
        return;
    }
    std::string body = templates::fill(section->version, {{"{version}", version}});
    (void)center::publish(app, app_envelope(update_id(version), envelope::NotificationKind::AppUpdate, section->title,
                                            std::move(body), route::RouteTarget(route::AppUpdate{}), now_ms()));
}

std::size_t dismiss_available(const platform::shell::AppHandle& app, std::string_view version) {
    const envelope::NotificationId id = update_id(version);
    return center::dismiss(app, std::span<const envelope::NotificationId>(&id, 1));
}

}  // namespace update

namespace passwords_import {

void publish(const platform::shell::AppHandle& app, PasswordsImportOutcome outcome) {
    const auto section = services_of(app).templates.passwords_import();
    if (!section) {
        log::warn(log_target, "[publish] localized templates are not set yet");
        return;
    }
    // The failed text is the starting point and stays for an outcome without counts and for counts
    // with nothing imported. So 0 imported and 2 failed reads as failed, 3 and 0 takes the
    // succeeded text, and 3 and 2 the partial one.
    std::string title = section->failed;
    if (const auto* counts = std::get_if<ImportCounts>(&outcome); counts && counts->imported_count != 0) {
        const std::string imported = std::to_string(counts->imported_count);
        const std::string failed = std::to_string(counts->failed_count);
        title = counts->failed_count == 0
                    ? templates::fill(section->succeeded, {{"{imported}", imported}})
                    : templates::fill(section->partial, {{"{imported}", imported}, {"{failed}", failed}});
    }
    // The clock is read once, so the number in the id and received_at are the same.
    const std::int64_t now = now_ms();
    (void)center::publish(app, app_envelope("passwords:import:" + std::to_string(now),
                                            envelope::NotificationKind::PasswordsImport, std::move(title),
                                            section->body, route::RouteTarget(route::PasswordsList{}), now));
}

}  // namespace passwords_import

}  // namespace bc::plugins::notifications::kinds
