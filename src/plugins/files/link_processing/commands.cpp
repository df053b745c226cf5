#include "plugins/files/link_processing/commands.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "platform/os/fs/fs.hpp"
#include "util/text.hpp"

namespace bc::plugins::files::link_processing {

namespace fs = platform::os::fs;

namespace {

constexpr int link_max_steps = 20;

types::error::Error link_error(std::int32_t code, std::string message) { return {code, std::move(message)}; }

TargetType link_kind(std::string_view path) {
    auto st = fs::status(path, true);
    return st && st->type == fs::EntryType::Directory ? TargetType::Directory : TargetType::File;
}

fs::FsResult<std::string> link_read(std::string_view path) {
    const std::string c_path(path);
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t got = ::readlink(c_path.c_str(), buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(fs::OsError::from_errno(errno));
        if (static_cast<std::size_t>(got) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(got));
            return buffer;
        }
        if (buffer.size() >= 1u << 20) return std::unexpected(fs::OsError::from_errno(ENAMETOOLONG));
        buffer.resize(buffer.size() * 2);
    }
}

std::string link_parent(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return "/";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace

std::expected<LinkTargetResult, types::error::Error> resolve_shortcut(std::string_view) { return LinkTargetResult{}; }

std::expected<LinkTargetResult, types::error::Error> get_link_target(std::string_view absolute_path) {
    if (!fs::status(absolute_path, true)) return std::unexpected(link_error(100, "Path does not exist"));
    std::string current(absolute_path);
    std::set<std::string> visited;
    std::optional<LinkTargetResult> latest;
    for (int step = 0; step < link_max_steps; ++step) {
        if (!visited.insert(current).second) return std::unexpected(link_error(102, "Circular link detected"));
        auto own = fs::status(current, false);
        if (!own) return std::unexpected(link_error(101, "Read metadata failed: " + own.error().message));
        LinkTargetResult result;
        if (own->type == fs::EntryType::Symlink) {
            auto target = link_read(current);
            if (!target) return std::unexpected(link_error(102, "Failed to read symlink: " + target.error().message));
            std::string joined = target->starts_with('/') ? *target : [&] {
                std::string parent = link_parent(current);
                if (parent.back() != '/') parent.push_back('/');
                return parent + *target;
            }();
            result = LinkTargetResult{true, joined, link_kind(joined)};
        } else {
            auto shortcut = resolve_shortcut(current);
            if (!shortcut) return std::unexpected(std::move(shortcut).error());
            result = *shortcut;
        }
        if (!result.alias) break;
        latest = result;
        current = *result.target_path;
    }
    LinkTargetResult result = latest.value_or(LinkTargetResult{});
    if (!result.target_path) return result;
    if (!fs::status(*result.target_path, true)) return result;
    char* canonical = ::realpath(result.target_path->c_str(), nullptr);
    if (canonical == nullptr) {
        return std::unexpected(link_error(103, "Canonicalize failed: " + fs::OsError::from_errno(errno).message));
    }
    result.target_path = util::text::to_valid_utf8(canonical);
    std::free(canonical);
    return result;
}

}  // namespace bc::plugins::files::link_processing
