#include "updater/download.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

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

constexpr std::uintptr_t small_page = 4096;

// Maps the pages of [from, to) for writing, `to` rounded up to its page
// (the rest of that page is the allocation's own), and returns where the
// mapped pages end. The kernel clears each fresh page before its first use,
// about as costly as a copy into it; done ahead, the writer finds them ready.
// Advice only: on failure the writer maps them itself.
std::uintptr_t map_pages(std::uintptr_t from, const char* to) {
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(to) + small_page - 1) / small_page * small_page;
    if (end > from) (void)::madvise(reinterpret_cast<void*>(from), end - from, MADV_POPULATE_WRITE);
    return std::max(from, end);
}

// Gathers the body and hashes it. The pieces come on the HTTP client's
// thread as they arrive and are appended to the body, which holds the whole
// declared artefact from the start, so every byte is copied once. A thread
// of its own hashes the body in place a little behind (the hash costs about
// as much as the transfer) and maps the body's next pages ahead of the
// appends, so that the client's thread only receives and copies and goes
// back to the network at once. The thread is told of new bytes a slice at a
// time and woken only when it has caught up. A piece that would move the
// body (more than declared, or no length) first waits until all of it is
// hashed. On one CPU, or without a thread to be had, the client's thread
// hashes each piece itself; a legacy signature, checked over the whole body
// at the end, needs no thread.
class BodyHasher {
public:
    static constexpr std::size_t slice_bytes = piece_bytes;
    static constexpr std::size_t map_ahead_bytes = 8 * piece_bytes;

    // `max_bytes` bounds the body, and so how far it ever grows.
    BodyHasher(minisign::Verifier& verifier, std::string& body, std::size_t max_bytes, bool threaded)
        : m_verifier(verifier), m_body(body), m_max_bytes(max_bytes) {
        if (!threaded || !verifier.hashes_pieces()) return;
        m_base = m_body.data();
        m_capacity = m_body.capacity();
        try {
            m_thread = std::thread([this] { run(); });
            // Named here, so that it bears its name before the first piece.
            (void)::pthread_setname_np(m_thread.native_handle(), "updater-hash");
        } catch (const std::system_error&) {}
    }
    BodyHasher(const BodyHasher&) = delete;
    BodyHasher& operator=(const BodyHasher&) = delete;
    // Drops what is still to be hashed (a download that failed or was cancelled).
    ~BodyHasher() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_dropped = true;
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
        if (piece.size() > m_body.capacity() - m_body.size()) make_room(piece.size());
        // Within the capacity: nothing the thread reads moves or changes.
        m_body.append(piece);
        if (m_body.size() - m_told_here >= slice_bytes) tell();
    }
    // Returns once everything appended is hashed.
    void finish() {
        if (!m_thread.joinable()) return;
        tell();
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    void tell() {
        m_told_here = m_body.size();
        std::unique_lock lock(m_mutex);
        m_told = m_told_here;
        // A busy thread finds these bytes when it is done with its slice.
        // It may fall behind as far as it will: holding the transfer back
        // for it stalls the sender and costs more than the wait at the end.
        const bool wake = m_idle;
        lock.unlock();
        if (wake) m_changed.notify_all();
    }
    // Grows the body once the thread has hashed all of it and reads none.
    void make_room(std::size_t more) {
        tell();
        std::unique_lock lock(m_mutex);
        m_appender_waits = true;
        m_changed.wait(lock, [&] { return m_hashed == m_told; });
        m_appender_waits = false;
        const std::size_t needed = m_body.size() + more;
        const std::size_t doubled = std::max(m_body.capacity() * 2, slice_bytes);
        m_body.reserve(std::max(needed, std::min(doubled, m_max_bytes)));
        m_base = m_body.data();
        m_capacity = m_body.capacity();
    }
    void run() {
        // Where the pages of the body at `mapped_base` are mapped up to.
        const char* mapped_base = nullptr;
        std::uintptr_t mapped = 0;
        std::unique_lock lock(m_mutex);
        while (!m_dropped) {
            if (m_hashed == m_told) {
                if (m_closed) return;
                m_idle = true;
                m_changed.wait(lock, [&] { return m_hashed < m_told || m_closed; });
                m_idle = false;
                continue;
            }
            // A slice at a time, so that a failed download stops it soon.
            const std::string_view slice(m_base + m_hashed, std::min(m_told - m_hashed, slice_bytes));
            const char* const base = m_base;
            const char* const ahead = m_base + std::min(m_capacity, m_told + map_ahead_bytes);
            lock.unlock();
            if (base != mapped_base) {
                mapped_base = base;
                mapped = reinterpret_cast<std::uintptr_t>(base) / small_page * small_page;
            }
            mapped = map_pages(mapped, ahead);
            m_verifier.update(slice);
            lock.lock();
            m_hashed += slice.size();
            if (m_appender_waits && m_hashed == m_told) m_changed.notify_all();
        }
    }

    minisign::Verifier& m_verifier;
    std::string& m_body;
    const std::size_t m_max_bytes;
    // The client's thread only.
    std::size_t m_told_here = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex: where the body starts and how much room it has,
    // and the bytes the thread may read and has hashed.
    const char* m_base = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_told = 0;
    std::size_t m_hashed = 0;
    bool m_idle = false;
    bool m_appender_waits = false;
    bool m_closed = false;
    bool m_dropped = false;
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

namespace {

// The artifact's body as it arrives, hashed alongside and checked against
// its signature at the end; `total` is the length the server declared.
std::expected<std::string, UpdateError> receive_artifact(
    net::http::Exchange& running, minisign::PublicKey key, minisign::Signature signature,
    std::optional<std::uint64_t> total,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress, DownloadLimits limits) {
    minisign::Verifier verifier(std::move(key), std::move(signature));
    std::string body;
    // Before the hasher, which reads the body where it starts.
    if (total) {
        try {
            reserve_body(body, *total);
        } catch (const std::exception&) {
            return failed(UpdateError::Network, fmt::format("no memory for {} bytes", *total));
        }
    }
    BodyHasher hasher(verifier, body, limits.max_bytes, usable_cpus() >= limits.hash_thread_min_cpus);
    std::uint64_t downloaded = 0;
    bool too_large = false;
    // On the client's thread, piece by piece as the body arrives.
    auto streamed = running.stream_to([&](std::string_view piece) -> Result<void> {
        // One byte past the cap is enough to know it is broken.
        if (piece.size() > limits.max_bytes - downloaded) {
            too_large = true;
            return fail("more than {} bytes", limits.max_bytes);
        }
        try {
            hasher.append(piece);
        } catch (const std::exception&) {
            return fail("no memory for {} bytes", downloaded + piece.size());
        }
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

}  // namespace

std::expected<std::string, UpdateError> fetch_artifact(
    const PendingRelease& release, std::string_view public_key, const UpdaterServices& services, CancelSignal& cancel,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress, DownloadLimits limits) {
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
        ~Unregister() {
            signal.on_cancel([] {});
        }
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

    return receive_artifact(*running, std::move(*key), std::move(*signature), total, progress, limits);
}

}  // namespace bc::updater::common
