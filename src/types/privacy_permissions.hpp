#pragma once

// The operating-system privacy permissions the front end shows, and their
// statuses. Plain values.
//   {"kind":"camera","status":"denied"}

#include <cstdint>

#include "util/json_record.hpp"

namespace bc::types::privacy_permissions {

// The same set on every platform; which kinds a platform reports is its own
// choice. MediaLibrary's status can never be read (always listed as unknown);
// FullDiskAccess is never listed, only opened.
enum class PrivacyPermissionKind : std::uint8_t {
    Camera = 0,
    Microphone = 1,
    Location = 2,
    Bluetooth = 3,
    Photos = 4,
    FilesAndFolders = 5,
    LocalNetwork = 6,
    MediaLibrary = 7,
    FullDiskAccess = 8,
};

constexpr auto json_enum(bc::json::Tag<PrivacyPermissionKind>) {
    using enum PrivacyPermissionKind;
    return bc::json::enumeration<PrivacyPermissionKind>("PrivacyPermissionKind", {{Camera, "camera"},
                                                                                  {Microphone, "microphone"},
                                                                                  {Location, "location"},
                                                                                  {Bluetooth, "bluetooth"},
                                                                                  {Photos, "photos"},
                                                                                  {FilesAndFolders, "filesAndFolders"},
                                                                                  {LocalNetwork, "localNetwork"},
                                                                                  {MediaLibrary, "mediaLibrary"},
                                                                                  {FullDiskAccess, "fullDiskAccess"}});
}

// A permission never asked about has no status and is left out of lists.
enum class PrivacyPermissionStatus : std::uint8_t {
    Authorized = 0,
    Denied = 1,
    Restricted = 2,       // forbidden by policy; the user cannot change it
    ServiceDisabled = 3,  // the service is off for the whole system
    Unknown = 4,          // no status without a system prompt; always listed
};

constexpr auto json_enum(bc::json::Tag<PrivacyPermissionStatus>) {
    using enum PrivacyPermissionStatus;
    return bc::json::enumeration<PrivacyPermissionStatus>("PrivacyPermissionStatus",
                                                          {{Authorized, "authorized"},
                                                           {Denied, "denied"},
                                                           {Restricted, "restricted"},
                                                           {ServiceDisabled, "serviceDisabled"},
                                                           {Unknown, "unknown"}});
}

struct PrivacyPermission {
    PrivacyPermissionKind kind = PrivacyPermissionKind::Camera;
    PrivacyPermissionStatus status = PrivacyPermissionStatus::Unknown;

    friend bool operator==(const PrivacyPermission&, const PrivacyPermission&) = default;
};

// {"kind","status"}.
constexpr auto json_record(bc::json::Tag<PrivacyPermission>) {
    using namespace bc::json;
    using T = PrivacyPermission;
    return record<T>("PrivacyPermission", Unknown::Deny, field("kind", &T::kind), field("status", &T::status));
}

}  // namespace bc::types::privacy_permissions
