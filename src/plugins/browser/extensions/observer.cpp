/*
 * Turns the engine's extension reports into cache updates and front-end events. A report about an
 * extension copies it into a plain record, logs it, updates the cache and only then emits the
 * event; a load error has no record and goes straight to its event. Cache and application are
 * reached through weak references locked for each use, so a report that arrives after either is
 * gone skips that part and still does the rest.
 */
#include "plugins/browser/extensions/observer.hpp"

#include "platform/shell/app_handle.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/browser/extensions/events.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::extensions::observer {
namespace {

// An absent text stays absent instead of becoming an empty string, so the event can tell the two
// apart.
std::optional<std::string> checked_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return types::ustr(*text);
}

}  // namespace

void ManagerObserver::keep(const types::ExtensionInfo& info) const {
    if (const auto cache = m_cache.lock()) cache->upsert(info);
}

void ManagerObserver::drop(std::string_view id) const {
    if (const auto cache = m_cache.lock()) cache->remove(id);
}

// The event type brings its own name, so the name and the payload cannot get mixed up. The result
// of emit is dropped, as the engine's callback has nobody to report it to.
template <class E>
void ManagerObserver::send(const E& event) const {
    if (const auto app = m_app.lock()) (void)app->emit(E::event_name, events::write_event(event));
}

void ManagerObserver::on_extension_installed(const ExtensionRef& extension, bool is_update) {
    if (!extension) {
        log::error(log_target, "[extensions] on_extension_installed: missing extension argument");
        return;
    }
    auto info = types::snapshot_ext(extension);
    log::info(log_target, "[extensions] installed: id={} name={} version={} is_update={}", info.id, info.name,
              info.version, is_update);
    // The cache comes first for two reasons: the record is moved into the event on the next line,
    // and a listener that lists again on the event finds the change already there.
    keep(info);
    send(events::ExtensionInstalledEvent{{std::move(info), is_update}});
}

void ManagerObserver::on_extension_uninstalled(const ExtensionRef& extension) {
    if (!extension) {
        log::error(log_target, "[extensions] on_extension_uninstalled: missing extension argument");
        return;
    }
    auto info = types::snapshot_ext(extension);
    log::info(log_target, "[extensions] uninstalled: id={} name={} version={}", info.id, info.name, info.version);
    drop(info.id);
    send(events::ExtensionUninstalledEvent{{std::move(info)}});
}

void ManagerObserver::on_extension_enabled(const ExtensionRef& extension) {
    if (!extension) {
        log::error(log_target, "[extensions] on_extension_enabled: missing extension argument");
        return;
    }
    auto info = types::snapshot_ext(extension);
    log::info(log_target, "[extensions] enabled: id={} name={}", info.id, info.name);
    keep(info);
    send(events::ExtensionEnabledEvent{{std::move(info)}});
}

void ManagerObserver::on_extension_disabled(const ExtensionRef& extension) {
    if (!extension) {
        log::error(log_target, "[extensions] on_extension_disabled: missing extension argument");
        return;
    }
    auto info = types::snapshot_ext(extension);
    log::info(log_target, "[extensions] disabled: id={} name={} disable_reasons={}", info.id, info.name,
              types::log_list(info.disable_reasons));
    // A disabled extension stays in the cache with its new state and reasons; only an uninstall
    // drops the record.
    keep(info);
    send(events::ExtensionDisabledEvent{{std::move(info)}});
}

void ManagerObserver::on_extension_load_error(const std::optional<std::string>& path,
                                              const std::optional<std::string>& error, int code) {
    // The event carries the code translated by load_error_of, while the log line keeps the raw
    // number.
    auto failure = types::ExtensionLoadFailure{checked_text(path), checked_text(error), types::load_error_of(code)};
    log::info(log_target, "[extensions] load_error: path={} reason={} error={}", types::debug_option(failure.path),
              code, types::debug_option(failure.error));
    send(events::ExtensionLoadErrorEvent{std::move(failure)});
}

}  // namespace bc::plugins::browser::extensions::observer
