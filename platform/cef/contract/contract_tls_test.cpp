// The contract of certificate errors: a page whose server presents a
// certificate nobody trusts is not loaded. The request handler is told, its
// refusal cancels the request at once, no prompt is shown, and the load ends
// with the certificate's net error; the tab goes on working.

#include <algorithm>
#include <string>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

template <class H>
class ContractTls : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractTls, ContractEngines, EngineNames);

TYPED_TEST(ContractTls, ACertificateErrorCancelsTheLoadWithoutAPromptAndTheTabGoesOn) {
    ASSERT_NE(this->server().tls_port(), 0);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/page", {{"title", "before"}}), context);
    const std::string url = this->target(this->server().tls_url("/tls/page", {{"title", "secret"}}));
    const std::string shown = short_text(url);

    const Lines lines = this->load(tab, url);
    ASSERT_GE(lines.size(), 5u) << joined(lines);
    // The handler is asked before the load's end is told; nothing commits.
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
              (Lines{"before_browse " + shown, "loading_state true back=0 forward=0", "certificate_error -202 " + shown,
                     "load_error main -202 " + shown}))
        << joined(lines);
    EXPECT_EQ(count_of(lines, "certificate_error -202 " + shown), 1u) << joined(lines);
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("load_start main") || line.starts_with("address main") || line == "title secret")
            << line;
    }
    EXPECT_TRUE(lines.back().starts_with("loading_state false")) << joined(lines);
    for (const auto& request : this->server().requests()) {
        EXPECT_FALSE(request.target.starts_with("/tls/")) << "a request went out over the refused connection";
    }
    if (!this->harness().page_hooks()) {
        // A real engine did connect, and gave up in the handshake.
        EXPECT_GE(this->server().failed_handshakes(), 1u);
    }

    // The tab loads the next page as ever.
    const Lines next = this->load(tab, this->page("/page", {{"title", "after"}}));
    EXPECT_NE(std::find(next.begin(), next.end(), "title after"), next.end()) << joined(next);
    this->close(tab);
}

}  // namespace
}  // namespace bc::platform::cef::contract
