/*
 * Walks a chain of symbolic links one step at a time and judges every entry on the way against the
 * application's own data before its link text is used. get_link_target first asks whether the path
 * resolves at all; if not, a separate walk decides between a refusal and a plain "does not exist".
 * Otherwise its loop feeds each link's target into the next step, and the last target is judged
 * once more and made canonical. Nothing is shared between calls.
 */
#include "plugins/files/link_processing/commands.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "platform/os/fs/fs.hpp"
#include "plugins/files/own_data/own_data.hpp"
#include "util/failure.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::files::link_processing {

namespace fs = platform::os::fs;

namespace {

// Limits both walks below, so neither can loop forever on links that change while they are
// followed.
constexpr int link_max_steps = 20;

types::error::Error link_error(std::int32_t code, std::string message) { return {code, std::move(message)}; }

// Follows links, so a link to a folder counts as a directory; a target that cannot be examined
// counts as a file.
TargetType link_kind(std::string_view path) {
    auto st = fs::status(path, true);
    return st && st->type == fs::EntryType::Directory ? TargetType::Directory : TargetType::File;
}

// The text of the link open as `fd` (O_PATH, not followed).
fs::FsResult<std::string> link_read(int fd) {
    // readlinkat does not report truncation, so a result that fills the buffer may be cut short
    // and is read again with twice the room: a 256-byte target fails the size test at 256 and is
    // accepted at 512. Growth stops with ENAMETOOLONG once a 1 MiB buffer is still full.
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t got = ::readlinkat(fd, "", buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(fs::OsError::from_errno(errno));
        if (static_cast<std::size_t>(got) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(got));
            return buffer;
        }
        if (buffer.size() >= 1u << 20) return std::unexpected(fs::OsError::from_errno(ENAMETOOLONG));
        buffer.resize(buffer.size() * 2);
    }
}

// "/a/b" gives "/a"; "/a" and a path without a slash give "/".
std::string link_parent(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return "/";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

types::error::Error link_refusal() { return link_error(504, std::string(own_data::refusal_text)); }

// Whether the entry at `path` (which exists) lies in the application's data.
std::expected<bool, types::error::Error> link_in_own_data(const own_data::OwnData& own, std::string_view path) {
    const std::string c_path(path);
    // Opened without O_NOFOLLOW, so the judgement falls on what the path finally leads to, not on
    // a link standing there. If the open fails, the path itself is judged instead.
    util::UniqueFd fd(::open(c_path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) return own.refuses_path(path);
    auto reach = own.reach_of(fd.get());
    if (!reach) return std::unexpected(link_error(101, "Read metadata failed: " + reach.error().message));
    return own_data::refused(*reach);
}

// For a path that does not resolve: whether its chain of links, followed as
// far as it goes, enters the application's data (a broken link there is ours
// to keep quiet about too).
bool link_chain_enters_own_data(const own_data::OwnData& own, std::string_view path) {
    std::string current(path);
    for (int step = 0; step < link_max_steps; ++step) {
        const std::string c_current(current);
        util::UniqueFd entry(::open(c_current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0) return own.refuses_path(current);
        auto reach = own.reach_of(entry.get());
        // An entry whose reach cannot be determined counts as ours, so the caller refuses it
        // rather than reporting it as missing.
        if (!reach || own_data::refused(*reach)) return true;
        auto st = fs::status_of(entry.get());
        if (!st || st->type != fs::EntryType::Symlink) return false;
        auto target = link_read(entry.get());
        if (!target) return false;
        // A relative target is resolved from the folder that holds the link, not from the
        // process's working folder.
        current = target->starts_with('/') ? *target : link_parent(current) + "/" + *target;
    }
    return false;
}

}  // namespace

std::expected<LinkTargetResult, types::error::Error> resolve_shortcut(std::string_view) { return LinkTargetResult{}; }

std::expected<LinkTargetResult, types::error::Error> get_link_target(std::string_view absolute_path) {
    if (!fs::check_path(absolute_path)) return std::unexpected(link_error(100, "Path does not exist"));
    auto own = own_data::OwnData::current();
    if (!own) return std::unexpected(link_error(101, "Read metadata failed: " + own.error().to_string()));
    // This check follows the whole chain, so missing files, broken links and cycles all end here
    // with 100. The circular link error further down is left for links that change after this
    // point.
    if (!fs::status(absolute_path, true)) {
        if (link_chain_enters_own_data(*own, absolute_path)) return std::unexpected(link_refusal());
        return std::unexpected(link_error(100, "Path does not exist"));
    }
    std::string current(absolute_path);
    std::set<std::string> visited;
    std::optional<LinkTargetResult> latest;
    for (int step = 0; step < link_max_steps; ++step) {
        if (!visited.insert(current).second) return std::unexpected(link_error(102, "Circular link detected"));
        // Each step's link is read through the descriptor the rule judged.
        const std::string c_current(current);
        util::UniqueFd entry(::open(c_current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0) {
            // The error is captured before anything else runs, because later calls may overwrite
            // errno.
            const fs::OsError error = fs::OsError::from_errno(errno);
            if (own->refuses_path(current)) return std::unexpected(link_refusal());
            return std::unexpected(link_error(101, "Read metadata failed: " + error.message));
        }
        auto reach = own->reach_of(entry.get());
        if (!reach) return std::unexpected(link_error(101, "Read metadata failed: " + reach.error().message));
        if (own_data::refused(*reach)) return std::unexpected(link_refusal());
        auto own_status = fs::status_of(entry.get());
        if (!own_status) return std::unexpected(link_error(101, "Read metadata failed: " + own_status.error().message));
        LinkTargetResult result;
        if (own_status->type == fs::EntryType::Symlink) {
            auto target = link_read(entry.get());
            if (!target) return std::unexpected(link_error(102, "Failed to read symlink: " + target.error().message));
            std::string joined = target->starts_with('/') ? *target : [&] {
                std::string parent = link_parent(current);
                if (parent.back() != '/') parent.push_back('/');
                return parent + *target;
            }();
            result = LinkTargetResult{true, joined, link_kind(joined)};
        } else {
            auto shortcut = BC_TRY(resolve_shortcut(current));
            result = shortcut;
        }
        if (!result.alias) break;
        // Keeps the target of the last link passed. If the next entry is no link the loop breaks
        // and this stays the answer; if the steps run out, it may itself still be a link.
        latest = result;
        current = *result.target_path;
    }
    LinkTargetResult result = latest.value_or(LinkTargetResult{});
    // No link was met: the path is an ordinary file or folder, and the answer has no alias and no
    // target.
    if (!result.target_path) return result;
    if (!fs::status(*result.target_path, true)) {
        if (own->refuses_path(*result.target_path)) return std::unexpected(link_refusal());
        // The target vanished during the walk, so its joined path is returned without being made
        // canonical.
        return result;
    }
    // The loop judged only the entries it opened. This covers the final target, including links
    // beyond the last step.
    auto inside = BC_TRY(link_in_own_data(*own, *result.target_path));
    if (inside) return std::unexpected(link_refusal());
    // realpath allocates the string, which is why it is freed once its text has been taken over.
    char* canonical = ::realpath(result.target_path->c_str(), nullptr);
    if (canonical == nullptr) {
        return std::unexpected(link_error(103, "Canonicalize failed: " + fs::OsError::from_errno(errno).message));
    }
    result.target_path = util::text::to_valid_utf8(canonical);
    std::free(canonical);
    return result;
}

}  // namespace bc::plugins::files::link_processing
