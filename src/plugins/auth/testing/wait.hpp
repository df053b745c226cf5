#pragma once

// For tests: polls until a condition holds. The bound guards against a lost
// timer or callback, not a timing assumption.

#include <chrono>
#include <thread>

namespace bc::plugins::auth::testing {

template <class F>
bool wait_until(F&& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace bc::plugins::auth::testing
