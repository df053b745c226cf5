#pragma once

// For the messenger tools' tests: a scripted page script in place of the
// messenger tab. It records each read request and answers through the
// bridge's resolve_telegram as its script says (data, errors, late, twice,
// never), each answer from a thread of its own.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/agent/tools/telegram/telegram.hpp"

namespace bc::plugins::agent::tools::telegram::testing {

// How the scripted page answers one request.
struct PageAnswer {
    enum class Kind { Ok, Error, Never, StartFails };
    PageAnswer(Kind kind = Kind::Ok, Json data = nullptr, std::optional<std::string> error = std::nullopt,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0), int times = 1)
        : kind(kind), data(std::move(data)), error(std::move(error)), delay(delay), times(times) {}
    Kind kind;
    Json data;
    std::optional<std::string> error;
    std::chrono::milliseconds delay;
    int times;
};

class ScriptedMessengerPage {
public:
    explicit ScriptedMessengerPage(AgentBridge bridge) : m_bridge(std::move(bridge)) {}
    // The bridge whose requests it answers from now on.
    void answer_through(AgentBridge bridge) {
        std::lock_guard lock(m_mutex);
        m_bridge = std::move(bridge);
    }
    ~ScriptedMessengerPage() {
        std::lock_guard lock(m_mutex);
        for (auto& answer : m_answers) answer.join();
    }
    // Answers in order; with none left (or no data given), the request's own
    // id as data.
    void script(std::vector<PageAnswer> answers) {
        std::lock_guard lock(m_mutex);
        m_script = std::move(answers);
    }
    StartRequest start() {
        return [this](AgentTelegramProbeRequest request) -> std::expected<void, std::string> {
            auto spec = browser::scripts::telegram::to_spec(std::move(request));
            std::lock_guard lock(m_mutex);
            m_seen.push_back(Json{{"name", std::string(spec.request_name)}, {"args", spec.args}});
            PageAnswer answer{PageAnswer::Kind::Ok, Json{{"for", spec.args["requestId"]}}};
            if (!m_script.empty()) {
                answer = m_script.front();
                m_script.erase(m_script.begin());
            }
            if (answer.kind == PageAnswer::Kind::Ok && answer.data.is_null())
                answer.data = Json{{"for", spec.args["requestId"]}};
            if (answer.kind == PageAnswer::Kind::StartFails) return std::unexpected(answer.error.value_or(""));
            if (answer.kind == PageAnswer::Kind::Never) return {};
            const std::string id = spec.args["requestId"].get<std::string>();
            m_answers.emplace_back([bridge = m_bridge, id, answer] {
                std::this_thread::sleep_for(answer.delay);
                for (int i = 0; i < answer.times; ++i) {
                    bridge.resolve_telegram(
                        {id, answer.kind == PageAnswer::Kind::Ok ? "ok" : "error", answer.data, answer.error});
                }
            });
            return {};
        };
    }
    std::vector<Json> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    AgentBridge m_bridge;
    std::mutex m_mutex;
    std::vector<PageAnswer> m_script;
    std::vector<Json> m_seen;
    std::vector<std::thread> m_answers;
};

}  // namespace bc::plugins::agent::tools::telegram::testing
