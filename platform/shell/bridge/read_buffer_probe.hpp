#pragma once

// Tests only: a look at the bridge's read buffers right after a session has
// wiped them, to show that no request's bytes stay behind.

#include <functional>
#include <string_view>

namespace bc::platform::shell::bridge::testing {

enum class ReadBufferKind {
    Http,          // an HTTP connection's read buffer, once an invoke's body is read
    Socket,        // a WebSocket's message buffer, once a message is read
    SocketFrames,  // the WebSocket stream's own buffer of raw frames, then too
};

// `probe` sees the buffer's whole storage (a later request would find there
// what it holds), on the session's I/O thread; nullptr removes it.
void set_read_buffer_probe(std::function<void(ReadBufferKind kind, std::string_view storage)> probe);

}  // namespace bc::platform::shell::bridge::testing
