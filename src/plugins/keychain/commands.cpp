#include "plugins/keychain/commands.hpp"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plugins/keychain/keychain.hpp"
#include "plugins/keychain/state.hpp"
#include "runtime/fair_semaphore.hpp"

namespace bc::plugins::keychain::commands {

namespace {

// Overwrites a byte vector's whole capacity before it is dropped.
void wipe_bytes(std::vector<std::uint8_t>& bytes) {
    bytes.resize(bytes.capacity());
    if (!bytes.empty()) {
        volatile std::uint8_t* data = bytes.data();
        for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
    }
    bytes.clear();
}

// Moves the "secret" argument into a wiping buffer and zeroes what the
// dispatcher and the payload kept of it: the read slot and the JSON array.
SecretBuffer take_secret_argument(dispatch::CommandCall& call) {
    SecretBuffer secret;
    const auto params = call.spec().params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].key() != "secret") continue;
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.slot(i))) {
            secret = SecretBuffer(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            wipe_bytes(*bytes);
        }
    }
    if (auto* payload = std::get_if<Json>(&call.invoke().message.payload)) {
        if (payload->is_object()) {
            auto found = payload->find("secret");
            if (found != payload->end() && found->is_array()) {
                for (auto& value : *found) value = 0;
            }
        }
    }
    return secret;
}

using KeychainAnswer = platform::shell::InvokeResolver;

// Answers "{failed}: {why}" when the locked work is destroyed unrun (the
// runtime shut down before the permit came).
struct KeychainTaskGuard {
    KeychainTaskGuard(KeychainAnswer answer, std::string_view failed)
        : resolver(std::move(answer)), failed_text(failed) {}
    KeychainTaskGuard(const KeychainTaskGuard&) = delete;
    KeychainTaskGuard& operator=(const KeychainTaskGuard&) = delete;
    ~KeychainTaskGuard() {
        if (resolver) {
            (void)std::move(resolver).reject_message(
                fmt::format("{}: {}", failed_text, "the task ended before it ran"));
        }
    }
    void answer(const KeychainResult<void>& outcome) {
        if (outcome) {
            (void)std::move(resolver).resolve(nullptr);
        } else {
            (void)std::move(resolver).reject_message(outcome.error());
        }
        resolver = KeychainAnswer();
    }

    KeychainAnswer resolver;
    std::string_view failed_text;
};

// Takes the lock, runs `work` on the blocking pool while holding it, then
// releases it and answers.
template <class Work>
dispatch::Reply keychain_locked(dispatch::CommandCall& call, std::string_view failed_text, Work work) {
    auto& state = call.state<KeychainState>();
    auto guard = std::make_shared<KeychainTaskGuard>(std::move(call.invoke().resolver), failed_text);
    (void)state.lock->acquire(
        [guard, work = std::move(work)](runtime::SemaphorePermit permit) mutable {
            KeychainResult<void> outcome = work();
            permit.release();
            guard->answer(outcome);
        },
        runtime::RunOn::Blocking);
    return dispatch::Reply::answered();
}

}  // namespace

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    switch (call.id()) {
        case dispatch::CommandId::keychain_set_secret: {
            SecretBuffer secret = take_secret_argument(call);
            std::string key = call.required<std::string>("key");
            if (auto valid = validate_key(key); !valid) return dispatch::Reply::message(std::move(valid).error());
            if (auto valid = validate_secret(secret); !valid) {
                return dispatch::Reply::message(std::move(valid).error());
            }
            return keychain_locked(call, "Keychain write task failed",
                                   [key = std::move(key), secret = std::move(secret)]() mutable {
                                       return store_secret(std::move(key), std::move(secret));
                                   });
        }
        case dispatch::CommandId::keychain_delete_secret: {
            std::string key = call.required<std::string>("key");
            if (auto valid = validate_key(key); !valid) return dispatch::Reply::message(std::move(valid).error());
            return keychain_locked(call, "Keychain delete task failed",
                                   [key = std::move(key)]() mutable { return delete_secret(std::move(key)); });
        }
        default: return dispatch::Reply::not_available();
    }
}

}  // namespace bc::plugins::keychain::commands
