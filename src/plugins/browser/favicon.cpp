#include "plugins/browser/favicon.hpp"

namespace bc::plugins::browser::favicon {

void download_next(const platform::cef::RefPtr<platform::cef::Browser>& browser, FaviconTarget target,
                   std::vector<std::string> icon_urls) {
    (void)browser, (void)target, (void)icon_urls;
}

}  // namespace bc::plugins::browser::favicon
