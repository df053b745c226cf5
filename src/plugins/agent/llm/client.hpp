#pragma once

// The client of one OpenAI-compatible provider: its base URL and bearer key.
// It sends Responses API requests (streamed, nothing stored at the provider)
// and reads the provider's model list. Nothing is retried and no redirect is
// followed (the key would go along). A loopback or private-network host is
// never reached through a proxy.
//
// The key stays in a SecretBuffer; it is never part of a log line or of a
// failure's text (a provider text that repeats it gets "[redacted]").
//
// Threads: copies share one HTTP client and may be used from any thread at
// once; every call blocks its caller (a runtime task, never the main thread).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os/keychain/secret_store.hpp"
#include "plugins/agent/llm/limits.hpp"
#include "util/failure.hpp"

namespace bc::net::http {
class Exchange;
}  // namespace bc::net::http

namespace bc::plugins::agent::llm {

// The code of a failure that is the provider's own answer with an error
// status, so that callers act on the status and not on the text.
std::string answered_status_code(long status);

using platform::os::keychain::SecretBuffer;

// The provider's public endpoint, used when no base URL is given.
inline constexpr std::string_view default_base_url = "https://api.openai.com/v1";

struct FunctionCall {
    std::string call_id;
    std::string name;
    std::string arguments;
};

// A completed response: the joined text of its message items and its
// function calls in order.
struct ModelReply {
    std::string text;
    std::vector<FunctionCall> calls;
};

struct ProviderModel {
    std::string id;
    std::optional<std::string> display_name;
};

// What follows a completed streamed answer (its end, a "[DONE]"): read on
// so that the connection can serve the next request, at most 64 KiB and for
// at most 500 ms, else the connection is dropped. A tool loop reads it after
// running the reply's calls, when it has most likely arrived already.
class AnswerRest {
public:
    AnswerRest() = default;
    AnswerRest(const AnswerRest&) = delete;
    AnswerRest& operator=(const AnswerRest&) = delete;
    ~AnswerRest() { finish(); }

    // Reads what is left, once; nothing when there is none.
    void finish();

private:
    friend class ProviderClient;
    std::shared_ptr<net::http::Exchange> m_exchange;
};

class ProviderClient {
public:
    // Fails with the URL's parse error for a base URL that is not an http or
    // https URL. One trailing "/" of the base URL is dropped.
    static Result<ProviderClient> make(std::string_view base_url, SecretBuffer api_key, Limits limits = {});

    // One POST {base}/responses with `body` (written compact, keys in byte
    // order). Failures are the texts of the Decided list: "provider answered
    // {status}: {message}" (coded answered_status_code(status)), "connection failed: {text}", "no data from the
    // provider for {} s", "the request took longer than {} s", "the answer
    // ended before it was complete", "the answer is not valid JSON: {}", "the
    // answer is larger than {} bytes", "the response failed: {}", "the
    // response is incomplete: {}", "the provider reported an error: {}".
    Result<ModelReply> respond(const nlohmann::json& body) const;
    // The same with the body already written as dump_compact() would.
    Result<ModelReply> respond_text(std::string body) const;
    // The same, leaving what follows the completed answer in `rest` (which
    // is finished first) rather than reading it before returning.
    Result<ModelReply> respond_text(std::string body, AnswerRest& rest) const;

    // GET {base}/models: the listed models in order. Failures as respond(),
    // plus "the model list has no \"data\" array".
    Result<std::vector<ProviderModel>> list_models() const;

    const std::string& base_url() const;
    const Limits& limits() const;

    struct State;

private:
    explicit ProviderClient(std::shared_ptr<const State> state) : m_state(std::move(state)) {}
    std::shared_ptr<const State> m_state;
};

// Whether a host is loopback, private-network, link-local or a ".local" name.
bool is_local_host(std::string_view host);

// A request body as it goes on the wire (compact, invalid UTF-8 replaced),
// written into one buffer sized beforehand: a body of large files is not
// copied while it grows.
std::string write_body(const nlohmann::json& body);

}  // namespace bc::plugins::agent::llm
