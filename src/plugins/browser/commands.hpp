#pragma once

// The front-end commands of the browser tabs, extensions, site permissions, passwords and downloads, entered by the
// dispatcher once a call's arguments are read and checked (see bindings/commands/command_rows.inc for each row's
// parameters and error form):
//   create_browser_tab
//   switch_context_cef_profile
//   switch_context_profile
//   close_context_tabs
//   open_browser_tab
//   hide_browser_tab
//   close_browser_tab
//   close_browser_tabs
//   hide_browser_tabs
//   get_tabs_in_memory
//   format_browser_urls
//   reload_page
//   go_back_page
//   go_forward_page
//   set_browser_rect
//   stop_load_page
//   edit_browser_link
//   execute_browser_script
//   set_mute_browser
//   is_mute
//   get_browser_link
//   sync_active_context
//   list_extensions
//   get_extension
//   set_extension_enabled
//   uninstall_extension
//   show_extension_popup
//   click_extension_action
//   get_extension_action_icon
//   get_extension_action_badge
//   get_extension_action_context_menu
//   execute_extension_action_context_menu
//   close_extension_popup
//   close_all_extension_popups
//   list_site_permissions
//   set_site_permission
//   reset_site_permissions
//   answer_permission_prompt
//   answer_password_offer
//   fill_saved_password
//   get_all_passwords
//   add_password_entry
//   update_password_entry
//   remove_password_entry
//   pick_and_import_passwords_csv
//   pick_and_add_extension (extension_files.hpp)
//   resolve_password_import_conflicts
//   new_download
//   stop_download
//   pause_download
//   resume_download
//   cancel_all_downloads
//   has_active_downloads
//   start_browser_tab_stream, stop_browser_tab_stream, send_browser_tab_input
//     (stream.hpp)
//   open_browser_tab_menu, choose_browser_tab_menu (page_menu.hpp)
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <optional>
#include <string>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/failure.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::browser::commands {

// What the browser's commands take from the application above the plugin.
struct Wiring {
    // True once the exit refuses new work.
    bool (*blocks_new_work)();
    // Stores a context's profile binding before its tabs move to it.
    Result<void> (*store_context_profile)(dispatch::CommandCall& call, const std::string& context_id,
                                          const std::string& profile_id);
};

dispatch::Reply handle_command(dispatch::CommandCall& call, const Wiring& wiring);

// The browser's public types (those its commands and events carry), by their
// declared names; nullopt for a name that is not the browser's.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::browser::commands
