#pragma once

// Files attached to agent questions. The front end never holds a path: each
// accepted file is entered under a fresh id (a lower-case v4 UUID) for one
// window, and the question sends the ids back. An id stays usable for 600 s
// after registration (exactly 600 s included); an expired entry answers 4652
// until a later registration sweeps it away (then 4650). At most 10,000
// entries: a registration beyond removes the oldest first.
//
// Threads: any. Copies share one map under one mutex; the lock is held for
// one sweep and insert, or one lookup and copy, never while the caller works.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::agent {

// What the front end gets for one registered file: the id and a display name.
struct AgentAttachmentPick {
    std::string id;
    std::string name;
    friend bool operator==(const AgentAttachmentPick&, const AgentAttachmentPick&) = default;
};

constexpr auto json_record(json::Tag<AgentAttachmentPick>) {
    using namespace bc::json;
    using R = AgentAttachmentPick;
    return record<R>("AgentAttachmentPick", Unknown::Ignore, field("id", &R::id), field("name", &R::name));
}

inline constexpr std::chrono::seconds attachment_validity{600};
inline constexpr std::size_t max_pending_attachments = 10'000;

using AttachmentClock = std::function<std::chrono::steady_clock::time_point()>;

class AgentAttachmentRegistry {
public:
    // Empty; `clock` (tests) replaces the steady clock.
    explicit AgentAttachmentRegistry(AttachmentClock clock = {});

    // Enters `path` (canonical) for `window_label` under a new id. Never fails.
    std::string register_path(std::filesystem::path path, std::string window_label) const;
    // The stored path: 4650 unknown, 4651 another window's (tested before the
    // age), 4652 older than 600 s. The entry stays.
    std::expected<std::filesystem::path, types::error::Error> resolve(std::string_view id,
                                                                      std::string_view window_label) const;
    // resolve() of each id in order, the lock taken once per id; the first
    // failure is the answer. No ids: [].
    std::expected<std::vector<std::filesystem::path>, types::error::Error> resolve_all(
        std::string_view window_label, const std::vector<std::string>& ids) const;

    std::size_t size() const;

    struct Entries;

private:
    std::shared_ptr<Entries> m_entries;
};

// The display name of a canonical path: its last component when that is
// valid UTF-8, else "attachment {number}".
std::string attachment_display_name(const std::filesystem::path& path, std::size_t number);

}  // namespace bc::plugins::agent
