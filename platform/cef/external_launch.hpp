#pragma once

// The engine's side of a URL it cannot load itself (mail, telephone,
// application links): once the client's resource handler allowed the
// operating system to take it, the desktop's opener runs with the URL as its
// one argument on a blocking worker, never on the UI thread, and a
// successful start is reported back on the UI thread
// (RequestHandler::on_external_protocol_launched), a start failure or a
// non-zero exit too, in words for a person
// (RequestHandler::on_external_protocol_failed), with a warning. An opener
// still running after its wait (left to the reaper) is a warning and no
// report.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"

namespace bc::platform::cef {

inline constexpr std::string_view external_launch_log_target = "brindlecourt_lib::platform::cef::external_launch";

struct ExternalOpener {
    std::filesystem::path program = "/usr/bin/xdg-open";
    // How long the worker waits for the opener's exit status.
    std::chrono::milliseconds wait = std::chrono::seconds(5);
};

// Process-wide; tests point it elsewhere. Any thread.
void set_external_opener(ExternalOpener opener);
ExternalOpener external_opener();

// The text before a URL's first ":", ASCII lower-cased; empty without one.
std::string url_scheme(std::string_view url);

// Whether the engine loads a URL of this scheme itself (ASCII case ignored;
// the text before the first ":"; a text without one counts as its own).
bool engine_loads_scheme(std::string_view url);

// UI thread: the protocol road of one URL. Asks the client's resource
// handler (on_protocol_execution); when it allows OS execution, starts the
// opener on a worker and, once it exited with 0, posts
// on_external_protocol_launched to the UI thread (on_external_protocol_failed
// when it failed). True when the opener was
// started on its way.
bool execute_external_protocol(const RefPtr<Client>& client, const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                               std::string_view url);

// Openers started and not yet finished, process-wide (tests wait on it).
std::size_t external_launches_running();

}  // namespace bc::platform::cef
