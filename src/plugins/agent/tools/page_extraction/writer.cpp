/*
 * Turns libxml2 nodes into allow-listed HTML text and decides which addresses may stay in it.
 * write_nodes walks each root without recursion, puts each element to element_rule and the
 * caller's skip, and appends start tags, escaped text and closing tags to one string. Start tags
 * send link and image addresses through clean_url, which resolves relative ones against a base
 * that resolve_base can work out beforehand. A refused address costs the element that attribute,
 * not its content.
 */
#include "plugins/agent/tools/page_extraction/writer.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <vector>

#include "util/text.hpp"

namespace bc::plugins::agent::tools::page_extraction::writer {
namespace {

namespace urls = boost::urls;

constexpr auto kept_elements = std::to_array<std::string_view>({
    "p",     "h1",   "h2",         "h3",      "h4",       "h5",     "h6",         "ul",      "ol",    "li",    "dl",
    "dt",    "dd",   "blockquote", "pre",     "code",     "em",     "strong",     "b",       "i",     "u",     "s",
    "small", "br",   "hr",         "a",       "img",      "figure", "figcaption", "table",   "thead", "tbody", "tfoot",
    "tr",    "td",   "th",         "caption", "colgroup", "col",    "section",    "article", "div",   "span",  "time",
    "abbr",  "cite", "q",          "sub",     "sup",      "mark",   "del",        "ins",
});
constexpr auto kept_late = std::to_array<std::string_view>({"details", "summary"});

// Void elements in a browser (embed, input, param, source, track, ...) are
// not here: libxml2 may hang what follows them below them, so they are
// unwrapped, which writes nothing of their own.
constexpr auto dropped_elements = std::to_array<std::string_view>({
    "script", "style",  "noscript", "template", "iframe",   "frame",    "frameset", "noframes", "object", "applet",
    "form",   "button", "select",   "option",   "optgroup", "textarea", "label",    "fieldset", "legend", "datalist",
    "output", "svg",    "math",     "canvas",   "audio",    "video",    "link",     "meta",
});
constexpr auto dropped_late = std::to_array<std::string_view>({"base", "head", "title", "dialog"});

// href and src are absent because they must pass clean_url. Listed here, an href on an element
// other than a would be copied unchecked.
constexpr auto kept_attributes = std::to_array<std::string_view>(
    {"alt", "title", "width", "height", "colspan", "rowspan", "scope", "headers", "lang", "dir"});

// Has to name each void element of the kept lists. One missing here would get a closing tag, and
// browsers read <br></br> as two breaks.
bool is_void(std::string_view name) { return name == "br" || name == "hr" || name == "img" || name == "col"; }

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view name) {
    for (const auto item : list) {
        if (item == name) return true;
    }
    return false;
}

// Only `text` is folded, so `prefix` must be in lower case: "MAILTO:x" matches "mailto:", but a
// prefix with capitals matches nothing.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// As browsers read an address: C0 controls and spaces around it dropped,
// tabs and line breaks inside removed.
std::string browser_form(std::string_view raw) {
    // The casts below matter where char is signed: UTF-8 bytes from 0x80 up would be negative
    // there and be cut off as if they were spaces.
    std::size_t from = 0;
    std::size_t to = raw.size();
    while (from < to && static_cast<unsigned char>(raw[from]) <= 0x20) ++from;
    while (to > from && static_cast<unsigned char>(raw[to - 1]) <= 0x20) --to;
    std::string text;
    text.reserve(to - from);
    // Comes before any look at the scheme, so "ht\ntp:" is judged as "http:".
    for (std::size_t i = from; i < to; ++i) {
        if (raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r') continue;
        text.push_back(raw[i]);
    }
    return text;
}

bool is_web(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string_view name_of(const xmlNode* node) {
    return node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view();
}

void append_escaped(std::string& out, std::string_view text, bool attribute) {
    using ::bc::util::text::HtmlEscape;
    ::bc::util::text::append_html_escaped(out, text, attribute ? HtmlEscape::DoubleQuoted : HtmlEscape::Text);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Counts code points, with a run of whitespace as one: " a  b " gives 4, for a, the gap, b and the
// space at the end.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    // Starts as if after a space, so leading whitespace adds nothing and a text of whitespace
    // alone counts 0.
    bool in_space = true;
    for (const char c : text) {
        // UTF-8 continuation bytes (10xxxxxx) are passed over, so a two-byte letter counts once,
        // by its first byte.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        if (is_space(c)) {
            if (!in_space) ++count;
            in_space = true;
        } else {
            ++count;
            in_space = false;
        }
    }
    return count;
}

void write_start(const xmlNode* node, std::string_view name, const std::optional<std::string>& base, std::string& out) {
    out.push_back('<');
    out += name;
    for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
        if (!attribute->name) continue;
        const std::string_view attribute_name(reinterpret_cast<const char*>(attribute->name));
        std::optional<std::string> value;
        if (attribute_name == "href" && name == "a") {
            value = clean_url(attribute_text(attribute), base, UrlUse::Link);
        } else if (attribute_name == "src" && name == "img") {
            value = clean_url(attribute_text(attribute), base, UrlUse::Image);
        } else if (among(kept_attributes, attribute_name)) {
            value = attribute_text(attribute);
        }
        // Nothing here means an attribute off the list or a refused address. An empty but allowed
        // value, as in alt="", is present and still written.
        if (!value) continue;
        out.push_back(' ');
        out += attribute_name;
        out += "=\"";
        // Needs the attribute form of escaping: a bare double quote in the value would end it
        // early.
        append_escaped(out, *value, true);
        out.push_back('"');
    }
    out.push_back('>');
}

}  // namespace

// A name on no list, such as "center", is unwrapped: its tag goes and its text stays. The kept
// lists are asked first, so they would win over a dropped entry of the same name.
ElementRule element_rule(std::string_view name) {
    if (among(kept_elements, name) || among(kept_late, name)) return ElementRule::Keep;
    if (among(dropped_elements, name) || among(dropped_late, name)) return ElementRule::Drop;
    return ElementRule::Unwrap;
}

// The frame's address is settled first because a relative base href needs it: with a frame path of
// /x/, "../y/" gives /y/.
std::optional<std::string> resolve_base(std::optional<std::string_view> frame_address,
                                        std::optional<std::string_view> base_href) {
    std::optional<std::string> frame;
    if (frame_address) {
        const std::string text = browser_form(*frame_address);
        const auto parsed = urls::parse_uri(text);
        // The authority test turns away text such as "https:page", which parses as a URI but names
        // no host.
        if (parsed && is_web(parsed->scheme()) && parsed->has_authority()) frame = std::string(parsed->buffer());
    }
    if (base_href) {
        // Link mode also lets fragments and mailto through. Neither can serve as a base, so they
        // leave the frame's address in force, as a refused base href does.
        if (auto from_base = clean_url(*base_href, frame, UrlUse::Link);
            from_base && !from_base->starts_with('#') && !starts_with_ascii_nocase(*from_base, "mailto:")) {
            return from_base;
        }
    }
    return frame;
}

std::optional<std::string> clean_url(std::string_view raw, const std::optional<std::string>& base, UrlUse use) {
    const std::string text = browser_form(raw);
    // An empty reference would resolve to the base page itself, so it is refused before parsing.
    if (text.empty()) return std::nullopt;
    if (use == UrlUse::Link) {
        // Returned unresolved, so the link stays within the written text and needs no base.
        if (text.starts_with('#')) {
            if (!urls::parse_uri_reference(text)) return std::nullopt;
            return text;
        }
        if (starts_with_ascii_nocase(text, "mailto:")) {
            if (!urls::parse_uri(text)) return std::nullopt;
            // Writes the scheme in lower case whatever its spelling: "MAILTO:x" gives "mailto:x".
            // The 7 is the length of "mailto:".
            return "mailto:" + text.substr(7);
        }
    } else if (starts_with_ascii_nocase(text, "data:")) {
        for (const std::string_view type : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
            const std::string_view rest = std::string_view(text).substr(5);
            // The type must end at ; or , so that "image/pngx" does not pass as "image/png". The
            // prefix is rewritten in lower case, while the rest is copied as it came. In link mode
            // a data address skips this branch and fails the scheme test below.
            if (starts_with_ascii_nocase(rest, type) && rest.size() > type.size() &&
                (rest[type.size()] == ';' || rest[type.size()] == ',')) {
                return "data:" + std::string(type) + std::string(rest.substr(type.size()));
            }
        }
        return std::nullopt;
    }
    const auto reference = urls::parse_uri_reference(text);
    if (!reference) return std::nullopt;
    if (reference->has_scheme()) {
        if (!is_web(reference->scheme()) || !reference->has_authority()) return std::nullopt;
        return std::string(reference->buffer());
    }
    // What is left has no scheme. Against a base path of /d/q, "p.html" gives /d/p.html and "/p"
    // gives /p, while "//host/p" takes just the scheme from the base.
    if (!base) return std::nullopt;
    const auto base_url = urls::parse_uri(*base);
    if (!base_url) return std::nullopt;
    urls::url resolved;
    if (!urls::resolve(*base_url, *reference, resolved)) return std::nullopt;
    // Tested again because `base` comes from the caller and parse_uri accepts any scheme.
    if (!is_web(resolved.scheme())) return std::nullopt;
    return std::string(resolved.buffer());
}

// An attribute without children gives an empty string, not nothing, so write_start writes a listed
// one with an empty value.
std::string attribute_text(const xmlAttr* attribute) {
    std::string text;
    for (const xmlNode* child = attribute->children; child; child = child->next) {
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
            text += reinterpret_cast<const char*>(child->content);
        }
    }
    return text;
}

Written write_nodes(std::span<const xmlNode* const> roots, const std::optional<std::string>& base,
                    const std::function<bool(const xmlNode*)>& skip, std::string& out) {
    Written written;
    // The closing tag of each open element, empty for an unwrapped one.
    std::vector<std::string_view> open;
    // Roots are independent and written in the order given. A null root is passed over, and a root
    // lying inside another would be written twice.
    for (const xmlNode* root : roots) {
        const xmlNode* node = root;
        bool entering = true;
        while (node) {
            if (entering) {
                bool descend = false;
                if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
                    if (node->content) {
                        const std::string_view text(reinterpret_cast<const char*>(node->content));
                        append_escaped(out, text, false);
                        written.characters += count_characters(text);
                    }
                } else if (node->type == XML_ELEMENT_NODE) {
                    const std::string_view name = name_of(node);
                    const ElementRule rule = element_rule(name);
                    // The caller's skip is not asked about dropped elements, but it is about
                    // unwrapped ones. Refusing a node here also leaves its children unvisited.
                    if (rule != ElementRule::Drop && !skip(node)) {
                        if (rule == ElementRule::Keep) write_start(node, name, base, out);
                        if (rule == ElementRule::Keep && is_void(name)) {
                            // No content and no closing tag.
                        } else if (node->children) {
                            // An unwrapped element pushes an empty entry, because each climb below
                            // pops one. Without it the closing tag of an outer element would come
                            // too early.
                            open.push_back(rule == ElementRule::Keep ? name : std::string_view());
                            descend = true;
                        } else if (rule == ElementRule::Keep) {
                            out += "</";
                            out += name;
                            out.push_back('>');
                        }
                    }
                }
                if (descend) {
                    node = node->children;
                    continue;
                }
            }
            // Leaving `node`: on to its next sibling, or close its parent.
            if (node == root) break;
            if (node->next) {
                node = node->next;
                entering = true;
                continue;
            }
            // Climbing clears `entering`, so the parent is not written a second time. With root p
            // in <p><b>x</b></p>, leaving x writes </b>, leaving b writes </p>, and the loop then
            // ends at the root without touching its siblings.
            node = node->parent;
            entering = false;
            const std::string_view closing = open.back();
            open.pop_back();
            if (!closing.empty()) {
                out += "</";
                out += closing;
                out.push_back('>');
            }
        }
    }
    return written;
}

}  // namespace bc::plugins::agent::tools::page_extraction::writer
