/*
 * Carries out the agent's read, write, delete, copy and move calls on single files. A call logs
 * its arguments, resolves its paths into pinned entries or targets, checks what they hold, and
 * then works from those, so the requested text is not looked up again. BC_TRY hands a failure back
 * at once, which is why the checks stand before the step that changes the disk. No state is kept
 * between calls. Reading returns no file content itself but asks the context to attach the
 * document.
 */
#include "plugins/agent/tools/fs_tools/file_tools.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "plugins/agent/tools/fs_tools/fs_utils.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::fs_tools {

namespace fs = platform::os::fs;

namespace {

constexpr std::string_view read_content_text =
    "File is authorized and will be attached directly to the next model request.";

// A missing key and a value of another type both give an empty string, so {"path": 5} reads like
// no path at all.
std::string text_of(const Json& args, std::string_view key) {
    const auto at = args.find(key);
    return at != args.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// Anything but a JSON true counts as false, so "overwrite": "true" or 1 leaves an existing
// destination in place.
bool flag_of(const Json& args, std::string_view key) {
    const auto at = args.find(key);
    return at != args.end() && at->is_boolean() && at->get<bool>();
}

std::string log_quoted(std::string_view text) { return util::text::debug_quoted(text); }

AgentToolError not_regular(std::string_view what, const path& p) {
    return AgentToolError{fmt::format("{} is not a regular file: {}", what, display(p))};
}

// Whether the final name holds anything (a link is not followed).
bool name_taken(const PinnedTarget& target) {
    // Any failure of fstatat reads as a free name, so this is an early look and not the last word:
    // move_file still has the kernel refuse a name taken afterwards. A dangling link counts as
    // taken.
    struct stat st {};
    return ::fstatat(target.parent_fd.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Result<Json> read_read_file_arguments(Json record) {
    const auto at = record.find("maxBytes");
    if (at == record.end()) return record;
    if (at->is_number_float()) return std::unexpected(json::invalid_type(*at, "u64"));
    // nlohmann counts unsigned numbers as integers too, and its parser stores non-negative ones as
    // unsigned, so what is left here is negative: -3 is refused, 0 passes.
    if (at->is_number_integer() && !at->is_number_unsigned()) {
        return std::unexpected(json::invalid_value(fmt::format("integer `{}`", at->get<std::int64_t>()), "u64"));
    }
    return record;
}

ToolResult<Json> read_file(const AgentToolContext& context, const Json& args) {
    const std::string requested = text_of(args, "path");
    const std::string reason = text_of(args, "reason");
    const auto max = args.find("maxBytes");
    const std::string max_text = max != args.end() ? fmt::format("Some({})", max->dump()) : std::string("None");
    log::info("brindlecourt_lib::plugins::agent::tools::fs_tools::fs_read_file",
              "[agent::fs_read_file] call path={}, reason={}, max_bytes={}", log_quoted(requested), log_quoted(reason),
              max_text);
    log::info("brindlecourt_lib::plugins::agent::tools::fs_tools::fs_read_file",
              "[agent::fs_read_file] read_file requested path={}, reason={}, max_bytes={}", log_quoted(requested),
              log_quoted(reason), max_text);
    const PinnedEntry entry = BC_TRY(FileScope(context).resolve(AgentFsOperation::Read, path(requested), reason));
    // The descriptor is asked, not the path, so type and size belong to the entry that was
    // resolved even if its name is reused meanwhile.
    const auto st = BC_TRY(status_of(entry.entry_fd));
    if (st.type != fs::EntryType::File) return std::unexpected(not_regular("Path", entry.canonical));
    // Comes after the type check so that a folder is not requested, and before the answer so that
    // a failed request is not reported as an attachment.
    BC_TRY(context.request_document(entry.canonical));
    return Json{{"content", read_content_text},
                {"encoding", "attachment"},
                {"mimeType", mime_type_for_path(entry.canonical)},
                {"path", display(entry.canonical)},
                {"sizeBytes", st.size},
                {"truncated", false}};
}

ToolResult<Json> write_file(const AgentToolContext& context, const Json& args) {
    const std::string requested = text_of(args, "path");
    const std::string content = text_of(args, "content");
    log::info("brindlecourt_lib::plugins::agent::tools::fs_tools::fs_write_file",
              "[agent::fs_write_file] call path={}, content_len={}", log_quoted(requested), content.size());
    const PinnedTarget target = BC_TRY(resolve_context_target(context, requested));
    // A folder ends the call with its own message before atomic_write is reached.
    if (names_folder(target)) {
        return std::unexpected(
            AgentToolError{fmt::format("Path is a directory, not a file: {}", display(target.target))});
    }
    BC_TRY(atomic_write(target, content));
    return Json{{"bytesWritten", content.size()}, {"path", display(target.target)}};
}

ToolResult<Json> delete_file(const AgentToolContext& context, const Json& args) {
    const std::string requested = text_of(args, "path");
    const std::string reason = text_of(args, "reason");
    log::info("brindlecourt_lib::plugins::agent::tools::fs_tools::fs_delete_file",
              "[agent::fs_delete_file] call path={}, reason={}", log_quoted(requested), log_quoted(reason));
    const PinnedEntry entry = BC_TRY(resolve_existing_in_context(context, requested));
    // Kept beyond the type check: its device and inode identify the file when the name is looked
    // at again after the approval.
    const auto seen = BC_TRY(status_of(entry.entry_fd));
    if (seen.type != fs::EntryType::File) return std::unexpected(not_regular("Path", entry.canonical));
    const auto root = BC_TRY(active_context_root(context));
    std::optional<std::string> relative;
    // With root /w, the file /w/a/b.txt gives a/b.txt; outside the root, or without one, relative
    // stays unset. The root itself is left out, since lexically_relative would give "." for it.
    if (root && is_inside(entry.canonical, *root) && entry.canonical != *root) {
        relative = display(entry.canonical.lexically_relative(*root));
    }
    auto answer = context.bridge().request_fs_approval(context.app(), context.chat_id(), AgentFsOperation::Delete,
                                                       display(entry.canonical), relative, reason);
    if (!answer) return std::unexpected(AgentToolError{answer.error().message});
    if (!answer->approved) {
        return std::unexpected(
            AgentToolError{fmt::format("User rejected file deletion: {}", display(entry.canonical))});
    }
    // The name must still hold the very file the user was shown.
    const auto now = fs::status_at(entry.parent_fd.get(), entry.name, false);
    // Device and inode together identify a file, so another file put under the same name (inode 41
    // before, 57 now) is refused, as is a name that is gone.
    if (!now || now->type != fs::EntryType::File || now->device != seen.device || now->inode != seen.inode) {
        return std::unexpected(
            AgentToolError{fmt::format("{} changed while waiting for approval", display(entry.canonical))});
    }
    fs::before_mutation("unlink", display(entry.canonical));
    // Works from the pinned parent, so renaming that folder does not redirect the delete. With
    // flag 0 unlinkat does not remove a directory.
    if (::unlinkat(entry.parent_fd.get(), entry.name.c_str(), 0) != 0) return std::unexpected(to_tool_error(errno));
    return Json{{"deleted", true}, {"path", display(entry.canonical)}};
}

ToolResult<Json> copy_file(const AgentToolContext& context, const Json& args) {
    const std::string source_path = text_of(args, "sourcePath");
    const std::string destination_path = text_of(args, "destinationPath");
    const bool overwrite = flag_of(args, "overwrite");
    log::info("brindlecourt_lib::plugins::agent::tools::fs_tools::fs_copy_file",
              "[agent::fs_copy_file] call source_path={}, destination_path={}, overwrite={}", log_quoted(source_path),
              log_quoted(destination_path), overwrite);
    // The two ends are resolved differently: the source through FileScope with the Copy operation
    // and the reason, the destination through resolve_context_target, as in write_file.
    const PinnedEntry source =
        BC_TRY(FileScope(context).resolve(AgentFsOperation::Copy, path(source_path), text_of(args, "reason")));
    const auto st = BC_TRY(status_of(source.entry_fd));
    if (st.type != fs::EntryType::File) return std::unexpected(not_regular("Source path", source.canonical));
    const PinnedTarget target = BC_TRY(resolve_context_target(context, destination_path));
    if (!overwrite && name_taken(target)) return std::unexpected(destination_exists(target.target));
    const util::UniqueFd input = BC_TRY(open_for_reading(source));
    // overwrite is handed on because the name may be taken after the look above. input keeps the
    // descriptor open until the copy returns. The count includes holes: a sparse 2 GiB file
    // reports 2147483648.
    const std::uint64_t copied = BC_TRY(atomic_copy(target, input.get(), overwrite));
    return Json{{"bytesCopied", copied},
                {"destinationPath", display(target.target)},
                {"sourcePath", display(source.canonical)}};
}

ToolResult<Json> move_file(const AgentToolContext& context, const Json& args) {
    const std::string source_path = text_of(args, "sourcePath");
    const std::string destination_path = text_of(args, "destinationPath");
    const bool overwrite = flag_of(args, "overwrite");
    log::info("brindlecourt_lib::plugins::agent::tools::fs_tools::fs_move_file",
              "[agent::fs_move_file] call source_path={}, destination_path={}, overwrite={}", log_quoted(source_path),
              log_quoted(destination_path), overwrite);
    const PinnedEntry source = BC_TRY(resolve_existing_in_context(context, source_path));
    const auto st = BC_TRY(status_of(source.entry_fd));
    if (st.type != fs::EntryType::File) return std::unexpected(not_regular("Source path", source.canonical));
    const PinnedTarget target = BC_TRY(resolve_context_target(context, destination_path));
    if (!overwrite && name_taken(target)) return std::unexpected(destination_exists(target.target));
    fs::before_mutation("rename", display(target.target));
    // Without overwrite, the check and the rename are one kernel step, so a file created since the
    // look above is not replaced. With flag 0 an existing file is replaced atomically.
    if (::renameat2(source.parent_fd.get(), source.name.c_str(), target.parent_fd.get(), target.name.c_str(),
                    overwrite ? 0 : RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST && !overwrite) return std::unexpected(destination_exists(target.target));
        // This includes EXDEV: a rename cannot cross file systems, and no copy is tried in its
        // place.
        return std::unexpected(to_tool_error(errno));
    }
    return Json{{"destinationPath", display(target.target)}, {"sourcePath", display(source.canonical)}};
}

}  // namespace bc::plugins::agent::tools::fs_tools
