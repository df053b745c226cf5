// The transport's faults, on fake "chromium" scripts that misbehave on the pipe.

#include "platform/cef/chromium/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/cef/chromium/connection.hpp"
#include "platform/cef/chromium/profile_lock.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::cef::chromium {
namespace {

using namespace std::chrono_literals;
using testing::ChromiumFixture;
using testing::EndRecorder;
using testing::eventually;

class ChromiumFaults : public ChromiumFixture {};

// Handlers capture `this`, so a recorder must outlive its connection. The tests declare it first,
// and locals are destroyed in reverse order. The mutex lets replies be recorded on another thread
// than the test's.
struct PassThroughRecorder {
    std::mutex mutex;
    std::vector<Json> replies;
    void attach(DevToolsConnection::Handlers& handlers) {
        handlers.on_pass_through_reply = [this](const Json& reply) {
            std::lock_guard lock(mutex);
            replies.push_back(reply);
        };
    }
    // Returns a copy and leaves the list as it is, so a second call would show the same replies
    // again.
    std::vector<Json> take() {
        std::lock_guard lock(mutex);
        return replies;
    }
};

// After the faults: the connection still answers, and the one pass-through
// reply it could not use came as `expected`.
void expect_goes_on(DevToolsConnection& connection, PassThroughRecorder& pass_through, std::string_view expected) {
    // The call also serves as a barrier. The scripts write the faulty messages before the answer
    // to this command, so once it returns those messages have been dealt with and the recorder can
    // be read without waiting.
    auto next = connection.call("Browser.getVersion");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ((*next)["product"], "Fake/1");
    const std::vector<Json> replies = pass_through.take();
    // Guards `replies[0]` below. A failed ASSERT returns from this helper alone; the calling test
    // carries on after it.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json::dump(replies[0]), expected);
    EXPECT_FALSE(connection.ended());
}

TEST_F(ChromiumFaults, AClosedPipeAndDeathsEndTheProcessAsACrash) {
    // An end has either an exit code or a signal, so each case sets one of the two and expects the
    // other to be empty.
    struct Case {
        std::string name;
        std::string body;
        ChromiumEndCause cause;
        std::string reason;
        std::optional<int> exit_code;
        std::optional<int> signal;
    };
    // In the first case the shell closes both pipe ends and then becomes `sleep` under the same
    // pid, so the process outlives its pipe. It has to be killed, which gives Fault with SIGKILL.
    // In the other two the process dies by itself, which gives Exited with its own code or signal.
    // All three must count as crashes.
    const Case cases[] = {
        {"end of file", R"(answer; exec 3<&- 4>&-; exec sleep 30)", ChromiumEndCause::Fault,
         "the DevTools pipe closed while Chromium kept running", std::nullopt, SIGKILL},
        {"exit", R"(answer; exit 3)", ChromiumEndCause::Exited, "Chromium exited with code 3", 3, std::nullopt},
        {"signal", R"(answer; kill -SEGV $$)", ChromiumEndCause::Exited, "Chromium was killed by signal 11",
         std::nullopt, SIGSEGV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndRecorder ends;
        auto connection = DevToolsConnection::open(fake_launch(c.body), recording(ends));
        ASSERT_TRUE(connection) << connection.error().to_string();
        watch_group((*connection)->pid());
        EXPECT_EQ((*connection)->version().product, "Fake/1");
        ASSERT_TRUE(eventually([&] { return (*connection)->ended(); }, 10s));
        // Read without waiting: by the time ended() is true the end must already have been handed
        // to the recorder, and exactly once.
        auto recorded = ends.take();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].cause, c.cause);
        EXPECT_TRUE(recorded[0].crashed());
        EXPECT_EQ(recorded[0].reason, c.reason);
        EXPECT_EQ(recorded[0].exit_code, c.exit_code);
        EXPECT_EQ(recorded[0].signal, c.signal);
        // A command sent after the end is refused with the same reason the end was recorded with,
        // so a late caller learns the cause too.
        auto late = (*connection)->call("Browser.getVersion");
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, DevToolsFailure::Ended);
        EXPECT_EQ(late.error().message, c.reason);
    }
}

// In the script, `%.0s` consumes an argument and prints nothing, so printf repeats the bracket
// once for each number from 1 to 70. The 70 levels exceed the limit of 64. Starting the connection
// used command id 1, so the two calls made here are ids 2 and 3, as the script's answers assume.
TEST_F(ChromiumFaults, AnswersNestedTooDeepFailOnlyTheirCommand) {
    // Answers the next command, a pass-through reply and an event, each 70
    // levels deep, then getVersion again.
    const std::string body = R"sh(answer
deep="$(printf '[%.0s' {1..70})1$(printf ']%.0s' {1..70})"
IFS= read -r -d '' r <&3
printf '{"id":2,"result":{"v":%s}}\0' "$deep" >&4
printf '{"id":1000001,"result":{"v":%s},"sessionId":"AB12"}\0' "$deep" >&4
printf '{"method":"Runtime.consoleAPICalled","params":{"v":%s}}\0' "$deep" >&4
IFS= read -r -d '' r <&3
printf '{"id":3,"result":{"product":"Fake/1"}}\0' >&4
exec sleep 30)sh";
    PassThroughRecorder pass_through;
    DevToolsConnection::Handlers handlers;
    pass_through.attach(handlers);
    auto connection = DevToolsConnection::open(fake_launch(body), std::move(handlers));
    ASSERT_TRUE(connection) << connection.error().to_string();
    watch_group((*connection)->pid());
    // Takes id 2. Its answer is valid JSON and fails for its depth alone, so the error comes back
    // to this caller while the connection stays up.
    auto deep = (*connection)->call("Runtime.evaluate");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, DevToolsFailure::Protocol);
    EXPECT_EQ(deep.error().code, -32000);
    EXPECT_EQ(deep.error().message, "the answer is nested deeper than 64 levels");
    // No pass-through command was sent here, yet the reply with id 1000001 still reaches the
    // handler. It arrives as an error object carrying the id and session of the unreadable reply,
    // so whoever matches replies by those two can still settle the command.
    expect_goes_on(**connection, pass_through,
                   R"({"id":1000001,"error":{"code":-32000,"message":"the answer is nested deeper than 64 levels"},)"
                   R"("sessionId":"AB12"})");
    (*connection)->close(0ms);
}

TEST_F(ChromiumFaults, UnreadableMessagesCostOnlyThemselves) {
    // Before the answers: an event that is not JSON, an event too deep and
    // broken, and an unreadable pass-through reply. Then the next four
    // commands get a text with lone surrogates, an answer with a broken
    // escape, one longer than the pipe's limit, and getVersion again.
    const std::string body = R"sh(answer
IFS= read -r -d '' r <&3
printf 'not json\0' >&4
printf '%s\0' "$(printf '[%.0s' {1..65})" >&4
printf '{"id":1000002,"result":{"t":"\\x"},"sessionId":"AB12"}\0' >&4
printf '{"id":2,"result":{"t":"a\\ud800b\\udc00\\ud83d\\ude00"}}\0' >&4
IFS= read -r -d '' r <&3
printf '{"id":3,"result":{"t":"\\ud800\\x"}}\0' >&4
IFS= read -r -d '' r <&3
{ printf '{"id":4,"result":{"t":"'; head -c 67108864 /dev/zero | tr '\0' x; printf '"}}\0'; } >&4
IFS= read -r -d '' r <&3
printf '{"id":5,"result":{"product":"Fake/1"}}\0' >&4
exec sleep 30)sh";
    // The logger is shared by the whole program, so it is swapped in before the connection opens
    // and replaced again once the lines are taken. The Warn level keeps lesser lines out of the
    // exact comparison at the end.
    auto logs = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logs, log::Level::Warn);
    PassThroughRecorder pass_through;
    EndRecorder ends;
    DevToolsConnection::Handlers handlers = recording(ends);
    pass_through.attach(handlers);
    auto connection = DevToolsConnection::open(fake_launch(body), std::move(handlers));
    ASSERT_TRUE(connection) << connection.error().to_string();
    watch_group((*connection)->pid());

    auto lone = (*connection)->call("Runtime.evaluate");
    ASSERT_TRUE(lone) << lone.error().message;
    EXPECT_EQ((*lone)["t"],
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xF0\x9F\x98\x80");

    auto broken = (*connection)->call("Runtime.evaluate");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, DevToolsFailure::Protocol);
    EXPECT_EQ(broken.error().code, -32000);
    EXPECT_EQ(broken.error().message,
              "the answer could not be read: a DevTools message that is not JSON: [json.exception.parse_error.101] "
              "parse error at line 1, column 31: syntax error while parsing value - invalid string: forbidden "
              "character after backslash; last read: '\"\\ufffd\\x'");

    // The 67108864 letters alone reach the limit and the JSON around them goes past it. The id
    // must still be found in such a message, or this call would wait for its timeout instead of
    // failing with the reason.
    auto oversized = (*connection)->call("Runtime.evaluate");
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().code, -32000);
    EXPECT_EQ(oversized.error().message, "the answer could not be read: a DevTools message longer than 67108864 bytes");

    // The expected text is dumped JSON, so the parser's `"\x` appears with its quote and backslash
    // escaped once more. The column is 31 here too: the longer id takes up the six characters that
    // the surrogate escape takes in the answer to command 3.
    expect_goes_on(**connection, pass_through,
                   R"({"id":1000002,"error":{"code":-32000,"message":"the answer could not be read: a DevTools )"
                   R"(message that is not JSON: [json.exception.parse_error.101] parse error at line 1, column 31: )"
                   R"(syntax error while parsing value - invalid string: forbidden character after backslash; )"
                   R"(last read: '\"\\x'"},"sessionId":"AB12"})");
    // Five messages could not be used, and none of them may be reported as the end of Chromium.
    EXPECT_TRUE(ends.take().empty());
    // Taken before close(), so that nothing logged while stopping can join the list.
    const std::vector<std::string> logged = logs->take();
    log::testing::replace_logger(nullptr, log::Level::Off);
    (*connection)->close(0ms);
    // One line for each message, none for the one read with replacements.
    const std::string prefix = "WARN brindlecourt_lib::platform::cef::chromium ";
    // The part shared by the parser's messages, cut just before the column, which differs from
    // case to case.
    const std::string not_json =
        "a DevTools message that is not JSON: [json.exception.parse_error.101] parse error at "
        "line 1, ";
    // In order of arrival. The first two messages yield no id, so they are dropped; the other
    // three are turned into errors for their commands. The 65 open brackets fail at column 66,
    // where the input ends, and not for their depth. Command 2 has no line because its text was
    // repaired and delivered.
    const std::vector<std::string> expected = {
        prefix + "dropped a DevTools message that could not be read: " + not_json +
            "column 2: syntax error while parsing value - invalid literal; last read: 'no'",
        prefix + "dropped a DevTools message that could not be read: " + not_json +
            "column 66: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal",
        prefix + "answered DevTools command 1000002 with an error: the answer could not be read: " + not_json +
            "column 31: syntax error while parsing value - invalid string: forbidden character after backslash; "
            "last read: '\"\\x'",
        prefix + "answered DevTools command 3 with an error: the answer could not be read: " + not_json +
            "column 31: syntax error while parsing value - invalid string: forbidden character after backslash; "
            "last read: '\"\\ufffd\\x'",
        prefix +
            "answered DevTools command 4 with an error: the answer could not be read: a DevTools message longer "
            "than 67108864 bytes",
    };
    EXPECT_EQ(logged, expected);
}

// The broken body is the probe: had the first event been parsed, it would have left a warning. The
// method whose name merely starts with the ignored one checks that the whole name is compared.
TEST_F(ChromiumFaults, IgnoredEventsAreDroppedUnreadAndOthersPass) {
    // An ignored event whose body is broken, a readable one, one of another
    // method, and the ignored method written with "method" second; then
    // getVersion again.
    const std::string body = R"sh(answer
IFS= read -r -d '' r <&3
printf '{"method":"Runtime.consoleAPICalled","params":{"t":"\\x"}}\0' >&4
printf '{"method":"Runtime.consoleAPICalled","params":{"n":1}}\0' >&4
printf '{"method":"Runtime.consoleAPICalledSoon","params":{"n":2}}\0' >&4
printf '{"params":{"n":3},"method":"Runtime.consoleAPICalled"}\0' >&4
printf '{"id":2,"result":{"product":"Fake/1"}}\0' >&4
exec sleep 30)sh";
    auto logs = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logs, log::Level::Warn);
    EndRecorder ends;
    DevToolsConnection::Handlers handlers = recording(ends);
    // The filter goes by how the message begins. An event with "params" ahead of "method" is not
    // recognised as ignored, so it is read in full and delivered, and a handler may therefore
    // still see an ignored method.
    handlers.ignored_events = {"Runtime.consoleAPICalled"};
    // Declared before the connection because the handler refers to both by reference and can run
    // as long as the connection lives.
    std::mutex mutex;
    std::vector<std::string> events;
    handlers.on_event = [&](DevToolsEvent&& event) {
        std::lock_guard lock(mutex);
        events.push_back(event.method + " " + json::dump(event.params));
    };
    auto connection = DevToolsConnection::open(fake_launch(body), std::move(handlers));
    ASSERT_TRUE(connection) << connection.error().to_string();
    watch_group((*connection)->pid());
    // The script writes the four events before this answer, so when the call returns they have
    // been either dropped or delivered.
    auto next = (*connection)->call("Browser.getVersion");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ((*next)["product"], "Fake/1");
    const std::vector<std::string> logged = logs->take();
    log::testing::replace_logger(nullptr, log::Level::Off);
    (*connection)->close(0ms);
    // The streamed part is evaluated only when the check fails, that is when the list has a first
    // element, so front() is not called on an empty list.
    EXPECT_TRUE(logged.empty()) << logged.front();
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{R"(Runtime.consoleAPICalledSoon {"n":2})",
                                                R"(Runtime.consoleAPICalled {"n":3})"}));
}

// The frames are written straight after the first answer, without waiting for a command, so they
// may arrive before open() returns. The handler has to be in place by then, which is why it is
// passed in with the others.
TEST_F(ChromiumFaults, AScreencastFrameComesOnWithItsPictureLeftAsText) {
    // A frame as Chromium writes it, then one with its keys in another order
    // (read whole, as any event).
    const std::string body = R"sh(answer
printf '{"method":"Page.screencastFrame","params":{"data":"/9j/2Q==","metadata":{"deviceWidth":8},"sessionId":3},"sessionId":"S"}\0' >&4
printf '{"method":"Page.screencastFrame","params":{"sessionId":4,"data":"/9j/2Q=="},"sessionId":"S"}\0' >&4
IFS= read -r -d '' r <&3
printf '{"id":2,"result":{"product":"Fake/1"}}\0' >&4
exec sleep 30)sh";
    EndRecorder ends;
    DevToolsConnection::Handlers handlers = recording(ends);
    std::mutex mutex;
    std::vector<std::string> events;
    handlers.on_event = [&](DevToolsEvent&& event) {
        std::lock_guard lock(mutex);
        // Joins session, params and picture with spaces. When the picture is empty the text ends
        // in a space, as the second expected string does.
        events.push_back(event.session_id + " " + json::dump(event.params) + " " + std::string(event.picture.data()));
    };
    auto connection = DevToolsConnection::open(fake_launch(body), std::move(handlers));
    ASSERT_TRUE(connection) << connection.error().to_string();
    watch_group((*connection)->pid());
    auto next = (*connection)->call("Browser.getVersion");
    ASSERT_TRUE(next) << next.error().message;
    (*connection)->close(0ms);
    std::lock_guard lock(mutex);
    // With "data" first in the params, the picture is handed over separately, its text unchanged,
    // and "data" is left as an empty string. With "sessionId" first, the picture stays inside the
    // params and `picture` is empty. A consumer has to cope with both forms.
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(S {"data":"","metadata":{"deviceWidth":8},"sessionId":3} /9j/2Q==)",
                          R"(S {"sessionId":4,"data":"/9j/2Q=="} )",
                      }));
}

TEST_F(ChromiumFaults, FailedStartsSayWhy) {
    struct Case {
        std::string name;
        std::string body;  // empty: the binary is missing
        std::string error;
    };
    // Exit code 21 is the one that gets an explanation added; code 1 is reported bare. `{dir}`
    // stands for the test's folder, whose path is known only at run time.
    const Case cases[] = {
        {"missing binary", "", "failed to start {dir}/missing-chromium: No such file or directory"},
        {"profile in use", "exit 21", "Chromium exited with code 21 (the profile is in use by another Chromium)"},
        {"pipes missing", "exit 1", "Chromium exited with code 1"},
        {"no answer", "exec sleep 30", "no answer to Browser.getVersion within 300 ms"},
        {"error answer",
         R"(IFS= read -r -d '' r <&3; printf '{"id":1,"error":{"code":-32601,"message":"nope"}}\0' >&4; exec sleep 30)",
         "Browser.getVersion failed: nope (-32601)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndRecorder ends;
        ChromiumLaunch launch = fake_launch(c.body);
        if (c.body.empty()) launch.binary = m_dir / "missing-chromium";
        // Kept short for the "no answer" case, which has to wait it out and whose message quotes
        // it.
        launch.start_timeout = 300ms;
        auto connection = DevToolsConnection::open(launch, recording(ends));
        ASSERT_FALSE(connection);
        std::string expected = c.error;
        // 5 is the length of `{dir}`.
        if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, m_dir.string());
        EXPECT_EQ(connection.error().to_string(),
                  "failed to start Chromium on " + launch.user_data_dir.string() + ": " + expected);
        // A start that fails is reported through the returned error alone. The end handler is for
        // connections that were opened, so it must stay silent here.
        EXPECT_TRUE(ends.take().empty());
    }
}

// Between the pipe's close and the reaping (at least the 500 ms Chromium is
// given to exit on its own) sends used to be refused with a bare "ended", so a
// start whose Chromium exited at once could lose the exit code.
TEST_F(ChromiumFaults, CommandsSentWhileTheEndIsComingGetItsReason) {
    const std::string reason = "the DevTools pipe closed while Chromium kept running";
    // Before the connection: its end answers into them.
    std::mutex mutex;
    std::vector<std::string> answers;
    EndRecorder ends;
    auto connection =
        DevToolsConnection::open(fake_launch(R"(answer; exec 3<&- 4>&-; exec sleep 30)"), recording(ends));
    ASSERT_TRUE(connection) << connection.error().to_string();
    watch_group((*connection)->pid());
    std::size_t taken = 0;
    // Starts out as a success so that the loop runs at least once.
    Result<std::int64_t> sent = std::int64_t{0};
    while (sent) {
        // Sends until the first refusal. Early commands may still be taken although the script has
        // closed its pipe, and their handlers get the reason later. The refused command must not
        // have its handler called, or the count at the end would not match.
        sent = (*connection)->send("Runtime.evaluate", nullptr, std::nullopt, [&](DevToolsResult r) {
            std::lock_guard lock(mutex);
            answers.push_back(r ? "answered" : r.error().message);
        });
        if (sent) ++taken;
        ::usleep(1000);
    }
    EXPECT_EQ(sent.error().to_string(), reason);
    // Pass-through messages take another way in and must be refused with the same reason, not with
    // a bare one.
    auto pass_through = (*connection)->send_pass_through(R"({"id":1000000,"method":"Page.reload"})");
    ASSERT_FALSE(pass_through);
    EXPECT_EQ(pass_through.error().to_string(), reason);
    // Waiting for the end comes before comparing: by then the commands taken must have been
    // answered.
    ASSERT_TRUE(eventually([&] { return (*connection)->ended(); }, 10s));
    // Each command taken was answered once, with the reason.
    std::lock_guard lock(mutex);
    // With 3 commands taken, this expects exactly 3 copies of the reason. A missing answer, a
    // double one or an "answered" would each break the equality.
    EXPECT_EQ(answers, std::vector<std::string>(taken, reason));
}

TEST_F(ChromiumFaults, AStartStillWaitingForItsFirstAnswerEndsWhenCancelled) {
    // A Chromium that never answers, under a start bound far longer than the
    // test: the engine's shutdown cancels the wait instead.
    EndRecorder ends;
    ChromiumLaunch launch = fake_launch("exec sleep 30");
    launch.start_timeout = 120s;
    int asked = 0;
    // The third argument is asked repeatedly during the wait. It says no the first time and yes
    // the second, so the count of 2 checked below shows both that the wait goes on after a no and
    // that it stops at the first yes.
    auto connection = DevToolsConnection::open(launch, recording(ends), [&asked] { return ++asked >= 2; });
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().to_string(), "failed to start Chromium on " + launch.user_data_dir.string() +
                                                  ": the engine shut down before Chromium answered");
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(ends.take().empty());
}

// Holds `target` as its tracer (so we cannot reap it once it dies) until
// let_go(); a process of its own, since a tracer must not be the parent.
class HoldingTracer {
public:
    // Two pipes connect the processes: over `ready` the child reports in one byte whether it
    // attached, and `hold` keeps it alive until the parent closes its end. On any failure
    // m_attached stays false, which the test takes as a reason to skip.
    explicit HoldingTracer(pid_t target) {
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(hold) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        m_pid = ::fork();
        // The child must close its own copy of the hold pipe's write end, or its read below would
        // never see end of file. It keeps to plain system calls and leaves with _exit, since the
        // program it was forked from may have other threads and has destructors that must not run
        // twice.
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            // PTRACE_SEIZE attaches without stopping the target, so Chromium goes on running as
            // before. While the tracer is attached, a dead target is not available to its parent's
            // wait.
            const char attached = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 1 : 0;
            (void)!::write(ready[1], &attached, 1);
            char ignored;
            // Blocks until let_go() closes the other end. Exiting then detaches the target.
            while (::read(hold[0], &ignored, 1) > 0) {}
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_hold = hold[1];
        char attached = 0;
        // Waits for the child's verdict, so the target is held before the constructor returns. The
        // parent has closed its own write end by now, so a child that died early gives end of file
        // here instead of a hang. After a failed fork the read is skipped.
        if (m_pid > 0 && ::read(ready[0], &attached, 1) == 1) m_attached = attached == 1;
        ::close(ready[0]);
    }
    ~HoldingTracer() { let_go(); }
    bool attached() const { return m_attached; }
    // The order matters: the tracer exits only once the pipe is closed, so waiting first would
    // block forever. Both members are reset, which makes a second call, such as the destructor's
    // after an explicit one, do nothing.
    void let_go() {
        if (m_hold >= 0) ::close(m_hold);
        m_hold = -1;
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_hold = -1;
    bool m_attached = false;
};

TEST_F(ChromiumFaults, AKilledChromiumThatCannotBeReapedInTimeIsReapedLater) {
    EndRecorder ends;
    auto connection = DevToolsConnection::open(fake_launch("answer; exec sleep 30"), recording(ends));
    ASSERT_TRUE(connection) << connection.error().to_string();
    watch_group((*connection)->pid());
    // Declared after the connection and so destroyed before it: even when an ASSERT ends the test
    // early, the tracer has let go by the time the connection is torn down.
    HoldingTracer tracer((*connection)->pid());
    if (!tracer.attached()) GTEST_SKIP() << "this system does not allow tracing";

    const auto asked = std::chrono::steady_clock::now();
    (*connection)->close(200ms);
    // The caller is not held up past the bound, and the end says how it went.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms + k_kill_reap_bound + 2s);
    // The end is already reported although the process has not been reaped. It names SIGKILL and
    // no exit code, without waiting for the zombie.
    auto recorded = ends.take();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].cause, ChromiumEndCause::Stopped);
    EXPECT_EQ(recorded[0].reason, "stopped (killed after the 200 ms grace)");
    EXPECT_EQ(recorded[0].signal, SIGKILL);
    EXPECT_EQ(recorded[0].exit_code, std::nullopt);
    // The unreaped process still counts as live and is also listed among those to be reaped late.
    // Both counts must fall once it is gone.
    EXPECT_EQ(live_chromium_processes(), 1);
    EXPECT_EQ(testing::chromium_processes_reaped_late(), 1);

    // Once the tracer lets go, the zombie is ours to reap, and it is.
    tracer.let_go();
    // The late count is checked right after the live count reaches zero, without a wait of its
    // own, so it must not lag behind.
    EXPECT_TRUE(eventually([] { return live_chromium_processes() == 0; }, 10s));
    EXPECT_EQ(testing::chromium_processes_reaped_late(), 0);
    EXPECT_TRUE(eventually([] { return testing::own_children() == 0; }, 10s));
}

TEST_F(ChromiumFaults, WritingToAClosedPipeGivesEpipeNotSigpipe) {
    // Test programs keep SIGPIPE's default action, which would end this one.
    struct sigaction previous {};
    // A null new action changes nothing and only reads the current one. If SIGPIPE were ignored
    // here, the test would pass without proving anything.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &previous), 0);
    ASSERT_EQ(previous.sa_handler, SIG_DFL);

    // The fake stops reading (closes fd 3) but keeps writing end open, so only
    // a write can notice.
    EndRecorder ends;
    auto connection =
        DevToolsConnection::open(fake_launch(R"(answer; IFS= read -r -d '' r <&3; exec 3<&-; exec sleep 30)"),
                                 recording(ends));
    ASSERT_TRUE(connection) << connection.error().to_string();
    watch_group((*connection)->pid());
    // The script reads one command before it closes its end, so the first send can succeed.
    // Sending is repeated until a write finds no reader left.
    Result<std::int64_t> sent = std::int64_t{0};
    ASSERT_TRUE(eventually(
        [&] {
            sent = (*connection)->send("Runtime.evaluate", Json{{"expression", "1"}}, std::nullopt, nullptr);
            return !sent.has_value();
        },
        10s));
    // A failed write leads to the same reason and the same Fault as an end of file on the reading
    // side.
    EXPECT_EQ(sent.error().to_string(), "the DevTools pipe closed while Chromium kept running");
    ASSERT_TRUE(eventually([&] { return (*connection)->ended(); }, 10s));
    auto recorded = ends.take();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].cause, ChromiumEndCause::Fault);
    EXPECT_EQ(recorded[0].reason, "the DevTools pipe closed while Chromium kept running");
}

TEST_F(ChromiumFaults, PendingRepliesAndTimeoutsAreAnswered) {
    // Reads everything, answers only getVersion.
    EndRecorder ends;
    auto connection =
        DevToolsConnection::open(fake_launch(R"(answer; while IFS= read -r -d '' r <&3; do :; done; exec sleep 30)"),
                                 recording(ends));
    ASSERT_TRUE(connection) << connection.error().to_string();
    watch_group((*connection)->pid());

    // Uses up id 2 even though no answer comes, so a late answer could not be mistaken for the
    // next command's.
    auto timed_out = (*connection)->call("Page.enable", nullptr, "S1", 50ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, DevToolsFailure::Timeout);

    // The sender can be used once and is moved into the handler, which therefore has to be
    // mutable.
    auto [tx, rx] = runtime::oneshot<DevToolsResult>();
    auto id = (*connection)->send("Page.enable", nullptr, std::nullopt, [tx = std::move(tx)](DevToolsResult r) mutable {
        (void)std::move(tx).send(r);
    });
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 3);  // getVersion was 1, the timed-out call 2
    ::kill(-(*connection)->pid(), SIGKILL);
    // Two layers: the outer check is that an answer arrived within 10 s, the inner one that this
    // answer is an error. The whole process group was killed, and the pending command is told the
    // signal, not merely that the pipe closed.
    auto answer = rx.wait_for(10s);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, DevToolsFailure::Ended);
    EXPECT_EQ(answer->error().message, "Chromium was killed by signal 9");
    ASSERT_TRUE(eventually([&] { return (*connection)->ended(); }, 10s));
    ASSERT_EQ(ends.take().size(), 1u);
}

TEST_F(ChromiumFaults, PassThroughMessagesAreCheckedBeforeSending) {
    EndRecorder ends;
    auto connection =
        DevToolsConnection::open(fake_launch(R"(answer; while IFS= read -r -d '' r <&3; do :; done; exec sleep 30)"),
                                 recording(ends));
    ASSERT_TRUE(connection) << connection.error().to_string();
    watch_group((*connection)->pid());
    struct Case {
        std::string text;
        std::optional<std::string> session;
        std::string error;  // empty: sent
    };
    // The ids sit on and just outside both bounds: 1000000 and 2147483647 pass, 999999 and
    // 2147483648 do not. The connection numbers its own commands from 1 up, so the lower bound
    // keeps the two ranges apart. A session may be given beside the text, but not when the text
    // already names one.
    const Case cases[] = {
        {R"({"id":1000000,"method":"Page.reload"})", std::nullopt, ""},
        {R"( {"id":2147483647,"method":"Page.reload","params":{}} )", "S1", ""},
        {R"({"id":999999,"method":"Page.reload"})", std::nullopt,
         "\"id\" must be an integer from 1000000 to 2147483647"},
        {R"({"id":2147483648,"method":"Page.reload"})", std::nullopt,
         "\"id\" must be an integer from 1000000 to 2147483647"},
        {R"({"id":1000000.5,"method":"Page.reload"})", std::nullopt,
         "\"id\" must be an integer from 1000000 to 2147483647"},
        {R"({"method":"Page.reload"})", std::nullopt, "\"id\" must be an integer from 1000000 to 2147483647"},
        {R"({"id":1000001,"method":7})", std::nullopt, "\"method\" must be a string"},
        {R"({"id":1000001,"method":"A","params":[]})", std::nullopt, "\"params\" must be an object"},
        {R"({"id":1000001,"method":"A","sessionId":"X"})", "S1", "it names a session of its own"},
        {R"([1000001])", std::nullopt, "a DevTools message that is not a JSON object"},
    };
    // One connection serves all the cases, so a refused message must leave it usable for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto sent = (*connection)->send_pass_through(c.text, c.session);
        if (c.error.empty()) {
            EXPECT_TRUE(sent) << sent.error().to_string();
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().to_string(), "invalid pass-through DevTools message: " + c.error);
        }
    }
    (*connection)->close(0ms);
    // close() must have reported the end by the time it returns. With a grace of 0 ms the reason
    // is plain "stopped", with no mention of a grace that ran out.
    auto recorded = ends.take();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].cause, ChromiumEndCause::Stopped);
    EXPECT_EQ(recorded[0].reason, "stopped");
}

TEST(ChromiumProfileLock, ParsesTheHolder) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
        pid_t pid;
    };
    // The last dash separates host from pid, so "my-box-7" gives host "my-box" and pid 7. An empty
    // host, a missing number, trailing letters and pid 0 are all refused. Where no host is
    // expected, the 0 is just a filler.
    const Case cases[] = {
        {"box-123", "box", 123},  {"my-box-7", "my-box", 7},    {"box", std::nullopt, 0},   {"box-", std::nullopt, 0},
        {"-12", std::nullopt, 0}, {"box-12x", std::nullopt, 0}, {"box-0", std::nullopt, 0}, {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto holder = parse_lock_holder(c.text);
        if (!c.host) {
            EXPECT_FALSE(holder);
            continue;
        }
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->host, *c.host);
        EXPECT_EQ(holder->pid, c.pid);
    }
}

// A process's /proc files fail to read once it has exited, as a folder fails
// to read as a file: both read as empty instead of throwing.
TEST_F(ChromiumFaults, ProcessFilesThatFailToReadAreEmptyAndReadsAreBounded) {
    const auto file = m_dir / "ten";
    {
        // The inner scope closes the stream, so the ten bytes are in the file before it is read.
        std::ofstream out(file, std::ios::binary);
        out << "0123456789";
    }
    struct Case {
        std::string name;
        std::filesystem::path path;
        std::size_t limit;
        std::string expected;
    };
    // The folder can be opened but not read, which is a different failure from the missing file. A
    // limit of 4 on ten bytes cuts the text to "0123" and is not an error.
    const Case cases[] = {
        {"missing", m_dir / "none", 64, ""},
        {"unreadable", m_dir, 64, ""},
        {"whole", file, 64, "0123456789"},
        {"bounded", file, 4, "0123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_proc_text(c.path, c.limit), c.expected);
    }
    // Files under /proc report a size of zero, so reading must go on to the end of the data and
    // not rely on the size.
    EXPECT_TRUE(read_proc_text("/proc/self/stat").starts_with(std::to_string(::getpid()) + " ("));
}

TEST_F(ChromiumFaults, AHeldLockWithoutAChromiumRefusesTheStart) {
    auto folder = profile("held");
    // The lock belongs to the open file, not to the process, so the attempt inside open()
    // conflicts with this one although both come from the same process.
    auto lock = take_profile_lock(folder, 0ms);
    ASSERT_TRUE(lock) << lock.error().to_string();
    ChromiumLaunch launch = fake_launch("answer; exec sleep 30");
    launch.user_data_dir = folder;
    auto refused = DevToolsConnection::open(launch, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "failed to start Chromium on " + folder.string() +
                                               ": the profile is in use by another Chromium (holder unknown)");
    // This process holds it: not an orphan, whatever its command line.
    ASSERT_TRUE(record_lock_holder(lock->get(), ::getpid()));
    refused = DevToolsConnection::open(launch, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "failed to start Chromium on " + folder.string() +
                                               ": the profile is in use by another Chromium (pid " +
                                               std::to_string(::getpid()) + ")");
    // Releasing the lock is enough for the next start to succeed, although the recorded pid is
    // that of a living process. The lock decides; the recorded holder serves to explain a refusal.
    lock->reset();
    EndRecorder ends;
    auto started = DevToolsConnection::open(launch, recording(ends));
    ASSERT_TRUE(started) << started.error().to_string();
    watch_group((*started)->pid());
    (*started)->close(0ms);
}

// A Chromium stopped during its start can be reaped while a helper it forked
// still holds the lock's copy as it dies: a start on the folder waits for the
// lock (within its bound) instead of refusing at once, and never signals the
// ended holder's number, which may be another process's by now.
TEST_F(ChromiumFaults, ALockLeftWithTheHelpersOfAnEndedChromiumIsWaitedForWithinItsBound) {
    struct Case {
        std::string name;
        std::chrono::milliseconds held_for;  // zero: until the end of the case
        std::chrono::milliseconds bound;
        bool taken;
    };
    const Case cases[] = {
        {"released while waited for", 300ms, 5000ms, true},
        {"held past the bound", 0ms, 300ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `c` refers into the array, so the subtraction gives its index and each case gets a
        // folder of its own.
        const auto folder = profile("ended-" + std::to_string(&c - cases));
        // An ended process's number names the holder.
        const pid_t ended = ::fork();
        if (ended == 0) ::_exit(0);
        ASSERT_GT(ended, 0);
        // Reaping the child frees its number, so the pid recorded below names a process that has
        // ended.
        ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
        {
            // The lock is released at the end of this scope while the recorded pid stays in the
            // file. The helper then holds a lock whose file names someone else.
            auto lock = take_profile_lock(folder, 0ms);
            ASSERT_TRUE(lock) << lock.error().to_string();
            ASSERT_TRUE(record_lock_holder(lock->get(), ended));
        }
        // The helper: takes the lock, says so, holds it a while.
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        // Built before the fork, so that the child does not have to allocate memory.
        const std::string path = (folder / k_profile_lock_file).string();
        const long held_us = static_cast<long>(c.held_for.count()) * 1000;
        const pid_t helper = ::fork();
        if (helper == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            // If the lock cannot be taken, the helper exits without writing its byte. The parent
            // then reads end of file and the test fails instead of hanging.
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            // 300 ms becomes 300000 microseconds, after which exiting closes the file and frees
            // the lock. Zero means the helper sleeps until it is killed.
            if (held_us > 0) {
                ::usleep(static_cast<useconds_t>(held_us));
                ::_exit(0);
            }
            ::pause();
            ::_exit(0);
        }
        ASSERT_GT(helper, 0);
        ::close(ready[1]);
        char byte = 0;
        // The byte is written after the lock is taken, so the attempt below cannot get in ahead of
        // the helper.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);

        const auto from = std::chrono::steady_clock::now();
        auto taken = take_profile_lock(folder, c.bound);
        const auto waited = std::chrono::steady_clock::now() - from;
        // The helper that holds without limit has to be killed first, or the waitpid below would
        // not return.
        if (!c.held_for.count()) ::kill(helper, SIGKILL);
        ASSERT_EQ(::waitpid(helper, nullptr, 0), helper);
        if (c.taken) {
            ASSERT_TRUE(taken) << taken.error().to_string();
        } else {
            ASSERT_FALSE(taken);
            EXPECT_EQ(taken.error().to_string(),
                      "the profile is in use by another Chromium (pid " + std::to_string(ended) + ")");
            // Proves that the refusal came after waiting the full 300 ms and not at once. The
            // message still names the ended holder, not the helper that really has the lock.
            EXPECT_GE(waited, c.bound);
        }
    }
}

}  // namespace
}  // namespace bc::platform::cef::chromium
