#pragma once

// Managed state: values registered once by type and shared, by reference, with
// command handlers and background work for the rest of the application's life.
//
// Thread-safe: the registry's own map is guarded by its mutex; a registered
// value is never replaced or removed, so references to it stay valid while the
// application lives. A managed value is used from many threads at once and
// must guard its own data.

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <utility>

#include "util/failure.hpp"

namespace bc::platform::shell {

// "state not managed for field `{field}` on command `{command}`. You must call
// `.manage()` before using this command"
Failure state_not_managed(std::string_view field, std::string_view command);

class StateRegistry {
public:
    StateRegistry() = default;
    StateRegistry(const StateRegistry&) = delete;
    StateRegistry& operator=(const StateRegistry&) = delete;

    // Registers `value` as the state of type T. The first registration of a
    // type wins: a later one is dropped and false is returned.
    template <class T>
    bool manage(T value) {
        auto holder = std::make_shared<T>(std::move(value));
        std::lock_guard lock(m_mutex);
        return m_values.try_emplace(std::type_index(typeid(T)), std::move(holder)).second;
    }

    // The state of type T, or null when none was registered.
    template <class T>
    T* try_get() const {
        std::lock_guard lock(m_mutex);
        const auto it = m_values.find(std::type_index(typeid(T)));
        return it == m_values.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // The state for a command's parameter: fails with state_not_managed(field,
    // command) when T was never registered.
    template <class T>
    Result<std::reference_wrapper<T>> get_for(std::string_view field, std::string_view command) const {
        if (T* value = try_get<T>()) {
            return std::ref(*value);
        }
        return std::unexpected(state_not_managed(field, command));
    }

    bool contains(std::type_index type) const {
        std::lock_guard lock(m_mutex);
        return m_values.contains(type);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_values;
};

}  // namespace bc::platform::shell
