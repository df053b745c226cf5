#include <cstddef>
#include <string>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/file_browser.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::mutations::file_browser {

namespace {

namespace mt = types::mutation;

}  // namespace

Result<void> validate_portable_relative_path(std::string_view value, std::string_view field, bool allow_empty) {
    if (value.empty()) {
        if (allow_empty) return {};
        return fail("{} must not be empty", field);
    }
    auto not_portable = [&] { return fail("{} must be a portable relative path", field); };
    if (value.find('\0') != std::string_view::npos) return not_portable();
    if (value.front() == '/' || value.back() == '/') return not_portable();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = value.find('/', start);
        const std::string_view segment =
            value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..") return not_portable();
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

Result<void> validate_absolute_path(std::string_view value, std::string_view field) {
    if (value.find('\0') != std::string_view::npos || !value.starts_with('/')) {
        return fail("{} must be an absolute path", field);
    }
    return {};
}

Result<void> validate_link_target(mt::FileBrowserOsRootKind kind, std::string_view path, std::string_view field) {
    if (kind == mt::FileBrowserOsRootKind::Absolute) return validate_absolute_path(path, field);
    return validate_portable_relative_path(path, field, true);
}

Result<void> validate_link_display_name(std::string_view name) {
    if (util::text::trim(name).empty()) return fail(std::string("displayName must not be blank"));
    if (util::text::character_count(name) > link_display_name_limit) {
        return fail("displayName must not exceed {} characters", link_display_name_limit);
    }
    return {};
}

Result<void> validate_trash_name(std::string_view value, std::string_view field) {
    BC_TRY(validate_portable_relative_path(value, field, false));
    if (value.find('/') != std::string_view::npos) return fail("{} must contain exactly one path component", field);
    return {};
}

Result<SortFolderKey> validate_sort_folder_key(std::string_view key) {
    if (key.empty()) return args::invalid("folderKey", args::non_empty_string_reason);
    if (key.starts_with("os:")) return SortFolderKey{std::string(key), std::nullopt};
    constexpr std::string_view context_prefix = "context:";
    if (key.starts_with(context_prefix)) {
        const std::string_view rest = key.substr(context_prefix.size());
        const std::string_view id = rest.substr(0, rest.find_first_of("/\\"));
        if (id.empty()) return fail(std::string("folderKey must identify an OS or context folder"));
        const auto parsed = uuid::parse_canonical(id);
        if (!parsed) return fail(std::string("folderKey must contain a valid context id"));
        // The table's check compares with the id's canonical text.
        if (*parsed != id) {
            return fail(std::string("folderKey must contain a canonical context id"));
        }
        return SortFolderKey{std::string(key), std::string(id)};
    }
    return fail(std::string("folderKey must identify an OS or context folder"));
}

Result<void> require_visible_context(DbExecutor& executor, std::string_view context_id) {
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, context_id));
    if (!visible) return fail("context {} is missing or unavailable", context_id);
    return {};
}

}  // namespace bc::plugins::db::mutations::file_browser
