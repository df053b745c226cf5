#pragma once

// The settings a build of the application is made with (BC_APP_VERSION,
// BC_UPDATER_PUBKEY, BC_UPDATER_ENDPOINT_HOST, BC_DEV_SERVER_HOST,
// BC_FILE_SYNC, and the file sync's storage). They are
// defined in one generated unit of their own (build_settings.cpp.in), so a
// test build of the application with other settings compiles only that unit
// and links the same libraries.

#include <string_view>

namespace bc::context::build_settings {

extern const std::string_view app_version;
extern const std::string_view updater_pubkey;
extern const std::string_view updater_endpoint_host;
extern const std::string_view dev_server_host;
// Cloud file sync switched on (off in the shipped build).
extern const bool file_sync;
// "seafile" (the backend's library, as shipped) or "sftp" (test builds: the
// library's host and port over SFTP, the access token as the password).
extern const std::string_view file_sync_storage;

}  // namespace bc::context::build_settings
