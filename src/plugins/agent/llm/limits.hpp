#pragma once

// The bounds of every exchange with a provider and of the tool loop. Tests
// inject smaller ones; the application uses the defaults.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bc::plugins::agent::llm {

struct Limits {
    std::chrono::milliseconds connect{std::chrono::seconds(15)};
    // No byte from the provider for this long ends the exchange.
    std::chrono::seconds stall{300};
    // One request, its whole streamed answer included.
    std::chrono::milliseconds total{std::chrono::minutes(20)};
    std::uint64_t max_stream_bytes = 64ull * 1024 * 1024;
    std::size_t max_event_bytes = 32u * 1024 * 1024;
    std::uint64_t max_model_list_bytes = 8ull * 1024 * 1024;
    // Of an error answer (a status outside 2xx), kept for its message.
    std::size_t max_error_body_bytes = 64u * 1024;
    std::size_t max_calls_per_reply = 16;
    std::size_t max_argument_bytes = 4u * 1024 * 1024;
    std::size_t max_result_bytes = 1024u * 1024;

    friend bool operator==(const Limits&, const Limits&) = default;
};

}  // namespace bc::plugins::agent::llm
