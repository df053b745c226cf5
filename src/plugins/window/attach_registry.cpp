#include "plugins/window/attach_registry.hpp"

#include <map>
#include <mutex>

namespace bc::plugins::window::attach_registry {
namespace {

struct AttachRegistry {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> parents;
};

AttachRegistry& attach_registry_instance() {
    static AttachRegistry registry;
    return registry;
}

}  // namespace

void register_attach(std::string_view label, std::string_view parent_label) {
    auto& r = attach_registry_instance();
    std::lock_guard lock(r.mutex);
    r.parents.insert_or_assign(std::string(label), std::string(parent_label));
}

void unregister_attach(std::string_view label) {
    auto& r = attach_registry_instance();
    std::lock_guard lock(r.mutex);
    if (auto it = r.parents.find(label); it != r.parents.end()) r.parents.erase(it);
}

std::optional<std::string> parent_of(std::string_view label) {
    auto& r = attach_registry_instance();
    std::lock_guard lock(r.mutex);
    if (auto it = r.parents.find(label); it != r.parents.end()) return it->second;
    return std::nullopt;
}

}  // namespace bc::plugins::window::attach_registry
