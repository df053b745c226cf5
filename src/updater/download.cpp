#include "updater/download.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "net/http/client.hpp"
#include "updater/minisign.hpp"
#include "util/log.hpp"

namespace bc::updater::common {

namespace {

constexpr std::string_view download_log_target = "updater";
constexpr std::size_t piece_bytes = 1024 * 1024;

std::unexpected<UpdateError> failed(UpdateError error, std::string_view why) {
    log::warn(download_log_target, "[updater] download or signature verification failed");
    log::debug(download_log_target, "[updater] download failure: {}", why);
    return std::unexpected(error);
}

// Room for the whole declared artefact, asked for in huge pages: touching
// hundreds of MiB a small page at a time costs several times the copy.
void reserve_body(std::string& body, std::uint64_t total) {
    body.reserve(total);
    constexpr std::uintptr_t huge_page = 2 * 1024 * 1024;
    const auto begin = reinterpret_cast<std::uintptr_t>(body.data());
    const std::uintptr_t first = (begin + huge_page - 1) / huge_page * huge_page;
    const std::uintptr_t last = (begin + total) / huge_page * huge_page;
    // Advice only: without huge pages the pages stay small and nothing else changes.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void CancelSignal::cancel() {
    // Under the lock, so that the download cannot drop what `stop` ends
    // while it runs (it swaps in a new one under the same lock first).
    std::lock_guard lock(m_mutex);
    m_cancelled.store(true, std::memory_order_release);
    if (m_stop) m_stop();
}

void CancelSignal::on_cancel(std::function<void()> stop) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_cancelled.load(std::memory_order_acquire)) {
            m_stop = std::move(stop);
            return;
        }
    }
    stop();
}

std::optional<std::uint64_t> read_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

std::expected<std::string, UpdateError> fetch_artifact(
    const PendingRelease& release, std::string_view public_key, const UpdaterServices& services,
    CancelSignal& cancel, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress,
    DownloadLimits limits) {
    auto key = minisign::read_public_key(public_key);
    if (!key) return failed(UpdateError::InvalidArtifact, key.error().to_string());
    auto signature = minisign::read_signature(release.signature);
    if (!signature) return failed(UpdateError::InvalidArtifact, signature.error().to_string());

    auto url = net::http::Url::parse(release.url);
    if (!url) return failed(UpdateError::Network, url.error().to_string());
    if (url->scheme() != "https") return failed(UpdateError::Network, "https is required");
    net::http::ClientOptions options;
    options.extra_ca_pem = services.extra_ca_pem;
    options.user_agent = fmt::format("brindlecourt-updater/{}", services.version);
    auto client = net::http::Client::make(options);
    if (!client) return failed(UpdateError::Network, client.error().to_string());
    // No total limit: a long download is bounded by the longest pause only.
    auto exchange = (*client)->start(net::http::Request{.method = "GET",
                                                        .url = *url,
                                                        .headers = {{"Accept", "application/octet-stream"}},
                                                        .sensitive_headers = {},
                                                        .body = {},
                                                        .connect_timeout = services.connect_timeout,
                                                        .total_timeout = std::chrono::milliseconds(0),
                                                        .stall_timeout = services.stall_timeout,
                                                        .max_body_bytes = std::nullopt});
    if (!exchange) return failed(UpdateError::Network, exchange.error().to_string());
    net::http::Exchange* running = exchange->get();
    cancel.on_cancel([running] { running->cancel(); });
    struct Unregister {
        CancelSignal& signal;
        ~Unregister() { signal.on_cancel([] {}); }
    } unregister{cancel};

    auto head = running->head();
    if (!head) return failed(UpdateError::Network, head.error().to_string());
    if ((*head)->status < 200 || (*head)->status > 299) {
        return failed(UpdateError::Network, fmt::format("status {}", (*head)->status));
    }
    std::optional<std::uint64_t> total;
    if (auto length = (*head)->header("Content-Length")) total = read_content_length(*length);
    if (total && *total > limits.max_bytes) {
        return failed(UpdateError::InvalidArtifact, fmt::format("{} bytes declared", *total));
    }

    minisign::Verifier verifier(*key, std::move(*signature));
    std::string body;
    if (total) reserve_body(body, *total);
    std::uint64_t downloaded = 0;
    while (true) {
        auto piece = running->read(piece_bytes);
        if (!piece) return failed(UpdateError::Network, piece.error().to_string());
        if (!*piece) break;
        downloaded += (*piece)->size();
        if (downloaded > limits.max_bytes) {
            return failed(UpdateError::InvalidArtifact, fmt::format("more than {} bytes", limits.max_bytes));
        }
        verifier.update(**piece);
        body += **piece;
        progress(downloaded, total);
    }
    if (auto verified = verifier.finish(body); !verified) {
        return failed(UpdateError::InvalidArtifact, verified.error().to_string());
    }
    return body;
}

}  // namespace bc::updater::common
