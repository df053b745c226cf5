#include "types/privacy_permissions.hpp"

#include <gtest/gtest.h>

#include "types/native_app.hpp"

namespace {

using bc::types::privacy_permissions::PrivacyPermission;
using bc::types::privacy_permissions::PrivacyPermissionKind;
using bc::types::privacy_permissions::PrivacyPermissionStatus;

TEST(PrivacyPermissionJson, KindsAndStatusesRoundTripByTheirCamelCaseNames) {
    const std::pair<PrivacyPermissionKind, const char*> kinds[] = {
        {PrivacyPermissionKind::Camera, "camera"},
        {PrivacyPermissionKind::Microphone, "microphone"},
        {PrivacyPermissionKind::Location, "location"},
        {PrivacyPermissionKind::Bluetooth, "bluetooth"},
        {PrivacyPermissionKind::Photos, "photos"},
        {PrivacyPermissionKind::FilesAndFolders, "filesAndFolders"},
        {PrivacyPermissionKind::LocalNetwork, "localNetwork"},
        {PrivacyPermissionKind::MediaLibrary, "mediaLibrary"},
        {PrivacyPermissionKind::FullDiskAccess, "fullDiskAccess"},
    };
    for (const auto& [kind, name] : kinds) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bc::json::write(kind), bc::Json(name));
        auto back = bc::json::read<PrivacyPermissionKind>(bc::Json(name));
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, kind);
    }
    for (const char* bad : {"microphone2", "Camera", "full_disk_access", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(bc::json::read<PrivacyPermissionKind>(bc::Json(bad)));
    }
    EXPECT_FALSE(bc::json::read<PrivacyPermissionKind>(bc::Json(3)));
    EXPECT_EQ(bc::json::dump(
                  bc::json::write(PrivacyPermission{PrivacyPermissionKind::Camera, PrivacyPermissionStatus::Denied})),
              R"({"kind":"camera","status":"denied"})");
    EXPECT_EQ(bc::json::dump(bc::json::write(
                  PrivacyPermission{PrivacyPermissionKind::Location, PrivacyPermissionStatus::ServiceDisabled})),
              R"({"kind":"location","status":"serviceDisabled"})");
}

TEST(NativeAppJson, IconsAreNullWhenAbsentAndObjectsOtherwise) {
    using bc::types::native_app::NativeApp;
    EXPECT_EQ(bc::json::dump(bc::json::write(NativeApp{"Editor", "/usr/bin/editor", std::nullopt})),
              R"({"app_name":"Editor","exe_path":"/usr/bin/editor","icon_path":null})");
    EXPECT_EQ(bc::json::dump(bc::json::write(NativeApp{"E", "/e", {{{"/i/16.png", 16, 16}}}})),
              R"({"app_name":"E","exe_path":"/e","icon_path":[{"path":"/i/16.png","width":16,"height":16}]})");
}

}  // namespace
