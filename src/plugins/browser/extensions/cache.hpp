#pragma once

// CACHE: the process-wide listing of installed extensions, by id. Unseeded
// until the first listing seeds it; from then on the manager observer keeps
// it current. Every operation takes the cache's mutex for its body; any
// thread.

#include <optional>
#include <string_view>
#include <vector>

#include "plugins/browser/extensions/types.hpp"

namespace bc::plugins::browser::extensions::cache {

// None while unseeded; else a copy of every record (in no set order).
std::optional<std::vector<types::ExtensionInfo>> get();
// Replaces the whole map (seeded or not); a later record of an id wins.
void seed(std::vector<types::ExtensionInfo> list);
// While seeded: puts the record under its id. Unseeded: nothing.
void upsert(types::ExtensionInfo info);
// While seeded: drops the id. Unseeded: nothing.
void remove(std::string_view id);

namespace testing {
// Back to unseeded.
void reset();
}  // namespace testing

}  // namespace bc::plugins::browser::extensions::cache
