// A frame's source: the engine's own serialisation of the document (one
// DOM.getOuterHTML of the document's object in an isolated world of the
// frame, so the page's scripts, an overridden outerHTML or a patched
// prototype, cannot change what is read), cut at the cap here. A document
// whose answer would not fit one pipe message is serialised once in the
// world instead and fetched in slices, so that no reply comes near the
// limit.

#include <fmt/format.h>

#include "platform/cef/chromium/engine_internal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::cef::chromium {

struct SourceRead {
    RefPtr<StringVisitor> visitor;
    std::string frame;
    int context = 0;
    // The world was the frame's kept one: a refusal asks for a new world once.
    bool kept_world = false;
    // Still by the engine's serialiser; false once the world serialises.
    bool native = true;
    std::string key;
    // In UTF-16 code units, as the page counts.
    std::size_t length = 0;
    std::size_t units = 0;
    bool cut = false;
    // UTF-8, as the slices come.
    std::string text;
};

namespace {

constexpr std::string_view k_source_log = "cef.chromium";
constexpr std::string_view k_world_name = "__bc_page_source";
// One call's bound: a renderer that stops answering must not keep a read (and
// its visitor) for ever.
constexpr std::chrono::seconds k_source_call_bound{20};

// Serialises the document (doctype, comments and elements at its top, as
// the engine's own serialiser writes them), keeps it in the world under
// `key`, and answers [length, cut, end, first slice]. Unpaired surrogates
// become U+FFFD here, since JSON cannot carry them.
std::string serialise_script(std::string_view key) {
    return fmt::format(R"JS((() => {{
  let s = '';
  for (const n of document.childNodes) {{
    if (n.nodeType === 10) {{
      s += '<!DOCTYPE ' + n.name;
      if (n.publicId) s += ' PUBLIC "' + n.publicId + '"';
      if (n.systemId) s += (n.publicId ? '' : ' SYSTEM') + ' "' + n.systemId + '"';
      s += '>';
    }} else if (n.nodeType === 1) {{
      s += n.outerHTML;
    }} else if (n.nodeType === 8) {{
      s += '<!--' + n.data + '-->';
    }}
  }}
  s = typeof s.toWellFormed === 'function' ? s.toWellFormed()
    : s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
  let cut = false;
  if (s.length > {cap}) {{
    let end = {cap};
    if ((s.charCodeAt(end - 1) & 0xFC00) === 0xD800) end--;
    s = s.slice(0, end);
    cut = true;
  }}
  let end = Math.min({slice}, s.length);
  if (end < s.length && (s.charCodeAt(end - 1) & 0xFC00) === 0xD800) end--;
  const first = s.slice(0, end);
  if (end < s.length) (globalThis.__bcSources ||= new Map()).set({key}, s);
  return [s.length, cut, end, first];
}})())JS",
                       fmt::arg("cap", kMaxSourceCharacters), fmt::arg("slice", k_source_slice_characters),
                       fmt::arg("key", json::dump(Json(std::string(key)))));
}

// The slice from `from`: [end, text]; the kept text goes with the last one.
std::string slice_script(std::string_view key, std::size_t from) {
    return fmt::format(R"JS((() => {{
  const m = globalThis.__bcSources;
  const s = m && m.get({key});
  if (typeof s !== 'string') return null;
  let end = Math.min({from} + {slice}, s.length);
  if (end < s.length && (s.charCodeAt(end - 1) & 0xFC00) === 0xD800) end--;
  const part = s.slice({from}, end);
  if (end >= s.length) m.delete({key});
  return [end, part];
}})())JS",
                       fmt::arg("key", json::dump(Json(std::string(key)))), fmt::arg("from", from),
                       fmt::arg("slice", k_source_slice_characters));
}

// The evaluation's value, or nothing for an exception or a reply of another shape.
Json* evaluated(DevToolsResult& reply) {
    if (!reply || !reply->is_object() || reply->contains("exceptionDetails")) return nullptr;
    auto result = reply->find("result");
    if (result == reply->end() || !result->is_object()) return nullptr;
    auto value = result->find("value");
    if (value == result->end()) return nullptr;
    return &*value;
}

// Ends a read: delivered when `deliver`, else released unanswered.
void finish(BrowserState& state, std::uint64_t number, bool deliver) {
    auto it = state.source_reads.find(number);
    if (it == state.source_reads.end()) return;
    auto read = std::move(it->second);
    state.source_reads.erase(it);
    if (deliver) read->visitor->visit_utf8(std::move(read->text), read->cut);
}

void fetch_slice(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number);

// UTF-16 code units of well-formed UTF-8: one per sequence, two for one of four bytes.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
    }
    return units;
}

// Takes a slice's text (moved out of the reply); false when the reply does
// not fit the read.
bool take_slice(SourceRead& read, const Json& end, Json& part) {
    if (!end.is_number_unsigned() || !part.is_string()) return false;
    const auto to = end.get<std::size_t>();
    if (to > read.length) return false;
    auto& text = part.get_ref<std::string&>();
    read.units += utf16_units(text);
    if (read.text.empty()) {
        read.text = std::move(text);
    } else {
        read.text.append(text);
    }
    return read.units == to;
}

// Takes a slice, then ends the read or asks for the next slice.
void go_on(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number, SourceRead& read,
           const Json& end, Json& part) {
    if (!take_slice(read, end, part)) {
        log::warn(k_source_log, "browser {}: reading its source failed", state->id);
        finish(*state, number, false);
    } else if (read.units >= read.length) {
        finish(*state, number, true);
    } else {
        fetch_slice(profile, state, number);
    }
}

void on_slice(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number,
              DevToolsResult& reply) {
    auto it = state->source_reads.find(number);
    if (it == state->source_reads.end()) return;
    Json* value = evaluated(reply);
    Json none;
    const bool shaped = value && value->is_array() && value->size() == 2;
    go_on(profile, state, number, *it->second, shaped ? (*value)[0] : none, shaped ? (*value)[1] : none);
}

using ReadStep = void (*)(Profile&, const std::shared_ptr<BrowserState>&, std::uint64_t, DevToolsResult&);

// Sends a command of the read; `step` takes the reply while the browser and
// its profile live.
void send_for(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number,
              std::string_view method, Json params, ReadStep step) {
    std::weak_ptr<BrowserState> weak = state;
    std::weak_ptr<Profile> weak_profile = profile.weak_from_this();
    profile.send(
        method, std::move(params), state->session,
        [weak, weak_profile, number, step](DevToolsResult reply) {
            auto s = weak.lock();
            auto p = weak_profile.lock();
            if (s && p) step(*p, s, number, reply);
        },
        k_source_call_bound);
}

// Evaluates `expression` in the read's world, answered by value.
void evaluate_for(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number,
                  std::string expression, ReadStep step) {
    const int world = state->source_reads.at(number)->context;
    send_for(
        profile, state, number, "Runtime.evaluate",
        Json{{"expression", std::move(expression)}, {"contextId", world}, {"returnByValue", true}, {"silent", true}},
        step);
}

void fetch_slice(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number) {
    const auto& read = *state->source_reads.at(number);
    evaluate_for(profile, state, number, slice_script(read.key, read.units), on_slice);
}

void open_world(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number);
void on_serialised(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number,
                   DevToolsResult& reply);

// A refusal in the frame's kept world means its context is gone (its
// document was replaced): the read goes on in a new world. True when so.
bool reopened(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number, SourceRead& read,
              const DevToolsResult& reply) {
    if (reply || !read.kept_world) return false;
    state->source_worlds.erase(read.frame);
    read.kept_world = false;
    open_world(profile, state, number);
    return true;
}

// The world serialises the document and keeps it for the slices.
void serialise_in_world(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number) {
    auto& read = *state->source_reads.at(number);
    read.native = false;
    evaluate_for(profile, state, number, serialise_script(read.key), on_serialised);
}

// Cuts the engine's text at the cap, as the world's serialisation would:
// never inside a character. Well-formed UTF-8, which has at least one byte
// per UTF-16 unit, so a text of at most the cap in bytes is whole.
void cut_at_cap(SourceRead& read) {
    auto& text = read.text;
    if (text.size() <= kMaxSourceCharacters) return;
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        const std::size_t width = length == 4 ? 2 : 1;
        if (units + width > kMaxSourceCharacters) break;
        units += width;
        at += length;
    }
    if (at >= text.size()) return;
    text.resize(at);
    read.cut = true;
}

void on_outer_html(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number,
                   DevToolsResult& reply) {
    auto it = state->source_reads.find(number);
    if (it == state->source_reads.end()) return;
    auto& read = *it->second;
    if (reply && reply->is_object()) {
        if (auto html = reply->find("outerHTML"); html != reply->end() && html->is_string()) {
            read.text = std::move(html->get_ref<std::string&>());
            cut_at_cap(read);
            finish(*state, number, true);
            return;
        }
    }
    if (!reply && reply.error().kind != DevToolsFailure::Protocol) {
        log::warn(k_source_log, "browser {}: its document could not be serialised", state->id);
        finish(*state, number, false);
        return;
    }
    // Too long for one message, or the object went with its world (the
    // world's own step then asks for a new one).
    serialise_in_world(profile, state, number);
}

void outer_html(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number,
                const std::string& document) {
    send_for(profile, state, number, "DOM.getOuterHTML", Json{{"objectId", document}}, on_outer_html);
}

void on_document(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number,
                 DevToolsResult& reply) {
    auto it = state->source_reads.find(number);
    if (it == state->source_reads.end()) return;
    auto& read = *it->second;
    if (reopened(profile, state, number, read, reply)) return;
    std::string document;
    if (reply && reply->is_object() && !reply->contains("exceptionDetails")) {
        if (auto result = reply->find("result"); result != reply->end() && result->is_object()) {
            if (auto id = result->find("objectId"); id != result->end() && id->is_string())
                document = id->get<std::string>();
        }
    }
    if (document.empty()) {
        serialise_in_world(profile, state, number);
        return;
    }
    if (auto kept = state->source_worlds.find(read.frame);
        kept != state->source_worlds.end() && kept->second.context == read.context) {
        kept->second.document = document;
    }
    outer_html(profile, state, number, document);
}

// The document's object in the read's world (held there while the world lives).
void find_document(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number) {
    const int world = state->source_reads.at(number)->context;
    send_for(profile, state, number, "Runtime.evaluate",
             Json{{"expression", "document"}, {"contextId", world}, {"silent", true}}, on_document);
}

void on_serialised(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number,
                   DevToolsResult& reply) {
    auto it = state->source_reads.find(number);
    if (it == state->source_reads.end()) return;
    auto& read = *it->second;
    if (reopened(profile, state, number, read, reply)) return;
    Json* value = evaluated(reply);
    if (!value || !value->is_array() || value->size() != 4 || !(*value)[0].is_number_unsigned() ||
        !(*value)[1].is_boolean() || (*value)[0].get<std::size_t>() > kMaxSourceCharacters) {
        log::warn(k_source_log, "browser {}: its document could not be serialised", state->id);
        finish(*state, number, false);
        return;
    }
    read.length = (*value)[0].get<std::size_t>();
    read.cut = (*value)[1].get<bool>();
    go_on(profile, state, number, read, (*value)[2], (*value)[3]);
}

// Makes the frame's reading world, keeps it, and reads in it.
void open_world(Profile& profile, const std::shared_ptr<BrowserState>& state, std::uint64_t number) {
    std::weak_ptr<BrowserState> weak = state;
    std::weak_ptr<Profile> weak_profile = profile.weak_from_this();
    profile.send(
        "Page.createIsolatedWorld",
        Json{{"frameId", state->source_reads.at(number)->frame},
             {"worldName", k_world_name},
             {"grantUniveralAccess", false}},
        state->session,
        [weak, weak_profile, number](DevToolsResult reply) {
            auto s = weak.lock();
            auto p = weak_profile.lock();
            if (!s || !p) return;
            auto it = s->source_reads.find(number);
            if (it == s->source_reads.end()) return;
            if (!reply || !reply->contains("executionContextId") ||
                !(*reply)["executionContextId"].is_number_integer()) {
                log::warn(k_source_log, "browser {}: no isolated world for its source: {}", s->id,
                          reply ? std::string("no context") : reply.error().message);
                finish(*s, number, false);
                return;
            }
            auto& r = *it->second;
            r.context = (*reply)["executionContextId"].get<int>();
            s->source_worlds[r.frame] = BrowserState::SourceWorld{r.context, {}};
            if (r.native) {
                find_document(*p, s, number);
            } else {
                evaluate_for(*p, s, number, serialise_script(r.key), on_serialised);
            }
        },
        k_source_call_bound);
}

}  // namespace

void read_frame_source(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                       const std::string& frame, RefPtr<StringVisitor> visitor) {
    auto profile = state->profile.lock();
    if (!profile || state->closed || state->session.empty() || frame.empty()) {
        // Released on the UI thread, later, as the engine would.
        core->post([visitor = std::move(visitor)] { (void)visitor; });
        return;
    }
    const auto number = state->next_source_read++;
    auto read = std::make_shared<SourceRead>();
    read->visitor = std::move(visitor);
    read->frame = frame;
    read->key = fmt::format("{}", number);
    state->source_reads.emplace(number, read);
    if (auto kept = state->source_worlds.find(frame); kept != state->source_worlds.end()) {
        read->context = kept->second.context;
        read->kept_world = true;
        if (kept->second.document.empty()) {
            find_document(*profile, state, number);
        } else {
            outer_html(*profile, state, number, kept->second.document);
        }
        return;
    }
    open_world(*profile, state, number);
}

void forget_source_world(BrowserState& state, int context) {
    std::erase_if(state.source_worlds,
                  [context](const auto& entry) { return context == 0 || entry.second.context == context; });
}

void note_source_world(BrowserState& state, const std::string& frame, int context) {
    if (frame.empty() || context <= 0) return;
    state.source_worlds[frame] = BrowserState::SourceWorld{context, {}};
}

void drop_source_reads(BrowserState& state) {
    auto reads = std::move(state.source_reads);
    state.source_reads.clear();
    reads.clear();
}

}  // namespace bc::platform::cef::chromium
