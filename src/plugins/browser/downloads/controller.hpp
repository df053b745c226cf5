#pragma once

// The one way the rest of the system acts on downloads: start one without a
// tab, stop, pause and resume by id, cancel everything at exit, re-key a
// closing tab's downloads, and whether downloads run.
//
// Any thread (engine work is posted to the UI thread); none fails: an
// unknown id or a refused request shows in the log only.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "plugins/browser/downloads/meta/meta.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/request_context/request_context.hpp"

namespace bc::plugins::browser::downloads::controller {

// Each acts in the downloads it is given. The hidden browser new_download
// may open takes its profile's context from `contexts`.
void new_download(state::Registries& downloads, std::string_view url, std::string_view context_id,
                  std::string_view profile_id, std::shared_ptr<request_context::RequestContexts> contexts);
void stop_download(state::Registries& downloads, std::string_view id);
void pause_download(state::Registries& downloads, std::string_view id);
void resume_download(state::Registries& downloads, std::string_view id);
// Stops every known download and drops the background queues; answers how
// many downloads were known.
std::size_t cancel_all_downloads(state::Registries& downloads);
void reassign_tab(state::Registries& downloads, std::string_view old_tab_id, std::string_view new_tab_id);
bool has_active_downloads(state::Registries& downloads);
bool has_active_downloads_for_context(state::Registries& downloads, std::string_view context_id);
bool has_active_downloads_for_profile(state::Registries& downloads, std::string_view profile_id);

// Ends one download's bookkeeping (the update path calls it). Any thread.
void finish_download(state::Registries& downloads, const meta::DownloadMeta& record);

}  // namespace bc::plugins::browser::downloads::controller
