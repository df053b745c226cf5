#pragma once

// A canvas page's HTML source becomes the small HTML file the agent attaches
// to its next model request: the main article is extracted (in a child
// process, child.hpp), checked against the attachment limit and saved in the
// request's artifact folder. Errors are AgentPageContentError's command
// errors: 501 the task was lost, 502 the page could not be parsed (a child
// that crashed, was killed or answered short included), 503 not article-like,
// 504 not saved, 505 too large.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "plugins/agent/artifacts.hpp"
#include "plugins/agent/tools/page_extraction/article.hpp"
#include "plugins/browser/page_services/page_content.hpp"
#include "runtime/task.hpp"
#include "types/error.hpp"

namespace bc::plugins::agent::tools::page_extraction {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::agent::tools::page_extraction";

// Blocking (a blocking-pool thread): the article of the page, or 502/503.
std::expected<ParsedArticle, types::error::Error> parse_article(std::string_view app_id,
                                                                browser::page_content::TabSource source);

// Blocking: parse_article, the attachment limit, then the saved file's path.
std::expected<std::filesystem::path, types::error::Error> extract_article(const artifacts::ArtifactSession& session,
                                                                          std::string_view app_id,
                                                                          browser::page_content::TabSource source);

using Extraction = std::expected<std::filesystem::path, types::error::Error>;

// For a task of the async runtime: extract_article on the blocking pool,
// waited for here (501 when the blocking task ends without a value).
Extraction extract_page(std::shared_ptr<const artifacts::ArtifactSession> session, std::string app_id,
                        browser::page_content::TabSource source);
// The same without waiting: `done` runs once on a worker of the calling
// thread's runtime.
void extract_page(std::shared_ptr<const artifacts::ArtifactSession> session, std::string app_id,
                  browser::page_content::TabSource source, runtime::UniqueFunction<void(Extraction)> done);

}  // namespace bc::plugins::agent::tools::page_extraction
