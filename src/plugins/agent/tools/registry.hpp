#pragma once

// The fourteen tools offered to the model, in the order both ask paths
// register them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/agent/artifacts.hpp"
#include "plugins/agent/llm/client.hpp"
#include "plugins/agent/tools/tool.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "runtime/fair_semaphore.hpp"

namespace bc::plugins::agent::tools {

// What the content tools are given besides their context copy: the
// request's client and model, the runtime's summary lock and the request's
// agent-read session.
struct ToolExtras {
    llm::ProviderClient client;
    std::string model;
    std::shared_ptr<runtime::FairSemaphore> summary_lock;
    std::shared_ptr<browser::agent_read::session::AgentReadSession> read_session;
    // The request's folder for the pages the canvas tool saves.
    std::shared_ptr<const artifacts::ArtifactSession> artifact_session;
};

// read_canvas_page_content, sync_context_summary, db_scheme_with_description,
// db_query_readonly, fs_search_files, fs_write_file, fs_copy_file,
// fs_move_file, fs_delete_file, telegram_list_chats,
// telegram_list_unread_chats, telegram_get_chat_messages,
// telegram_get_unread_messages, fs_read_file; each with its own context copy.
// A test's own tools (testing::set_extra_tools) come after them.
std::vector<std::shared_ptr<const AgentTool>> build_tools(const AgentToolContext& context, const ToolExtras& extras);

namespace testing {
// Tools a test adds after the fourteen, built per request; empty: none.
using ExtraTools = std::function<std::vector<std::shared_ptr<const AgentTool>>(const AgentToolContext&)>;
void set_extra_tools(ExtraTools factory);
}  // namespace testing

}  // namespace bc::plugins::agent::tools
