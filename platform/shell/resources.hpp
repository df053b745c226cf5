#pragma once

// Resources the shell holds for a web view between calls: open files, line
// readers, watchers, HTTP requests and bodies. A resource belongs to the web
// view that made it: another web view's call cannot reach it, and the
// resources of a web view are released when its window is destroyed.
//
// Ids are unique within the run, so an id never names a later resource of
// the same owner by accident. Thread-safe; a resource is released (its
// destructor runs) outside the table's lock, on the thread that closed it or
// destroyed its web view, so a destructor may block briefly (join a reader)
// but must not call back into the table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::platform::shell {

class Webview;

using ResourceId = std::uint32_t;

inline constexpr std::size_t max_resources_per_webview = 1024;

// Base of every held resource; its destructor releases what it holds.
class Resource {
public:
    virtual ~Resource() = default;
};

class ResourceTable {
public:
    ResourceTable() = default;
    ResourceTable(const ResourceTable&) = delete;
    ResourceTable& operator=(const ResourceTable&) = delete;

    // Fails with "too many resources: at most 1024 per webview" and with
    // "webview not found" for a web view that is gone.
    Result<ResourceId> add(const Webview& owner, std::shared_ptr<Resource> resource);

    // The owner's resource of that id and type; fails with "resource id {}
    // is invalid" for an unknown id, another web view's or another type's.
    template <class T>
    Result<std::shared_ptr<T>> get(const Webview& owner, ResourceId id) const {
        auto found = std::dynamic_pointer_cast<T>(find(owner, id));
        if (!found) {
            return invalid_id(id);
        }
        return found;
    }

    // Takes the resource out and releases it; fails as get().
    Result<void> close(const Webview& owner, ResourceId id);
    // Takes the resource out and hands it to the caller (a body read to its
    // end); fails as get().
    template <class T>
    Result<std::shared_ptr<T>> take(const Webview& owner, ResourceId id) {
        auto found = std::dynamic_pointer_cast<T>(take_any(owner, id));
        if (!found) {
            return invalid_id(id);
        }
        return found;
    }

    // Releases every resource of a web view whose window was destroyed.
    void release_all(const Webview& gone);

    // How many resources the web view holds.
    std::size_t count(const Webview& owner) const;

private:
    struct Entry {
        std::string owner;  // the owner's token
        std::shared_ptr<Resource> resource;
    };

    std::shared_ptr<Resource> find(const Webview& owner, ResourceId id) const;
    std::shared_ptr<Resource> take_any(const Webview& owner, ResourceId id);
    static std::unexpected<Failure> invalid_id(ResourceId id);

    mutable std::mutex m_mutex;
    ResourceId m_next = 1;
    std::map<ResourceId, Entry> m_entries;
    std::map<std::string, std::size_t, std::less<>> m_counts;
};

}  // namespace bc::platform::shell
