#pragma once

// For tests only: a fresh folder under /tmp, by its canonical name, removed
// with everything in it when the object goes; and an environment of given
// variables.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/shell/paths/app_folders.hpp"

namespace bc::platform::shell::paths::testing {

class PathsFolder {
public:
    PathsFolder() {
        std::string pattern = "/tmp/bc-paths-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        std::error_code ec;
        m_path = std::filesystem::canonical(pattern, ec);
        if (ec) m_path = pattern;
    }
    ~PathsFolder() {
        if (m_path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    PathsFolder(const PathsFolder&) = delete;
    PathsFolder& operator=(const PathsFolder&) = delete;

    // Empty when the folder could not be made.
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

using PathsVars = std::map<std::string, std::string>;

inline Environment paths_environment(PathsVars vars, std::optional<std::string> account_home = std::nullopt) {
    auto shared = std::make_shared<PathsVars>(std::move(vars));
    return Environment{
        [shared](const char* name) -> const char* {
            const auto it = shared->find(name);
            return it == shared->end() ? nullptr : it->second.c_str();
        },
        [account_home] { return account_home; },
    };
}

}  // namespace bc::platform::shell::paths::testing
