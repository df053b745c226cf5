#include "plugins/browser/string_visitor.hpp"

#include "util/text.hpp"

namespace bc::plugins::browser::string_visitor {

void OnceStringVisitor::visit(std::u16string_view text, bool cut) {
    Consumer consumer;
    {
        std::lock_guard lock(m_mutex);
        consumer = std::move(m_consumer);
        m_consumer = nullptr;
    }
    if (consumer) consumer(util::text::utf16_to_utf8(text), cut);
}

platform::cef::RefPtr<platform::cef::StringVisitor> once_string_visitor(Consumer consumer) {
    return platform::cef::make_ref<OnceStringVisitor>(std::move(consumer));
}

}  // namespace bc::plugins::browser::string_visitor
