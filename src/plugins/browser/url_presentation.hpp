#pragma once

// Moved below the event records that carry it; this name stays for the code
// that includes it from here.
#include "plugins/browser/url_presentation/url_presentation.hpp"
