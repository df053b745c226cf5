#pragma once

// The two ways files reach an agent question: the agent window's picker and
// files dropped on the main window. Both enter canonical paths in the
// registry for the agent window and give the front end only ids and names.

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/agent/attachments.hpp"
#include "plugins/db/state/db_state.hpp"
#include "types/error.hpp"

namespace bc::plugins::agent::attachments {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::agent::attachments";
inline constexpr std::string_view dialog_owner = "agent-attachments";

// agent_pick_attachments: 4653 unless called from "agent"; the chooser
// (several files, in the active context's folder when it exists) runs on
// the blocking pool between the open and closed dialog notices; cancelled
// gives []. 4654 the task ended without an answer, 4655 an entry that is
// not a local path, 4656 a path that cannot be made canonical. `window` is
// none when the calling window is gone.
std::expected<std::vector<AgentAttachmentPick>, types::error::Error> pick_attachments(
    const platform::shell::AppHandle& app, const AgentAttachmentRegistry& registry, const db::state::DbState& db,
    const std::optional<platform::shell::Window>& window);

// agent_register_attachment_paths: 4657 unless called from "main"; each
// path that is canonical and a regular file is entered for "agent", the
// others skipped with a warning (texts cut to 300 characters).
std::expected<std::vector<AgentAttachmentPick>, types::error::Error> register_attachment_paths(
    const AgentAttachmentRegistry& registry, const std::optional<std::string>& window_label,
    const std::vector<std::string>& paths);

// The dialog's start folder: the active context's folder when it is one.
std::optional<std::filesystem::path> active_context_folder(const db::state::DbState& db);

}  // namespace bc::plugins::agent::attachments
