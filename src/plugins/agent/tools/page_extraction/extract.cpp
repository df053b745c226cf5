/*
 * Turns a tab's HTML into a saved article file and maps each way this can fail to a command error.
 * The blocking core is parse_article, then the attachment limit, then the session's save. Both
 * extract_page overloads hand that core to the blocking pool through start_extraction and pass the
 * answer through extraction_outcome, so waiting and callback callers get the same results. Details
 * of a parse failure go to the log, while the caller gets just the error kind.
 */
#include "plugins/agent/tools/page_extraction/extract.hpp"

#include "plugins/agent/tools/page_extraction/child.hpp"
#include "runtime/runtime.hpp"
#include "runtime/then_oneshot.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::page_extraction {
namespace {

using types::error::AgentPageContentError;
using Kind = AgentPageContentError::Kind;

types::error::Error page_error(Kind kind) { return AgentPageContentError(kind).to_error(); }

std::string address_text(const std::optional<std::string>& url) {
    return url ? fmt::format("Some({})", util::text::debug_quoted(*url)) : std::string("None");
}

}  // namespace

std::expected<ParsedArticle, types::error::Error> parse_article(std::string_view app_id,
                                                                browser::page_content::TabSource source) {
    const std::string html = std::move(source.html);
    // A view into source.url, which stays in place because just the HTML was moved out; source
    // must outlive the call to parse_in_child.
    const std::optional<std::string_view> address =
        source.url ? std::optional<std::string_view>(*source.url) : std::nullopt;
    // Checked before parse_in_child so that an oversized page is logged under its own step,
    // "construct the parser". A page of exactly max_source_bytes goes on.
    if (html.size() > max_source_bytes) {
        log::warn(log_target, "[extract_page] failed to {}: {}", "construct the parser",
                  fmt::format("the page's {} bytes of HTML pass the limit of {} bytes", html.size(), max_source_bytes));
        return std::unexpected(page_error(Kind::ArticleParseFailed));
    }
    auto parsed = parse_in_child(html, address);
    // The child gave no usable answer: it crashed, ran out of time or answered short.
    // ParseOutcome::Failed below is different, since there the extractor itself answered with a
    // reason; both become 502.
    if (!parsed) {
        log::warn(log_target, "[extract_page] failed to {}: {}", "parse the article", parsed.error());
        return std::unexpected(page_error(Kind::ArticleParseFailed));
    }
    switch (parsed->outcome) {
        case ParseOutcome::Article: return std::move(parsed->article);
        case ParseOutcome::NotArticleLike:
            log::warn(log_target, "[extract_page] {} is not article-like: {} bytes of HTML from {}",
                      util::text::log_excerpt(app_id), html.size(), address_text(source.url));
            return std::unexpected(page_error(Kind::NoArticleContent));
        case ParseOutcome::Failed: break;
    }
    log::warn(log_target, "[extract_page] failed to {}: {}", "parse the article", parsed->error);
    return std::unexpected(page_error(Kind::ArticleParseFailed));
}

std::expected<std::filesystem::path, types::error::Error> extract_article(const artifacts::ArtifactSession& session,
                                                                          std::string_view app_id,
                                                                          browser::page_content::TabSource source) {
    auto article = BC_TRY(parse_article(app_id, std::move(source)));
    // Measures the extracted content alone, so a page that is too large is turned down before
    // anything is written to the session's folder.
    if (auto within = artifacts::ensure_within_attachment_limit(article.content_bytes); !within) {
        return std::unexpected(std::move(within.error()));
    }
    return session.save_article(app_id, article.title, article.content);
}

namespace {

// extract_article on the blocking pool; `answer` gets its result, or goes
// unsent with the task when the pool never runs it.
template <class Answer>
void start_extraction(std::shared_ptr<const artifacts::ArtifactSession> session, std::string app_id,
                      browser::page_content::TabSource source, Answer answer) {
    (void)runtime::spawn_blocking([session = std::move(session), app_id = std::move(app_id), source = std::move(source),
                                   answer = std::move(answer)]() mutable {
        auto result = extract_article(*session, app_id, std::move(source));
        // Gives up the task's share of the session before answering, so a caller woken by the
        // answer does not find this task still holding it.
        session.reset();
        (void)std::move(answer).send(std::move(result));
    });
}

// The outer error means the sender was dropped without sending, which becomes 501. An error inside
// the Extraction is an ordinary result and passes through unchanged.
Extraction extraction_outcome(std::expected<Extraction, runtime::RecvError> outcome) {
    if (!outcome) {
        log::error(log_target, "[extract_page] blocking extraction task failed: {}",
                   "the task ended without a result (it failed or the runtime shut down)");
        return std::unexpected(page_error(Kind::ExtractionIncomplete));
    }
    return std::move(*outcome);
}

}  // namespace

Extraction extract_page(std::shared_ptr<const artifacts::ArtifactSession> session, std::string app_id,
                        browser::page_content::TabSource source) {
    auto [sender, receiver] = runtime::oneshot<Extraction>();
    start_extraction(std::move(session), std::move(app_id), std::move(source), std::move(sender));
    // Blocks until the task sends or is destroyed. The sender lives in the task, so a task dropped
    // unrun ends this wait instead of leaving it hanging.
    return extraction_outcome(receiver.wait());
}

void extract_page(std::shared_ptr<const artifacts::ArtifactSession> session, std::string app_id,
                  browser::page_content::TabSource source, runtime::UniqueFunction<void(Extraction)> done) {
    // The callback also runs when the answer goes unsent, and `done` then receives the 501 error.
    auto answer = runtime::then_oneshot<Extraction>(
        std::nullopt, [done = std::move(done)](std::expected<Extraction, runtime::RecvError> outcome) mutable {
            done(extraction_outcome(std::move(outcome)));
        });
    start_extraction(std::move(session), std::move(app_id), std::move(source), std::move(answer));
}

}  // namespace bc::plugins::agent::tools::page_extraction
