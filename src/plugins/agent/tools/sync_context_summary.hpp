#pragma once

// sync_context_summary: keeps CONTEXT.md in the active context's folder, an
// overview of its notes and pages written by the model. A call sends only
// the rows changed since the file's marker and answers "create", "refresh"
// and "read" alike.
//
// Threads: a call blocks its caller (the agent's chat thread) and holds the
// runtime's summary lock for its whole length, so calls run one at a time.

#include <functional>
#include <memory>

#include "plugins/agent/tools/sync_context_summary/chunking.hpp"
#include "plugins/agent/tools/sync_context_summary/summary_file.hpp"
#include "plugins/agent/tools/tool.hpp"
#include "runtime/fair_semaphore.hpp"

namespace bc::plugins::agent::tools {

// What a test puts in place of the live tabs, the clock and the folders;
// each left empty is the real one.
struct SummaryToolSeams {
    sync_context_summary::TabSourceReader read;
    std::function<util::rfc3339::Instant()> now;
    std::function<browser::paths::PathsQuery()> paths;
};

class SyncContextSummaryTool final : public AgentTool {
public:
    SyncContextSummaryTool(AgentToolContext context, sync_context_summary::SummaryModel model,
                           std::shared_ptr<runtime::FairSemaphore> lock, SummaryToolSeams seams = {});

    std::string name() const override;
    llm::ToolDefinition definition(std::string_view prompt) const override;
    Result<Json> read_arguments(const Json& arguments) const override;
    // The result as byte-sorted compact JSON text; the failures are the
    // step's texts, and CONTEXT.md is then as it was.
    ToolResult<Json> call(const Json& arguments) const override;

private:
    AgentToolContext m_context;
    sync_context_summary::SummaryModel m_model;
    std::shared_ptr<runtime::FairSemaphore> m_lock;
    SummaryToolSeams m_seams;
};

}  // namespace bc::plugins::agent::tools
