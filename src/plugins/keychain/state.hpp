#pragma once

#include <memory>
#include <semaphore>

namespace bc::plugins::keychain {

// Keychain operations run one at a time: one permit.
struct KeychainState {
    std::shared_ptr<std::binary_semaphore> permit = std::make_shared<std::binary_semaphore>(1);
};

}  // namespace bc::plugins::keychain
