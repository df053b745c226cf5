/*
 * Reads several apps' pages at once and returns one result for each. read_apps gives every app a
 * one-shot channel and starts its read, then collects the results in the order of the apps,
 * whichever finishes first. read_app is a chain of callbacks: get a permit, read the source, give
 * the permit back, extract, send. The semaphore belongs to one call, so separate calls don't share
 * a limit; the test override and the cached environment value are process-wide.
 */
#include "plugins/agent/tools/read_canvas_page_content/reader.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "plugins/agent/tools/page_extraction/extract.hpp"
#include "runtime/fair_semaphore.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::reader {
namespace {

constexpr std::size_t default_concurrency = 3;
// 0: none set.
std::atomic<std::size_t> g_test_permits{0};

// A read that never got to run its steps.
PageRead lost_read() {
    using types::error::AgentPageContentError;
    return {std::nullopt,
            std::unexpected(AgentPageContentError(AgentPageContentError::Kind::ExtractionIncomplete).to_error())};
}

// One app's read, holding no thread while it waits for its permit, the
// page's load, its source or its extraction; `tx` gets the outcome.
void read_app(std::shared_ptr<browser::agent_read::AgentReadSession> read_session,
              std::shared_ptr<const artifacts::ArtifactSession> artifact_session, CanvasApp app,
              runtime::FairSemaphore& permits, runtime::OneShotSender<PageRead> tx) {
    // A continuation the runtime drops (it shuts down) drops `tx`: a lost read.
    (void)permits.acquire([read_session = std::move(read_session), artifact_session = std::move(artifact_session),
                           app = std::move(app), tx = std::move(tx)](runtime::SemaphorePermit permit) mutable {
        const browser::tab::TabOwner owner{app.profile_id, app.context_id};
        // The permit moves into the source callback, so it stays held from here until the source
        // or its error arrives. That span is what the concurrency limit bounds.
        browser::agent_read::session::read_canvas_app(
            std::move(read_session), app.app_id, app.url, owner,
            [permit = std::move(permit), artifact_session = std::move(artifact_session), app_id = app.app_id,
             tx = std::move(tx)](browser::page_content::SourceRead source) mutable {
                // Extraction runs without the permit: a slow parse never holds up the next read.
                permit.release();
                // Without a source there is nothing to extract: the read's own error is passed on
                // and no address is reported.
                if (!source) {
                    (void)std::move(tx).send({std::nullopt, std::unexpected(std::move(source.error()))});
                    return;
                }
                // Copied before `*source` is moved into the extraction. It is sent along with the
                // outcome even when the extraction fails.
                std::optional<std::string> final_url = source->url;
                page_extraction::extract_page(std::move(artifact_session), std::move(app_id), std::move(*source),
                                              [final_url = std::move(final_url),
                                               tx = std::move(tx)](page_extraction::Extraction saved) mutable {
                                                  (void)std::move(tx).send({std::move(final_url), std::move(saved)});
                                              });
            });
    });
}

}  // namespace

// "+4" and "0004" both give 4, while "++4" gives the default because just one sign is taken off.
std::size_t parse_concurrency(std::optional<std::string_view> value) {
    if (!value || !util::text::is_valid_utf8(*value)) return default_concurrency;
    std::string_view digits = *value;
    // std::from_chars doesn't accept a leading '+', so it is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Refuses "-1", " 3" and "4a" up front; from_chars alone would stop at the 'a' and report 4.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return default_concurrency;
    }
    std::size_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // A number too large for std::size_t comes back as an error. Zero is refused as well, since
    // with no permits no read could start.
    if (error != std::errc() || end != digits.data() + digits.size() || parsed == 0) return default_concurrency;
    return parsed;
}

std::size_t read_concurrency() {
    // The static is set on the first call, and that is thread-safe; a later change of the variable
    // has no effect in this process.
    static const std::size_t concurrency = [] {
        const char* value = std::getenv("CEF_AGENT_READ_CONCURRENCY");
        return parse_concurrency(value ? std::optional<std::string_view>(value) : std::nullopt);
    }();
    return concurrency;
}

std::vector<PageRead> read_apps(const std::vector<CanvasApp>& apps,
                                std::shared_ptr<browser::agent_read::AgentReadSession> read_session,
                                std::shared_ptr<const artifacts::ArtifactSession> artifact_session) {
    // Also keeps the semaphore below from being made with zero permits.
    if (apps.empty()) return {};
    const std::size_t wanted = g_test_permits.load() != 0 ? g_test_permits.load() : read_concurrency();
    // Never more permits than reads: the variable has no upper bound.
    auto permits = std::make_shared<runtime::FairSemaphore>(std::min(wanted, apps.size()));
    std::vector<runtime::OneShotReceiver<PageRead>> pending;
    pending.reserve(apps.size());
    for (const CanvasApp& app : apps) {
        auto [sender, receiver] = runtime::oneshot<PageRead>();
        // The semaphore goes in by reference. It stays in scope because this function doesn't
        // return before every receiver below has answered or lost its sender.
        read_app(read_session, artifact_session, app, *permits, std::move(sender));
        pending.push_back(std::move(receiver));
    }
    std::vector<PageRead> reads;
    reads.reserve(apps.size());
    // Waiting in the order of the apps fixes the order of the results: if the third read ends
    // first, its result rests in its channel until its turn. A lost read still fills its slot, so
    // positions keep matching `apps`.
    for (auto& receiver : pending) {
        auto read = receiver.wait();
        if (read) {
            reads.push_back(std::move(*read));
        } else {
            // A read the runtime never ran (it is shutting down).
            reads.push_back(lost_read());
        }
    }
    return reads;
}

namespace testing {
// None is stored as 0, which read_apps takes as "no override", so passing 0 clears it too.
void set_concurrency(std::optional<std::size_t> permits) { g_test_permits.store(permits.value_or(0)); }
}  // namespace testing

}  // namespace bc::plugins::agent::tools::read_canvas_page_content::reader
