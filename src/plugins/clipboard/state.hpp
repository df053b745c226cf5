#pragma once

// ClipboardState: the only door to the system clipboard. One blocking mutex
// guards the clipboard context (the opened pasteboard): absent at start,
// opened by the first operation that needs it and kept, opened again when a
// creation failed or the context broke (its display connection was lost).
// Copies share the mutex and the context.
//
// Threads: with_context blocks and belongs on the blocking pool; the mutex
// covers one operation only. An operation that throws while holding the
// mutex poisons it: every later operation of the run fails with 603.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/os/pasteboard/pasteboard.hpp"
#include "types/error.hpp"
#include "util/failure.hpp"

namespace bc::plugins::clipboard {

using types::error::ClipboardError;

inline constexpr std::string_view poisoned_detail = "poisoned lock: another task failed inside";

class ClipboardState {
public:
    using Opener = std::function<Result<std::unique_ptr<platform::os::pasteboard::Pasteboard>>()>;

    // The session's clipboard (X11 with a display, else the memory one).
    ClipboardState() : ClipboardState(&platform::os::pasteboard::open_system_pasteboard) {}
    explicit ClipboardState(Opener opener) : m_shared(std::make_shared<Shared>()) {
        m_shared->opener = std::move(opener);
    }

    // Runs `op(Pasteboard&)` -> Result<T> with the context to itself. Open
    // failures are 601, the operation's own failures 603 with their text.
    template <class Op>
    auto with_context(Op&& op) const
        -> std::expected<typename std::invoke_result_t<Op&, platform::os::pasteboard::Pasteboard&>::value_type,
                         ClipboardError> {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->poisoned)
            return std::unexpected(ClipboardError(ClipboardError::Kind::Operation, std::string(poisoned_detail)));
        if (m_shared->context && m_shared->context->broken()) m_shared->context.reset();
        if (!m_shared->context) {
            auto opened = m_shared->opener();
            if (!opened) return std::unexpected(ClipboardError(ClipboardError::Kind::Open, opened.error().to_string()));
            m_shared->context = std::move(*opened);
        }
        try {
            auto result = op(*m_shared->context);
            if (!result)
                return std::unexpected(ClipboardError(ClipboardError::Kind::Operation, result.error().to_string()));
            return std::move(*result);
        } catch (const std::exception& e) {
            m_shared->poisoned = true;
            return std::unexpected(ClipboardError(ClipboardError::Kind::Operation, e.what()));
        } catch (...) {
            m_shared->poisoned = true;
            return std::unexpected(ClipboardError(ClipboardError::Kind::Operation, "unknown failure"));
        }
    }

    bool context_open() const {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->context != nullptr;
    }

private:
    struct Shared {
        std::mutex mutex;
        Opener opener;
        std::unique_ptr<platform::os::pasteboard::Pasteboard> context;
        bool poisoned = false;
    };
    std::shared_ptr<Shared> m_shared;
};

}  // namespace bc::plugins::clipboard
