/*
 * Gives a frame's text to a consumer at most once: both visit forms go through the same locked
 * take, so the first one gets the consumer and later ones do nothing, while the constructor and
 * destructor keep a shared count of live instances.
 */
#include "plugins/browser/page_services/string_visitor.hpp"

#include <atomic>

#include "util/text.hpp"

namespace bc::plugins::browser::string_visitor {

namespace {
std::atomic<std::size_t> LIVE_VISITORS{0};
}  // namespace

OnceStringVisitor::OnceStringVisitor(Consumer consumer) : m_consumer(std::move(consumer)) {
    LIVE_VISITORS.fetch_add(1, std::memory_order_relaxed);
}

OnceStringVisitor::~OnceStringVisitor() { LIVE_VISITORS.fetch_sub(1, std::memory_order_relaxed); }

std::size_t live_visitors() { return LIVE_VISITORS.load(std::memory_order_relaxed); }

void OnceStringVisitor::visit(std::u16string_view text, bool cut) {
    if (auto consumer = take()) consumer(util::text::utf16_to_utf8(text), cut);
}

void OnceStringVisitor::visit_utf8(std::string text, bool cut) {
    if (auto consumer = take()) consumer(std::move(text), cut);
}

Consumer OnceStringVisitor::take() {
    std::lock_guard lock(m_mutex);
    Consumer consumer = std::move(m_consumer);
    // Emptied by hand rather than trusting the moved-from state, so a second take returns an empty
    // consumer.
    m_consumer = nullptr;
    return consumer;
}

platform::cef::RefPtr<platform::cef::StringVisitor> once_string_visitor(Consumer consumer) {
    return platform::cef::make_ref<OnceStringVisitor>(std::move(consumer));
}

}  // namespace bc::plugins::browser::string_visitor
