#include "util/json_describe.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace bc::json {

const NamedType* TypeCollection::find(TypeId id) const {
    const auto it = m_by_id.find(id);
    return it == m_by_id.end() ? nullptr : &m_types[it->second];
}

const NamedType* TypeCollection::find_named(std::string_view name) const {
    const auto it = m_by_name.find(name);
    return it == m_by_name.end() ? nullptr : &m_types[it->second];
}

bool TypeCollection::is_open(TypeId id) const { return std::find(m_open.begin(), m_open.end(), id) != m_open.end(); }

void TypeCollection::ensure_unknown(std::string_view name) {
    if (const NamedType* known = find_named(name); known) {
        // A type built here wins over the contract's bare name.
        return;
    }
    add(NamedType{nullptr, name, nullptr, NamedDefinition{}});
}

void TypeCollection::add(NamedType type) {
    // Two program types under one name would give one wrong declaration.
    if (const NamedType* other = find_named(type.name)) {
        if (!m_failure) {
            m_failure = Failure(fmt::format("two types are named `{}`: {} and {}", type.name, other->program_name(),
                                            type.program_name()));
        }
        return;
    }
    if (type.id) m_by_id.emplace(type.id, m_types.size());
    m_by_name.emplace(type.name, m_types.size());
    m_types.push_back(std::move(type));
}

std::optional<TypeDesc> describe_by_name(std::span<const NamedEntry> entries, std::string_view name,
                                         TypeCollection& types) {
    for (const NamedEntry& entry : entries) {
        if (entry.name == name) return entry.describe(types);
    }
    return std::nullopt;
}

std::vector<Json> members_of(const std::vector<Json>& written, std::string_view key) {
    std::vector<Json> out;
    for (const Json& one : written) {
        if (!one.is_object()) continue;
        const auto it = one.find(key);
        if (it == one.end() || std::find(out.begin(), out.end(), *it) != out.end()) continue;
        out.push_back(*it);
    }
    return out;
}

std::string NamedType::program_name() const {
    if (program == nullptr) return std::string(name);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(program->name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(program->name());
}

}  // namespace bc::json
