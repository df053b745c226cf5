#include "plugins/browser/profiles/database_hooks.hpp"

#include <string_view>

#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/profiles/profiles.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/db/hooks/hooks.hpp"

namespace bc::plugins::browser {

void install_database_hooks() {
    db::hooks::install_browser({
        // In the downloads and tabs of the services record at the time of
        // the call: the hooks go in before the record is made.
        .has_active_downloads_for_context =
            [](std::string_view context_id) {
                return downloads::controller::has_active_downloads_for_context(*services::installed()->downloads,
                                                                               context_id);
            },
        .has_active_downloads_for_profile =
            [](std::string_view profile_id) {
                return downloads::controller::has_active_downloads_for_profile(*services::installed()->downloads,
                                                                               profile_id);
            },
        .close_context_tabs =
            [](std::string_view context_id) {
                (void)store::close_context_tabs(*services::installed()->tabs, context_id);
            },
        .switch_context_profile =
            [](std::string_view context_id, std::string_view profile_id) {
                (void)store::switch_context_profile(*services::installed()->tabs, context_id, profile_id);
            },
        .delete_cef_profile = &profiles::delete_cef_profile,
    });
}

}  // namespace bc::plugins::browser
