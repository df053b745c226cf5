#pragma once

#include <string_view>
#include <utility>

namespace bc::runtime {

// Why a receive gave no value (one-shots and channels).
enum class RecvError {
    // try_* only: nothing there yet, but a value may still come.
    Empty,
    // *_for / *_until only: the time ran out; a value may still come.
    Timeout,
    // Nothing will ever come: every sender is gone (a one-shot sender dropped
    // without sending, or its value was already taken), or the channel was
    // closed and drained.
    Disconnected,
};

// Why a send did not deliver.
enum class SendErrorKind {
    // Bounded channel at capacity (try_send, or send_for timing out).
    Full,
    // The receiver is gone or closed the channel, or the one-shot sender was
    // already used. Nothing sent now can ever be received.
    Closed,
};

// A failed send hands the value back so that the caller can keep it.
template <class T>
struct SendError {
    SendErrorKind kind;
    T value;
};

constexpr std::string_view to_string(RecvError e) {
    switch (e) {
    case RecvError::Empty: return "empty";
    case RecvError::Timeout: return "timed out";
    case RecvError::Disconnected: return "disconnected";
    }
    return "unknown";
}

constexpr std::string_view to_string(SendErrorKind e) {
    switch (e) {
    case SendErrorKind::Full: return "full";
    case SendErrorKind::Closed: return "closed";
    }
    return "unknown";
}

}  // namespace bc::runtime
