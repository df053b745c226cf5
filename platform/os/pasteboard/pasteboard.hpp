#pragma once

// The system clipboard as the application sees it: one item with one or more
// representations, each a named type. Plain text travels as UTF-8 under
// `plain_text_type`; any other type carries raw bytes under its own name.
//
// Two backends, chosen when a pasteboard is opened: the X11 CLIPBOARD
// selection when DISPLAY is set, otherwise a memory pasteboard that is the
// process's own clipboard (no display; a Wayland session without XWayland
// gets it too, with one log line).
//
// Threads: a Pasteboard is used by one thread at a time (callers serialise
// with their own lock); every call may block (the X11 backend waits up to
// `conversion_time_limit` per representation it reads) and belongs on a
// blocking pool. Errors are values with the backend's detail text.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::os::pasteboard {

inline constexpr std::string_view plain_text_type = "text/plain;charset=utf-8";

// What one read of another application's data may take and hold; beyond
// either the representation is unreadable, hence absent, with one warning.
inline constexpr std::chrono::milliseconds conversion_time_limit{2000};
inline constexpr std::size_t conversion_size_cap = 64u << 20;

inline constexpr std::string_view log_target = "brindlecourt_lib::platform::os::pasteboard";

// One representation: its type and its bytes (UTF-8 for plain text).
struct Content {
    std::string type;
    std::string bytes;

    friend bool operator==(const Content&, const Content&) = default;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // For each wanted type in order, the first representation of it that the
    // clipboard holds; a type it lacks yields nothing. Fails only when the
    // clipboard's list of representations cannot be had.
    virtual Result<std::vector<Content>> read_formats(const std::vector<std::string>& wanted) = 0;
    // One type read by itself, without the list (plain text as text, in the
    // clipboard's best text form); none when the clipboard does not hold it.
    virtual Result<std::optional<std::string>> read_format(std::string_view type) = 0;
    // The raw bytes of exactly that type, or none.
    virtual Result<std::optional<std::string>> read_raw(std::string_view type) = 0;
    // Clears the clipboard, then makes one item of `contents` its content.
    // A refused item leaves the clipboard cleared.
    virtual Result<void> write_item(const std::vector<Content>& contents) = 0;
    // True once the backend can no longer work (its display connection was
    // lost); the owner then opens a new one.
    virtual bool broken() const { return false; }
};

// The clipboard of this session: X11 when DISPLAY is set (failing with the
// connection's text when no server answers), otherwise the memory pasteboard.
Result<std::unique_ptr<Pasteboard>> open_system_pasteboard();

// The process's memory pasteboard (all handles share one clipboard).
std::unique_ptr<Pasteboard> open_memory_pasteboard();

// The X11 CLIPBOARD selection on `display` (":N"); fails with "cannot connect
// to X display {}: {reason}" when no server answers.
Result<std::unique_ptr<Pasteboard>> open_x11_pasteboard(std::string_view display);

namespace testing {

// The memory pasteboard, as tests drive it.
// Another application writes the clipboard (replacing it).
void memory_external_write(std::vector<Content> contents);
// The memory clipboard's current item.
std::vector<Content> memory_contents();
// Faults for the next calls: a refused write (after the clear), a failed
// listing (read_formats), an unexpected internal failure (an exception from
// the next call of any kind). Each is used up by the call it hits.
void memory_refuse_next_write(std::string detail);
void memory_fail_next_listing(std::string detail);
void memory_throw_next_call();
// Another application replaces the clipboard right after the next write.
void memory_replace_after_next_write(std::vector<Content> contents);
// Empties the clipboard and drops pending faults.
void memory_reset();

}  // namespace testing

}  // namespace bc::platform::os::pasteboard
