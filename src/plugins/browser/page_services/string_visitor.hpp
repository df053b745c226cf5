#pragma once

// The engine's string visitor of this system: a one-shot consumer of a
// frame's source, handed to Frame::get_source.

#include <mutex>
#include <string>
#include <string_view>

#include "platform/cef/handlers.hpp"
#include "runtime/task.hpp"

namespace bc::plugins::browser::string_visitor {

// The source as UTF-8 (unpaired surrogates as U+FFFD) and whether the engine
// cut it at platform::cef::kMaxSourceCharacters.
using Consumer = runtime::UniqueFunction<void(std::string text, bool cut)>;

// The consumer runs at most once, on the first visit; a visitor released
// without a visit drops it unrun (which a one-shot sender inside it reports
// to its receiver). The lock is held only to take the consumer out.
class OnceStringVisitor final : public platform::cef::StringVisitor {
public:
    explicit OnceStringVisitor(Consumer consumer);
    ~OnceStringVisitor() override;
    // UI thread (the engine calls it).
    void visit(std::u16string_view text, bool cut) override;
    void visit_utf8(std::string text, bool cut) override;

private:
    Consumer take();

    std::mutex m_mutex;
    Consumer m_consumer;  // empty once taken
};

platform::cef::RefPtr<platform::cef::StringVisitor> once_string_visitor(Consumer consumer);

// The visitors alive now, for the checks of long runs that none is left.
std::size_t live_visitors();

}  // namespace bc::plugins::browser::string_visitor
