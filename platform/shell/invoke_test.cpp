/*
 * Exercises the shell's invoke path in widening steps: a resolver on its own, then an app built
 * with a handler and plugins, then the bridge host and the frontend sink on top of that app. A
 * call names a webview, a command and a payload, reaches a handler as an Invoke, and comes back as
 * an InvokeOutcome through a callback. Many of the tests share one handler that chooses its
 * behaviour by command name. InvokeTestApp creates the "main" window that calls use by default and
 * turns the callback into a return value.
 */
#include "platform/shell/invoke.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "context/permissions/permissions.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/bridge/bridge_host.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "platform/shell/stock_plugins.hpp"
#include "runtime/oneshot.hpp"

namespace bc::platform::shell {
namespace {

using Kind = InvokeOutcome::Kind;

// Collects the outcomes a callback receives, so a test can tell a missing answer from a doubled
// one by the size of the list. The callback holds a pointer to this object, which therefore has to
// stay in place and outlive the resolver it was given to.
struct InvokeTestOutcomes {
    std::vector<InvokeOutcome> seen;
    InvokeCallback callback() {
        return [this](InvokeOutcome outcome) { seen.push_back(std::move(outcome)); };
    }
};

TEST(ShellResolver, AnswersExactlyOnce) {
    struct Case {
        std::string name;
        std::function<bool(InvokeResolver&)> first;
        Kind kind;
        Json value;
    };
    const std::vector<Case> cases = {
        {"resolve",
         [](InvokeResolver& r) {
             // std::move is only a cast here: the resolver itself stays in the test's scope, which
             // lets the test ask the same object for a second answer afterwards.
             return std::move(r).resolve(Json{{"a", 1}});
         },
         Kind::Resolved, Json{{"a", 1}}},
        {"reject",
         [](InvokeResolver& r) {
             return std::move(r).reject(Json{{"code", 500}});
         },
         Kind::Rejected, Json{{"code", 500}}},
        {"reject message", [](InvokeResolver& r) { return std::move(r).reject_message("nope"); }, Kind::Rejected,
         Json("nope")},
        {"respond failure", [](InvokeResolver& r) { return std::move(r).respond(Result<Json>(fail("disk full"))); },
         Kind::Rejected, Json("disk full")},
        {"respond value", [](InvokeResolver& r) { return std::move(r).respond(Json(3)); }, Kind::Resolved, Json(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InvokeTestOutcomes outcomes;
        {
            // The inner block ends the resolver's life before the outcomes are counted, so a wrong
            // extra Dropped report from its destructor would show up as a second entry.
            InvokeResolver resolver = make_resolver("cmd", outcomes.callback());
            EXPECT_FALSE(resolver.is_answered());
            EXPECT_TRUE(c.first(resolver));
            // The resolver is used up: a second answer goes nowhere.
            EXPECT_FALSE(std::move(resolver).resolve(Json("again")));
            EXPECT_FALSE(std::move(resolver).reject(Json("again")));
        }
        ASSERT_EQ(outcomes.seen.size(), 1u);
        EXPECT_EQ(outcomes.seen[0].kind, c.kind);
        EXPECT_EQ(outcomes.seen[0].value, c.value);
    }
}

TEST(ShellResolver, DroppedUnansweredIsReportedOnceAndAnsweredIsNot) {
    InvokeTestOutcomes dropped;
    { InvokeResolver resolver = make_resolver("cmd", dropped.callback()); }
    // The block above destroys the resolver without an answer, and that destruction is what
    // produces the one outcome.
    ASSERT_EQ(dropped.seen.size(), 1u);
    EXPECT_EQ(dropped.seen[0].kind, Kind::Dropped);

    InvokeTestOutcomes moved;
    {
        InvokeResolver first = make_resolver("cmd", moved.callback());
        // The pending answer moves to the second resolver. Both objects are destroyed at the end
        // of the block, so a moved-from resolver that still reported would make two outcomes
        // instead of one.
        InvokeResolver second = std::move(first);
        EXPECT_TRUE(moved.seen.empty());
        EXPECT_TRUE(std::move(second).resolve(nullptr));
    }
    ASSERT_EQ(moved.seen.size(), 1u);
    EXPECT_EQ(moved.seen[0].kind, Kind::Resolved);
}

// Ready text reaches a Text caller as it is and a Tree caller parsed; either
// way the value is the one the text spells.
TEST(ShellResolver, ReadyTextIsPassedOnOrParsedByTheCallersForm) {
    TextWriter out;
    // The string mixes a quote, a backslash, a control character and a four-byte UTF-8 character,
    // so the writer's escaping has to agree with the parser and with json::dump for the
    // comparisons below to hold.
    out.begin_object().key("name").string("a\"b\\c\x01 \xF0\x9F\x98\x80").key("size").null().end_object();
    const JsonText text = *std::move(out).finish();
    const Json tree = Json{{"name", "a\"b\\c\x01 \xF0\x9F\x98\x80"}, {"size", nullptr}};

    InvokeTestOutcomes as_tree;
    // No form is given, so this caller gets a tree: the text is parsed into value, the text member
    // stays empty, and wire_text() has to write the same bytes again.
    EXPECT_TRUE(make_resolver("cmd", as_tree.callback()).resolve_text(text));
    ASSERT_EQ(as_tree.seen.size(), 1u);
    EXPECT_EQ(as_tree.seen[0].kind, Kind::Resolved);
    EXPECT_FALSE(as_tree.seen[0].text.has_value());
    EXPECT_EQ(as_tree.seen[0].value, tree);
    EXPECT_EQ(as_tree.seen[0].wire_text(), text.str());

    InvokeTestOutcomes as_text;
    EXPECT_TRUE(make_resolver("cmd", as_text.callback(), ReplyForm::Text).resolve_text(text));
    ASSERT_EQ(as_text.seen.size(), 1u);
    EXPECT_EQ(as_text.seen[0].kind, Kind::Resolved);
    ASSERT_TRUE(as_text.seen[0].text.has_value());
    EXPECT_EQ(as_text.seen[0].text->str(), text.str());
    // For a Text caller nothing is put into value; tree() is the way to the parsed form, so code
    // that reads value directly would see null here.
    EXPECT_EQ(as_text.seen[0].value, nullptr);
    EXPECT_EQ(as_text.seen[0].tree(), tree);
    EXPECT_EQ(as_text.seen[0].wire_text(), json::dump(tree));

    // A tree reply reaches a Text caller as a tree.
    InvokeTestOutcomes tree_to_text;
    // The form says what the caller can take, not what it will get: a reply given as a tree is not
    // turned into text for it.
    EXPECT_TRUE(make_resolver("cmd", tree_to_text.callback(), ReplyForm::Text).resolve(tree));
    ASSERT_EQ(tree_to_text.seen.size(), 1u);
    EXPECT_FALSE(tree_to_text.seen[0].text.has_value());
    EXPECT_EQ(tree_to_text.seen[0].value, tree);
}

// An app whose loop is not running: invokes do not need it.
struct InvokeTestApp {
    // Failures are reported with EXPECT because the ASSERT macros return from the enclosing
    // function and cannot be used in a constructor.
    explicit InvokeTestApp(InvokeHandler handler, std::vector<std::unique_ptr<Plugin>> plugins = {}) {
        Builder builder;
        builder.invoke_handler(std::move(handler));
        for (auto& plugin : plugins) builder.plugin(std::move(plugin));
        // The authority is what lets plugin commands be checked at all; an app built with an empty
        // context rejects them, as a later test shows.
        auto built = builder.build(AppContext{.authority = context::permission_producer()});
        EXPECT_TRUE(built);
        app.emplace(std::move(*built));
        WindowConfig config;
        config.label = "main";
        EXPECT_TRUE(handle().create_window(config));
    }
    const AppHandle& handle() const { return app->handle(); }

    // Sends one call and waits for its outcome, so asynchronous commands can be tested like plain
    // function calls. When nothing arrives within ten seconds the expectation fails and a default
    // outcome is returned, which lets the test go on to its next check.
    InvokeOutcome call(std::string command, InvokeBody payload = Json::object(), std::string webview = "main") {
        auto [tx, rx] = runtime::oneshot<InvokeOutcome>();
        // The sender is moved into the callback, so an answer that comes after the wait has given
        // up touches nothing on this function's stack.
        handle().invoke({std::move(webview), std::move(command), std::move(payload)},
                        [tx = std::move(tx)](InvokeOutcome outcome) mutable { (void)std::move(tx).send(outcome); });
        auto outcome = rx.wait_for(std::chrono::seconds(10));
        EXPECT_TRUE(outcome.has_value());
        return outcome ? *outcome : InvokeOutcome{};
    }

    // Optional because the App only exists once the constructor body has run the builder.
    std::optional<App> app;
};

struct InvokeTestState {
    int value = 41;
};

// A handler written the way the dispatcher's arms are.
bool invoke_test_handler(Invoke call) {
    // The return value tells whether the command name is known, not whether the call succeeded, so
    // the branches that reject an argument return true as well.
    if (call.command() == "echo_text") {
        auto text = call.arg<std::string>("text");
        // The comma operator throws away the bool from reject_message and returns true: the
        // command was found and has been answered.
        if (!text) return std::move(call.resolver).reject_message(text.error().to_string()), true;
        // Two layers: the outer result fails on a value of the wrong type or range, while the
        // inner optional is merely empty when the key is missing or null. An empty one is echoed
        // as -1, so {"text":"hi"} gives {"text":"hi","count":-1}.
        auto count = call.arg<std::optional<std::int32_t>>("count");
        if (!count) return std::move(call.resolver).reject_message(count.error().to_string()), true;
        std::move(call.resolver).resolve(Json{{"text", *text}, {"count", count->value_or(-1)}});
        return true;
    }
    if (call.command() == "read_state") {
        auto state = call.state<InvokeTestState>("state");
        if (!state) return std::move(call.resolver).reject_message(state.error().to_string()), true;
        std::move(call.resolver).resolve(state->get().value);
        return true;
    }
    if (call.command() == "read_unmanaged") {
        // No test manages a std::vector<int>, so this lookup takes the error branch; "dbState" is
        // the field name that appears in the message.
        auto state = call.state<std::vector<int>>("dbState");
        if (!state) return std::move(call.resolver).reject_message(state.error().to_string()), true;
        std::move(call.resolver).resolve(nullptr);
        return true;
    }
    if (call.command() == "caller") {
        std::move(call.resolver).resolve(Json{call.webview().label(), call.webview().window_label()});
        return true;
    }
    if (call.command() == "forgets") {
        return true;  // known, but drops the call
    }
    if (call.command() == "ready_text") {
        auto text = call.arg<std::string>("text");
        if (!text) return std::move(call.resolver).reject_message(text.error().to_string()), true;
        // Writes {"text":...,"n":[1,null]} directly as text, without building a tree first. Keys
        // and values have to alternate in the order they are to appear.
        TextWriter out;
        out.begin_object()
            .key("text")
            .string(*text)
            .key("n")
            .begin_array()
            .number(std::uint64_t{1})
            .null()
            .end_array()
            .end_object();
        std::move(call.resolver).resolve_text(*std::move(out).finish());
        return true;
    }
    if (call.command() == "throws") {
        // Thrown with the call still unanswered; the caller sees a rejection that carries the
        // exception's message, "command throws failed: boom".
        throw std::runtime_error("boom");
    }
    if (call.command() == "slow_async") {
        // The handle is copied out first because the next statement moves the whole call away, and
        // respond_async is called on that handle.
        const AppHandle app = call.app();
        // The task owns the call from here on and answers through its resolver, since it has no
        // return value. Arguments are read inside the task, so a missing "n" is rejected from
        // there too.
        app.respond_async(std::move(call), [](Invoke task) {
            auto n = task.arg<std::int32_t>("n");
            if (!n) {
                std::move(task.resolver).reject_message(n.error().to_string());
                return;
            }
            std::move(task.resolver).resolve(*n * 2);
        });
        return true;
    }
    // The shell turns false into "Command ... not found", so the caller of an unknown command sees
    // a rejection rather than a Dropped outcome.
    return false;  // unknown: dropped unanswered
}

TEST(ShellInvoke, ArgumentsAreReadWithTheReadersTexts) {
    InvokeTestApp app(invoke_test_handler);
    struct Case {
        std::string name;
        InvokeBody payload;
        Kind kind;
        Json value;
    };
    // The handler reads text before count, so the message names the first argument that fails. An
    // array payload counts as lacking the key, while null is absence for the optional count but a
    // type error for the required text. 4294967296 is 2^32: cut to 32 bits it would pass as 0, so
    // it has to be refused by range.
    const std::vector<Case> cases = {
        {"all present", Json{{"text", "hi"}, {"count", 3}}, Kind::Resolved, Json{{"text", "hi"}, {"count", 3}}},
        {"extra key ignored", Json{{"text", "hi"}, {"other", true}}, Kind::Resolved,
         Json{{"text", "hi"}, {"count", -1}}},
        {"optional null", Json{{"text", "hi"}, {"count", nullptr}}, Kind::Resolved,
         Json{{"text", "hi"}, {"count", -1}}},
        {"required missing", Json::object(), Kind::Rejected,
         Json("invalid args `text` for command `echo_text`: command echo_text missing required key text")},
        {"payload not an object", Json::array(), Kind::Rejected,
         Json("invalid args `text` for command `echo_text`: command echo_text missing required key text")},
        {"required null", Json{{"text", nullptr}}, Kind::Rejected,
         Json("invalid args `text` for command `echo_text`: invalid type: null, expected a string")},
        {"wrong type", Json{{"text", 5}}, Kind::Rejected,
         Json("invalid args `text` for command `echo_text`: invalid type: integer `5`, expected a string")},
        {"optional out of range", Json{{"text", "x"}, {"count", 4294967296}}, Kind::Rejected,
         Json("invalid args `count` for command `echo_text`: invalid value: integer `4294967296`, expected i32")},
        {"bytes payload", RawBytes{{1, 2, 3}}, Kind::Rejected,
         Json("invalid args `text` for command `echo_text`: command echo_text expected a value for key text but "
              "the IPC call used a bytes payload")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InvokeOutcome outcome = app.call("echo_text", c.payload);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.value, c.value);
    }
}

TEST(ShellInvoke, ManagedStateAndTheMissingStateText) {
    InvokeTestApp app(invoke_test_handler);
    // State is looked up by type, and it can still be added after the app is built, as long as
    // that happens before the command asks for it.
    app.handle().manage(InvokeTestState{});
    const InvokeOutcome managed = app.call("read_state");
    EXPECT_EQ(managed.kind, Kind::Resolved);
    EXPECT_EQ(managed.value, Json(41));

    const InvokeOutcome missing = app.call("read_unmanaged");
    EXPECT_EQ(missing.kind, Kind::Rejected);
    EXPECT_EQ(missing.value, Json("state not managed for field `dbState` on command `read_unmanaged`. You must "
                                  "call `.manage()` before using this command"));
}

TEST(ShellInvoke, NamesTheShellCannotPlace) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(os_plugin());
    plugins.push_back(log_plugin());
    InvokeTestApp app(invoke_test_handler, std::move(plugins));
    struct Case {
        std::string command;
        std::string webview;
        Json error;
    };
    // Plugin names pass the permission table first and the list of built plugins second, which is
    // why window and nope fail with different texts. Other names go to the handler, whose
    // comparison is exact, so "Caller" does not match "caller". The "ghost" row uses a command
    // that exists, leaving the webview label as the only thing that can fail.
    const std::vector<Case> cases = {
        {"no_such_command", "main", Json("Command no_such_command not found")},
        {"Caller", "main", Json("Command Caller not found")},
        // Permitted, but no window plugin is built.
        {"plugin:window|set_size", "main", Json("plugin window not found")},
        // The table is asked first: a name without a grant says nothing more.
        {"plugin:nope|x", "main", Json("Command plugin:nope|x not allowed by ACL")},
        {"plugin:os|nope", "main", Json("Command plugin:os|nope not allowed by ACL")},
        // The log plugin's slot is empty until the logging set-up fills it.
        {"plugin:log|log", "main", Json("Command plugin:log|log not found")},
        {"caller", "ghost", Json("webview not found")},
        {"throws", "main", Json("command throws failed: boom")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const InvokeOutcome outcome = app.call(c.command, Json::object(), c.webview);
        EXPECT_EQ(outcome.kind, Kind::Rejected);
        EXPECT_EQ(outcome.value, c.error);
    }
}

TEST(ShellInvoke, AShellWithoutPermissionProducerRefusesPluginCallsOnly) {
    Builder builder;
    builder.invoke_handler(invoke_test_handler);
    builder.plugin(os_plugin());
    // Building without an authority succeeds; the lack of one only shows when a plugin command is
    // called.
    auto built = builder.build({});
    ASSERT_TRUE(built) << built.error().to_string();
    WindowConfig config;
    config.label = "main";
    ASSERT_TRUE(built->handle().create_window(config));
    const auto call = [&](std::string command) {
        std::optional<InvokeOutcome> seen;
        // The callback writes to a local variable and nobody waits, so this helper suits only
        // commands that are answered before invoke returns. A command such as slow_async needs
        // InvokeTestApp::call instead.
        built->handle().invoke({"main", std::move(command), Json::object()},
                               [&seen](InvokeOutcome outcome) { seen = std::move(outcome); });
        return seen.value_or(InvokeOutcome{});
    };
    const InvokeOutcome plugin = call("plugin:os|platform");
    EXPECT_EQ(plugin.kind, Kind::Rejected);
    EXPECT_EQ(plugin.value, Json("runtime authority has neither resolved data nor a builder"));
    // The app's own commands are not put to the authority, so this one is answered in the same app
    // that has just refused the plugin call.
    const InvokeOutcome own = call("caller");
    EXPECT_EQ(own.kind, Kind::Resolved);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(own.value, (Json{"main", "main"}));
}

TEST(ShellInvoke, PluginCommandsCallerAndDroppedCalls) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(os_plugin());
    InvokeTestApp app(invoke_test_handler, std::move(plugins));

    // These answers describe a Linux system, so the test is tied to that platform.
    const std::pair<const char*, const char*> answers[] = {
        {"plugin:os|platform", "linux"},
        {"plugin:os|os_type", "linux"},
        {"plugin:os|family", "unix"},
        {"plugin:os|exe_extension", ""},
    };
    for (const auto& [command, answer] : answers) {
        SCOPED_TRACE(command);
        const InvokeOutcome outcome = app.call(command);
        EXPECT_EQ(outcome.kind, Kind::Resolved);
        EXPECT_EQ(outcome.value, Json(answer));
    }

    const InvokeOutcome caller = app.call("caller");
    EXPECT_EQ(caller.value, (Json{"main", "main"}));

    // The handler claimed the command but let the call go, and the caller is told so by a kind of
    // its own instead of waiting for ever.
    const InvokeOutcome forgotten = app.call("forgets");
    EXPECT_EQ(forgotten.kind, Kind::Dropped);
}

TEST(ShellInvoke, AsynchronousCommandsAnswerFromTheRuntime) {
    InvokeTestApp app(invoke_test_handler);
    const InvokeOutcome doubled = app.call("slow_async", Json{{"n", 21}});
    EXPECT_EQ(doubled.kind, Kind::Resolved);
    EXPECT_EQ(doubled.value, Json(42));
    const InvokeOutcome missing = app.call("slow_async", Json::object());
    EXPECT_EQ(missing.kind, Kind::Rejected);
    EXPECT_EQ(missing.value,
              Json("invalid args `n` for command `slow_async`: command slow_async missing required key n"));
}

TEST(ShellInvoke, ACallCountsInFlightUntilItIsAnsweredOrLetGo) {
    // Declared before the app so that it is destroyed after it: the handler inside the app keeps a
    // reference to this variable.
    std::optional<Invoke> held;
    InvokeTestApp app([&held](Invoke call) {
        if (call.command() == "hold") {
            // Moving the call out of the handler keeps it in flight after the handler has
            // returned, which makes the count below predictable.
            held.emplace(std::move(call));
            return true;
        }
        return invoke_test_handler(std::move(call));
    });
    struct Case {
        const char* name;
        bool answer;
        Kind kind;
    };
    for (const Case c : {Case{"answered", true, Kind::Resolved}, Case{"let go unanswered", false, Kind::Dropped}}) {
        SCOPED_TRACE(c.name);
        InvokeTestOutcomes outcomes;
        app.handle().invoke({"main", "hold"}, outcomes.callback());
        ASSERT_TRUE(held);
        EXPECT_EQ(app.handle().calls_in_flight(), 1u);
        if (c.answer) {
            EXPECT_TRUE(std::move(held->resolver).resolve(nullptr));
            // The answer is out and its slot released, though the message is still held.
            EXPECT_EQ(app.handle().calls_in_flight(), 0u);
        }
        // Destroys the held call. In the unanswered case this reports Dropped and frees the slot;
        // in the answered case it must add neither an outcome nor a second release. It has to
        // happen before outcomes goes out of scope, because the resolver's callback writes there.
        held.reset();
        EXPECT_EQ(app.handle().calls_in_flight(), 0u);
        ASSERT_EQ(outcomes.seen.size(), 1u);
        EXPECT_EQ(outcomes.seen[0].kind, c.kind);
    }
    // Answered at once, or refused by the shell: nothing stays.
    EXPECT_EQ(app.call("caller").kind, Kind::Resolved);
    EXPECT_EQ(app.call("no_such_command").kind, Kind::Rejected);
    EXPECT_EQ(app.call("slow_async", Json{{"n", 1}}).kind, Kind::Resolved);
    // Polls for at most 2000 times 10 ms, about 20 seconds, and stops as soon as the count reaches
    // zero.
    for (int i = 0; i < 2000 && app.handle().calls_in_flight() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the shell lets go after the handler returned
    }
    EXPECT_EQ(app.handle().calls_in_flight(), 0u);
}

TEST(ShellInvoke, ChannelArguments) {
    // The frames and their mutex come before the app because the sink installed in it refers to
    // both.
    std::vector<std::pair<std::string, Json>> frames;
    std::mutex frames_mutex;
    InvokeTestApp app([](Invoke call) {
        auto channel = call.channel("onEvent");
        if (!channel) {
            std::move(call.resolver).reject_message(channel.error().to_string());
            return true;
        }
        // Both frames are sent before the call is answered, so they are complete once app.call
        // returns and the test can read them without the lock.
        EXPECT_TRUE(channel->send(Json{{"step", 1}}));
        EXPECT_TRUE(channel->send(Json{{"step", 2}}));
        std::move(call.resolver).resolve(channel->id());
        return true;
    });
    FrontendSink sink;
    sink.channel = [&](const Webview& target, std::uint32_t channel, const Json& data) -> Result<void> {
        std::lock_guard lock(frames_mutex);
        frames.emplace_back(target.label(), Json{{"channel", channel}, {"data", data}});
        return {};
    };
    // Installed before the first call, since the handler sends its frames while that call is
    // running.
    app.handle().set_frontend_sink(std::move(sink));

    const InvokeOutcome ok = app.call("stream", Json{{"onEvent", "__CHANNEL__:17"}});
    EXPECT_EQ(ok.kind, Kind::Resolved);
    EXPECT_EQ(ok.value, Json(17));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, "main");
    EXPECT_EQ(json::dump(frames[0].second), R"({"channel":17,"data":{"step":1}})");
    EXPECT_EQ(json::dump(frames[1].second), R"({"channel":17,"data":{"step":2}})");

    struct Case {
        Json value;
        std::string error;
    };
    // The first four values are strings that fail the channel format: no prefix, no digits, a
    // letter, and an id above 4294967295, the largest the sink's 32-bit parameter can hold. The
    // number 17 is not a string at all, so it fails earlier, with the argument reader's message.
    const std::vector<Case> bad = {
        {"17", "invalid channel value `17`, expected a string in the `__CHANNEL__:ID` format"},
        {"__CHANNEL__:", "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
        {"__CHANNEL__:x1", "invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` format"},
        {"__CHANNEL__:99999999999",
         "invalid channel value `__CHANNEL__:99999999999`, expected a string in the `__CHANNEL__:ID` format"},
        {17, "invalid args `onEvent` for command `stream`: invalid type: integer `17`, expected a string"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.error);
        const InvokeOutcome outcome = app.call("stream", Json{{"onEvent", c.value}});
        EXPECT_EQ(outcome.kind, Kind::Rejected);
        EXPECT_EQ(outcome.value, Json(c.error));
    }
}

TEST(ShellBridgeHost, TokensInvokesAssetsAndScripts) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(
        make_plugin({"app-bootstrap", "window.__BRINDLECOURT_LOG_LEVEL__ = \"info\";", nullptr, nullptr}));
    plugins.push_back(make_plugin({"quiet", "", nullptr, nullptr}));
    plugins.push_back(make_plugin({"second", "window.second = 1;", nullptr, nullptr}));
    InvokeTestApp app(invoke_test_handler, std::move(plugins));
    // A second window beside "main" shows that the identity follows the token and does not fall
    // back to the default window.
    WindowConfig files;
    files.label = "files";
    ASSERT_TRUE(app.handle().create_window(files));
    auto host = make_bridge_host(app.handle());

    const std::string token = app.handle().webview("files")->token();
    const auto identity = host->identity_for_token(token);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->window_label, "files");
    EXPECT_EQ(identity->webview_label, "files");
    // A token has to match as a whole; with its first character missing it yields no identity.
    EXPECT_FALSE(host->identity_for_token(token.substr(1)));

    std::vector<bridge::InvokeReply> replies;
    // The three calls cover an answer, a dropped call and an unknown name. A bridge reply has only
    // an ok flag, so the dropped call arrives as a failure with a text of its own.
    host->invoke(*identity, "caller", Json::object(), [&](bridge::InvokeReply reply) { replies.push_back(reply); });
    host->invoke(*identity, "forgets", Json::object(), [&](bridge::InvokeReply reply) { replies.push_back(reply); });
    host->invoke(*identity, "missing", Json::object(), [&](bridge::InvokeReply reply) { replies.push_back(reply); });
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_TRUE(replies[0].ok);
    EXPECT_EQ(replies[0].value, (Json{"files", "files"}));
    EXPECT_FALSE(replies[1].ok);
    EXPECT_EQ(replies[1].value, Json("command forgets ended without an answer"));
    EXPECT_FALSE(replies[2].ok);
    EXPECT_EQ(replies[2].value, Json("Command missing not found"));

    const auto page = host->asset(*identity, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
    EXPECT_NE(page->bytes.find("<title>Brindlecourt</title>"), std::string::npos);
    EXPECT_FALSE(host->asset(*identity, "../secret"));
    EXPECT_FALSE(host->asset(*identity, "nothing-here.js"));

    // The scripts are joined by a newline in the order in which the plugins were added.
    EXPECT_EQ(host->init_script(*identity), "window.__BRINDLECOURT_LOG_LEVEL__ = \"info\";\nwindow.second = 1;");
}

// A reply written as ready text reaches the bridge as that text, and the
// frames built from it are those of the same value as a tree.
TEST(ShellBridgeHost, ReadyTextRepliesReachTheBridgeUnchanged) {
    InvokeTestApp app(invoke_test_handler);
    auto host = make_bridge_host(app.handle());
    const auto identity = host->identity_for_token(app.handle().webview("main")->token());
    ASSERT_TRUE(identity);
    // The space after \x1f is needed: a hex escape takes every hex digit that follows, so "caf"
    // would be read as part of it. The last two bytes begin a three-byte UTF-8 sequence that is
    // never finished.
    const std::string odd = "q\"uote \\ \t\x1f caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82";
    std::vector<bridge::InvokeReply> replies;
    host->invoke(*identity, "ready_text", Json{{"text", odd}},
                 [&](bridge::InvokeReply reply) { replies.push_back(reply); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok);
    ASSERT_TRUE(replies[0].text.has_value());
    const Json tree = Json{{"text", odd}, {"n", Json{1, nullptr}}};
    // The text writer and json::dump have to agree byte for byte, including on how they replace
    // the unfinished sequence at the end.
    EXPECT_EQ(replies[0].text->str(), json::dump(tree));
    EXPECT_EQ(bridge::wire::reply_frame(5, replies[0]), bridge::wire::reply_frame(5, bridge::InvokeReply{true, tree}));
    EXPECT_EQ(bridge::wire::reply_body(replies[0]), bridge::wire::reply_body(bridge::InvokeReply{true, tree}));

    // An in-process caller gets the value the page would read (the cut
    // sequence replaced, as on the wire).
    const InvokeOutcome outcome = app.call("ready_text", Json{{"text", odd}});
    EXPECT_EQ(outcome.kind, Kind::Resolved);
    // The dumps are compared because the trees differ: this one still holds the two raw bytes,
    // while the outcome holds their replacement.
    EXPECT_EQ(json::dump(outcome.value), json::dump(tree));
    // The two cut bytes together become a single U+FFFD, written EF BF BD, not one for each byte.
    EXPECT_EQ(outcome.value["text"], Json(odd.substr(0, odd.size() - 2) + "\xEF\xBF\xBD"));
}

// Records what the shell hands to the bridge server.
struct InvokeTestBridgeServer {
    // One list for all three kinds of call, so the test also checks the order between them.
    std::vector<std::string> calls;
    std::size_t push_event(std::string_view label, std::string_view event, const Json& payload) {
        calls.push_back(fmt::format("event {} {} {}", label, event, json::dump(payload)));
        return 1;
    }
    std::size_t push_channel(std::string_view label, std::uint64_t channel, const Json& data) {
        calls.push_back(fmt::format("channel {} {} {}", label, channel, json::dump(data)));
        return 1;
    }
    std::size_t disconnect_webview(std::string_view label) {
        calls.push_back(fmt::format("disconnect {}", label));
        return 1;
    }
};

TEST(ShellBridgeHost, SinkCarriesEventsChannelsAndDestroyedWebviews) {
    InvokeTestApp app([](Invoke call) {
        auto channel = call.channel("onProgress");
        EXPECT_TRUE(channel);
        EXPECT_TRUE(channel->send(Json{{"done", true}}));
        std::move(call.resolver).resolve(nullptr);
        return true;
    });
    WindowConfig files;
    files.label = "files";
    ASSERT_TRUE(app.handle().create_window(files));
    InvokeTestBridgeServer server;
    // The test server has no base class: bridge_sink accepts it for its three member functions, so
    // their names and parameters have to fit what the sink calls.
    app.handle().set_frontend_sink(bridge_sink(server));

    ASSERT_TRUE(app.handle().emit_to("files", "search-progress-event", Json{{"step", 1}}));
    EXPECT_EQ(app.call("copy", Json{{"onProgress", "__CHANNEL__:3"}}).kind, Kind::Resolved);
    // The disconnect is expected as soon as close() returns, without the app's loop running. The
    // channel entry before it says "main" because app.call uses that webview by default.
    ASSERT_TRUE(app.handle().window("files")->close());
    EXPECT_EQ(server.calls, (std::vector<std::string>{
                                R"(event files search-progress-event {"step":1})",
                                R"(channel main 3 {"done":true})",
                                "disconnect files",
                            }));
}

}  // namespace
}  // namespace bc::platform::shell
