#pragma once

// For tests: a private network namespace in a fresh process of the test
// program, with links made by `ip`. The namespace is entered by the child
// before it starts any thread, so every thread it makes (runtime workers, the
// monitor) lives there; nothing of the machine's network is touched, and no
// traffic leaves the namespace. Tests only.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bc::platform::os::network::testing {

// The exit status of a child that the machine refused a network namespace.
inline constexpr int netns_refused = 77;
// Set in the child's environment.
inline constexpr const char* child_variable = "BC_NETNS_CHILD";

inline bool in_netns_child() { return std::getenv(child_variable) != nullptr; }

// Enters a private network namespace with IPv6 off by default, so that no
// link-local address appears by itself (a test gives one where it wants it).
inline bool enter_private_netns() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
    std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1\n";
    return true;
}

// Runs `ip <arguments>` quietly; true when it succeeded.
inline bool ip(const std::string& arguments) {
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// Why the tests cannot make links: empty when `ip` (iproute2) runs.
inline std::string ip_missing() { return ip("-V") ? std::string() : "the ip command (iproute2) is not installed"; }

// Runs the (disabled) test `filter` of this program in a fresh process with
// child_variable set, waits at most `limit` and answers its exit status (-1
// when it did not exit by itself).
inline int run_netns_child(const std::string& filter, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<std::string> variables = {std::string(child_variable) + "=1"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(child_variable)) variables.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string all = "--gtest_also_run_disabled_tests";
    std::string only = "--gtest_filter=" + filter;
    char* argv[] = {program.data(), all.data(), only.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bc::platform::os::network::testing
