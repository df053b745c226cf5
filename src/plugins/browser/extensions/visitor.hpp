#pragma once

// The visitor that collects a snapshot of each extension the engine visits
// into a list shared with the listing. UI thread (the engine calls it).

#include <memory>
#include <mutex>
#include <vector>

#include "platform/cef/objects.hpp"
#include "plugins/browser/extensions/types.hpp"

namespace bc::plugins::browser::extensions::visitor {

struct CollectedList {
    std::mutex mutex;
    std::vector<types::ExtensionInfo> records;
};

class CollectVisitor final : public platform::cef::ExtensionVisitor {
public:
    explicit CollectVisitor(std::shared_ptr<CollectedList> list) : m_list(std::move(list)) {}
    // Appends the snapshot (nothing for a null extension); always true.
    bool visit(const platform::cef::RefPtr<platform::cef::Extension>& extension) override;

private:
    std::shared_ptr<CollectedList> m_list;
};

}  // namespace bc::plugins::browser::extensions::visitor
