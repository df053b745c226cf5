#pragma once

// Which auxiliary windows hang under which parent window, in which layer and
// how recently each was raised: the record the native attachment restacks
// from, one per application. Labels are compared byte for byte.
//
// Plain data behind one reader-writer lock; every operation may be called
// from any thread, never calls out and never logs while it holds the lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bc::plugins::window::attach_registry {

struct AttachedWindow {
    std::string parent;
    // When the child was last raised; 0: never since it was first registered.
    std::uint64_t raise_order = 0;
    // Larger layers stand further in front; negative ones behind layer 0.
    std::int32_t layer = 0;
    friend bool operator==(const AttachedWindow&, const AttachedWindow&) = default;
};

// The registration would make a window its own ancestor.
struct Cycle {};

// The record of one application (services.hpp).
class AttachRegistry {
public:
    // Registers `child` under `parent` in `layer`, keeping its raise order.
    // The whole ancestor chain of `parent` is walked, so any cycle is refused
    // and the registry is then unchanged. Success carries the previous parent
    // when the child was registered under another one.
    std::expected<std::optional<std::string>, Cycle> register_attach(std::string_view child, std::string_view parent,
                                                                     std::int32_t layer);

    // The children of `parent`, back to front: by layer, then raise order,
    // then label bytes.
    std::vector<std::string> children_sorted(std::string_view parent) const;

    // Gives the child the next raise order and returns its parent; none for
    // an unregistered label, which still uses up a raise order.
    std::optional<std::string> mark_raised(std::string_view child);

    // Removes the child's entry; entries naming it as their parent stay.
    void unregister_attach(std::string_view child);

    // A copy of the child's entry.
    std::optional<AttachedWindow> entry(std::string_view child) const;
    std::size_t size() const;

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::string, AttachedWindow, std::less<>> m_entries;
    // Handed out outside the lock; raise orders start at 1.
    std::atomic<std::uint64_t> m_next_raise_order{1};
};

}  // namespace bc::plugins::window::attach_registry
