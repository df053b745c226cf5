#pragma once

// An installed application as the application list and the icon warm-up see
// it. Plain value.
//   {"app_name":"Editor","exe_path":"/usr/bin/editor","icon_path":null}

#include <optional>
#include <string>
#include <vector>

#include "types/get_icon_and_app_from_file.hpp"
#include "util/json_record.hpp"

namespace bc::types::native_app {

struct NativeApp {
    std::string app_name;
    // The icon warm-up derives the application's icon key from it.
    std::string exe_path;
    // Null when the application has no icons.
    std::optional<std::vector<get_icon_and_app_from_file::Icon>> icon_path;

    friend bool operator==(const NativeApp&, const NativeApp&) = default;
};

// {"app_name","exe_path","icon_path"}.
constexpr auto json_record(bc::json::Tag<NativeApp>) {
    using namespace bc::json;
    using T = NativeApp;
    return record<T>("NativeApp", Unknown::Ignore, field("app_name", &T::app_name), field("exe_path", &T::exe_path),
                     field("icon_path", &T::icon_path));
}

}  // namespace bc::types::native_app
