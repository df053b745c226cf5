/*
 * Finds overlong functions from brace structure alone, without parsing C++, and compares them with
 * the accepted list. check reads that list first, then hands the text of each source file to scan,
 * whose Scanner blanks the noise and walks the braces at namespace and class scope. The text
 * between the start of a declaration and its brace is the head; classify decides from it whether
 * the brace is entered, measured or skipped. Blanking keeps the text's length, so a position in
 * the blanked text is also one in the source. A failed scan becomes a finding, while unreadable
 * files and a malformed list end the check.
 */
#include "tools/long_functions/long_functions.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace bc::long_functions {
namespace {

namespace fs = std::filesystem;

// Bounds on what is read: a source or list larger than this is not code of
// this tree, and braces nested deeper than this are not either.
constexpr std::uintmax_t kMaxFileBytes = 8u << 20;
// Applied twice: to the braces inside one skipped block, and to the stack of namespaces and
// classes that are open at once.
constexpr std::size_t kMaxDepth = 512;

// Plain ASCII ranges, so the answer depends neither on the locale nor on whether char is signed;
// bytes of UTF-8 letters are no word characters.
bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Blanks [from, to) of `out` except newlines, so positions and lines stay.
void blank_range(std::string& out, std::size_t from, std::size_t to) {
    // An empty or reversed range does nothing. A quote that is the last character of the text
    // gives one: from is then one past to.
    for (std::size_t k = from; k < to && k < out.size(); ++k) {
        if (out[k] != '\n') out[k] = ' ';
    }
}

// Where a literal opened at `open` (a quote) ends, one past its closing quote;
// escapes are skipped and a newline ends an unclosed one.
std::size_t end_of_quoted(std::string_view s, std::size_t open) {
    const char quote = s[open];
    std::size_t k = open + 1;
    while (k < s.size() && s[k] != quote && s[k] != '\n') k += s[k] == '\\' ? 2 : 1;
    // A backslash as the last character carries k one past the end; the min brings that and an
    // unclosed literal back to the text's size.
    return std::min(k + 1, s.size());
}

// A raw string's prefix before its quote: R, u8R, uR, UR or LR after a
// non-word character.
bool opens_raw_string(std::string_view s, std::size_t quote) {
    if (quote == 0 || s[quote - 1] != 'R') return false;
    std::size_t k = quote - 1;
    while (k > 0 && is_word(s[k - 1])) --k;
    // What stands between the start of the word and its R. In FOR"x" this is "FO", so that quote
    // opens an ordinary literal.
    const std::string_view prefix = s.substr(k, quote - 1 - k);
    return prefix.empty() || prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L";
}

std::size_t end_of_raw_string(std::string_view s, std::size_t quote) {
    const std::size_t paren = s.find('(', quote);
    if (paren == std::string_view::npos) return s.size();
    // The delimiter stands between the quote and the parenthesis. For R"x({ "} )x" the closing
    // text is )x" and the quote in the middle ends nothing, nor would a backslash escape anything.
    const std::string closing = fmt::format("){}\"", s.substr(quote + 1, paren - quote - 1));
    const std::size_t end = s.find(closing, paren);
    return end == std::string_view::npos ? s.size() : end + closing.size();
}

// A quote inside a number is a digit separator (1'000), not a character.
bool is_digit_separator(std::string_view s, std::size_t quote) {
    std::size_t k = quote;
    while (k > 0 && is_word(s[k - 1])) --k;
    // The word before the quote must start with a digit: 1'000 is a number, while the u of u'a'
    // makes it a character. With no word before the quote, k equals quote and the answer is no.
    return k < quote && s[k] >= '0' && s[k] <= '9';
}

// Returns the position of the newline itself, not the one after it, so that blank_noise still sees
// the newline and knows a new line begins. With `continued` set, a backslash takes the next
// character along, which carries a macro over its line breaks.
std::size_t end_of_line(std::string_view s, std::size_t from, bool continued) {
    std::size_t k = from;
    while (k < s.size() && s[k] != '\n') k += continued && s[k] == '\\' && k + 1 < s.size() ? 2 : 1;
    return k;
}

// The source with comments, literals and preprocessor lines blanked, so that
// only the braces of code are left to match.
std::string blank_noise(std::string_view s) {
    std::string out(s);
    // True until something other than white space is met on the line, so an indented # still
    // starts a directive and one further along does not.
    bool line_start = true;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        std::size_t end = i + 1;
        if (c == '\n') {
            line_start = true;
        } else if (is_space(c)) {
        } else if (line_start && c == '#') {
            // Tested before the quotes, so an apostrophe in an #error text opens no literal that
            // would swallow the code below it.
            end = end_of_line(s, i, true);
            blank_range(out, i, end);
        } else if (c == '/' && next == '/') {
            end = end_of_line(s, i, false);
            blank_range(out, i, end);
        } else if (c == '/' && next == '*') {
            const std::size_t close = s.find("*/", i + 2);
            // A comment that is never closed takes the rest of the text with it.
            end = close == std::string_view::npos ? s.size() : close + 2;
            blank_range(out, i, end);
        } else if (c == '"') {
            end = opens_raw_string(s, i) ? end_of_raw_string(s, i) : end_of_quoted(s, i);
            // The quotes themselves stay and the inside goes, with a raw string's delimiter and
            // parentheses: "a{" becomes two quotes around two blanks. The head of extern "C" thus
            // still shows that a literal stood there.
            blank_range(out, i + 1, end - 1);
        } else if (c == '\'' && !is_digit_separator(s, i)) {
            end = end_of_quoted(s, i);
            blank_range(out, i + 1, end - 1);
        }
        if (!is_space(c)) line_start = false;
        i = end;
    }
    return out;
}

// A Container is entered and its contents scanned, a Function is measured and skipped as a whole,
// and a Block is skipped without being counted.
enum class Head { Container, Function, Block };

// The head with leading template parameter lists and attributes taken off.
std::string_view strip_prefixes(std::string_view h) {
    // Loops because the prefixes can follow one another: template <class T> [[nodiscard]] int f(T)
    // takes two rounds to become int f(T).
    for (;;) {
        h = trim(h);
        if (h.starts_with("[[")) {
            const std::size_t close = h.find("]]");
            if (close == std::string_view::npos) return h;
            h.remove_prefix(close + 2);
        } else if (h.starts_with("template") && trim(h.substr(8)).starts_with("<")) {
            h = trim(h.substr(8));
            int depth = 0;
            std::size_t k = 0;
            // Counts nesting, so template <template <class> class T> ends at its second > and not
            // at the first.
            for (; k < h.size(); ++k) {
                if (h[k] == '<') ++depth;
                if (h[k] == '>' && --depth == 0) break;
            }
            // If the list never closes, k has reached the size and the min leaves an empty head,
            // which classify takes for a Block.
            h.remove_prefix(std::min(k + 1, h.size()));
        } else {
            return h;
        }
    }
}

std::string_view first_word(std::string_view h) {
    std::size_t k = 0;
    while (k < h.size() && is_word(h[k])) ++k;
    return h.substr(0, k);
}

// Both neighbours must be no word characters, so neither my_operator nor operators counts as
// `operator`. The position must lie within the head, since substr throws beyond it.
bool word_at(std::string_view h, std::size_t at, std::string_view word) {
    return h.substr(at).starts_with(word) && (at == 0 || !is_word(h[at - 1])) &&
           (at + word.size() >= h.size() || !is_word(h[at + word.size()]));
}

// Where `operator` stands as a word in the head, or npos.
std::size_t find_operator(std::string_view h) {
    for (std::size_t at = h.find("operator"); at != std::string_view::npos; at = h.find("operator", at + 1)) {
        if (word_at(h, at, "operator")) return at;
    }
    return std::string_view::npos;
}

// The position of the first `=` at paren depth 0 that assigns (not part of
// ==, <=, an operator's name or a default argument), or npos.
std::size_t find_assignment(std::string_view h) {
    // Any = after the word `operator` is passed over, which covers operator= and operator== alike.
    const std::size_t op = find_operator(h);
    int depth = 0;
    for (std::size_t k = 0; k < h.size(); ++k) {
        if (h[k] == '(' || h[k] == '[') ++depth;
        if (h[k] == ')' || h[k] == ']') --depth;
        if (h[k] != '=' || depth != 0 || (op != std::string_view::npos && k > op)) continue;
        const char before = k > 0 ? h[k - 1] : ' ';
        const char after = k + 1 < h.size() ? h[k + 1] : ' ';
        // Rejects both halves of ==, the first by the character after it and the second by the one
        // before, and the = that ends a compound such as += or <=.
        if (after == '=' || std::string_view("=!<>+-*/%^&|").find(before) != std::string_view::npos) continue;
        return k;
    }
    return std::string_view::npos;
}

// The `(` that opens the parameter list: the first one that follows a name
// (not decltype, alignas or an attribute word, not a requires clause's
// parenthesis); after `operator`, the one after the operator's own symbol.
std::size_t find_parameters(std::string_view h) {
    if (const std::size_t op = find_operator(h); op != std::string_view::npos) {
        std::size_t from = op + 8;
        while (from < h.size() && is_space(h[from])) ++from;
        // In operator()() the first pair belongs to the name; stepping over it makes the search
        // return the second parenthesis.
        if (h.substr(from).starts_with("()")) from += 2;
        return h.find('(', from);
    }
    static constexpr std::array<std::string_view, 5> kNotNames = {"decltype", "alignas", "__attribute__", "__declspec",
                                                                  "noexcept"};
    for (std::size_t k = h.find('('); k != std::string_view::npos; k = h.find('(', k + 1)) {
        std::size_t w = k;
        while (w > 0 && is_space(h[w - 1])) --w;
        std::size_t start = w;
        while (start > 0 && is_word(h[start - 1])) --start;
        const std::string_view word = h.substr(start, w - start);
        // A > before the parenthesis also counts as a name's end, as in void f<int>(int). In
        // requires A<T> &&(!B<T>)Json write(T&& v) the first parenthesis follows an &, so it is
        // passed over and the one after write is taken.
        const bool named = !word.empty() || (w > 0 && h[w - 1] == '>');
        if (named && std::find(kNotNames.begin(), kNotNames.end(), word) == kNotNames.end()) return k;
        int depth = 0;  // past this group, to the next one
        // Jumps the whole group, nested parentheses included. In decltype(f(x)) g(int) the one
        // after f would otherwise pass for the parameter list; k stops at the closing one and the
        // outer loop looks on from there.
        for (; k < h.size(); ++k) {
            if (h[k] == '(') ++depth;
            if (h[k] == ')' && --depth == 0) break;
        }
        if (k >= h.size()) return std::string_view::npos;
    }
    return std::string_view::npos;
}

// The qualified name that ends at `end`: words, `::`, `~` and template
// arguments, read backwards.
std::string name_before(std::string_view h, std::size_t end) {
    while (end > 0 && is_space(h[end - 1])) --end;
    std::size_t start = end;
    while (start > 0) {
        const char c = h[start - 1];
        if (is_word(c) || c == ':' || c == '~') {
            --start;
        } else if (c == '>') {
            // Walks back to the matching < so that blanks and commas inside template arguments do
            // not cut the name: A<int, 2>::f comes out whole.
            int depth = 0;
            std::size_t k = start;
            while (k > 0) {
                --k;
                if (h[k] == '>') ++depth;
                if (h[k] == '<' && --depth == 0) break;
            }
            start = k;
        } else {
            break;
        }
    }
    return std::string(h.substr(start, end - start));
}

// True when a `:` at depth 0 follows the parameter list opened at `open`: a
// constructor's member initialisers, whose own braces are not the body.
bool has_initialisers(std::string_view h, std::size_t open) {
    int depth = 0;
    // Starting on the opening parenthesis hides colons inside the parameters, and means that depth
    // is 0 only further on, so h[k - 1] is in range. The colons of :: are ruled out from both
    // sides, which keeps a trailing -> std::vector<T> from counting.
    for (std::size_t k = open; k < h.size(); ++k) {
        if (h[k] == '(' || h[k] == '{') ++depth;
        if (h[k] == ')' || h[k] == '}') --depth;
        if (depth == 0 && h[k] == ':' && (k + 1 >= h.size() || h[k + 1] != ':') && h[k - 1] != ':') return true;
    }
    return false;
}

struct Classified {
    Head kind = Head::Block;
    std::string name;
};

// The order of the tests matters: keywords come first, then an assignment, then the parameter
// list, because the head of a lambda given to a variable has parentheses too.
Classified classify(std::string_view head) {
    const std::string_view h = strip_prefixes(head);
    const std::string_view word = first_word(h);
    if (word == "namespace") return {Head::Container, ""};
    // extern "C" { has no parenthesis and is a scope to enter, while extern "C" void f() { goes on
    // to the function tests.
    if (word == "extern" && h.find('(') == std::string_view::npos) return {Head::Container, ""};
    if (word == "class" || word == "struct" || word == "union") {
        std::string_view rest = trim(h.substr(word.size()));
        while (rest.starts_with("[[") || rest.starts_with("alignas")) {
            const std::size_t close = rest.find(rest.starts_with("[[") ? "]]" : ")");
            rest = close == std::string_view::npos ? std::string_view() : trim(rest.substr(close + 1));
        }
        // Takes words and :: and stops at anything else, so Store final : public Base<int> gives
        // Store and Outer::Inner stays whole. An unnamed struct gives an empty name, which
        // scope_prefix leaves out.
        std::size_t k = 0;
        while (k < rest.size()) {
            if (is_word(rest[k])) {
                ++k;
            } else if (rest.substr(k).starts_with("::")) {
                k += 2;
            } else {
                break;
            }
        }
        return {Head::Container, std::string(rest.substr(0, k))};
    }
    if (word == "enum") return {Head::Block, ""};
    if (const std::size_t eq = find_assignment(h); eq != std::string_view::npos) {
        // The brace belongs to a lambda's body, and the function gets the name of the variable.
        // For a table the text after the = is empty, since the head ends before the brace, and the
        // result is a Block.
        if (trim(h.substr(eq + 1)).starts_with("[")) return {Head::Function, name_before(h, eq)};
        return {Head::Block, ""};
    }
    const std::size_t open = find_parameters(h);
    if (open == std::string_view::npos) return {Head::Block, ""};
    const std::string_view before_brace = trim(h);
    const char last = before_brace.empty() ? ' ' : before_brace.back();
    // After a name or a > the brace opens one member's initialiser. For Store::Store(int a) :
    // m_a{a}, m_b(b) { the head first ends in m_a and is a Block; at the next brace it ends in a
    // parenthesis, so that brace is the body.
    if (has_initialisers(h, open) && (is_word(last) || last == '>')) return {Head::Block, ""};
    if (const std::size_t op = find_operator(h); op != std::string_view::npos && op < open) {
        // Takes in the class only when a :: touches the word: X::operator() keeps X::, while bool
        // operator== must not pick up its return type.
        const std::string qualifier = op > 0 && h[op - 1] == ':' ? name_before(h, op) : "";
        return {Head::Function, qualifier + std::string(trim(h.substr(op, open - op)))};
    }
    return {Head::Function, name_before(h, open)};
}

// Good for one run, as the scopes, head and findings gathered on the way are kept in the object.
// It works on its own blanked copy, so the source may go once the constructor is done.
class Scanner {
public:
    Scanner(std::string_view source, std::size_t limit) : m_text(blank_noise(source)), m_limit(limit) {
        m_line_starts.push_back(0);
        for (std::size_t k = 0; k < m_text.size(); ++k) {
            if (m_text[k] == '\n') m_line_starts.push_back(k + 1);
        }
    }

    Result<std::vector<Function>> run();

private:
    std::size_t line_of(std::size_t pos) const {
        return static_cast<std::size_t>(std::upper_bound(m_line_starts.begin(), m_line_starts.end(), pos) -
                                        m_line_starts.begin());
    }
    Result<std::size_t> matching(std::size_t open) const;
    std::string scope_prefix() const;
    bool ends_access_label(std::size_t colon) const;
    Result<std::size_t> on_open(std::size_t at);

    std::string m_text;
    std::size_t m_limit;
    std::vector<std::size_t> m_line_starts;
    std::vector<std::string> m_scopes;  // enclosing namespaces ("") and classes
    // Where the current declaration begins in m_text, or npos between declarations.
    std::size_t m_head = std::string::npos;
    // Parentheses still open in the current head. While it is above 0, a semicolon does not end
    // the head and a brace is skipped without being classified.
    int m_parens = 0;
    std::vector<Function> m_found;
};

// Must be called on an opening brace: that makes depth 1 at once, so the unsigned count reaches 0
// at the match before it could wrap.
Result<std::size_t> Scanner::matching(std::size_t open) const {
    std::size_t depth = 0;
    for (std::size_t k = open; k < m_text.size(); ++k) {
        if (m_text[k] == '{' && ++depth > kMaxDepth) return fail("line {}: braces nest too deep", line_of(k));
        if (m_text[k] == '}' && --depth == 0) return k;
    }
    return fail("line {}: this {{ is never closed", line_of(open));
}

std::string Scanner::scope_prefix() const {
    std::string prefix;
    for (const std::string& scope : m_scopes) {
        if (!scope.empty()) prefix += scope + "::";
    }
    return prefix;
}

// Relies on run having set m_head. Dropping the label lets the next member start at its own line;
// otherwise a function after public: would be counted from the label.
bool Scanner::ends_access_label(std::size_t colon) const {
    if (colon + 1 < m_text.size() && m_text[colon + 1] == ':') return false;
    if (colon > 0 && m_text[colon - 1] == ':') return false;
    const std::string_view head = trim(std::string_view(m_text).substr(m_head, colon - m_head));
    return head == "public" || head == "private" || head == "protected";
}

// A brace at namespace or class scope: enters a container, skips a block or
// records a function; returns where scanning goes on.
Result<std::size_t> Scanner::on_open(std::size_t at) {
    const Classified head = classify(std::string_view(m_text).substr(m_head, at - m_head));
    if (head.kind == Head::Container) {
        if (m_scopes.size() >= kMaxDepth) return fail("line {}: scopes nest too deep", line_of(at));
        m_scopes.push_back(head.name);
        m_head = std::string::npos;
        return at + 1;
    }
    const Result<std::size_t> close = matching(at);
    if (!close) return close;
    if (head.kind == Head::Function) {
        const std::size_t first = line_of(m_head);
        const std::size_t lines = line_of(*close) - first + 1;
        if (lines >= m_limit) m_found.push_back({scope_prefix() + head.name, first, lines});
        // Not done for a Block, whose declaration goes on after the brace. A constructor with
        // braced initialisers thus keeps its first line and its parameter list until the body is
        // reached.
        m_head = std::string::npos;
    }
    return *close + 1;
}

Result<std::vector<Function>> Scanner::run() {
    std::size_t i = 0;
    while (i < m_text.size()) {
        const char c = m_text[i];
        if (is_space(c)) {
            ++i;
            continue;
        }
        if (m_head == std::string::npos) m_head = i;
        if (c == '(') ++m_parens;
        if (c == ')' && m_parens > 0) --m_parens;
        if (c == '{') {
            // A brace inside a head's parentheses is a default argument's.
            const Result<std::size_t> next = m_parens > 0 ? matching(i) : on_open(i);
            if (!next) return std::unexpected(next.error());
            // matching returns the closing brace itself and on_open the position after what it
            // dealt with, hence the + 1 in one case. Neither changes m_parens, so both tests
            // agree.
            i = m_parens > 0 ? *next + 1 : *next;
            continue;
        }
        if (c == '}') {
            if (m_scopes.empty()) return fail("line {}: this }} closes nothing", line_of(i));
            // A closing brace seen here belongs to a container, because blocks and functions have
            // been jumped over together with theirs.
            m_scopes.pop_back();
            m_head = std::string::npos;
            m_parens = 0;
        } else if ((c == ';' && m_parens == 0) || (c == ':' && ends_access_label(i))) {
            m_head = std::string::npos;
        }
        ++i;
    }
    if (!m_scopes.empty()) return fail("a scope is never closed");
    return m_found;
}

// Expects a path relative to the root, so a folder named "testing" above the root exempts nothing.
// Names are compared in whole parts: latest.cpp is checked and a_test.cpp is not.
bool is_test_code(const fs::path& relative) {
    for (const fs::path& part : relative.parent_path()) {
        if (part == "testing") return true;
    }
    std::stringstream stem(relative.stem().string());
    for (std::string piece; std::getline(stem, piece, '_');) {
        if (piece == "test" || piece == "testing") return true;
    }
    return false;
}

bool is_source(const fs::path& file) {
    static const std::set<std::string> kExtensions = {".cpp", ".cc", ".cxx", ".hpp", ".h", ".hh", ".inl", ".mm"};
    return kExtensions.contains(file.extension().string());
}

Result<std::string> read_bounded(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return fail("cannot read {}: {}", path.string(), ec.message());
    // Compared before anything is loaded; a file of exactly the limit still passes.
    if (size > kMaxFileBytes) return fail("{} is larger than {} bytes", path.string(), kMaxFileBytes);
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read {}", path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Result<std::vector<std::string>> source_files(const fs::path& root, const std::vector<std::string>& folders) {
    std::vector<std::string> files;
    for (const std::string& folder : folders) {
        std::error_code ec;
        fs::recursive_directory_iterator it(root / folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file() || !is_source(it->path())) continue;
            // The same form as in the accepted list, relative and with forward slashes, since
            // check looks functions up by this text.
            const fs::path relative = it->path().lexically_relative(root);
            if (!is_test_code(relative)) files.push_back(relative.generic_string());
        }
        // Reached for a folder that does not exist as well, so a mistyped name fails instead of
        // passing with no files.
        if (ec) return fail("cannot list {}: {}", (root / folder).string(), ec.message());
    }
    // Directory order is unspecified; sorting gives the same report on each run.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

Result<std::vector<Function>> scan(std::string_view source, std::size_t limit) { return Scanner(source, limit).run(); }

Result<std::vector<Accepted>> parse_accepted(std::string_view text) {
    std::vector<Accepted> accepted;
    std::size_t number = 0;
    std::istringstream lines{std::string(text)};
    for (std::string raw; std::getline(lines, raw);) {
        // Counts comments and empty lines too, so that messages name the line an editor shows.
        ++number;
        const std::string_view line = trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        const std::size_t hash = line.find('#');
        const std::string_view why = hash == std::string_view::npos ? "" : trim(line.substr(hash + 1));
        const std::string_view entry = trim(line.substr(0, hash));
        // The first blank ends the file, so a path cannot contain one, but a function name can:
        // operator bool is read whole.
        const std::size_t gap = entry.find_first_of(" \t");
        if (why.empty() || gap == std::string_view::npos) {
            return fail("line {}: want \"<file> <function>  # why\", got \"{}\"", number, line);
        }
        // Copies are needed here, because the views point into raw, which the next getline
        // overwrites.
        accepted.push_back(
            {std::string(entry.substr(0, gap)), std::string(trim(entry.substr(gap))), std::string(why), number});
    }
    return accepted;
}

Result<Report> check(const fs::path& root, const std::vector<std::string>& folders, const fs::path& list) {
    const Result<std::string> list_text = read_bounded(list);
    if (!list_text) return std::unexpected(list_text.error());
    const Result<std::vector<Accepted>> accepted = parse_accepted(*list_text);
    if (!accepted) return std::unexpected(Failure(accepted.error()).context(list.filename().string()));
    const Result<std::vector<std::string>> files = source_files(root, folders);
    if (!files) return std::unexpected(files.error());

    // Keyed by file and name without the line, so an entry survives edits that move the function.
    // Overloads of one name in a file share an entry.
    std::map<std::pair<std::string, std::string>, bool> used;
    for (const Accepted& entry : *accepted) used[{entry.file, entry.name}] = false;
    Report report;
    report.files = files->size();
    for (const std::string& file : *files) {
        const Result<std::string> text = read_bounded(root / file);
        if (!text) return std::unexpected(text.error());
        const Result<std::vector<Function>> found = scan(*text);
        if (!found) {
            // Unmatched braces in one file do not stop the others from being checked.
            report.findings.push_back(fmt::format("{}: cannot be checked: {}", file, found.error().to_string()));
            continue;
        }
        for (const Function& function : *found) {
            report.long_ones.push_back(fmt::format("{}:{} {} {}", file, function.line, function.name, function.lines));
            const auto entry = used.find({file, function.name});
            if (entry != used.end()) {
                entry->second = true;
                // Counts functions and not entries, so two long overloads under one entry add 2.
                ++report.accepted;
                continue;
            }
            report.findings.push_back(fmt::format("{}:{}: {} is {} lines ({} or more): split it into named steps", file,
                                                  function.line, function.name, function.lines, kLimit));
        }
    }
    for (const Accepted& entry : *accepted) {
        // The key was put in before the files were read, so this lookup adds nothing to the map.
        if (used[{entry.file, entry.name}]) continue;
        report.findings.push_back(fmt::format("{}:{}: {} {} is no long function any more: take it off the list",
                                              list.filename().string(), entry.line, entry.file, entry.name));
    }
    return report;
}

// The closing line is printed even without findings; long_ones is left out of the output.
std::string render(const Report& report) {
    std::string out;
    for (const std::string& finding : report.findings) out += finding + "\n";
    out += fmt::format("long functions: {} findings in {} files ({} accepted)\n", report.findings.size(), report.files,
                       report.accepted);
    return out;
}

}  // namespace bc::long_functions
