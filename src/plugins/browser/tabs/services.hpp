#pragma once

// The browser's services of one application, which the tab store hands each
// tab's client when it builds the tab. The composition root (lib/run.cpp)
// makes the record once at start-up; tests make their own.

#include <memory>

#include "plugins/browser/dialogs/menu_budgets.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/extensions/audio_state.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/browser/favicons/favicon.hpp"
#include "plugins/browser/password_manager/offers.hpp"
#include "plugins/browser/password_manager/password_manager.hpp"
#include "plugins/browser/permissions/permission_prompts.hpp"
#include "plugins/browser/permissions/site_permissions.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/stream/stream.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"

namespace bc::plugins::browser::services {

struct BrowserServices {
    std::shared_ptr<favicon::Favicons> favicons;
    std::shared_ptr<permission_prompts::PermissionPrompts> permission_prompts;
    std::shared_ptr<site_permissions::SitePermissions> site_permissions;
    std::shared_ptr<request_context::RequestContexts> request_contexts;
    std::shared_ptr<password_manager::PasswordManager> passwords;
    std::shared_ptr<password_manager::offers::Offers> password_offers;
    std::shared_ptr<extensions::cache::ExtensionCache> extension_cache;
    std::shared_ptr<extensions::audio_state::AudioStates> audio_states;

    // Each tab's context-menu budget.
    std::shared_ptr<menu_budgets::MenuBudgets> menu_budgets;

    // ---- the tab registry and what is given it
    // The records of this application's tabs; the record's services hear
    // their releases.
    store::RegistryRef tabs;
    // The application these tabs belong to, weakly: the registry's own slot,
    // which whoever made the record sets once the application is built (the
    // composition root, a test's start). The show step takes it from there.
    std::shared_ptr<store::ApplicationSlot> application;
    // The streams of these tabs' views; the registry tells them when a view
    // leaves the screen or changes its size.
    stream::StreamsRef streams;
    // The downloads of these tabs and of the hidden download browsers; they
    // ask the registry about the tabs, and it tells them when a tab holding
    // downloads moves to a new id.
    downloads::state::RegistriesRef downloads;
};
using ServicesRef = std::shared_ptr<const BrowserServices>;

// A record with each service made anew over `tabs` (a fresh registry unless
// given), its application unset until set. While it lives, a tab's release
// from it ends that tab's password offer and picker, its agent-read load
// wait, its permission prompts and listed site, and forgets its audio flags
// and its menu budget; a view that leaves the screen or changes its size is
// told to the record's streams, and a tab that moves to a new id to its
// downloads. The downloads refuse new work from the exit phase on, and hide
// no store package, until given other settings (download_services::install).
ServicesRef make_services(store::RegistryRef tabs = std::make_shared<store::TabRegistry>());

// The record the store hands the tabs it builds from now on; tabs built
// before keep theirs. Its registry becomes the installed one (the previous
// one is emptied). Any thread.
void install(ServicesRef services);
// The installed record. A program that installed none (a tool or test that
// builds tabs without the application's start-up) gets one made at the first
// call and kept. Any thread.
ServicesRef installed();

}  // namespace bc::plugins::browser::services
