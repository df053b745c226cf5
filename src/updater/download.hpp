#pragma once

// The release artefact's download: streamed piece by piece as it arrives into
// memory, bounded at 2 GiB (declared or received), its minisign signature
// checked over every byte before anything uses it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updater/services.hpp"
#include "updater/state.hpp"

namespace bc::updater::common {

inline constexpr std::uint64_t max_artifact_bytes = std::uint64_t{2} * 1024 * 1024 * 1024;

// The download's cancellation: set once from any thread; whatever the
// download waits on is ended at once.
class CancelSignal {
public:
    void cancel();
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    // Runs `stop` now when already cancelled, else on cancel (replacing any
    // earlier one).
    void on_cancel(std::function<void()> stop);

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    std::function<void()> m_stop;
};

// "Content-Length" as an expected total: digits with an optional leading
// "+", nothing else.
std::optional<std::uint64_t> read_content_length(std::string_view value);

struct DownloadLimits {
    std::uint64_t max_bytes = max_artifact_bytes;
    // The fewest CPUs this process may run on for the signature's hash to
    // run on a thread of its own; on one, the HTTP client's thread hashes
    // each piece as it takes it.
    unsigned hash_thread_min_cpus = 2;
};

// Fetches and verifies `release` with `public_key` (the Base64 text of the
// key file). `progress` gets (downloaded, total) after each piece, on the
// HTTP client's thread. Failures:
// InvalidArtifact for a key, signature or size that does not hold, Network
// for everything else (also a cancel; the caller tells it by the signal).
std::expected<std::string, UpdateError> fetch_artifact(
    const PendingRelease& release, std::string_view public_key, const UpdaterServices& services, CancelSignal& cancel,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress, DownloadLimits limits = {});

}  // namespace bc::updater::common
