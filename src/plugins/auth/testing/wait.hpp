#pragma once

// For tests: polls until a condition holds. The bound guards against a lost
// timer or callback, not a timing assumption. Between looks the waiter
// sleeps (1 ms, doubling to 20 ms): a spinning waiter would take the CPU
// from the server or peer it waits for, and some looks send a request.

#include <algorithm>
#include <chrono>
#include <thread>

namespace bc::plugins::auth::testing {

template <class F>
bool wait_until(F&& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto pause = std::chrono::milliseconds(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace bc::plugins::auth::testing
