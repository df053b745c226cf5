#include "plugins/files/search/search.hpp"

#include <fcntl.h>
#include <string.h>

#include <cstdint>
#include <cstring>

#include <mutex>
#include <unordered_set>

#include "platform/os/fs/fs.hpp"
#include "plugins/files/file_metadata/system_type.hpp"
#include "plugins/files/search/glob.hpp"
#include "plugins/files/search/search_index.hpp"
#include "util/log.hpp"
#include "util/lower_case.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::files::search {

namespace fs = platform::os::fs;
using types::search::SearchEventData;

namespace {

constexpr std::string_view search_log_target = "bc::plugins::files::search::search";
constexpr std::size_t search_snippet_context = 20;
constexpr std::size_t search_max_snippets = 3;

std::mutex g_search_hook_mutex;
std::function<void(std::string_view)> g_search_checkpoint_hook;

std::expected<void, std::string> search_cancel_error() { return std::unexpected(std::string("Cancelled")); }

std::optional<GlobSet> search_filters(const std::vector<std::string>& patterns) {
    if (patterns.empty()) return std::nullopt;
    GlobSet set;
    for (const auto& pattern : patterns) {
        if (pattern.empty()) continue;
        if (pattern.find("/AppData") != std::string::npos || pattern.find("AppData/") != std::string::npos) continue;
        auto glob = Glob::compile(pattern);
        if (!glob) {
            log::error(search_log_target, "Failed to compile glob pattern {}: {}", util::text::log_excerpt(pattern),
                       glob.error());
            continue;
        }
        set.add(std::move(*glob));
    }
    return set;
}

bool search_name_matches(std::optional<std::string_view> name, const std::string& lowered_query) {
    if (!name || !util::text::is_valid_utf8(*name)) return false;
    return util::text::to_lower_utf8(*name).find(lowered_query) != std::string::npos;
}

std::u32string search_lower_chars(std::string_view text, std::vector<std::size_t>* offsets) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (offsets) offsets->push_back(pos);
        for (char32_t l : util::text::lower_char(util::text::next_code_point(text, pos))) out.push_back(l);
    }
    return out;
}

bool search_all_ascii(std::string_view text) {
    // Eight bytes at a time: files are mostly ASCII, and this runs over every
    // byte scanned.
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        seen |= word;
    }
    for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
    return (seen & 0x8080808080808080ULL) == 0;
}

// Whether `text` lower-cased holds `lowered_query`; false for text that is
// not UTF-8. `scratch` keeps its capacity from file to file.
bool search_text_contains(std::string_view text, std::string_view lowered_query, std::string& scratch) {
    if (search_all_ascii(text)) {
        scratch.resize_and_overwrite(text.size(), [&](char* out, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) {
                const auto c = static_cast<unsigned char>(text[i]);
                out[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
            }
            return size;
        });
    } else {
        if (!util::text::is_valid_utf8(text)) return false;
        scratch = util::text::to_lower_utf8(text);
    }
    if (lowered_query.empty()) return true;
    return ::memmem(scratch.data(), scratch.size(), lowered_query.data(), lowered_query.size()) != nullptr;
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

bool search_checkpoint(const CancelFlag& cancel, std::string_view point) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(g_search_hook_mutex);
        hook = g_search_checkpoint_hook;
    }
    if (hook) hook(point);
    return cancel && cancel->load(std::memory_order_acquire);
}

std::expected<util::UniqueFd, int> open_walked_file(const WalkedTree& tree, const WalkedEntry& entry) {
    if (!entry.relative.empty()) {
        if (tree.root_fd < 0) return std::unexpected(EINVAL);
        auto opened = fs::open_file_beneath(tree.root_fd, entry.relative);
        if (!opened) return std::unexpected(opened.error().code);
        return std::move(*opened);
    }
    // The root itself, named by the caller: opened as given (or through the
    // caller's descriptor), but never a FIFO that would block.
    const std::string root =
        tree.pinned_root >= 0 ? "/proc/self/fd/" + std::to_string(tree.pinned_root) : std::string(tree.root);
    util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    return fd;
}

std::vector<std::string> extract_snippets(std::string_view text, std::string_view query) {
    std::vector<std::size_t> bytes;
    const std::u32string t = search_lower_chars(text, &bytes);
    const std::u32string p = search_lower_chars(query, nullptr);
    std::vector<std::string> out;
    if (p.empty() || p.size() > t.size()) return out;
    std::u32string s = p;
    s.push_back(U'\0');
    s += t;
    std::vector<std::size_t> z(s.size(), 0);
    std::size_t l = 0;
    std::size_t r = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (i <= r) z[i] = std::min(z[i - l], r - i + 1);
        while (i + z[i] < s.size() && s[z[i]] == s[i + z[i]]) ++z[i];
        if (z[i] > 0 && i + z[i] - 1 > r) {
            l = i;
            r = i + z[i] - 1;
        }
    }
    for (std::size_t pos = 0; pos < t.size(); ++pos) {
        if (z[pos + p.size() + 1] < p.size()) continue;
        const std::size_t first = pos - std::min(pos, search_snippet_context);
        const std::size_t last = pos + p.size() + search_snippet_context;
        const std::size_t start = first < bytes.size() ? bytes[first] : 0;
        const std::size_t end = last < bytes.size() ? bytes[last] : text.size();
        std::string snippet(text.substr(start, end > start ? end - start : 0));
        for (char& c : snippet) {
            if (c == '\n') c = ' ';
        }
        out.push_back(std::move(snippet));
        if (out.size() == search_max_snippets) break;
    }
    return out;
}

namespace {

// A walked entry whose name holds the query, told as a file or folder hit.
void report_name_match(const SearchRequest& request, const SearchSink& sink, std::string_view raw_path,
                       const std::string& path, fs::EntryType type) {
    if (type == fs::EntryType::File) {
        sink(SearchEventData(SearchEventData::Filename{path, file_metadata::system_type::query(raw_path),
                                                       request.root_path_text, request.query}));
    } else {
        std::optional<std::string> system_type;
        if (type == fs::EntryType::Symlink) system_type = file_metadata::system_type::query(raw_path);
        sink(SearchEventData(
            SearchEventData::Dirname{path, std::move(system_type), request.root_path_text, request.query}));
    }
}

// The walked files whose text holds the query, read beneath the pinned root;
// `reported` gets each one told.
std::expected<void, std::string> scan_contents(const WalkedTree& tree, const SearchRequest& request,
                                               const std::string& lowered_query, const SearchSink& sink,
                                               const CancelFlag& cancel, std::unordered_set<std::string>& reported) {
    std::string text;
    std::string lowered;
    for (const auto& file : tree.files) {
        if (request.query.empty()) break;
        if (search_checkpoint(cancel, "scan-file")) return search_cancel_error();
        auto opened = open_walked_file(tree, file);
        if (!opened) continue;
        auto st = fs::status_of(opened->get());
        if (!st || st->type != fs::EntryType::File || st->size > search_max_scanned_size) continue;
        if (!fs::read_up_to(opened->get(), search_max_scanned_size + 1, text, st->size)) continue;
        if (text.empty() || text.size() > search_max_scanned_size) continue;
        if (!search_text_contains(text, lowered_query, lowered)) continue;
        auto snippets = extract_snippets(text, request.query);
        if (snippets.empty()) continue;
        reported.insert(file.path);
        sink(SearchEventData(SearchEventData::Content{file.path, file_metadata::system_type::query(file.path),
                                                      std::move(snippets), request.root_path_text, request.query}));
    }
    if (search_checkpoint(cancel, "after-scan")) return search_cancel_error();
    return {};
}

}  // namespace

std::expected<void, std::string> search_stream(const SearchRequest& request, const SearchSink& sink,
                                               const CancelFlag& cancel) {
    if (search_checkpoint(cancel, "entry")) return search_cancel_error();
    if (!fs::check_path(request.root)) {
        return std::unexpected("path contains a NUL byte: " + fs::quoted_path(request.root));
    }
    const std::optional<GlobSet> filters = search_filters(request.filters);
    const std::string lowered_query = util::text::to_lower_utf8(request.query);
    const std::optional<std::size_t> depth =
        request.max_depth ? std::optional<std::size_t>(std::max<std::size_t>(*request.max_depth, 1)) : std::nullopt;

    WalkedTree tree;
    tree.root = request.root;
    tree.pinned_root = request.pinned_root;
    bool stopped = false;
    const auto visit_entry = [&](std::string_view raw_path, std::string_view relative, fs::EntryType type) {
        std::string path = fs::lossy_text(raw_path);
        if (filters && filters->matches(path)) return fs::WalkStep::Continue;  // its children are still tested
        if (search_checkpoint(cancel, "walk-entry")) {
            stopped = true;
            return fs::WalkStep::Stop;
        }
        if (search_name_matches(path_file_name(raw_path), lowered_query)) {
            report_name_match(request, sink, raw_path, path, type);
        }
        auto& list = type == fs::EntryType::File ? tree.files : tree.others;
        list.push_back(WalkedEntry{std::move(path), std::string(relative)});
        return fs::WalkStep::Continue;
    };

    std::optional<own_data::OwnData> own_snapshot;
    if (request.own_data == nullptr) {
        auto current = own_data::OwnData::current();
        if (!current) return std::unexpected(current.error().to_string());
        own_snapshot = std::move(*current);
    }
    const own_data::OwnData& own = request.own_data != nullptr ? *request.own_data : *own_snapshot;

    // The root is pinned once; every later read is beneath this descriptor,
    // and the rule is checked on it.
    util::UniqueFd named_root;
    int root_entry = request.pinned_root;
    if (root_entry < 0) {
        const std::string c_root(request.root);
        named_root = util::UniqueFd(request.root.empty() ? -1 : ::open(c_root.c_str(), O_PATH | O_CLOEXEC));
        if (named_root.get() < 0) {
            if (own.refuses_path(request.root)) return std::unexpected(std::string(own_data::refusal_text));
            return {};  // nothing there to walk
        }
        root_entry = named_root.get();
        tree.pinned_root = root_entry;
    }
    auto root_reach = own.reach_of(root_entry);
    if (!root_reach) return std::unexpected(root_reach.error().message);
    if (own_data::refused(*root_reach)) return std::unexpected(std::string(own_data::refusal_text));
    const fs::WalkGuard guard = own.walk_guard(*root_reach);

    auto root_fd = fs::open_folder_beneath(root_entry, "");
    util::UniqueFd pinned;
    if (root_fd) {
        pinned = std::move(*root_fd);
        tree.root_fd = pinned.get();
        (void)fs::walk_pinned(pinned.get(), request.root, {.max_depth = depth, .visit_root = true, .guard = &guard},
                              [&](const fs::WalkEntry& e) { return visit_entry(e.path, e.relative, e.type); });
    } else if (root_fd.error().code == ENOTDIR) {
        // A root that is not a folder is the walk's only entry.
        if (auto st = fs::status_of(root_entry)) (void)visit_entry(request.root, "", st->type);
    }
    if (stopped || search_checkpoint(cancel, "after-walk")) return search_cancel_error();

    std::unordered_set<std::string> reported;
    if (request.content_scan) {
        if (auto scanned = scan_contents(tree, request, lowered_query, sink, cancel, reported); !scanned)
            return scanned;
    }
    if (tree.files.empty()) return {};
    return search_index(tree, reported, request, sink, cancel);
}

namespace testing {

void set_checkpoint_hook(std::function<void(std::string_view point)> hook) {
    std::lock_guard lock(g_search_hook_mutex);
    g_search_checkpoint_hook = std::move(hook);
}

}  // namespace testing

}  // namespace bc::plugins::files::search
