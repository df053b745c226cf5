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
        {"an oscillator runs", "bcTone()",
         {"audio playing", "audio silent", "audio playing", "audio silent", "audio playing"}},
        {"its context closes", "bcToneOff()",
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

}  // namespace
}  // namespace bc::platform::cef::contract
