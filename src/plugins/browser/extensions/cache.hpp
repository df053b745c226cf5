#pragma once

// The listing of installed extensions, by id. Unseeded until the first
// listing seeds it; from then on the manager observer keeps it current. Every
// operation takes the cache's mutex for its body; any thread.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/cef/objects.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "runtime/fair_semaphore.hpp"

namespace bc::plugins::browser::extensions::cache {

// One application's listing. Made once by the composition root; tests make
// their own. The engine's observer holds it weakly, and it keeps the
// observer's registration.
class ExtensionCache {
public:
    ExtensionCache();

    // None while unseeded; else a copy of every record (in no set order).
    std::optional<std::vector<types::ExtensionInfo>> get() const;
    // Replaces the whole map (seeded or not); a later record of an id wins.
    void seed(std::vector<types::ExtensionInfo> list) const;
    // While seeded: puts the record under its id. Unseeded: nothing.
    void upsert(types::ExtensionInfo info) const;
    // While seeded: drops the id. Unseeded: nothing.
    void remove(std::string_view id) const;

    // One listing seeds at a time, the others wait for its seed.
    runtime::FairSemaphore& seed_lock() const;
    // Keeps the registration of the observer that keeps this cache current,
    // as long as the cache lives.
    void keep_registration(platform::cef::RefPtr<platform::cef::Registration> registration) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace bc::plugins::browser::extensions::cache
