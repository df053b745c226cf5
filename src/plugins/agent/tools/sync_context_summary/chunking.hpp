#pragma once

// The summary's entity texts, their packing into chunks that fit one model
// call, and the model calls that fold the chunks into the overview.
// Lengths are characters (Unicode scalar values) and cuts fall between them.
//
// Threads: pure functions, except app_changes, which waits for its reads,
// and the model calls, which block their caller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/agent/llm/client.hpp"
#include "runtime/task.hpp"

namespace bc::plugins::agent::tools::sync_context_summary {

inline constexpr std::size_t chunk_limit = 80000;
inline constexpr std::size_t compaction_threshold = 60000;
inline constexpr std::size_t max_input_characters = 240000;
inline constexpr std::size_t max_answer_characters = 60000;
inline constexpr std::uint64_t output_token_limit = 6000;
// A page larger than this would cost hundreds of model calls; it is skipped.
inline constexpr std::size_t max_page_bytes = 4u * 1024 * 1024;

extern const std::string_view summary_preamble;

struct NoteRow {
    std::string id;
    std::string content;
    bool deleted = false;
    std::string updated_at;
};

struct AppRow {
    std::string id;
    std::string name;
    std::string url;
    bool deleted = false;
    std::string updated_at;
};

struct SkippedApp {
    std::string id;
    std::string reason;
    friend bool operator==(const SkippedApp&, const SkippedApp&) = default;
};

// A live tab's HTML by tab id, or the read error's text.
using TabSourceRead = std::expected<std::string, std::string>;
// Starts a read; `done` runs once with it, on any thread. A `done` dropped
// unrun is a read that did not run.
using TabSourceReader =
    std::function<void(const std::string& tab_id, runtime::UniqueFunction<void(TabSourceRead)> done)>;
// A reader over a blocking read, each read on a blocking-pool thread.
TabSourceReader blocking_reader(std::function<TabSourceRead(const std::string& tab_id)> read);

struct AppChanges {
    std::vector<std::string> entities;  // tombstones, then the pages read
    std::vector<SkippedApp> skipped;    // in row order
    std::uint64_t apps_read = 0;
};

// Note rows to entity texts, one each, in row order.
std::vector<std::string> note_changes(const std::vector<NoteRow>& notes);
// Tombstones of deleted apps in row order, then every other app's page, all
// read at once and kept in row order; a failed or oversized read is skipped.
AppChanges app_changes(const std::vector<AppRow>& apps, const TabSourceReader& read);

// Consecutive pieces of `n` characters, the last holding the rest; none for "".
std::vector<std::string_view> split_chars(std::string_view text, std::size_t n);
// Entity texts joined by "\n" into chunks of at most `limit` characters; an
// entity longer than `limit` is sent as fragments of limit / 3 characters.
std::vector<std::string> pack_chunks(const std::vector<std::string>& entities, std::size_t limit);
// The fragment texts of one oversized entity.
std::vector<std::string> entity_parts(std::string_view entity, std::size_t piece);

// A leading "```" (with "markdown" or "md"), the line breaks after it and a
// closing "```" removed, byte by byte.
std::string_view strip_code_fence(std::string_view text);

// The model of the agent request that every summary call goes to.
struct SummaryModel {
    llm::ProviderClient client;
    std::string model;
};

using SummaryResultText = std::expected<std::string, std::string>;

// One model call: the cleaned, bounded answer.
SummaryResultText summarize_chunk(const SummaryModel& model, std::string_view existing_overview,
                                  std::string_view changed_entities, bool full_rebuild);
// The overview shortened through full_rebuild calls of 80000-character pieces.
SummaryResultText compact_overview(const SummaryModel& model, std::string_view overview, std::uint64_t& batches);
// The final overview; every model call counted into `batches`. A failure
// drops the answers received before it.
SummaryResultText summarize(const SummaryModel& model, std::string overview, const std::vector<std::string>& entities,
                            bool full_build, std::uint64_t& batches);

}  // namespace bc::plugins::agent::tools::sync_context_summary
