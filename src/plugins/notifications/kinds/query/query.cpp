/*
 * Keeps one process-wide function behind a mutex: install swaps a shared pointer, and run copies
 * that pointer, so its own reference keeps the function alive while it is called unlocked, even if
 * install replaces it meanwhile.
 */
#include "plugins/notifications/kinds/query/query.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace bc::plugins::notifications::kinds::query {
namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<const QueryFunction> fn;
};

Installed& installed() {
    static Installed value;
    return value;
}

}  // namespace

void install(QueryFunction fn) {
    std::shared_ptr<const QueryFunction> next;
    // An empty std::function leaves next null, so run tests one pointer and never calls an empty
    // target.
    if (fn) next = std::make_shared<const QueryFunction>(std::move(fn));
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    slot.fn.swap(next);
    // The previous function is released after the lock, by `next`.
}

std::optional<Result<Rows>> run(const platform::shell::AppHandle& app, std::string_view sql, const Params& params) {
    std::shared_ptr<const QueryFunction> fn;
    {
        auto& slot = installed();
        std::lock_guard lock(slot.mutex);
        fn = slot.fn;
    }
    if (!fn) return std::nullopt;
    return (*fn)(app, sql, params);
}

}  // namespace bc::plugins::notifications::kinds::query
