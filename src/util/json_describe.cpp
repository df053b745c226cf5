#include "util/json_describe.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace bc::json {

const NamedType* TypeCollection::find(TypeId id) const {
    const auto it = std::find_if(m_types.begin(), m_types.end(), [&](const NamedType& t) { return t.id == id; });
    return it == m_types.end() ? nullptr : &*it;
}

const NamedType* TypeCollection::find_named(std::string_view name) const {
    const auto it = std::find_if(m_types.begin(), m_types.end(), [&](const NamedType& t) { return t.name == name; });
    return it == m_types.end() ? nullptr : &*it;
}

bool TypeCollection::is_open(TypeId id) const { return std::find(m_open.begin(), m_open.end(), id) != m_open.end(); }

void TypeCollection::ensure_unknown(std::string_view name) {
    if (const NamedType* known = find_named(name); known) {
        // A type built here wins over the contract's bare name.
        return;
    }
    add(NamedType{nullptr, name, std::string(name), NamedDefinition{}});
}

void TypeCollection::add(NamedType type) {
    // Two program types under one name would give one wrong declaration.
    if (const NamedType* other = find_named(type.name)) {
        if (!m_failure) {
            m_failure = Failure(fmt::format("two types are named `{}`: {} and {}", type.name, other->program_name,
                                            type.program_name));
        }
        return;
    }
    m_types.push_back(std::move(type));
}

std::string TypeCollection::demangle(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(type.name());
}

}  // namespace bc::json
