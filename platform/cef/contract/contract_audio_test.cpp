// The contract of a page's playing state: the display handler hears when the
// page starts and stops playing (an <audio> that plays, pauses and ends, an
// audio context that runs and closes), once per change.

#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

template <class H>
class ContractAudio : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractAudio, ContractEngines, EngineNames);

TYPED_TEST(ContractAudio, TheDisplayHandlerHearsWhenMediaAndAudioContextsStartAndStopPlaying) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/audio/page", {{"ms", "700"}}), context);
    // An audio context runs only after the user's gesture.
    ASSERT_TRUE(this->click(tab));
    struct Step {
        std::string name;
        std::string script;
        Lines audio;  // the audio lines after it, all of them so far
    };
    const std::vector<Step> steps = {
        {"the tone plays", "bcPlay()", {"audio playing"}},
        {"and ends by itself", "", {"audio playing", "audio silent"}},
        {"it plays again", "bcPlay()", {"audio playing", "audio silent", "audio playing"}},
        {"and is paused", "bcPause()", {"audio playing", "audio silent", "audio playing", "audio silent"}},
        {"an oscillator runs",
         "bcTone()",
         {"audio playing", "audio silent", "audio playing", "audio silent", "audio playing"}},
        {"its context closes",
         "bcToneOff()",
         {"audio playing", "audio silent", "audio playing", "audio silent", "audio playing", "audio silent"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.script.empty()) tab.browser->main_frame()->execute_java_script(step.script, "", 0);
        EXPECT_TRUE(this->wait([&] { return lines_with(tab.lines(), "audio ").size() >= step.audio.size(); }));
        EXPECT_EQ(lines_with(tab.lines(), "audio "), step.audio);
    }
    this->close(tab);
}

TYPED_TEST(ContractAudio, ThePageCannotReachTheWatchOrChangeWhatItSees) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/audio/page", {{"ms", "5000"}}), context);
    ASSERT_TRUE(this->click(tab));
    // The page takes away what a watch in its own world would need, then plays.
    tab.browser->main_frame()->execute_java_script(
        "bcHit('binding', typeof window.__bcAudio);"
        "const play = HTMLMediaElement.prototype.play;"
        "HTMLMediaElement.prototype.play = function () { return Promise.resolve(); };"
        "EventTarget.prototype.addEventListener = function () {};"
        "document.dispatchEvent = function () { return true; };"
        "play.call(document.getElementById('audio'));",
        "", 0);
    const auto hit = this->wait_hit("binding");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->value, "undefined");
    EXPECT_TRUE(this->wait([&] { return !lines_with(tab.lines(), "audio ").empty(); }));
    EXPECT_EQ(lines_with(tab.lines(), "audio "), Lines{"audio playing"});
    this->close(tab);
}

TYPED_TEST(ContractAudio, APageThatTogglesItsSoundWithoutEndIsToldAFewTimesASecondAndEndsOnItsLastState) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/audio/page", {{"ms", "5000"}}), context);
    ASSERT_TRUE(this->click(tab));
    // Play and pause every 5 ms for 2 s, then leave it playing.
    tab.browser->main_frame()->execute_java_script(
        "const a = document.getElementById('audio'); let n = 0;"
        "const t = setInterval(() => { n % 2 ? a.pause() : a.play(); if (++n === 400) { clearInterval(t); a.play(); bcHit('done', n); } }, 5);",
        "", 0);
    ASSERT_TRUE(this->wait_hit("done"));
    EXPECT_TRUE(this->wait([&] {
        const auto heard = lines_with(tab.lines(), "audio ");
        return !heard.empty() && heard.back() == "audio playing";
    }));
    // 2 s at one report per 250 ms, and the last.
    EXPECT_LE(lines_with(tab.lines(), "audio ").size(), 10u) << fmt::format("{}", lines_with(tab.lines(), "audio "));
    this->close(tab);
}

}  // namespace
}  // namespace bc::platform::cef::contract
