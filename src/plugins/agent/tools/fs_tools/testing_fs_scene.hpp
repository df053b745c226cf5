/*
 * SetUp builds a throwaway folder tree, points the tools' path lookups at it and starts a thread
 * that polls the fixture's recorded events for approval requests. A test then calls run, which
 * builds the tools and invokes one; if that tool asks for approval, the call blocks while the
 * thread records the request and answers it. The policy and the list of requests are shared
 * between the two threads under one mutex, the mode switches as atomics. TearDown joins the thread
 * before the folders and the base fixture go away.
 */
#pragma once

// For the file tools' tests: the agent fixture with an active context whose
// folder lies in a private local data folder, a home with Documents and
// Downloads, an outside folder, and a user who answers the approval
// requests by a policy (every request seen is kept).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/tools/fs_tools/fs_utils.hpp"
#include "plugins/agent/tools/registry.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::agent::tools::fs_tools::testing {

namespace stdfs = std::filesystem;

inline std::string read_text(const stdfs::path& p) {
    // A file that can't be opened reads as "", just like an empty one.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    // lstat reports a link's own mode, not its target's. The mask drops the file type and keeps
    // the setuid, setgid and sticky bits: 0100600 gives 0600. A missing entry gives 0.
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every ".brindlecourt-tmp-" entry below `folder`.
inline std::vector<std::string> temporaries(const stdfs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    // A missing folder gives an empty list, and an error midway ends the walk with what was found
    // so far; neither throws.
    for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().native().starts_with(".brindlecourt-tmp-")) found.push_back(it->path());
    }
    return found;
}

// The process's one capturing logger, installed on first use.
inline log::testing::CaptureLogger& log_capture() {
    static const auto capture = [] {
        auto logger = std::make_shared<log::testing::CaptureLogger>();
        EXPECT_TRUE(log::install_logger(logger));
        return logger;
    }();
    return *capture;
}

class FsToolsFixture : public agent::testing::AgentFixture {
protected:
    std::string extra_seed() const override { return agent::testing::turn_chat_seed(); }

    void SetUp() override {
        AgentFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here. TearDown copes with the early exit: the thread is not joinable and base is
        // empty.
        if (IsSkipped() || HasFatalFailure()) return;
        char pattern[] = "/tmp/bc-fs-tools-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Canonical, because the tools resolve to canonical paths and /tmp may itself be a link.
        base = stdfs::canonical(pattern);
        for (const char* folder :
             {"home/Documents", "home/Downloads", "xdg", "root/db", "state", "outside", "config"}) {
            stdfs::create_directories(base / folder);
        }
        // Must come before query_now, whose getenv reads the map made here.
        set_home(true);
        auto query = query_now();
        local = *browser::paths::app_local_data_path(query);
        root = local / agent::testing::turn_context;
        stdfs::create_directories(root);
        // APP_DATA_DIR is base/root, so this file lies in the application's own data; its known
        // text would show up in any answer that included it.
        write_text(base / "root/User Data/Default/Cookies", "session=secret");
        write_text(base / "outside/marker.txt", "MARKER-TEXT");
        bridge::AgentBridgeOptions options;
        // A virtual call that reaches a derived fixture's override, since SetUp runs after
        // construction.
        options.human_limit = human_limit();
        approvals = AgentBridge::create(std::move(options));
        m_approver = std::thread([this] { answer_requests(); });
    }

    void TearDown() override {
        m_stop = true;
        // The thread uses the events, the bridge and the base fixture, so it must end before any
        // of them is torn down.
        if (m_approver.joinable()) m_approver.join();
        // The query and the hook are set outside the fixture and would otherwise carry over into
        // the next test.
        fs_tools::testing::set_paths_query(std::nullopt);
        fs_tools::testing::set_before_pin_hook({});
        std::error_code ignored;
        if (!base.empty()) stdfs::remove_all(base, ignored);
        AgentFixture::TearDown();
    }

    virtual std::chrono::milliseconds human_limit() const { return std::chrono::seconds(60); }

    browser::paths::PathsQuery query_now() const {
        auto query = browser::paths::process_paths_query();
        // The lambda shares ownership of the map, so the pointers it returns stay valid while the
        // query lives, even after set_home has put a new map in place.
        query.environment.getenv = [vars = m_vars](const char* name) -> const char* {
            const auto at = vars->find(name);
            return at == vars->end() ? nullptr : at->second.c_str();
        };
        // With no account home either, leaving out HOME really means no home.
        query.environment.account_home = [] { return std::optional<std::string>(); };
        query.runs_as_root = false;
        query.app_handle_set = true;
        return query;
    }

    // With or without a home (the data folders stay where they are).
    void set_home(bool with_home) {
        // A fresh map each time: queries already handed out keep their old values, and the new
        // query has to be registered again below.
        auto vars = std::make_shared<std::map<std::string, std::string>>();
        (*vars)["XDG_DATA_HOME"] = base / "xdg";
        (*vars)["APP_DATA_DIR"] = base / "root";
        (*vars)["XDG_STATE_HOME"] = base / "state";
        (*vars)["XDG_CONFIG_HOME"] = base / "config";
        if (with_home) (*vars)["HOME"] = base / "home";
        m_vars = vars;
        fs_tools::testing::set_paths_query(query_now());
    }

    AgentToolContext context(std::optional<std::string> chat = agent::testing::turn_chat) const {
        return AgentToolContext(m_harness.app(), approvals, db(), std::move(chat));
    }

    // The tool's answer as the model reads it, failures as "Error: {text}".
    std::string run(std::string_view tool, std::string_view arguments) const {
        return run_in(context(), tool, arguments);
    }
    std::string run_in(const AgentToolContext& ctx, std::string_view tool, std::string_view arguments) const {
        const ToolExtras extras{llm::ProviderClient::make(peer().base(), llm::SecretBuffer("k")).value(), "m",
                                runtime().summary_lock, nullptr, nullptr};
        // An unknown name gives "no tool x", without the "Error: " prefix of a tool's own failure.
        for (const auto& built : build_tools(ctx, extras)) {
            if (built->name() != tool) continue;
            auto out = ToolEntry(built).call(arguments);
            return out ? *out : "Error: " + out.error().to_string();
        }
        return "no tool " + std::string(tool);
    }

    // The user's answer to a request; reject by default.
    void answer_with(std::function<bool(const Json&)> policy) {
        // Applies from the next request on; one whose policy has already been copied is still
        // answered by the old one.
        std::lock_guard lock(m_mutex);
        m_policy = std::move(policy);
    }
    // Requests are kept but never answered.
    void stay_silent() { m_silent = true; }
    // Answers through agent_bridge_resolve, as the front end does, which
    // reaches the application's own bridge (the chat turns' one).
    void answer_through_commands() { m_commands = true; }
    std::vector<Json> asked() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

    stdfs::path base;
    stdfs::path local;
    stdfs::path root;
    AgentBridge approvals;

private:
    void answer_requests() {
        // Index of the first event not yet looked at: with 3 seen and 5 recorded, only entries 3
        // and 4 are handled. This relies on the list only growing.
        std::size_t seen = 0;
        while (!m_stop) {
            const auto all = events();
            for (; seen < all.size(); ++seen) {
                if (all[seen]["event"] != "agent-operation-request-event") continue;
                const Json payload = all[seen]["payload"];
                std::function<bool(const Json&)> policy;
                {
                    // Held only to record the request and copy the policy. The policy runs
                    // unlocked, so it may call asked() itself, and a request is in the list before
                    // its answer goes out.
                    std::lock_guard lock(m_mutex);
                    m_asked.push_back(payload);
                    policy = m_policy;
                }
                // The request already counts as seen, so it stays unanswered and the tool waits
                // until the bridge's limit.
                if (m_silent) continue;
                const bool yes = policy && policy(payload);
                if (m_commands) {
                    (void)call("agent_bridge_resolve",
                               {{"requestId", payload["id"]},
                                {"result", {{"data", {{"approved", yes}}}, {"type", "fsApproval"}}}});
                } else {
                    (void)approvals.resolve(payload["id"].get<std::string>(), bridge::AgentFsApprovalResult{yes});
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::shared_ptr<std::map<std::string, std::string>> m_vars;
    // Guards m_policy and m_asked; mutable so that the const asked() can lock it.
    mutable std::mutex m_mutex;
    std::function<bool(const Json&)> m_policy;
    std::vector<Json> m_asked;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_commands{false};
    std::thread m_approver;
};

}  // namespace bc::plugins::agent::tools::fs_tools::testing
