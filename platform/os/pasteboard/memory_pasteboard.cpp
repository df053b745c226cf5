/*
 * Keeps one clipboard in process memory and lets tests script its failures. Pasteboard handles
 * hold no state of their own: they all reach the same board, so a write through one is seen
 * through the others. Handle methods and testing functions alike hold the board's mutex while they
 * touch it. Faults are one-shot: a testing function arms one, and the call it hits disarms it.
 */
#include <mutex>
#include <stdexcept>

#include "platform/os/pasteboard/pasteboard.hpp"

namespace bc::platform::os::pasteboard {

namespace {

// An unset optional means no such fault is pending. Only presence is tested, so an empty detail
// string still arms a failure, and an empty replacement list still empties the clipboard after the
// write.
struct MemoryBoard {
    std::mutex mutex;
    std::vector<Content> item;
    std::optional<std::string> refuse_write;
    std::optional<std::string> fail_listing;
    bool throw_next = false;
    std::optional<std::vector<Content>> replace_after_write;
};

MemoryBoard& memory_board() {
    // Never deleted, so code that runs during static destruction still finds a live board.
    static MemoryBoard* board = new MemoryBoard();  // shared by every thread until exit
    return *board;
}

void memory_maybe_throw(MemoryBoard& board) {
    if (board.throw_next) {
        // Disarmed before the throw, so exactly one call fails. The caller holds the mutex, which
        // its lock_guard releases as the exception unwinds.
        board.throw_next = false;
        throw std::runtime_error("memory pasteboard fault");
    }
}

class MemoryPasteboard final : public Pasteboard {
public:
    Result<std::vector<Content>> read_formats(const std::vector<std::string>& wanted) override {
        auto& board = memory_board();
        std::lock_guard lock(board.mutex);
        memory_maybe_throw(board);
        // Checked here alone: a read_raw in between leaves this fault pending.
        if (board.fail_listing) {
            auto detail = std::move(*board.fail_listing);
            board.fail_listing.reset();
            return fail(std::move(detail));
        }
        std::vector<Content> out;
        // The outer loop gives the caller's order, and the break takes the first match: wanted {B,
        // A} on an item {A1, B1, A2} yields B1, A1.
        for (const auto& type : wanted) {
            for (const auto& content : board.item) {
                if (content.type == type) {
                    out.push_back(content);
                    break;
                }
            }
        }
        return out;
    }

    // Takes no lock itself, because read_raw locks the non-recursive mutex.
    Result<std::optional<std::string>> read_format(std::string_view type) override { return read_raw(type); }

    Result<std::optional<std::string>> read_raw(std::string_view type) override {
        auto& board = memory_board();
        std::lock_guard lock(board.mutex);
        memory_maybe_throw(board);
        for (const auto& content : board.item) {
            if (content.type == type) return std::optional<std::string>(content.bytes);
        }
        return std::optional<std::string>();
    }

    Result<void> write_item(const std::vector<Content>& contents) override {
        auto& board = memory_board();
        std::lock_guard lock(board.mutex);
        memory_maybe_throw(board);
        // Comes after the possible throw, which thus leaves the old item intact, and before the
        // refusal, which leaves the board empty.
        board.item.clear();
        if (board.refuse_write) {
            auto detail = std::move(*board.refuse_write);
            board.refuse_write.reset();
            return fail(std::move(detail));
        }
        board.item = contents;
        // A refused write returns before this point, so the replacement waits for the next write
        // that succeeds.
        if (board.replace_after_write) {
            board.item = std::move(*board.replace_after_write);
            board.replace_after_write.reset();
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<Pasteboard> open_memory_pasteboard() { return std::make_unique<MemoryPasteboard>(); }

namespace testing {

namespace {

template <class Change>
void memory_change(Change&& change) {
    auto& board = memory_board();
    std::lock_guard lock(board.mutex);
    // Runs under the mutex, so `change` must not call back into the pasteboard or it would
    // deadlock.
    change(board);
}

}  // namespace

void memory_external_write(std::vector<Content> contents) {
    memory_change([&](MemoryBoard& b) { b.item = std::move(contents); });
}

std::vector<Content> memory_contents() {
    std::vector<Content> out;
    memory_change([&](MemoryBoard& b) { out = b.item; });
    return out;
}

void memory_refuse_next_write(std::string detail) {
    memory_change([&](MemoryBoard& b) { b.refuse_write = std::move(detail); });
}

void memory_fail_next_listing(std::string detail) {
    memory_change([&](MemoryBoard& b) { b.fail_listing = std::move(detail); });
}

void memory_throw_next_call() {
    memory_change([](MemoryBoard& b) { b.throw_next = true; });
}

void memory_replace_after_next_write(std::vector<Content> contents) {
    memory_change([&](MemoryBoard& b) { b.replace_after_write = std::move(contents); });
}

void memory_reset() {
    memory_change([](MemoryBoard& b) {
        b.item.clear();
        b.refuse_write.reset();
        b.fail_listing.reset();
        b.throw_next = false;
        b.replace_after_write.reset();
    });
}

}  // namespace testing

}  // namespace bc::platform::os::pasteboard
