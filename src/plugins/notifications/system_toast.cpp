#include "plugins/notifications/system_toast.hpp"

#include <openssl/sha.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include "platform/os/notifications/toast_backend.hpp"
#include "plugins/db/active_context/value/value.hpp"
#include "plugins/notifications/avatar.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::notifications::system_toast {
namespace {

namespace os = platform::os::notifications;

constexpr std::string_view ellipsis = "...";

std::string_view without_trailing_white_space(std::string_view text) {
    const std::string_view trimmed = util::text::trim(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

std::string clamp_text(std::string_view text) {
    if (util::text::character_count(text) <= max_text_characters) return std::string(text);
    std::string_view kept =
        without_trailing_white_space(util::text::first_characters(text, max_text_characters - ellipsis.size()));
    std::size_t last_space = std::string_view::npos;
    for (std::size_t pos = 0; pos < kept.size();) {
        const std::size_t at = pos;
        const char32_t c = util::text::next_code_point(kept, pos);
        if (u_isUWhiteSpace(static_cast<UChar32>(c))) last_space = at;
    }
    if (last_space != std::string_view::npos &&
        static_cast<float>(last_space) >= static_cast<float>(kept.size()) / 2.0f) {
        kept = kept.substr(0, last_space);
    }
    std::string out(kept);
    out += ellipsis;
    return out;
}

std::string toast_key(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out;
    out.reserve(32);
    for (std::size_t i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::optional<ToastKeys> keys_of(const envelope::NotificationId& id, const envelope::Audience& audience) {
    switch (audience.type) {
        case envelope::Audience::Type::Unaddressed: return std::nullopt;
        case envelope::Audience::Type::Everyone: return ToastKeys{toast_key(id), std::string(everyone_group)};
        case envelope::Audience::Type::Context: return ToastKeys{toast_key(id), toast_key(audience.context_id)};
    }
    return std::nullopt;
}

bool available() {
    const auto backend = os::backend();
    return backend && backend->available();
}

void show(const platform::shell::AppHandle& app, envelope::NotificationEnvelope envelope) {
    // Clamped here, so the job carries the final texts.
    if (envelope.content.title) envelope.content.title = clamp_text(*envelope.content.title);
    if (envelope.content.body) envelope.content.body = clamp_text(*envelope.content.body);
    // Not awaited: callers include the database thread.
    (void)runtime::spawn_blocking([app, envelope = std::move(envelope)] {  // refused only at shutdown
        show_toast(app, envelope);
    });
}

void show_toast(const platform::shell::AppHandle& app, const envelope::NotificationEnvelope& envelope) {
    auto keys = keys_of(envelope.id, envelope.audience);
    if (!keys) return;
    os::Toast toast;
    toast.title = envelope.content.title.value_or("");
    toast.body = envelope.content.body.value_or("");
    toast.identifier = std::move(keys->identifier);
    toast.group = std::move(keys->group);
    if (envelope.content.icon) {
        if (auto path = avatar::materialize_avatar(app, *envelope.content.icon)) {
            if (util::text::is_valid_utf8(path->native())) {
                toast.icon_path = std::move(*path);
            } else {
                log::warn(log_target, "[show_toast] Icon path is not valid UTF-8; showing without it");
            }
        }
    }
    const auto backend = os::backend();
    if (!backend || !backend->available()) {
        // The server went away after the centre decided.
        log::error(log_target, "[show_toast] Failed to show notification: {}", "no notification server is available");
        return;
    }
    backend->show(std::move(toast));
}

void withdraw(const platform::shell::AppHandle&, std::vector<envelope::NotificationRef> refs) {
    std::vector<std::string> identifiers;
    for (const auto& ref : refs) {
        if (auto keys = keys_of(ref.id, ref.audience)) identifiers.push_back(std::move(keys->identifier));
    }
    if (identifiers.empty()) return;
    (void)runtime::spawn_blocking([identifiers = std::move(identifiers)]() mutable {  // refused only at shutdown
        if (const auto backend = os::backend()) backend->close(std::move(identifiers));
    });
}

void retain_active_context(const platform::shell::AppHandle&) {
    (void)runtime::spawn_blocking([] {  // refused only at shutdown
        const auto active = db::active_context::current();
        if (std::holds_alternative<db::active_context::Unknown>(active)) {
            log::debug(log_target, "[retain_active_context] no active context yet, kept all");
            return;
        }
        std::vector<std::string> kept;
        if (const auto* context = std::get_if<db::active_context::Context>(&active)) {
            kept.push_back(toast_key(context->id));
        }
        kept.emplace_back(everyone_group);
        if (const auto backend = os::backend()) backend->retain(std::move(kept));
    });
}

}  // namespace bc::plugins::notifications::system_toast
