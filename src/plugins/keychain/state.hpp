#pragma once

#include <memory>

#include "runtime/fair_semaphore.hpp"

namespace bc::plugins::keychain {

// Orders the keychain writes and deletes of the commands: one at a time, in
// the order asked. A waiting command holds no thread; the permit is moved
// along with the blocking work and released when it has ended. Reads of the
// agent do not take it.
struct KeychainState {
    std::shared_ptr<runtime::FairSemaphore> lock = std::make_shared<runtime::FairSemaphore>(1);
};

}  // namespace bc::plugins::keychain
