#pragma once

// The one-use HTTP listener on 127.0.0.1 that the provider sends the browser
// back to. It binds 127.0.0.1 only, on a port the system picks, and serves
// every connection at once (poll), each with a time limit on its request
// head and a size cap, so an idle or slow client holds nothing up.
//
// Only requests naming Host "127.0.0.1:{port}" count; others get 400 and
// serving goes on (a DNS-rebinding page cannot end the attempt). The
// callback is the first GET whose query carries `state`, `code` or `error`:
// it gets the page, the listener closes its socket, and the handler is
// called once with "http://127.0.0.1:{port}" + the request target. Any other
// request gets the page too and serving goes on. Answers carry
// Cache-Control: no-store and Referrer-Policy: no-referrer. Nothing of a
// request is logged (its query holds the code).
//
// Threads: serving runs on a thread of its own; the handler runs there and
// must return at once (spawn the real work). stop() and the destructor may be
// called from any thread other than the handler's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/failure.hpp"

namespace bc::plugins::auth {

struct LoopbackListenerOptions {
    std::chrono::milliseconds read_limit{std::chrono::seconds(5)};
    std::size_t max_head_bytes = 8 * 1024;
    std::size_t max_connections = 32;
    // 0 lets the system pick; tests ask for a port seen before.
    std::uint16_t port = 0;
};

class LoopbackListener {
public:
    using Handler = std::function<void(std::string callback_url)>;

    // Binds and starts serving; fails with the socket error's text.
    static Result<std::unique_ptr<LoopbackListener>> start(std::string page, Handler handler,
                                                           LoopbackListenerOptions options = {});
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    // Stops serving without calling the handler, and joins the thread.
    ~LoopbackListener();

    std::uint16_t port() const { return m_port; }
    // Ends serving at once, without the handler. Fails with "the listener
    // has already stopped" when serving had ended.
    Result<void> stop();
    // Whether serving still goes on.
    bool serving() const;

    struct Impl;

private:
    explicit LoopbackListener(std::shared_ptr<Impl> impl, std::uint16_t port);
    std::shared_ptr<Impl> m_impl;
    std::uint16_t m_port;
};

}  // namespace bc::plugins::auth
