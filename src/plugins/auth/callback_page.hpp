#pragma once

// The page the loopback listener answers the browser with: on load it sends
// the tab on to the issuer's "/login/otp/done" page. The issuer comes from the
// checked configuration and is written as a JSON string with "<", ">" and "&"
// escaped, so no issuer text can end the script or open markup.

#include <string>
#include <string_view>

namespace bc::plugins::auth {

std::string callback_page(std::string_view issuer_url);

}  // namespace bc::plugins::auth
