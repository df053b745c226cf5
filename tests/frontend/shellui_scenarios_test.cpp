// The shell in the real browser over the real executable: the tutorial on a
// first start, its skip kept across a reload and its restart, the machine's
// state in the header as the core reads it, and the volume both ways with a
// sound server of the test's own.
#include "platform/os/audio/testing/pulse_bed.hpp"
#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

// Both drive calls use one process and one database, so the restart half works on the rows the
// skip half left behind and the two cannot be swapped.
TEST_F(FrontendScenarios, TheTutorialShowsOnAFirstStartAndItsSkipIsKeptAcrossAReload) {
    AppProcess app(m_home / "app");
    // An ASSERT that fails inside a helper only returns from that helper. The wrapper is what ends
    // the test here, before later lines talk to an application that did not start.
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    // A row written elsewhere (server sync, an older build) under a key the
    // tutorial does not know, with markup in it: neither shown nor run.
    auto conn = app.database();
    ASSERT_TRUE(conn) << conn.error().to_string();
    // The NULL user_id files the row under the same missing owner as the tutorial's own rows. If
    // its key were written into the page as HTML, the broken image would run its handler and set
    // window.__pwned to 7, which the check for a null "pwned" below would catch.
    ASSERT_TRUE(
        conn->execute_batch("INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision) VALUES "
                            "(gen_random_uuid(), NULL, 'step:<img src=x onerror=window.__pwned=7>', 3)"));
    const Json result = drive("tutorialSkip", app, seed_ids(), m_home);
    expect_clean_pages(result);
    const Json& t = result["tutorialSkip"];
    ASSERT_TRUE(t.is_object()) << result.dump(2);
    EXPECT_EQ(t["first"],
              (Json{{"step", "welcome"}, {"count", "Getting started · 1 of 4"}, {"title", "Welcome to Brindlecourt"}}));
    EXPECT_EQ(
        t["second"],
        (Json{{"step", "contexts"}, {"count", "Getting started · 2 of 4"}, {"title", "Switch between contexts"}}));
    EXPECT_EQ(t["secondField"], (Json{{"says", true}, {"above", true}}));
    EXPECT_EQ(t["low"], Json::array());
    EXPECT_EQ(t["asked"], (Json{{"text", "Skip the tutorial? It will not show again; Diagnostics can start it over."},
                                {"buttons", {"Keep going", "Skip tutorial"}}}));
    EXPECT_EQ(t["dialogLow"], Json::array());
    // Answering the question with a refusal must change nothing: the same second step is still on
    // show.
    EXPECT_EQ(t["keptOnCancel"], t["second"]);
    EXPECT_EQ(t["snack"], "Tutorial skipped. Diagnostics can start it again.");
    // The whole list is compared, so an extra call, another order or an error reply fails. The
    // skip comes on the second step, hence welcome is reported complete and contexts is not.
    EXPECT_EQ(t["sent"],
              (Json{{{"name", "tutorial.completeSteps"},
                     {"args", {{"expectedOwnerId", nullptr}, {"steps", {{{"stepKey", "welcome"}, {"revision", 1}}}}}},
                     {"reply", {{"ok", nullptr}}}},
                    {{"name", "tutorial.setEnabled"},
                     {"args", {{"expectedOwnerId", nullptr}, {"enabled", false}}},
                     {"reply", {{"ok", nullptr}}}}}))
        << t.dump(2);
    // From the first "Next" on: each step's end before the next one's start.
    EXPECT_EQ(t["captured"],
              (Json{"tutorial_step_finished", "tutorial_step_started", "tutorial_step_finished", "tutorial_toggled"}));
    EXPECT_EQ(t["afterReload"], nullptr) << "a skipped tutorial stays away";
    EXPECT_EQ(t["pwned"], nullptr);
    // Progress and the on/off switch are separate rows: settings carries enabled, step:welcome
    // carries the revision, and the other column is null in each. The LIKE filter keeps the
    // planted row out, and ORDER BY makes the compared text stable.
    EXPECT_EQ(sql(app,
                  "SELECT state_key, completed_revision, enabled FROM user_tutorial_state WHERE user_id IS NULL "
                  "AND deleted = false AND state_key NOT LIKE 'step:<%' ORDER BY state_key"),
              R"([{"completed_revision":null,"enabled":false,"state_key":"settings"},)"
              R"({"completed_revision":1,"enabled":null,"state_key":"step:welcome"}])");

    // Diagnostics starts it over: the owner's progress goes, the foreign row with it.
    const Json again = drive("tutorialRestart", app, seed_ids(), m_home);
    expect_clean_pages(again);
    const Json& r = again["tutorialRestart"];
    ASSERT_TRUE(r.is_object()) << again.dump(2);
    // Welcome is offered again although its completion had been stored, so the restart has to
    // clear progress and not merely switch the tutorial on.
    EXPECT_EQ(r["restarted"], t["first"]);
    EXPECT_EQ(r["said"], "The tutorial starts again in the sidebar.");
    // Unlike the query above, this one filters neither key nor owner, so the planted row counts
    // too. The settings row must also be gone: the tutorial shows because no row turns it off.
    EXPECT_EQ(sql(app, "SELECT count(*) AS live FROM user_tutorial_state WHERE deleted = false"), R"([{"live":0}])");
}

TEST_F(FrontendScenarios, TheHeaderShowsTheNetworkAndThePowerAsTheCoreReadsThem) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    // What the page must say is what the core answers on this machine.
    auto network = bc::json::parse(app.invoke("get_wifi_signal", "{}"));
    auto energy = bc::json::parse(app.invoke("get_battery_status", "{}"));
    auto audio = bc::json::parse(app.invoke("get_audio_state_command", "{}"));
    ASSERT_TRUE(network && energy && audio);
    // Audio is not required to answer "ok" here; the volume check below depends on which answer it
    // gave.
    ASSERT_TRUE((*network).contains("ok") && (*energy).contains("ok")) << network->dump() << energy->dump();
    const Json& n = (*network)["ok"];
    const Json& e = (*energy)["ok"];
    const bool online = n["isNetworkAvailable"];
    // The order matters: offline wins whatever the network type says, and Wi-Fi with a numeric
    // signal is tried before Wi-Fi without one. A signal of 63.6 gives "signal 64%", a null signal
    // plain "Online over Wi-Fi".
    const std::string title = !online                          ? "No network: changes wait until it is back"
                              : n["networkType"] == "ethernet" ? "Online over a network cable"
                              : n["networkType"] == "wifi" && n["signal"].is_number()
                                  ? fmt::format("Online over Wi-Fi, signal {}%", std::lround(n["signal"].get<double>()))
                              : n["networkType"] == "wifi" ? "Online over Wi-Fi"
                                                           : "Online";
    // The percentage is read only when the type is not cable. At 12.4 and not charging this gives
    // "Battery 12%" and "low"; while charging, "Battery 12%, charging" and "charging". The limit
    // applies before rounding, so 15.3 reads 15% but is still "battery".
    const Json battery = e["type"] == "cable"
                             ? Json{{"text", "Plugged in"}, {"state", "cable"}}
                             : Json{{"text", fmt::format("Battery {}%{}", std::lround(e["percent"].get<double>()),
                                                         e["isCharging"].get<bool>() ? ", charging" : "")},
                                    {"state", e["isCharging"].get<bool>()        ? "charging"
                                              : e["percent"].get<double>() <= 15 ? "low"
                                                                                 : "battery"}};

    const Json result = drive("systemState", app, seed_ids(), m_home);
    expect_clean_pages(result);
    const Json& s = result["systemState"];
    ASSERT_TRUE(s.is_object()) << result.dump(2);
    EXPECT_EQ(
        s["network"],
        (Json{{"text", online ? "Online" : "Offline"}, {"title", title}, {"state", online ? "online" : "offline"}}));
    EXPECT_EQ(s["battery"], battery);
    EXPECT_EQ(s["volume"], (*audio).contains("ok")) << audio->dump();
    // This build has no release key: nothing to offer, nothing to check.
    EXPECT_EQ(s["update"], "This build does not update itself.");
    EXPECT_EQ(s["check"], false);
    EXPECT_EQ(s["notice"], false);
    EXPECT_EQ(s["accountInHeader"], true);
    EXPECT_EQ(s["low"], Json::array());
}

TEST_F(FrontendScenarios, TheVolumeSetInTheHeaderReachesTheSoundServerAndAChangeThereShowsInTheHeader) {
    namespace audio_testing = bc::platform::os::audio::testing;
    // A machine without what the sound server needs reports the test as skipped, with the reason,
    // and not as failed.
    if (const std::string missing = audio_testing::PulseBed::missing(); !missing.empty()) GTEST_SKIP() << missing;
    auto bed = audio_testing::PulseBed::start();
    ASSERT_TRUE(bed) << bed.error().to_string();
    ASSERT_TRUE((*bed)->pactl({"set-sink-volume", "first", "70%"}));
    AppProcess app(m_home / "app");
    // The environment has to be set before start, since a process receives it at launch.
    // PULSE_SERVER points the sound client at the test's server, leaving the machine's own volume
    // alone.
    app.env = {{"PULSE_SERVER", (*bed)->server()}};
    ASSERT_NO_FATAL_FAILURE(start(app));
    const Json result = drive("volume", app, seed_ids(), m_home);
    expect_clean_pages(result);
    const Json& v = result["volume"];
    ASSERT_TRUE(v.is_object()) << result.dump(2) << app.log();
    EXPECT_EQ(v["start"], (Json{{"summary", "Sound 70%"}, {"muted", "false"}, {"volume", "70"}}));
    EXPECT_EQ(v["sent"],
              (Json{{{"cmd", "set_mute_command"}, {"args", {{"mute", true}}}, {"reply", {{"ok", nullptr}}}},
                    {{"cmd", "set_volume_command"}, {"args", {{"volumePercent", 40}}}, {"reply", {{"ok", nullptr}}}}}));
    // Setting 40% after muting must not unmute, so the server reports both.
    EXPECT_EQ(v["server"], (Json{{"mute", "Mute: yes"}, {"volume", "40%"}}));
    EXPECT_EQ(v["afterPage"], (Json{{"summary", "Muted"}, {"muted", "true"}, {"volume", "40"}}));
    // 70, 40 and 25 all differ, so a header still showing an earlier value cannot pass.
    EXPECT_EQ(v["afterServer"], (Json{{"summary", "Sound 25%"}, {"muted", "false"}, {"volume", "25"}}));
    EXPECT_EQ(v["low"], Json::array());
}
