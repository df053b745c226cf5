#include "updater/download.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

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

// Gathers the body and hashes it. The pieces come on the HTTP client's
// thread as they arrive; it only copies them into a few reused blocks that
// stay in cache and goes back to the network. A thread of its own hashes
// each block and appends it to the body, so that the copy into fresh memory
// and the hash, each about as costly as the transfer, both run beside it.
// At most `max_blocks` blocks wait, so a slow hash holds the transfer back.
// On one CPU, or without a thread to be had, the client's thread appends
// and hashes each piece itself.
class BodyHasher {
public:
    static constexpr std::size_t block_bytes = piece_bytes;
    static constexpr std::size_t max_blocks = 8;

    BodyHasher(minisign::Verifier& verifier, std::string& body, bool threaded) : m_verifier(verifier), m_body(body) {
        if (!threaded) return;
        try {
            m_thread = std::thread([this] { run(); });
            // Named here, so that it bears its name before the first piece.
            (void)::pthread_setname_np(m_thread.native_handle(), "updater-hash");
        } catch (const std::system_error&) {
        }
    }
    BodyHasher(const BodyHasher&) = delete;
    BodyHasher& operator=(const BodyHasher&) = delete;
    // Drops what is still to be hashed (a download that failed or was cancelled).
    ~BodyHasher() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_waiting.clear();
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    void append(std::string_view piece) {
        if (!m_thread.joinable()) {
            m_body.append(piece);
            m_verifier.update(piece);
            return;
        }
        while (!piece.empty()) {
            if (m_filling.capacity() < block_bytes) m_filling = take_block();
            const std::size_t room = block_bytes - m_filling.size();
            const std::size_t part = std::min(room, piece.size());
            m_filling.append(piece.substr(0, part));
            piece.remove_prefix(part);
            if (m_filling.size() == block_bytes) hand_over();
        }
    }
    // Returns once everything appended is in the body and hashed.
    void finish() {
        if (!m_thread.joinable()) return;
        if (!m_filling.empty()) hand_over();
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    // A free block, or a new one while fewer than `max_blocks` exist.
    std::string take_block() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_free.empty() || m_blocks < max_blocks; });
        if (!m_free.empty()) {
            std::string block = std::move(m_free.back());
            m_free.pop_back();
            return block;
        }
        ++m_blocks;
        lock.unlock();
        std::string block;
        block.reserve(block_bytes);
        return block;
    }
    void hand_over() {
        std::unique_lock lock(m_mutex);
        m_waiting.push_back(std::move(m_filling));
        m_filling = std::string();
        // A busy thread takes this block with the others it finds waiting.
        const bool wake = m_idle;
        lock.unlock();
        if (wake) m_changed.notify_all();
    }
    void run() {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_idle = true;
            m_changed.wait(lock, [&] { return !m_waiting.empty() || m_closed; });
            m_idle = false;
            if (m_waiting.empty()) return;
            std::string block = std::move(m_waiting.front());
            m_waiting.pop_front();
            lock.unlock();
            m_verifier.update(block);
            m_body.append(block);
            block.clear();
            lock.lock();
            m_free.push_back(std::move(block));
            m_changed.notify_all();
        }
    }

    minisign::Verifier& m_verifier;
    std::string& m_body;
    // The client's thread only.
    std::string m_filling;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_waiting;
    std::vector<std::string> m_free;
    std::size_t m_blocks = 0;
    bool m_idle = false;
    bool m_closed = false;
    std::thread m_thread;
};

// The CPUs this process may run on.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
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
    BodyHasher hasher(verifier, body, usable_cpus() >= limits.hash_thread_min_cpus);
    std::uint64_t downloaded = 0;
    bool too_large = false;
    // On the client's thread, piece by piece as the body arrives.
    auto streamed = running->stream_to([&](std::string_view piece) -> Result<void> {
        // One byte past the cap is enough to know it is broken.
        if (piece.size() > limits.max_bytes - downloaded) {
            too_large = true;
            return fail("more than {} bytes", limits.max_bytes);
        }
        hasher.append(piece);
        downloaded += piece.size();
        progress(downloaded, total);
        return {};
    });
    if (!streamed) {
        return failed(too_large ? UpdateError::InvalidArtifact : UpdateError::Network, streamed.error().to_string());
    }
    hasher.finish();
    if (auto verified = verifier.finish(body); !verified) {
        return failed(UpdateError::InvalidArtifact, verified.error().to_string());
    }
    return body;
}

}  // namespace bc::updater::common
