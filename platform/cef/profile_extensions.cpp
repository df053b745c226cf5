#include "platform/cef/profile_extensions.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::profile_extensions {

namespace {

// The state file holds a list of names; anything larger is not ours.
constexpr std::uintmax_t k_max_state_bytes = 1 << 20;

std::filesystem::path state_path(const std::filesystem::path& profile) { return folder(profile) / k_state_file_name; }

}  // namespace

std::filesystem::path folder(const std::filesystem::path& profile) { return profile / k_folder_name; }

bool is_extension_folder_name(std::string_view name) {
    return !name.empty() && name.front() != '.' && name != k_state_file_name &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::filesystem::path> installed(const std::filesystem::path& profile) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder(profile), ec), end;
    std::size_t seen = 0;
    for (; !ec && it != end && seen < k_max_installed; it.increment(ec), ++seen) {
        const auto name = it->path().filename().string();
        if (!is_extension_folder_name(name)) continue;
        std::error_code kind_ec;
        // symlink_status: a link is never an extension, wherever it points.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(it->path(), kind_ec))) continue;
        found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool has_installed(const std::filesystem::path& profile) { return !installed(profile).empty(); }

std::set<std::string> disabled(const std::filesystem::path& profile) {
    std::set<std::string> names;
    std::error_code ec;
    const auto path = state_path(profile);
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return names;
    if (std::filesystem::file_size(path, ec) > k_max_state_bytes || ec) return names;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    if (!parsed || !parsed->is_object()) return names;
    const auto list = parsed->find("disabled");
    if (list == parsed->end() || !list->is_array()) return names;
    for (const auto& entry : *list) {
        if (entry.is_string() && is_extension_folder_name(entry.get_ref<const std::string&>())) {
            names.insert(entry.get<std::string>());
        }
    }
    return names;
}

Result<void> set_disabled(const std::filesystem::path& profile, std::string_view folder_name, bool off) {
    if (!is_extension_folder_name(folder_name)) return fail("not an extension's folder name");
    auto names = disabled(profile);
    if (off) {
        names.insert(std::string(folder_name));
    } else {
        names.erase(std::string(folder_name));
    }
    std::error_code ec;
    std::filesystem::create_directories(folder(profile), ec);
    if (ec) return fail("cannot create the extensions folder: {}", ec.message());
    Json list = Json::array();
    for (const auto& name : names) list.push_back(name);
    Json state = Json::object();
    state["disabled"] = std::move(list);
    return write_file_atomic(state_path(profile), json::dump(state) + "\n", 0600);
}

}  // namespace bc::platform::cef::profile_extensions
