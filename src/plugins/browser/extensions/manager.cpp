/*
 * Runs the extension operations against the engine's global extension manager. The calls that want
 * an answer look up the tab where they need one, run a step on the UI thread and turn a missing
 * manager or a missing answer into a neutral value; the two pop-up closers post their step and do
 * not wait. Steps own what they use, as strings copied from the caller's views and a browser
 * reference dropped inside the step. The list comes from the cache, which the first listing seeds
 * and the observer registered at the end then keeps current, so enabling and uninstalling write
 * nothing to the cache here.
 */
#include "plugins/browser/extensions/manager.hpp"

#include <array>
#include <memory>

#include "platform/cef/engine.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/browser/extensions/observer.hpp"
#include "plugins/browser/extensions/shell_handler.hpp"
#include "plugins/browser/extensions/tabs.hpp"
#include "plugins/browser/extensions/visitor.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/fair_semaphore.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::extensions::manager {
namespace {

namespace cef = platform::cef;
using types::ExtensionActionResult;
using types::ExtensionOpStatus;

// UI thread: the visit and the seed, one step.
std::vector<types::ExtensionInfo> visit_and_seed(const cache::ExtensionCache& cache) {
    // Must run on the UI thread with nothing dispatched between the visit and the seed. An
    // observer report handled in between would update the cache first and then be overwritten by
    // the older list.
    std::vector<types::ExtensionInfo> list;
    if (auto manager = cef::cef_extension_manager_get_global(); !manager) {
        log::warn(log_target, "[extensions] list_all: extension_manager_get_global returned None");
    } else {
        // Shared ownership keeps the collector alive for both sides: the visitor holds one
        // reference and this function the other, so the records can still be read after visit_all
        // has let the visitor go.
        auto collected = std::make_shared<visitor::CollectedList>();
        if (manager->visit_all(cef::make_ref<visitor::CollectVisitor>(collected)) == 0) {
            log::warn(log_target, "[extensions] list_all: visit_all returned 0");
        }
        // The records are taken out under the collector's own mutex, the lock that goes with that
        // list, and the collector is left empty.
        std::lock_guard lock(collected->mutex);
        list = std::move(collected->records);
        collected->records.clear();
    }
    cache.seed(list);
    // The size is read after the seed, so the seed must leave the list whole: the same records go
    // back to the caller as the answer of this very listing.
    log::debug(log_target, "[extensions] list_all: seeded cache with {} extensions", list.size());
    return list;
}

std::string ext_text(std::string_view ext_id) { return std::string(ext_id); }

}  // namespace

// Looks at the cache up to three times: at once, again after the wait for the seed lock, and a
// last time when the UI thread gave no answer. Only a caller that misses on the first two looks
// dispatches a visit, and an empty list comes back when the last one misses too.
std::vector<types::ExtensionInfo> list_all(const cache::ExtensionCache& cache) {
    if (auto cached = cache.get()) return std::move(*cached);
    // On the UI thread the step runs here: waiting for the lock would hold up
    // the very thread another listing's step waits for.
    if (cef::cef_currently_on(cef::ThreadId::ui)) return visit_and_seed(cache);
    // One caller at a time gets past this point. The permit lives until the function returns, so
    // it also covers the dispatch below: with three callers starting on an unseeded cache, the
    // first visits the engine while the other two wait here, and once it has seeded, both find the
    // list on the next look and make no visit of their own.
    auto permit = cache.seed_lock().acquire_oneshot().wait();
    if (auto cached = cache.get()) return std::move(*cached);
    log::debug(log_target, "[extensions] list_all: cache miss, dispatching visit_all to UI thread");
    // The step may run after this call gave up: it seeds the cache it holds.
    auto answer = ui_thread::dispatch_cef_ui([cache] { return visit_and_seed(cache); });
    if (answer) return std::move(*answer);
    // A step that ran late has seeded the cache all the same.
    if (auto cached = cache.get()) return std::move(*cached);
    // The empty list returned here is not stored, so it stands for this call alone and does not
    // pass for an engine without extensions later on.
    log::warn(log_target, "[extensions] list_all: no answer from the UI thread; cache left unseeded");
    return {};
}

// Asks the engine directly and neither reads nor fills the cache. The id is copied into the step
// because the caller's view may be gone by the time the step runs, which can be after this call
// stopped waiting. The snapshot is taken inside the step, so the engine's object does not leave
// the UI thread.
std::optional<types::ExtensionInfo> get_one(std::string_view id) {
    auto answer = ui_thread::dispatch_cef_ui([id = std::string(id)]() -> std::optional<types::ExtensionInfo> {
        auto manager = cef::cef_extension_manager_get_global();
        if (!manager) return std::nullopt;
        auto extension = manager->get(id);
        if (!extension) return std::nullopt;
        return types::snapshot_ext(extension);
    });
    // Two levels of optional fold into one: the outer is empty when the UI thread gave no answer,
    // the inner when there is no manager or no extension with that id. Callers see the same
    // nullopt for all three.
    std::optional<types::ExtensionInfo> found = answer ? std::move(*answer) : std::nullopt;
    log::debug(log_target, "[extensions] get_one: found={}", found.has_value());
    return found;
}

// The status tells the failures apart: no_registry means the step ran but found no manager,
// internal_error that no answer came back, and anything else is the engine's own result through
// op_status_of. A step that was given up on may still run later, so internal_error does not prove
// that nothing changed.
ExtensionOpStatus set_enabled(std::string_view id, bool enabled) {
    auto answer = ui_thread::dispatch_cef_ui([id = std::string(id), enabled] {
        auto manager = cef::cef_extension_manager_get_global();
        if (!manager) {
            log::warn(log_target, "[extensions] set_enabled: extension_manager_get_global returned None");
            return ExtensionOpStatus::no_registry;
        }
        return types::op_status_of(manager->set_enabled(id, enabled));
    });
    return answer.value_or(ExtensionOpStatus::internal_error);
}

// Same statuses as set_enabled. The record leaves the cache through the observer's
// on_extension_uninstalled, not here, so a listing made right after this returns may still come
// from a cache the report has not reached.
ExtensionOpStatus uninstall(std::string_view id) {
    auto answer = ui_thread::dispatch_cef_ui([id = std::string(id)] {
        auto manager = cef::cef_extension_manager_get_global();
        if (!manager) {
            log::warn(log_target, "[extensions] uninstall: extension_manager_get_global returned None");
            return ExtensionOpStatus::no_registry;
        }
        return types::op_status_of(manager->uninstall(id));
    });
    return answer.value_or(ExtensionOpStatus::internal_error);
}

// Returns the engine's code, where 0 stands for every failure: unknown tab, no manager, no answer
// from the UI thread, or a pop-up the engine did not open.
std::int32_t show_popup(std::string_view browser_id, std::string_view ext_id, cef::Rect rect) {
    log::debug(log_target, "[extensions] show_popup: browser_id={} ext_id={} screen_anchor_rect=({}, {}, {}x{})",
               browser_id, ext_id, rect.x, rect.y, rect.width, rect.height);
    // The lookup comes before the dispatch, so an unknown tab is answered without a trip to the UI
    // thread. Without a browser there is nothing to anchor the pop-up to, hence no fallback as the
    // icon and the badge have.
    auto browser = tabs::tab_browser(browser_id);
    if (!browser) {
        log::warn(log_target, "[extensions] show_popup: browser '{}' not found", util::text::log_excerpt(browser_id));
        return 0;
    }
    auto answer = ui_thread::dispatch_cef_ui([browser = std::move(browser), ext = ext_text(ext_id), rect]() mutable {
        auto manager = cef::cef_extension_manager_get_global();
        std::int32_t code = 0;
        if (!manager) {
            log::warn(log_target, "[extensions] show_popup: extension_manager_get_global returned None");
        } else {
            code = manager->open_action_popup(browser, ext, rect);
        }
        // The step lets go of its browser reference here, on the UI thread. Left to the closure's
        // destructor, the release would happen wherever and whenever the closure is destroyed.
        // This is why the lambda is mutable, and the other steps that carry a browser do the same.
        browser.reset();
        return code;
    });
    const std::int32_t code = answer.value_or(0);
    // Also reached when the manager was missing or the UI thread did not answer, since both give
    // 0; the causes named in the message are those of a call that did reach the engine.
    if (code == 0) {
        log::warn(log_target,
                  "[extensions] show_popup: open_action_popup = 0 (unknown/disabled ext, no default_popup or detached "
                  "tab) ext_id={}",
                  util::text::log_excerpt(ext_id));
    }
    return code;
}

// Same path as show_popup, but the engine decides what the click amounts to, and action_result_of
// turns its code into the enum. The result none covers an unknown tab, a missing manager and a
// missing answer as well.
ExtensionActionResult click_action(std::string_view browser_id, std::string_view ext_id, cef::Rect rect) {
    auto browser = tabs::tab_browser(browser_id);
    if (!browser) {
        log::warn(log_target, "[extensions] click_action: browser '{}' not found", util::text::log_excerpt(browser_id));
        return ExtensionActionResult::none;
    }
    auto answer = ui_thread::dispatch_cef_ui([browser = std::move(browser), ext = ext_text(ext_id), rect]() mutable {
        auto manager = cef::cef_extension_manager_get_global();
        auto result = ExtensionActionResult::none;
        if (!manager) {
            log::warn(log_target, "[extensions] click_action: extension_manager_get_global returned None");
        } else {
            result = types::action_result_of(manager->click_action(browser, ext, rect));
        }
        browser.reset();
        return result;
    });
    return answer.value_or(ExtensionActionResult::none);
}

// A null browser is no error here: it goes to the engine as it is and selects the global icon. An
// id that is not empty but matches no tab takes the same path, so a tab closed in the meantime
// gives the global icon rather than none.
std::optional<std::string> get_action_icon(std::string_view browser_id, std::string_view ext_id) {
    // No tab (the settings screen) asks for the global state.
    auto browser = browser_id.empty() ? cef::RefPtr<cef::Browser>() : tabs::tab_browser(browser_id);
    if (!browser) {
        log::debug(log_target,
                   "[extensions] get_action_icon: browser '{}' not found, fall back to global icon (ext_id={})",
                   browser_id, ext_id);
    }
    auto answer = ui_thread::dispatch_cef_ui([browser = std::move(browser),
                                              ext = ext_text(ext_id)]() mutable -> std::optional<std::string> {
        // Each return of this step goes through done, so that an early exit also drops the browser
        // reference on the UI thread. A new exit must do the same. It captures by reference and is
        // only used while the step runs.
        auto done = [&](std::optional<std::string> value) {
            browser.reset();
            return value;
        };
        auto manager = cef::cef_extension_manager_get_global();
        if (!manager) {
            log::warn(log_target,
                      "[extensions] get_action_icon: extension_manager_get_global returned None (ext_id={})",
                      util::text::log_excerpt(ext));
            return done(std::nullopt);
        }
        auto image = manager->action_icon(browser, ext);
        if (!image) {
            log::debug(log_target, "[extensions] get_action_icon: action_icon returned None (ext_id={})", ext);
            return done(std::nullopt);
        }
        if (image->is_empty()) {
            log::debug(log_target, "[extensions] get_action_icon: image is empty (ext_id={})", ext);
            return done(std::nullopt);
        }
        std::optional<std::vector<std::uint8_t>> png;
        float scale = 1.0f;
        int width = 0;
        int height = 0;
        // Takes the first scale that yields a PNG, smallest first. An image with only a 2x version
        // gives nothing for 1.0, then a PNG for 2.0; scale becomes 2.0 and 3.0 is not tried. Width
        // and height are filled by the same call and serve the log line only.
        for (const float s : {1.0f, 2.0f, 3.0f}) {
            png = image->as_png(s, true, width, height);
            if (png) {
                scale = s;
                break;
            }
        }
        if (!png) {
            log::debug(log_target, "[extensions] get_action_icon: as_png returned None at all scales (ext_id={})", ext);
            return done(std::nullopt);
        }
        // A PNG that is present but has no bytes is turned away too, otherwise the front end would
        // get a data URL with nothing after the comma.
        if (png->empty()) {
            log::debug(log_target, "[extensions] get_action_icon: png size = 0 (ext_id={})", ext);
            return done(std::nullopt);
        }
        // The limit applies to the raw PNG, before encoding, and a PNG of exactly 4 MiB still
        // passes. Its base64 text is a third longer: 4194304 bytes become 5592408 characters, so
        // the string that goes to the front end may be larger than the limit.
        if (png->size() > max_icon_png_bytes) {
            log::debug(log_target, "[extensions] get_action_icon: png of {} bytes over 4 MiB (ext_id={})", png->size(),
                       ext);
            return done(std::nullopt);
        }
        std::string url = "data:image/png;base64,";
        // Base64 writes four characters for each started group of three bytes, so the division
        // rounds up. For 100 bytes, 102 / 3 * 4 gives 136, and with the 22 characters of the
        // prefix 158 are reserved; the append then needs no further allocation.
        url.reserve(url.size() + (png->size() + 2) / 3 * 4);
        util::base64::encode_append(url, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
        log::debug(log_target, "[extensions] get_action_icon: ok (ext_id={}, scale={}, {}x{}, {} bytes png)", ext,
                   scale, width, height, png->size());
        return done(std::move(url));
    });
    return answer ? std::move(*answer) : std::nullopt;
}

// The alpha byte comes first in the number and last in the CSS text, where it is scaled from
// 0..255 to 0..1. For example 0x80FF0000 gives "rgba(255, 0, 0, 0.502)", as 128 / 255 is 0.50196.
std::string css_color(std::uint32_t argb) {
    const float alpha = static_cast<float>((argb >> 24) & 0xff) / 255.0f;
    return fmt::format("rgba({}, {}, {}, {:.3f})", (argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff, alpha);
}

types::ExtensionActionBadge badge_of(std::string text, std::uint32_t text_color, std::uint32_t background) {
    // The background is settled first because the text colour below is chosen from it. Only an
    // alpha of exactly 0 counts as not set; a nearly transparent colour is kept as it is.
    if ((background >> 24) == 0) background = 0xFF666666u;
    if ((text_color >> 24) == 0) {
        const float red = static_cast<float>((background >> 16) & 0xff);
        const float green = static_cast<float>((background >> 8) & 0xff);
        const float blue = static_cast<float>(background & 0xff);
        // Weighted brightness from 0 to 1, with the background's alpha left out. With both colours
        // 0 the background becomes 0xFF666666, each channel is 102, the result is 0.4 and the text
        // turns white. A yellow 0xFFFFFF00 gives 0.886 and black text.
        const float luminance = (0.299f * red + 0.587f * green + 0.114f * blue) / 255.0f;
        text_color = luminance >= 0.5f ? 0xFF000000u : 0xFFFFFFFFu;
    }
    return types::ExtensionActionBadge{std::move(text), css_color(text_color), css_color(background)};
}

// Like the icon, a missing tab means the global badge. Nullopt means no badge, no manager or no
// answer; only the log tells which.
std::optional<types::ExtensionActionBadge> get_action_badge(std::string_view browser_id, std::string_view ext_id) {
    // No tab (the settings screen) asks for the global state.
    auto browser = browser_id.empty() ? cef::RefPtr<cef::Browser>() : tabs::tab_browser(browser_id);
    if (!browser) {
        log::debug(log_target,
                   "[extensions] get_action_badge: browser '{}' not found, fall back to global badge (ext_id={})",
                   browser_id, ext_id);
    }
    auto answer = ui_thread::dispatch_cef_ui(
        [browser = std::move(browser), ext = ext_text(ext_id)]() mutable -> std::optional<types::ExtensionActionBadge> {
            auto manager = cef::cef_extension_manager_get_global();
            std::optional<types::ExtensionActionBadge> badge;
            if (!manager) {
                log::warn(log_target,
                          "[extensions] get_action_badge: extension_manager_get_global returned None (ext_id={})",
                          util::text::log_excerpt(ext));
            } else {
                std::string text;
                // Both colours start at 0, which is fully transparent, so a colour that
                // action_badge leaves untouched falls into the defaults of badge_of instead of
                // being read uninitialised.
                std::uint32_t text_color = 0;
                std::uint32_t background = 0;
                if (manager->action_badge(browser, ext, text, text_color, background) == 0) {
                    log::debug(log_target,
                               "[extensions] get_action_badge: action_badge returned 0 (no badge) (ext_id={})", ext);
                } else {
                    badge = badge_of(types::ustr(text), text_color, background);
                    log::debug(log_target,
                               "[extensions] get_action_badge: ok (ext_id={}, text={}, text_color={}, bg={})", ext,
                               util::text::debug_quoted(badge->text), badge->text_color, badge->background_color);
                }
            }
            browser.reset();
            return badge;
        });
    return answer ? std::move(*answer) : std::nullopt;
}

// The engine hands the menu over as JSON text, and read_menu turns it into items on the UI thread.
// An empty vector stands for each failure as well as for a menu without entries. The tab is
// required here, with no global fallback.
std::vector<types::ExtensionMenuItem> get_action_context_menu(std::string_view browser_id, std::string_view ext_id) {
    auto browser = tabs::tab_browser(browser_id);
    if (!browser) {
        log::warn(log_target, "[extensions] get_action_context_menu: browser '{}' not found",
                  util::text::log_excerpt(browser_id));
        return {};
    }
    auto answer = ui_thread::dispatch_cef_ui([browser = std::move(browser), ext = ext_text(ext_id)]() mutable {
        std::vector<types::ExtensionMenuItem> items;
        auto manager = cef::cef_extension_manager_get_global();
        if (!manager) {
            log::warn(log_target,
                      "[extensions] get_action_context_menu: extension_manager_get_global returned None (ext_id={})",
                      util::text::log_excerpt(ext));
        } else if (const std::string text = manager->action_context_menu(browser, ext); text.empty()) {
            log::warn(log_target, "[extensions] get_action_context_menu: empty menu (ext_id={})",
                      util::text::log_excerpt(ext));
        } else if (auto read = types::read_menu(text); !read) {
            log::error(log_target, "[extensions] get_action_context_menu: JSON parse error: {} (ext_id={})",
                       read.error().to_string(), util::text::log_excerpt(ext));
        } else {
            items = std::move(*read);
            log::warn(log_target, "[extensions] get_action_context_menu: ok (ext_id={}, top_level={})",
                      util::text::log_excerpt(ext), items.size());
        }
        browser.reset();
        return items;
    });
    return answer ? std::move(*answer) : std::vector<types::ExtensionMenuItem>();
}

// The tab and both ids travel into the step as owned values. False covers an unknown tab, a
// missing manager, a missing answer and an item the engine did not run; after a missing answer the
// item may still run later.
bool execute_action_context_menu(std::string_view browser_id, std::string_view ext_id, std::string_view item_id) {
    auto browser = tabs::tab_browser(browser_id);
    if (!browser) {
        log::warn(log_target, "[extensions] execute_action_context_menu: browser '{}' not found",
                  util::text::log_excerpt(browser_id));
        return false;
    }
    auto answer = ui_thread::dispatch_cef_ui(
        [browser = std::move(browser), ext = ext_text(ext_id), item = std::string(item_id)]() mutable {
            bool ran = false;
            auto manager = cef::cef_extension_manager_get_global();
            if (!manager) {
                log::warn(log_target,
                          "[extensions] execute_action_context_menu: extension_manager_get_global returned None");
            } else {
                ran = manager->execute_action_context_menu(browser, ext, item) != 0;
            }
            browser.reset();
            return ran;
        });
    const bool ran = answer.value_or(false);
    if (!ran) {
        log::warn(log_target, "[extensions] execute_action_context_menu: failed (ext_id={}, item_id={})",
                  util::text::log_excerpt(ext_id), util::text::log_excerpt(item_id));
    }
    return ran;
}

// Nothing comes back to the caller: the result of the post is dropped, and problems inside the
// step end as log lines. The tab is resolved before posting, so the step closes the pop-up of the
// browser that had this id at the time of the call.
void close_popup(std::string_view browser_id, std::string_view ext_id) {
    auto browser = tabs::tab_browser(browser_id);
    if (!browser) {
        log::warn(log_target, "[extensions] close_popup: browser '{}' not found", util::text::log_excerpt(browser_id));
        return;
    }
    (void)ui_thread::run_on_cef_ui([browser = std::move(browser), ext = ext_text(ext_id)]() mutable {
        auto manager = cef::cef_extension_manager_get_global();
        if (!manager) {
            log::warn(log_target, "[extensions] close_popup: extension_manager_get_global returned None");
        } else if (manager->close_action_popup(browser, ext) == 0) {
            log::warn(log_target, "[extensions] close_popup: close_action_popup = 0 (no popup for ext_id={})",
                      util::text::log_excerpt(ext));
        }
        browser.reset();
    });
}

void close_all_popups(std::string_view browser_id) {
    auto browser = tabs::tab_browser(browser_id);
    if (!browser) {
        log::warn(log_target, "[extensions] close_all_popups: browser '{}' not found",
                  util::text::log_excerpt(browser_id));
        return;
    }
    (void)ui_thread::run_on_cef_ui([browser = std::move(browser)]() mutable {
        close_all_popups_for_tab(browser);
        browser.reset();
    });
}

// Calls the engine directly with no dispatch, so the caller must already be on the UI thread.
// close_all_popups gets here through its posted step; the number of closed pop-ups is only logged.
void close_all_popups_for_tab(const cef::RefPtr<cef::Browser>& browser) {
    auto manager = cef::cef_extension_manager_get_global();
    if (!manager) {
        log::warn(log_target, "[extensions] close_all_popups_for_tab: extension_manager_get_global returned None");
        return;
    }
    const int closed = manager->close_all_action_popups(browser);
    log::debug(log_target, "[extensions] close_all_popups_for_tab: closed {} popup(s)", closed);
}

void register_observer(const std::shared_ptr<const cache::ExtensionCache>& cache, platform::shell::WeakAppHandle app) {
    // Recorded before the manager is looked up, so the journal shows that the task ran even when
    // it returns early.
    startup_journal::record("plugins::browser::extensions::manager::register_observer");
    auto manager = cef::cef_extension_manager_get_global();
    if (!manager) {
        log::warn(log_target, "[extensions] register_observer: extension_manager_get_global returned None");
        return;
    }
    // The observer converts the shared cache to a weak reference. The cache is about to own the
    // registration, and a strong reference back from the observer would make a cycle that keeps
    // both alive.
    auto registration = manager->add_observer(cef::make_ref<observer::ManagerObserver>(cache, std::move(app)));
    if (!registration) {
        log::warn(log_target, "[extensions] register_observer: add_observer returned None");
        return;
    }
    // The observer stays registered while its cache lives.
    cache->keep_registration(std::move(registration));
}

void register_shell_handler(std::shared_ptr<const audio_state::AudioStates> audio) {
    startup_journal::record("plugins::browser::extensions::manager::register_shell_handler");
    auto manager = cef::cef_extension_manager_get_global();
    if (!manager) {
        log::warn(log_target, "[extensions] register_shell_handler: extension_manager_get_global returned None");
        return;
    }
    // Unlike the observer, no registration comes back to be kept. The handler takes the shared
    // audio states with it, so they live at least as long as the handler does.
    manager->set_shell_handler(cef::make_ref<shell_handler::ShellHandler>(std::move(audio)));
}

}  // namespace bc::plugins::browser::extensions::manager
