#pragma once

// What every tool of one agent request shares: the application, the bridge,
// the database, the request's chat id and the queue of documents that tools
// ask to attach to the next model request.
//
// Threads: copies may be used from any thread at once. The queue is the only
// mutable state; its lock is held for a scan, an append or a take, never
// across a wait.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/browser/scripts/telegram/probe.hpp"
#include "plugins/db/state/db_state.hpp"
#include "types/error.hpp"
#include "util/json.hpp"

namespace bc::plugins::agent::tools {

// Every tool's failure: one text for the model, nothing added.
struct AgentToolError {
    std::string message;
    friend bool operator==(const AgentToolError&, const AgentToolError&) = default;
};

template <class T>
using ToolResult = std::expected<T, AgentToolError>;

struct AgentDbColumn {
    std::string name;  // "typeName" is always null
};

struct AgentDbQueryResult {
    std::vector<AgentDbColumn> columns;
    std::vector<Json> rows;
    std::uint64_t row_count = 0;

    // The member names of the object rows in the order first met; other rows
    // are kept but add no column. Never fails.
    static AgentDbQueryResult from_rows(std::vector<Json> rows);
};
Json to_json_value(const AgentDbQueryResult& result);  // {"columns","rows","rowCount"}

using browser::scripts::telegram::AgentTelegramChatRef;

class AgentToolContext {
public:
    AgentToolContext(platform::shell::AppHandle app, AgentBridge bridge, db::state::DbState db,
                     std::optional<std::string> chat_id);

    const platform::shell::AppHandle& app() const { return m_app; }
    const AgentBridge& bridge() const { return m_bridge; }
    const db::state::DbState& db() const { return m_db; }
    const std::optional<std::string>& chat_id() const { return m_chat_id; }

    // Queues a file once (paths compared element by element), in first-queued
    // order. A lock here cannot be left broken by a failing holder (nothing
    // throws under it), so "Agent document state is unavailable" never comes.
    ToolResult<void> request_document(const std::filesystem::path& path) const;
    // Queues an extracted page's file and gives its artifact name; 506 "The
    // page could not be attached to the request" when it cannot be queued.
    std::expected<std::string, types::error::Error> attach_document(const std::filesystem::path& path) const;
    // The whole queue, emptied.
    ToolResult<std::vector<std::filesystem::path>> take_requested_documents() const;

    // One read-only statement; the failure is the database error's full chain.
    ToolResult<AgentDbQueryResult> query(std::string sql, std::vector<Json> params) const;
    // The active context's id, none without one (db::state::DbState's
    // active_context_id); the failure is the database error's full chain.
    ToolResult<std::optional<std::string>> active_context_id() const;
    // The Telegram chats added to the active context of the signed-in user.
    ToolResult<std::vector<AgentTelegramChatRef>> telegram_added_chats() const;

    struct Queue;

private:
    platform::shell::AppHandle m_app;
    AgentBridge m_bridge;
    db::state::DbState m_db;
    std::optional<std::string> m_chat_id;
    std::shared_ptr<Queue> m_queue;
};

}  // namespace bc::plugins::agent::tools
