#pragma once

// The settings a build of the application is made with (BC_APP_VERSION,
// BC_UPDATER_PUBKEY, BC_UPDATER_ENDPOINT_HOST, BC_DEV_SERVER_HOST). They are
// defined in one generated unit of their own (build_settings.cpp.in), so a
// test build of the application with other settings compiles only that unit
// and links the same libraries.

#include <string_view>

namespace bc::context::build_settings {

extern const std::string_view app_version;
extern const std::string_view updater_pubkey;
extern const std::string_view updater_endpoint_host;
extern const std::string_view dev_server_host;

}  // namespace bc::context::build_settings
