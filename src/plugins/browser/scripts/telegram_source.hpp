#pragma once

// The messenger page script, joined from telegram/js/ at build time.

#include <string_view>

namespace bc::plugins::browser::scripts::catalog {

std::string_view telegram_probe_source();

}  // namespace bc::plugins::browser::scripts::catalog
