#pragma once

// What a stand-in for a service not built yet was asked to do, for tests.
// Nothing is kept until a test calls clear() (which also starts recording),
// so a running application never accumulates calls.
//
// Threads: any; one lock per record.

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace bc {

template <class T>
class CallRecord {
public:
    void add(T call) {
        if (!m_on.load(std::memory_order_acquire)) return;
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    std::vector<T> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // Forgets the calls so far and records from now on.
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
        m_on.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> m_on{false};
    mutable std::mutex m_mutex;
    std::vector<T> m_calls;
};

}  // namespace bc
