/*
 * Turns the HTML of a page into a title and an article fragment, or reports that parsing failed or
 * that the page does not read like an article. extract_readable runs the stages: the bytes are
 * made valid UTF-8, parsed under an element limit, and annotated once into a flat list of
 * elements. A cheap pre-check rejects pages with little running text, then up to four passes with
 * ever looser rules score the elements and write out the chosen ones. The list points into the
 * libxml2 tree and each element's _private leads back to its entry, so the document must outlive
 * these stages.
 */
#include "plugins/agent/tools/page_extraction/article.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "plugins/agent/tools/page_extraction/writer.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::page_extraction {
namespace {

// The view points into the node's own name, so it must not be kept longer than the document. A
// node without a name gives an empty view, which matches no tag.
std::string_view name_of(const xmlNode* node) {
    return node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view();
}

// Only A to Z change. The bytes of multi-byte UTF-8 characters pass through untouched, and the
// result does not depend on the locale.
std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The name is compared exactly. Callers pass lower case, which works because libxml2's HTML parser
// lowers attribute names. An absent attribute gives nullopt, which callers such as
// hidden_by_attributes tell apart from one that is present.
std::optional<std::string> attribute(const xmlNode* node, std::string_view name) {
    for (const xmlAttr* a = node->properties; a; a = a->next) {
        if (a->name && std::string_view(reinterpret_cast<const char*>(a->name)) == name)
            return writer::attribute_text(a);
    }
    return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Characters of a text with whitespace runs counted once and none at its ends.
std::size_t text_length(std::string_view text) {
    std::size_t count = 0;
    bool pending_space = false;
    bool any = false;
    for (const char c : text) {
        // UTF-8 continuation bytes (10xxxxxx) are passed over, so a character of several bytes
        // counts once, by its lead byte.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        if (is_space(c)) {
            // Stays false until a visible character has been seen, so leading whitespace adds
            // nothing.
            pending_space = any;
            continue;
        }
        // A run of whitespace is paid for by the character after it, so a trailing run is never
        // counted. For " a  b " the a adds 1 and the b adds 2, which gives 3.
        count += pending_space ? 2 : 1;
        pending_space = false;
        any = true;
    }
    return count;
}

// ---- Parsing, with the element limit ------------------------------------------

struct ParseGuard {
    std::size_t elements = 0;
    bool stopped = false;
    // The handler that was installed before ours. It builds the tree, so counting_start_element
    // must forward each accepted element to it.
    startElementSAXFunc next = nullptr;
};
// The handler's context argument is the parser context, so the guard is reached through this
// pointer instead. It is set only while parse is inside libxml2, and being per thread it lets
// several threads parse at once.
thread_local ParseGuard* t_guard = nullptr;

void counting_start_element(void* context, const xmlChar* name, const xmlChar** attributes) {
    ParseGuard* guard = t_guard;
    // The element that passes the limit is not forwarded. Any further call after the stop ends
    // here too, because the count only grows.
    if (++guard->elements > max_elements) {
        guard->stopped = true;
        xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
        return;
    }
    guard->next(context, name, attributes);
}

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextFree {
    void operator()(htmlParserCtxt* context) const { htmlFreeParserCtxt(context); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Holds either a document or an error text.
struct Parsed {
    Doc doc;
    std::string error;  // when no doc
};

Parsed parse(std::string_view html) {
    std::unique_ptr<htmlParserCtxt, ContextFree> context(htmlNewParserCtxt());
    if (!context || !context->sax) return {nullptr, "libxml2 could not make a parser context"};
    ParseGuard guard;
    guard.next = context->sax->startElement;
    if (!guard.next) return {nullptr, "libxml2's parser has no element handler"};
    // The handler table belongs to this context, so swapping the entry leaves other parsers alone.
    context->sax->startElement = counting_start_element;
    t_guard = &guard;
    // The input is already UTF-8, so IGNORE_ENC keeps a charset declared in the page from making
    // libxml2 decode it again. NONET bars network access, and RECOVER keeps going through
    // malformed markup.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                        HTML_PARSE_COMPACT | HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE;
    // An empty page still makes a document (of no elements).
    static constexpr char empty[] = " ";
    const bool blank = html.empty();
    Doc doc(htmlCtxtReadMemory(context.get(), blank ? empty : html.data(), blank ? 1 : static_cast<int>(html.size()),
                               nullptr, "UTF-8", options));
    t_guard = nullptr;
    // Tested before the document, because a parser that was stopped can still hand back the part
    // of the tree built so far, and a cut page must not pass for a whole one.
    if (guard.stopped) return {nullptr, "the page has more than 50000 elements"};
    if (!doc) return {nullptr, "libxml2 gave no document"};
    return {std::move(doc), {}};
}

// ---- What each element holds ------------------------------------------------

bool among(std::initializer_list<std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Class and id words that mark site furniture rather than an article.
constexpr auto boilerplate_hints = std::to_array<std::string_view>(
    {"comment",   "footer", "masthead", "menu",       "navbar",     "sidebar", "related", "share",    "social",
     "sponsor",   "promo",  "banner",   "breadcrumb", "pagination", "pager",   "popup",   "cookie",   "newsletter",
     "subscribe", "signup", "widget",   "advert",     "disqus",     "rss",     "toolbar", "skip-link"});
// Words that keep a container in play although it also carries one of the above.
constexpr auto content_hints =
    std::to_array<std::string_view>({"article", "content", "main", "post", "story", "entry", "body", "text"});
// Used with negative_hints by hint_weight to raise or lower a score. Unlike the boilerplate words,
// these do not mark an element as furniture.
constexpr auto positive_hints = std::to_array<std::string_view>(
    {"article", "content", "entry", "main", "post", "story", "text", "blog", "body", "hentry"});
constexpr auto negative_hints = std::to_array<std::string_view>(
    {"comment", "footer", "masthead", "sidebar", "related", "share",  "social",   "sponsor",  "promo", "banner",
     "widget",  "advert", "meta",     "tags",    "contact", "hidden", "shopping", "outbrain", "menu",  "nav"});

// Hints match anywhere inside the words, not as whole words: "nav" is found in "navbar" and "text"
// in "context". The hints are lower case, so the words must be lowered first.
bool has_hint(std::string_view words, std::span<const std::string_view> hints) {
    for (const auto hint : hints) {
        if (words.find(hint) != std::string_view::npos) return true;
    }
    return false;
}

struct Info {
    const xmlNode* node = nullptr;
    // Index into Tree::elements, or -1 at the top level. A parent is stored before its children,
    // so this is smaller than the element's own index, and the summing walk in annotate relies on
    // that.
    std::int32_t parent = -1;
    std::uint32_t text = 0;   // visible characters inside
    std::uint32_t links = 0;  // of them inside links
    std::uint32_t commas = 0;
    // Direct children that are elements. Text nodes are not counted.
    std::uint32_t element_children = 0;
    bool dropped = false;      // in a dropped element: never read
    bool hidden = false;       // itself or an ancestor hidden
    bool boilerplate = false;  // itself furniture
    // Itself or an ancestor is furniture. The first pass refuses such elements as sources of
    // score.
    bool in_boilerplate = false;
    bool in_list_item = false;
    // Set for a fixed list of tags among the direct children. A div or section without one is
    // scored like a paragraph.
    bool has_block_child = false;
    bool has_br_child = false;
    std::int16_t weight = 0;  // class and id hints
};

// annotate stores the index plus one, so that the first element (index 0, stored as 1) differs
// from a null _private. Nodes that were never annotated, text among them, give -1.
std::int32_t index_of(const xmlNode* node) {
    return node->_private ? static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(node->_private) - 1) : -1;
}

bool hidden_by_attributes(const xmlNode* node) {
    // The attribute being there is enough; its value is not looked at. For aria-hidden, below, the
    // value has to be "true".
    if (attribute(node, "hidden")) return true;
    if (const auto aria = attribute(node, "aria-hidden"); aria && lower_ascii(util::text::trim(*aria)) == "true")
        return true;
    if (const auto style = attribute(node, "style")) {
        std::string compact;
        // Case and whitespace are removed before the search, so "Display : None" is found as
        // "display:none".
        for (const char c : lower_ascii(*style)) {
            if (!is_space(c)) compact.push_back(c);
        }
        if (compact.find("display:none") != std::string::npos ||
            compact.find("visibility:hidden") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Gives -25, 0 or 25, however many words match. A class of "comment-content" has a hint of each
// kind and comes to 0. annotate adds the results for class and id, so an element's weight lies
// between -50 and 50.
std::int16_t hint_weight(const std::optional<std::string>& words) {
    if (!words || words->empty()) return 0;
    const std::string lower = lower_ascii(*words);
    std::int16_t weight = 0;
    if (has_hint(lower, negative_hints)) weight -= 25;
    if (has_hint(lower, positive_hints)) weight += 25;
    return weight;
}

struct Tree {
    std::vector<Info> elements;
    std::optional<std::string> base_href;
};

// Each text node is measured alone, so whitespace at its ends is lost and the sums up the tree can
// be slightly below the length of the joined text.
void count_text(Info& into, std::string_view text) {
    into.text += static_cast<std::uint32_t>(text_length(text));
    into.commas += static_cast<std::uint32_t>(std::count(text.begin(), text.end(), ','));
}

// One pre-order walk gives every element its flags; one reverse walk sums the
// text up the tree.
Tree annotate(xmlDoc* doc) {
    Tree tree;
    std::int32_t parent = -1;
    xmlNode* node = doc->children;
    while (node) {
        bool descend = false;
        if (node->type == XML_ELEMENT_NODE) {
            const auto index = static_cast<std::int32_t>(tree.elements.size());
            node->_private = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index) + 1);
            Info info;
            info.node = node;
            info.parent = parent;
            const std::string_view name = name_of(node);
            // Points into the vector, so it holds only until the push_back below. The flags
            // inherited through it are already complete, because a parent is visited before its
            // children.
            const Info* up = parent >= 0 ? &tree.elements[static_cast<std::size_t>(parent)] : nullptr;
            // A dropped element still gets an entry, so find_title can see its tag and attributes.
            // Only its text stays out of the counts.
            info.dropped = (up && up->dropped) || writer::element_rule(name) == writer::ElementRule::Drop;
            info.hidden = (up && up->hidden) || hidden_by_attributes(node);
            const auto classes = attribute(node, "class");
            const auto id = attribute(node, "id");
            std::string words = lower_ascii(classes.value_or("") + " " + id.value_or(""));
            const bool never_furniture = among({"html", "body", "article", "main"}, name);
            // The tag alone decides for nav, aside and the like. For other elements a furniture
            // word counts only when no content word is present: "sidebar" is furniture,
            // "sidebar-content" is not.
            info.boilerplate =
                !never_furniture && (among({"nav", "aside", "footer", "header", "menu"}, name) ||
                                     (has_hint(words, boilerplate_hints) && !has_hint(words, content_hints)));
            info.in_boilerplate = (up && up->in_boilerplate) || info.boilerplate;
            info.in_list_item = (up && up->in_list_item) || name == "li";
            info.weight = static_cast<std::int16_t>(hint_weight(classes) + hint_weight(id));
            if (up) {
                Info& p = tree.elements[static_cast<std::size_t>(parent)];
                ++p.element_children;
                if (among({"blockquote", "dl", "div", "img", "ol", "p", "pre", "table", "ul", "section", "article",
                           "figure"},
                          name)) {
                    p.has_block_child = true;
                }
                if (name == "br") p.has_br_child = true;
            }
            // Only the first base element that has an href sets the base.
            if (name == "base" && !tree.base_href) {
                if (auto href = attribute(node, "href")) tree.base_href = std::move(href);
            }
            tree.elements.push_back(info);
            if (node->children) {
                // From here on parent names the element whose children are being walked. It moves
                // down only when there are children, and the climb below undoes it once for each
                // element it leaves.
                parent = index;
                descend = true;
            }
        } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content &&
                   parent >= 0) {
            Info& p = tree.elements[static_cast<std::size_t>(parent)];
            if (!p.dropped && !p.hidden) count_text(p, reinterpret_cast<const char*>(node->content));
        }
        if (descend) {
            node = node->children;
            continue;
        }
        // Climbs until some node has a next sibling. parent is still the index of the element
        // being climbed to, so it is replaced by that element's own parent. Reaching the document
        // node ends the walk.
        while (node && !node->next) {
            node = node->parent;
            if (node && node->type == XML_ELEMENT_NODE) parent = tree.elements[static_cast<std::size_t>(parent)].parent;
            if (node && node->type == XML_DOCUMENT_NODE) node = nullptr;
            if (node && node->type == XML_HTML_DOCUMENT_NODE) node = nullptr;
        }
        if (node) node = node->next;
    }
    // Going backwards, an element is reached only after all its descendants have added their sums
    // to it, so one pass is enough.
    for (std::size_t i = tree.elements.size(); i-- > 0;) {
        Info& info = tree.elements[i];
        // All text inside a link is link text. Assigning rather than adding keeps links at or
        // below text, even when one link holds another.
        if (name_of(info.node) == "a") info.links = info.text;
        if (info.parent >= 0) {
            Info& p = tree.elements[static_cast<std::size_t>(info.parent)];
            p.text += info.text;
            p.links += info.links;
            p.commas += info.commas;
        }
    }
    return tree;
}

// ---- The title -----------------------------------------------------------------

std::string clean_title(std::string_view raw) {
    std::string title;
    bool space = false;
    for (const char c : raw) {
        if (is_space(c)) {
            space = !title.empty();
            continue;
        }
        if (space) title.push_back(' ');
        space = false;
        title.push_back(c);
    }
    return std::string(util::text::first_characters(title, max_title_characters));
}

// The text of an element's subtree, read no further than a title needs.
std::string subtree_text(const xmlNode* root) {
    std::string text;
    const xmlNode* node = root->children;
    // A UTF-8 character takes at most four bytes, so this much text holds at least
    // max_title_characters characters before whitespace is collapsed. The size is tested between
    // nodes, so the last node may overshoot it.
    while (node && text.size() < 4 * max_title_characters) {
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content) {
            text += reinterpret_cast<const char*>(node->content);
        }
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            continue;
        }
        while (node && node != root && !node->next) node = node->parent;
        // Climbing back to the root means the subtree is done. Without this test the walk would go
        // on into the root's siblings.
        if (!node || node == root) break;
        node = node->next;
    }
    return text;
}

// Accepts a single type name or a list in which one name fits. The suffix test takes in names such
// as "NewsArticle"; a value that is not a string never fits.
bool article_type(const nlohmann::json& type) {
    const auto one = [](const nlohmann::json& value) {
        if (!value.is_string()) return false;
        const auto& name = value.get_ref<const std::string&>();
        return name.ends_with("Article") || among({"BlogPosting", "Report", "SocialMediaPosting", "LiveBlogPosting",
                                                   "DiscussionForumPosting", "Review", "Blog"},
                                                  name);
    };
    if (type.is_array()) return std::any_of(type.begin(), type.end(), one);
    return one(type);
}

std::optional<std::string> json_ld_title(std::string_view text) {
    // Size and nesting are checked before the text is parsed, so a block over either limit gives
    // no title. The parse call below does not throw on bad JSON; it returns a discarded value.
    if (text.size() > max_json_ld_bytes || !json::json_depth_within(text, max_json_ld_depth)) return std::nullopt;
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    // The pointers lead into value, which stays unchanged until the function returns. An object
    // comes before the members of its @graph, and only one level of @graph is opened.
    std::vector<const nlohmann::json*> items;
    const auto add = [&items](const nlohmann::json& item) {
        if (!item.is_object()) return;
        items.push_back(&item);
        if (const auto graph = item.find("@graph"); graph != item.end() && graph->is_array()) {
            for (const auto& member : *graph) {
                if (member.is_object()) items.push_back(&member);
            }
        }
    };
    if (value.is_array()) {
        for (const auto& item : value) add(item);
    } else {
        add(value);
    }
    for (const nlohmann::json* item : items) {
        const auto type = item->find("@type");
        if (type == item->end() || !article_type(*type)) continue;
        // "headline" is preferred to "name". A title that is blank once cleaned does not end the
        // search.
        for (const char* key : {"headline", "name"}) {
            if (const auto found = item->find(key); found != item->end() && found->is_string()) {
                std::string title = clean_title(found->get_ref<const std::string&>());
                if (!title.empty()) return title;
            }
        }
    }
    return std::nullopt;
}

// Tries JSON-LD first, then og:title, the title element and h1. The hidden and dropped flags are
// not consulted. An empty string means that none of the sources gave a title.
std::string find_title(const Tree& tree) {
    for (const Info& info : tree.elements) {
        if (name_of(info.node) != "script") continue;
        const auto type = attribute(info.node, "type");
        if (!type || lower_ascii(util::text::trim(*type)) != "application/ld+json") continue;
        std::string text;
        // Gathering stops once the text is over the limit, and json_ld_title then refuses it
        // because of its size.
        for (const xmlNode* child = info.node->children; child && text.size() <= max_json_ld_bytes;
             child = child->next) {
            if (child->content) text += reinterpret_cast<const char*>(child->content);
        }
        if (auto title = json_ld_title(text)) return *title;
    }
    for (const Info& info : tree.elements) {
        if (name_of(info.node) != "meta") continue;
        const auto property = attribute(info.node, "property");
        const auto name = attribute(info.node, "name");
        if (property.value_or("") != "og:title" && name.value_or("") != "og:title") continue;
        if (auto title = clean_title(attribute(info.node, "content").value_or("")); !title.empty()) return title;
    }
    for (const char* tag : {"title", "h1"}) {
        for (const Info& info : tree.elements) {
            if (name_of(info.node) != tag) continue;
            if (auto title = clean_title(subtree_text(info.node)); !title.empty()) return title;
            // Only the first element of each tag is tried: a blank title element leads on to h1,
            // not to a second title.
            break;
        }
    }
    return {};
}

// ---- The pre-check -------------------------------------------------------------------

bool article_like(const Tree& tree) {
    double score = 0;
    for (const Info& info : tree.elements) {
        const std::string_view name = name_of(info.node);
        const bool paragraph = among({"p", "pre", "article"}, name) || (name == "div" && info.has_br_child);
        if (!paragraph || info.dropped || info.hidden || info.in_boilerplate) continue;
        if (name == "p" && info.in_list_item) continue;
        // Must come before the subtraction below, which is unsigned and would wrap for shorter
        // text.
        if (info.text < precheck_min_length) continue;
        score += std::sqrt(static_cast<double>(info.text - precheck_min_length));
        if (score > precheck_min_score) return true;
    }
    return false;
}

// ---- Content scoring ---------------------------------------------------------------

struct Rules {
    bool strip_furniture;
    bool weigh_classes;
    bool clean_conditionally;
};

double link_density(const Info& info) {
    // A share from 0 to 1. Elements without text give 0, which avoids a division by zero.
    return info.text == 0 ? 0.0 : static_cast<double>(info.links) / static_cast<double>(info.text);
}

// The starting score of a candidate, given once when its first paragraph reaches it. Tags not
// named here start at 0.
double base_score(const Info& info, const Rules& rules) {
    const std::string_view name = name_of(info.node);
    double score = 0;
    if (name == "div") {
        score = 5;
    } else if (among({"pre", "td", "blockquote"}, name)) {
        score = 3;
    } else if (among({"address", "ol", "ul", "dl", "dd", "dt", "li", "form"}, name)) {
        score = -3;
    } else if (among({"h1", "h2", "h3", "h4", "h5", "h6", "th"}, name)) {
        score = -5;
    }
    if (rules.weigh_classes) score += info.weight;
    return score;
}

struct Attempt {
    std::string content;
    std::size_t characters = 0;
};

// These flags pass from parent to child, so when an element is eligible its ancestors are too.
// That is why score_candidates does not test the ancestors.
bool article_eligible(const Info& info, const Rules& rules) {
    return !info.dropped && !info.hidden && !(rules.strip_furniture && info.in_boilerplate);
}

// Each paragraph-like element gives its score to its first five ancestors,
// less the further up they are; the ancestors are the candidates.
struct ArticleScores {
    std::vector<double> score;
    // Marks elements that have received a base score. It keeps candidates free of duplicates, and
    // tells an element that scored 0 from one that never took part.
    std::vector<std::uint8_t> scored;
    std::vector<std::int32_t> candidates;
};

ArticleScores score_candidates(const Tree& tree, const Rules& rules) {
    const auto& elements = tree.elements;
    ArticleScores out{std::vector<double>(elements.size(), 0.0), std::vector<std::uint8_t>(elements.size(), 0), {}};
    auto& score = out.score;
    auto& scored = out.scored;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Info& info = elements[i];
        if (!article_eligible(info, rules) || info.text < 25) continue;
        const std::string_view name = name_of(info.node);
        const bool scores =
            among({"p", "pre", "td"}, name) || (among({"div", "section"}, name) && !info.has_block_child);
        if (!scores) continue;
        // The division is on integers, so length adds one point per full 100 characters, up to 3.
        // With 310 characters and 8 commas the score is 1 + 8 + 3 = 12.
        const double own = 1.0 + info.commas + std::min<double>(info.text / 100, 3);
        std::int32_t ancestor = info.parent;
        for (int level = 0; level < 5 && ancestor >= 0; ++level) {
            const auto a = static_cast<std::size_t>(ancestor);
            if (!scored[a]) {
                scored[a] = 1;
                score[a] = base_score(elements[a], rules);
                out.candidates.push_back(ancestor);
            }
            // The dividers going up are 1, 2, 6, 9 and 12, so a score of 12 gives the ancestors
            // 12, 6, 2, 1.33 and 1.
            const double divider = level == 0 ? 1.0 : level == 1 ? 2.0 : level * 3.0;
            score[a] += own / divider;
            ancestor = elements[a].parent;
        }
    }
    // Done after all paragraphs have given their scores, and once per candidate. A candidate with
    // 40% of its text in links keeps 60% of its score.
    for (const auto c : out.candidates)
        score[static_cast<std::size_t>(c)] *= 1.0 - link_density(elements[static_cast<std::size_t>(c)]);
    return out;
}

// The element that holds the article, from the best candidate (the first of
// the `kept` sorted ones).
std::int32_t article_top(const Tree& tree, const ArticleScores& scores, std::size_t kept) {
    const auto& elements = tree.elements;
    const auto& score = scores.score;
    const auto& candidates = scores.candidates;
    // The caller must have sorted the candidates and made sure that kept is at least 1.
    std::int32_t top = candidates[0];
    const double top_score = score[static_cast<std::size_t>(top)];

    // Close runners-up that share an ancestor with the best: the ancestor holds
    // the whole article.
    std::vector<std::int32_t> close;
    for (std::size_t i = 1; i < kept; ++i) {
        // With a best score of 40, a candidate needs 30 to be close.
        if (score[static_cast<std::size_t>(candidates[i])] / top_score >= 0.75) close.push_back(candidates[i]);
    }
    if (close.size() >= 3) {
        // Counts, for each element, how many close candidates lie beneath it. The climb from the
        // best one then takes the nearest ancestor with at least three. That ancestor need not be
        // a candidate itself.
        std::vector<std::uint8_t> shared(elements.size(), 0);
        for (const auto c : close) {
            for (auto a = elements[static_cast<std::size_t>(c)].parent; a >= 0;
                 a = elements[static_cast<std::size_t>(a)].parent) {
                ++shared[static_cast<std::size_t>(a)];
            }
        }
        for (auto a = elements[static_cast<std::size_t>(top)].parent; a >= 0;
             a = elements[static_cast<std::size_t>(a)].parent) {
            if (among({"body", "html"}, name_of(elements[static_cast<std::size_t>(a)].node))) break;
            if (shared[static_cast<std::size_t>(a)] >= 3) {
                top = a;
                break;
            }
        }
    }
    // A best element that cannot hold an article (an unknown tag, or a void
    // one that libxml2 gave children) stands for the container around it.
    while (!among({"div", "article", "section", "main", "td", "body", "blockquote", "li", "dd", "pre", "p"},
                  name_of(elements[static_cast<std::size_t>(top)].node)) &&
           elements[static_cast<std::size_t>(top)].parent >= 0) {
        top = elements[static_cast<std::size_t>(top)].parent;
    }
    // An only child says no more than its parent.
    for (auto p = elements[static_cast<std::size_t>(top)].parent;
         p >= 0 && elements[static_cast<std::size_t>(p)].element_children == 1 &&
         !among({"body", "html"}, name_of(elements[static_cast<std::size_t>(p)].node));
         p = elements[static_cast<std::size_t>(p)].parent) {
        top = p;
    }
    return top;
}

// Siblings that score close to the best, or read like paragraphs, belong to it.
std::vector<const xmlNode*> article_roots(const Tree& tree, const ArticleScores& scores, std::int32_t top,
                                          const Rules& rules) {
    const auto& elements = tree.elements;
    const auto& score = scores.score;
    const Info& best = elements[static_cast<std::size_t>(top)];
    std::vector<const xmlNode*> roots;
    // A top-level element has no entry for a parent whose children could be listed, so it is the
    // only root.
    if (best.parent < 0) {
        roots.push_back(best.node);
        return roots;
    }
    // A best score of 100 asks 20 of a sibling, and 30 asks the floor of 10. A sibling with
    // exactly the same class attribute gets a bonus of a fifth of the best score: with 30 that is
    // 6, so it needs only 4 itself.
    const double threshold = std::max(10.0, score[static_cast<std::size_t>(top)] * 0.2);
    const auto best_class = attribute(best.node, "class");
    for (const xmlNode* sibling = elements[static_cast<std::size_t>(best.parent)].node->children; sibling;
         sibling = sibling->next) {
        if (sibling->type != XML_ELEMENT_NODE) continue;
        const auto s = index_of(sibling);
        if (s < 0) continue;
        const Info& info = elements[static_cast<std::size_t>(s)];
        bool include = s == top;
        if (!include && article_eligible(info, rules)) {
            const auto sibling_class = attribute(sibling, "class");
            const double bonus = best_class && !best_class->empty() && sibling_class == best_class
                                     ? score[static_cast<std::size_t>(top)] * 0.2
                                     : 0.0;
            if (scores.scored[static_cast<std::size_t>(s)] && score[static_cast<std::size_t>(s)] + bonus >= threshold) {
                include = true;
            } else if (name_of(sibling) == "p") {
                // Also reached by a scored paragraph that missed the threshold. Long ones may
                // carry a few links; short ones need to be free of links and end in a full stop,
                // which separates sentences from captions and labels.
                const double density = link_density(info);
                if (info.text > 80 && density < 0.25) {
                    include = true;
                } else if (info.text > 0 && info.text <= 80 && density == 0) {
                    const std::string text(util::text::trim(subtree_text(sibling)));
                    include = text.ends_with('.');
                }
            }
        }
        if (include) roots.push_back(sibling);
    }
    return roots;
}

std::optional<Attempt> run_pass(const Tree& tree, const Rules& rules, const std::optional<std::string>& base) {
    const auto& elements = tree.elements;
    ArticleScores scores = score_candidates(tree, rules);
    auto& candidates = scores.candidates;
    const auto& score = scores.score;
    const std::size_t kept = std::min(top_candidates, candidates.size());
    // Only the first kept entries end up in order; article_top reads no others.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
                      [&](std::int32_t a, std::int32_t b) {
                          return score[static_cast<std::size_t>(a)] > score[static_cast<std::size_t>(b)];
                      });
    // No usable candidate under these rules. extract_readable then goes on to the next, looser
    // set.
    if (kept == 0 || score[static_cast<std::size_t>(candidates[0])] < min_candidate_score) return std::nullopt;
    const std::int32_t top = article_top(tree, scores, kept);
    const std::vector<const xmlNode*> roots = article_roots(tree, scores, top, rules);

    const auto skip = [&](const xmlNode* node) {
        const auto i = index_of(node);
        if (i < 0) return false;
        const Info& info = elements[static_cast<std::size_t>(i)];
        if (info.hidden) return true;
        // Roots are exempt from all tests below except the hidden one above. Otherwise a chosen
        // div with a negative weight would be thrown out by the conditional cleaning.
        if (std::find(roots.begin(), roots.end(), node) != roots.end()) return false;
        if (rules.strip_furniture && info.boilerplate) return true;
        if (!rules.clean_conditionally) return false;
        if (!among({"div", "section", "ul", "ol", "table", "form"}, name_of(node))) return false;
        const int weight = rules.weigh_classes ? info.weight : 0;
        if (weight < 0) return true;
        // This many commas suggests prose, so the block stays whatever its share of links.
        if (info.commas >= 10) return false;
        const double density = link_density(info);
        // A list with 30 of its 100 characters in links has a density of 0.3: it goes, unless its
        // class and id weigh at least 25. Above 0.5 the weight no longer helps.
        return density > 0.5 || (weight < 25 && density > 0.2);
    };
    Attempt attempt;
    attempt.content = "<article>";
    attempt.characters = writer::write_nodes(roots, base, skip, attempt.content).characters;
    attempt.content += "</article>";
    return attempt;
}

// Invalid UTF-8 and NUL bytes become U+FFFD: libxml2 keeps invalid bytes in
// its tree, and a NUL ends its text.
std::string valid_text(std::string_view html) {
    std::string text = util::text::to_valid_utf8(html);
    std::string out;
    if (text.find('\0') == std::string::npos) return text;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

ParseResult extract_readable(std::string_view html, std::optional<std::string_view> address) {
    ParseResult result;
    // Owns the repaired text that html is pointed at below, so it is declared outside the block to
    // live through the parsing.
    std::string fixed;
    if (!util::text::is_valid_utf8(html) || html.find('\0') != std::string_view::npos) {
        fixed = valid_text(html);
        html = fixed;
    }
    Parsed parsed = parse(html);
    if (!parsed.doc) {
        result.outcome = ParseOutcome::Failed;
        result.error = std::move(parsed.error);
        return result;
    }
    const Tree tree = annotate(parsed.doc.get());
    if (!article_like(tree)) {
        result.outcome = ParseOutcome::NotArticleLike;
        return result;
    }
    const std::optional<std::string> base = writer::resolve_base(address, tree.base_href);
    std::optional<Attempt> best;
    // The rules are given up one at a time: first the removal of furniture, then the class
    // weights, then the conditional cleaning. The first pass to reach article_min_length ends the
    // loop.
    for (const Rules rules :
         {Rules{true, true, true}, Rules{false, true, true}, Rules{false, false, true}, Rules{false, false, false}}) {
        auto attempt = run_pass(tree, rules, base);
        if (!attempt) continue;
        // Read before attempt may be moved from on the next line.
        const bool enough = attempt->characters >= article_min_length;
        // Keeps the longest result when no pass reaches the minimum. On a tie the earlier,
        // stricter pass stays.
        if (!best || attempt->characters > best->characters) best = std::move(attempt);
        if (enough) break;
    }
    if (!best || best->characters == 0) {
        result.outcome = ParseOutcome::NotArticleLike;
        return result;
    }
    result.outcome = ParseOutcome::Article;
    result.article.title = find_title(tree);
    // The size is taken before the content is moved. It is reported even when the content is over
    // the limit and is left out of the result.
    result.article.content_bytes = best->content.size();
    if (result.article.content_bytes <= max_content_bytes) result.article.content = std::move(best->content);
    return result;
}

}  // namespace bc::plugins::agent::tools::page_extraction
