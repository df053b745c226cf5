/*
 * Reads a small environment file and copies its entries into the process environment. load_dotenv
 * checks the file, reads it whole and passes the text to parse_dotenv, which runs a DotenvReader
 * over it. The reader moves one cursor and one line counter forward together, yielding entries
 * until the text ends or an entry is malformed. Variables are set after parsing has finished, so
 * the entries before a fault still take effect.
 */
#include "lib/config/dotenv.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "util/text.hpp"

namespace bc::config {
namespace {

// A file of exactly this many bytes is still read; one byte more makes it Unreadable.
constexpr std::uintmax_t dotenv_max_file_size = 1024 * 1024;

bool dotenv_is_blank(char c) { return c == ' ' || c == '\t'; }

bool dotenv_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool dotenv_key_char(char c) { return dotenv_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// A cursor over the whole text: quoted values may run over several lines.
class DotenvReader {
public:
    explicit DotenvReader(std::string_view text) : m_text(text) {
        if (m_text.starts_with("\xEF\xBB\xBF")) m_pos = 3;
    }

    DotenvParse run() {
        DotenvParse result;
        while (m_pos < m_text.size()) {
            // Both positions are saved because a quoted value can move the cursor and the counter
            // over several lines, while entries and faults are reported by the line they begin on.
            const std::size_t start_line = m_line;
            const std::size_t start_pos = m_pos;
            std::optional<DotenvEntry> entry;
            const bool ok = read_line(entry);
            // The bytes of the entry, whatever their form, must be text the
            // environment can hold.
            const std::string_view span = m_text.substr(start_pos, m_pos - start_pos);
            // The span runs to the cursor, so it includes comments and line breaks: a bad byte in
            // a comment stops parsing as well. Ruling out NUL here also means that c_str() later
            // passes whole keys and values to setenv.
            if (!ok || !util::text::is_valid_utf8(span) || span.find('\0') != std::string_view::npos) {
                result.malformed_line = start_line;
                return result;
            }
            if (entry) {
                entry->line = start_line;
                result.entries.push_back(std::move(*entry));
            }
        }
        return result;
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }

    void skip_blanks() {
        while (!at_end() && dotenv_is_blank(peek())) ++m_pos;
    }

    // Consumes the line break that ends a line (LF or CRLF), if any.
    bool take_line_end() {
        // A carriage return counts as part of a line end when a line feed follows directly; a lone
        // one is ordinary text.
        if (!at_end() && peek() == '\r' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '\n') {
            m_pos += 2;
            ++m_line;
            return true;
        }
        if (!at_end() && peek() == '\n') {
            ++m_pos;
            ++m_line;
            return true;
        }
        // The end of the text also ends a line, so a last line without a break is accepted; the
        // counter stays as it is.
        return at_end();
    }

    void skip_to_line_end() {
        while (!at_end() && peek() != '\n') ++m_pos;
        take_line_end();
    }

    // After a value: only blanks and an optional comment may follow.
    bool finish_line() {
        skip_blanks();
        if (!at_end() && peek() == '#') {
            skip_to_line_end();
            return true;
        }
        return take_line_end();
    }

    // Reads one logical line. True with no entry means a blank or comment line, true with an entry
    // means a pair, and false means malformed, in which case the cursor may be left anywhere.
    bool read_line(std::optional<DotenvEntry>& entry) {
        skip_blanks();
        // This also returns at the end of the text, which makes the unchecked peek() below valid.
        if (take_line_end()) return true;  // blank line
        if (peek() == '#') {
            skip_to_line_end();
            return true;
        }
        // The word is a prefix when a blank follows it. In "export=3" none does, so "export"
        // itself becomes the key.
        if (m_text.substr(m_pos).starts_with("export") && m_pos + 6 < m_text.size() &&
            dotenv_is_blank(m_text[m_pos + 6])) {
            m_pos += 6;
            skip_blanks();
        }
        if (at_end() || !dotenv_key_start(peek())) return false;
        const std::size_t key_start = m_pos;
        while (!at_end() && dotenv_key_char(peek())) ++m_pos;
        DotenvEntry e;
        e.key = std::string(m_text.substr(key_start, m_pos - key_start));
        skip_blanks();
        if (at_end() || peek() != '=') return false;
        ++m_pos;
        skip_blanks();

        // Quotes have a meaning as the first character of the value; in A=x"y" they are kept as
        // plain text.
        if (!at_end() && peek() == '\'') {
            ++m_pos;
            // The next single quote always closes the value, as there are no escapes in this form,
            // so such a value cannot contain one.
            const std::size_t close = m_text.find('\'', m_pos);
            if (close == std::string_view::npos) return false;
            const std::string_view raw = m_text.substr(m_pos, close - m_pos);
            // find jumped over these characters, so their line feeds are counted here; otherwise
            // later entries would report line numbers that are too low.
            for (char c : raw) {
                if (c == '\n') ++m_line;
            }
            e.value = std::string(raw);
            m_pos = close + 1;
            if (!finish_line()) return false;
        } else if (!at_end() && peek() == '"') {
            ++m_pos;
            if (!read_double_quoted(e.value)) return false;
            if (!finish_line()) return false;
        } else {
            read_unquoted(e.value);
        }
        entry = std::move(e);
        return true;
    }

    // Expects the cursor just past the opening quote and appends to out. Each character is
    // consumed before it is examined, so on success the cursor stands after the closing quote,
    // where finish_line takes over.
    bool read_double_quoted(std::string& out) {
        while (!at_end()) {
            const char c = peek();
            ++m_pos;
            if (c == '"') return true;
            if (c == '\n') ++m_line;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the last character leaves nothing to escape and no closing quote.
            if (at_end()) return false;
            const char escaped = peek();
            ++m_pos;
            switch (escaped) {
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case '"':
                case '\\':
                case '$':
                case '\'': out.push_back(escaped); break;
                default:
                    // Unknown escapes stay as written.
                    out.push_back('\\');
                    out.push_back(escaped);
                    // This line feed was consumed as an escaped character and so missed the count
                    // at the top of the loop.
                    if (escaped == '\n') ++m_line;
                    break;
            }
        }
        return false;  // no closing quote
    }

    void read_unquoted(std::string& out) {
        const std::size_t start = m_pos;
        std::size_t end = start;
        // For "1 # note" the scan stops at "#", because a blank precedes it, and the value is "1 "
        // before trimming. In "x#y" the "#" follows a letter and stays in the value.
        while (!at_end() && peek() != '\n') {
            // "#" starts a comment at the start of the value or after a blank.
            if (peek() == '#' && (m_pos == start || dotenv_is_blank(m_text[m_pos - 1]))) break;
            ++m_pos;
        }
        // The end must be saved before skip_to_line_end moves the cursor past the comment and the
        // line break.
        end = m_pos;
        skip_to_line_end();
        std::string_view value = m_text.substr(start, end - start);
        // The carriage return of a CRLF ending is still in the value here, since the scan stops at
        // the line feed; it goes together with the trailing blanks.
        while (!value.empty() && (dotenv_is_blank(value.back()) || value.back() == '\r')) {
            value.remove_suffix(1);
        }
        out = std::string(value);
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
};

}  // namespace

// The reader just views the text, but entries own copies of their strings, so the result may
// outlive the text.
DotenvParse parse_dotenv(std::string_view text) { return DotenvReader(text).run(); }

DotenvReport load_dotenv(const std::filesystem::path& folder) {
    DotenvReport report;
    const std::filesystem::path path = folder / ".env";
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Tested before ec, since a missing file may set the error code too and would then be reported
    // as Unreadable.
    if (status.type() == std::filesystem::file_type::not_found) {
        report.status = DotenvStatus::NoFile;
        return report;
    }
    // Set in advance, so that each early return below reports this status without naming it.
    report.status = DotenvStatus::Unreadable;
    if (ec || !std::filesystem::is_regular_file(status)) return report;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > dotenv_max_file_size) return report;

    std::ifstream in(path, std::ios::binary);
    if (!in) return report;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return report;

    const DotenvParse parsed = parse_dotenv(text);
    for (const DotenvEntry& entry : parsed.entries) {
        // overwrite = 0: a variable that is already set keeps its value.
        ::setenv(entry.key.c_str(), entry.value.c_str(), 0);
        // Counts entries, not variables changed: a repeated key, or one that was set beforehand,
        // adds one as well.
        ++report.entries_read;
    }
    report.status = parsed.malformed_line ? DotenvStatus::Malformed : DotenvStatus::Loaded;
    report.malformed_line = parsed.malformed_line;
    return report;
}

DotenvReport load_dotenv() { return load_dotenv(std::filesystem::path(".")); }

}  // namespace bc::config
