/*
 * Turns domain failures into a numeric code plus an English message, and writes the resulting
 * Error as JSON and as log text. Each enumeration has a constexpr table whose row position equals
 * the kind's numeric value, and static_asserts check that at compile time. The Def::row functions
 * pick a row, and the DomainError template takes its code from it and hands its text to
 * render_display together with the carried text. AgentPageContentError follows the same path with
 * two numbers, while CommonError uses two constants. The tables are read-only, so lookups share no
 * mutable state.
 */
#include "types/error.hpp"

#include "util/text.hpp"

#include <array>
#include <cstddef>

namespace bc::types::error {

namespace {

// The text is a view, so it must refer to storage that outlives every lookup. The string literals
// used in the tables do.
template <class Kind>
struct ErrorRow {
    // Read only by the compile-time order check. At run time a row is found by position, and this
    // member is not compared.
    Kind kind;
    std::int32_t code;
    std::string_view text;
};

// Rows are indexed by kind, so each table must list every kind in order.
template <class Kind, std::size_t N>
constexpr bool error_rows_in_order(const std::array<ErrorRow<Kind>, N>& rows) {
    // Relies on enumerators numbered 0, 1, 2 and so on without gaps. If the first two rows of a
    // table were swapped, rows[0].kind would be 1, which differs from index 0, and the check would
    // return false.
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].kind) != i) {
            return false;
        }
    }
    return true;
}

// Looks the row up in constant time by using the kind as an index. The result copies the code and
// the view, not the characters.
template <class Kind, std::size_t N>
detail::VariantRow error_row_of(const std::array<ErrorRow<Kind>, N>& rows, Kind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // Callers must pass a declared enumerator, because the index has no other bound check and this
    // one exists only in builds with asserts enabled.
    assert(index < N);
    return {rows[index].code, rows[index].text};
}

// Checked against each enumeration's last kind, so a kind added without a row
// fails to compile.
template <class Kind, std::size_t N>
constexpr bool error_table_complete(const std::array<ErrorRow<Kind>, N>& rows, Kind last) {
    // Enumerators start at 0, so the row count is the last value plus one: with Timeout as 5, a
    // table needs 6 rows. A kind appended to an enumeration must also become the `last` named in
    // its static_assert.
    return error_rows_in_order(rows) && N == static_cast<std::size_t>(last) + 1;
}

// The lambda is called at once and exists to give `using enum` a scope of its own. Several
// enumerations share enumerator names, such as SaveFailed, Os and Unavailable, which would collide
// at namespace scope.
constexpr auto error_browser_page_rows = [] {
    using enum detail::BrowserPageContentErrorDef::Kind;
    // to_array takes the array size from the number of rows written, so a forgotten row makes N
    // smaller. A hand-written size would instead fill the gap with a zeroed row.
    return std::to_array<ErrorRow<detail::BrowserPageContentErrorDef::Kind>>({
        {NotBrowserTab, 500, "The visible page is not an open browser tab"},
        {StillLoading, 501, "The browser tab is still loading"},
        {NoMainFrame, 502, "The browser tab has no readable main frame"},
        {MainFrameInvalid, 503, "The browser tab main frame is no longer valid"},
        {ContentStopped, 504, "The browser tab stopped returning page content"},
        {Timeout, 505, "Timed out while reading the browser tab content"},
    });
}();
static_assert(error_table_complete(error_browser_page_rows, detail::BrowserPageContentErrorDef::Kind::Timeout));

constexpr auto error_agent_read_rows = [] {
    using enum detail::BrowserAgentReadErrorDef::Kind;
    // These codes overlap with those of the page-content table: 501 is TabCreating here and
    // StillLoading there. A code alone does not identify the failure without its domain.
    return std::to_array<ErrorRow<detail::BrowserAgentReadErrorDef::Kind>>({
        {TabClosing, 500, "The canvas tab is being closed and cannot be read"},
        {TabCreating, 501, "The canvas tab is still being created"},
        {BrowserShuttingDown, 502, "The browser is shutting down"},
        {NonWebAddress, 503, "The app address is not a web page and cannot be opened for reading"},
    });
}();
static_assert(error_table_complete(error_agent_read_rows, detail::BrowserAgentReadErrorDef::Kind::NonWebAddress));

constexpr auto error_agent_page_rows = [] {
    using enum AgentPageContentError::Kind;
    // TooLarge is the one row with two placeholders. They are filled by position, size first and
    // limit second, so rewording the text must keep that order or change display() as well.
    return std::to_array<ErrorRow<AgentPageContentError::Kind>>({
        {TabsUnresolved, 500, "The visible tabs could not be resolved"},
        {ExtractionIncomplete, 501, "Page content extraction did not complete"},
        {ArticleParseFailed, 502, "The page could not be parsed as an article"},
        {NoArticleContent, 503, "The visible page has no article-like main content to extract"},
        {SaveFailed, 504, "The page could not be saved to attach to the request"},
        {TooLarge, 505, "The page is too large to attach ({} KiB, limit {} KiB)"},
        {AttachFailed, 506, "The page could not be attached to the request"},
        {CanvasAppsUnreadable, 507, "The canvas apps could not be read"},
    });
}();
static_assert(error_table_complete(error_agent_page_rows, AgentPageContentError::Kind::CanvasAppsUnreadable));

constexpr auto error_notification_rows = [] {
    using enum detail::SystemNotificationErrorDef::Kind;
    // Codes need not follow the index, which is why each row stores its own: UnsupportedMacos has
    // index 3 but code 300, and UnsupportedLinux has index 4 but code 400.
    return std::to_array<ErrorRow<detail::SystemNotificationErrorDef::Kind>>({
        {ChangeFailed, 200, "Failed to change system notifications state"},
        {ReadFailed, 201, "Failed to read system notifications state"},
        {PersistFailed, 202, "Failed to persist system notifications state"},
        {UnsupportedMacos, 300, "Do not disturb is not supported on macOS"},
        {UnsupportedLinux, 400, "Do not disturb is not supported on Linux"},
    });
}();
static_assert(error_table_complete(error_notification_rows,
                                   detail::SystemNotificationErrorDef::Kind::UnsupportedLinux));

constexpr auto error_screenshot_rows = [] {
    using enum detail::ScreenshotErrorDef::Kind;
    // A "{}" in a row also decides which DomainError constructor fits the kind, since both assert
    // on it. Adding or removing a placeholder therefore means changing every place that builds
    // that kind.
    return std::to_array<ErrorRow<detail::ScreenshotErrorDef::Kind>>({
        {InvalidFilename, 201, "Invalid filename: {}"},
        {InvalidSize, 202, "Width and height must be positive"},
        {AppDirUnavailable, 203, "Failed to resolve app directory"},
        {Os, 204, "OS Error"},
        {SaveFailed, 205, "Failed to save screenshot: {}"},
    });
}();
static_assert(error_table_complete(error_screenshot_rows, detail::ScreenshotErrorDef::Kind::SaveFailed));

constexpr auto error_password_rows = [] {
    using enum detail::PasswordManagerErrorDef::Kind;
    // No row here has a placeholder, so these kinds are built without a text.
    return std::to_array<ErrorRow<detail::PasswordManagerErrorDef::Kind>>({
        {Unavailable, 501, "Password manager is not available"},
        {UiThreadReplyLost, 502, "Failed to receive result from CEF UI thread"},
        {CsvReadFailed, 503, "Failed to read the CSV file"},
        {CsvTooLarge, 504, "CSV file is too large"},
        {CsvNotUtf8, 505, "CSV file is not UTF-8 encoded"},
        {CsvTooManyPasswords, 506, "CSV file contains too many passwords"},
        {CsvEmpty, 507, "CSV file contains no passwords"},
        {CsvRejected, 508, "Password manager rejected the CSV file"},
    });
}();
static_assert(error_table_complete(error_password_rows, detail::PasswordManagerErrorDef::Kind::CsvRejected));

constexpr auto error_profile_rows = [] {
    using enum detail::ProfileManagerErrorDef::Kind;
    // UiThreadReplyLost has the same text as in the password table but a different code, 503
    // instead of 502. The two enumerations are independent.
    return std::to_array<ErrorRow<detail::ProfileManagerErrorDef::Kind>>({
        {Unavailable, 501, "Profile manager is not available"},
        {DeleteFailed, 502, "CEF failed to delete the profile"},
        {UiThreadReplyLost, 503, "Failed to receive result from CEF UI thread"},
    });
}();
static_assert(error_table_complete(error_profile_rows, detail::ProfileManagerErrorDef::Kind::UiThreadReplyLost));

constexpr auto error_file_metadata_rows = [] {
    using enum detail::FileMetadataErrorDef::Kind;
    return std::to_array<ErrorRow<detail::FileMetadataErrorDef::Kind>>({
        {Os, 501, "Os Error"},
        {PathNotExist, 502, "Path not exist"},
        {PathNotDir, 503, "Path not dir"},
        {PrivacyDenied, 504, "Access denied by macOS privacy settings"},
    });
}();
static_assert(error_table_complete(error_file_metadata_rows, detail::FileMetadataErrorDef::Kind::PrivacyDenied));

constexpr auto error_icon_rows = [] {
    using enum detail::IconCommonErrorDef::Kind;
    // Seven kinds, from ManifestNoParent to RecentFailure, share code 502, so only the message
    // tells them apart. InvalidAppPath then continues with 503 although its index is 9.
    return std::to_array<ErrorRow<detail::IconCommonErrorDef::Kind>>({
        {AppDataDir, 500, "Can't get app local data dir: {}"},
        {CreateIconDir, 501, "Failed to create icon dir: {}"},
        {ManifestNoParent, 502, "Manifest path has no parent"},
        {SerializeManifest, 502, "Serialize icon manifest failed: {}"},
        {CreateManifestTemp, 502, "Create manifest temp failed: {}"},
        {WriteManifestTemp, 502, "Write manifest temp failed: {}"},
        {FlushManifestTemp, 502, "Flush manifest temp failed: {}"},
        {ReplaceManifest, 502, "Replace icon manifest failed: {}"},
        {RecentFailure, 502, "Icon generation failed recently"},
        {InvalidAppPath, 503, "Invalid application path: {}"},
    });
}();
static_assert(error_table_complete(error_icon_rows, detail::IconCommonErrorDef::Kind::InvalidAppPath));

constexpr auto error_clipboard_rows = [] {
    using enum detail::ClipboardErrorDef::Kind;
    return std::to_array<ErrorRow<detail::ClipboardErrorDef::Kind>>({
        {Open, 601, "Failed to open clipboard: {}"},
        {EmptyPayload, 602, "Clipboard payload is empty"},
        {Operation, 603, "Clipboard operation failed: {}"},
    });
}();
static_assert(error_table_complete(error_clipboard_rows, detail::ClipboardErrorDef::Kind::Operation));

constexpr auto error_tooltip_rows = [] {
    using enum detail::TooltipErrorDef::Kind;
    return std::to_array<ErrorRow<detail::TooltipErrorDef::Kind>>({
        {CalculateText, 200, "Error calculate text"},
        {CreateWindow, 201, "Error create window"},
        {Draw, 202, "Failed to draw tooltip elements"},
        {IdsExhausted, 203, "All tooltip IDs are used"},
        {NotFound, 204, "Tooltip not found"},
        {Dispatch, 205, "Failed to dispatch tooltip task to the main thread: {}"},
        {MainThreadDropped, 206, "Main thread dropped the tooltip task: {}"},
    });
}();
static_assert(error_table_complete(error_tooltip_rows, detail::TooltipErrorDef::Kind::MainThreadDropped));

constexpr auto error_privacy_rows = [] {
    using enum detail::PrivacySettingsErrorDef::Kind;
    return std::to_array<ErrorRow<detail::PrivacySettingsErrorDef::Kind>>({
        {Unsupported, 501, "Privacy settings are not available on this platform"},
        {OpenFailed, 502, "Failed to open privacy settings: {}"},
    });
}();
static_assert(error_table_complete(error_privacy_rows, detail::PrivacySettingsErrorDef::Kind::OpenFailed));

constexpr auto error_canvas_clipboard_rows = [] {
    using enum detail::CanvasClipboardErrorDef::Kind;
    // Both rows have a placeholder, so each kind of this enumeration has to be built with a text.
    return std::to_array<ErrorRow<detail::CanvasClipboardErrorDef::Kind>>({
        {Database, 702, "Canvas clipboard database operation failed: {}"},
        {StateUnavailable, 703, "Canvas clipboard state is unavailable: {}"},
    });
}();
static_assert(error_table_complete(error_canvas_clipboard_rows,
                                   detail::CanvasClipboardErrorDef::Kind::StateUnavailable));

// Used for each CommonError whatever its detail. The same pair is repeated as the sample Error in
// the header, so change both together.
constexpr std::int32_t error_common_code = 500;
constexpr std::string_view error_common_text = "Unexpected internal error";

}  // namespace

// JSON ------------------------------------------------------------------------

bc::json::NamedDefinition describe_json(bc::json::Tag<Error>, bc::json::TypeCollection& types) {
    // Has to stay in step with write_json: the same member names, order and types. Nothing at
    // compile time ties the two together.
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Record;
    def.fields.push_back({"code", bc::json::TypeDesc::of(bc::json::Primitive::I32)});
    def.fields.push_back({"message", bc::json::string_reference(types)});
    return def;
}

bc::Json write_json(const Error& error) {
    bc::Json out = bc::Json::object();
    out["code"] = error.code;
    out["message"] = error.message;
    return out;
}

// Delegates to write_json, so a converted Error and an explicitly written one have the same shape.
void to_json(bc::Json& out, const Error& error) { out = write_json(error); }

bc::Json write_error_list(const std::optional<std::vector<Error>>& errors) {
    if (!errors) {
        // nullptr becomes JSON null, which keeps an absent list distinct from an empty one.
        return nullptr;
    }
    // Starting from an explicit array matters for an empty list: a default-constructed Json is
    // null, and without any push_back it would stay so.
    bc::Json out = bc::Json::array();
    for (const auto& error : *errors) {
        out.push_back(write_json(error));
    }
    return out;
}

// Debug form -----------------------------------------------------------------

std::string debug_string(const Error& error) {
    // Doubled braces are fmt's escape for a literal brace. Error{-1, "x"} gives Error { code: -1,
    // message: "x" }.
    return fmt::format("Error {{ code: {}, message: {} }}", error.code, bc::util::text::debug_quoted(error.message));
}

// Display texts --------------------------------------------------------------

std::string detail::render_display(std::string_view text, std::initializer_list<std::string_view> args) {
    // Only `text` is searched for placeholders, never the output, so a "{}" inside an argument is
    // copied as plain characters. Surplus arguments are ignored, which DomainError relies on: it
    // passes its text, empty or not, for kinds without a placeholder too.
    std::string out;
    out.reserve(text.size());
    auto next = args.begin();
    std::size_t pos = 0;
    while (true) {
        // For "Invalid filename: {}" and the argument "x", the mark is 18. The first 18 characters
        // and "x" are appended, pos becomes 20, and the next search finds nothing.
        const std::size_t mark = text.find("{}", pos);
        if (mark == std::string_view::npos) {
            // When the text ends in a placeholder, pos equals its size. substr accepts that
            // position and returns an empty view.
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, mark - pos));
        assert(next != args.end());
        // Keeps the iterator in bounds when asserts are disabled: a placeholder without an
        // argument then disappears from the output.
        if (next != args.end()) {
            out.append(*next);
            ++next;
        }
        pos = mark + 2;
    }
    return out;
}

// The row functions are defined here because the tables have internal linkage. The DomainError
// template in the header reaches a table only through them.
detail::VariantRow detail::BrowserPageContentErrorDef::row(Kind kind) {
    return error_row_of(error_browser_page_rows, kind);
}
detail::VariantRow detail::BrowserAgentReadErrorDef::row(Kind kind) {
    return error_row_of(error_agent_read_rows, kind);
}
detail::VariantRow detail::SystemNotificationErrorDef::row(Kind kind) {
    return error_row_of(error_notification_rows, kind);
}
detail::VariantRow detail::ScreenshotErrorDef::row(Kind kind) { return error_row_of(error_screenshot_rows, kind); }
detail::VariantRow detail::PasswordManagerErrorDef::row(Kind kind) { return error_row_of(error_password_rows, kind); }
detail::VariantRow detail::ProfileManagerErrorDef::row(Kind kind) { return error_row_of(error_profile_rows, kind); }
detail::VariantRow detail::FileMetadataErrorDef::row(Kind kind) { return error_row_of(error_file_metadata_rows, kind); }
detail::VariantRow detail::IconCommonErrorDef::row(Kind kind) { return error_row_of(error_icon_rows, kind); }
detail::VariantRow detail::ClipboardErrorDef::row(Kind kind) { return error_row_of(error_clipboard_rows, kind); }
detail::VariantRow detail::TooltipErrorDef::row(Kind kind) { return error_row_of(error_tooltip_rows, kind); }
detail::VariantRow detail::PrivacySettingsErrorDef::row(Kind kind) { return error_row_of(error_privacy_rows, kind); }
detail::VariantRow detail::CanvasClipboardErrorDef::row(Kind kind) {
    return error_row_of(error_canvas_clipboard_rows, kind);
}

// CommonError ----------------------------------------------------------------

std::int32_t CommonError::code() const { return error_common_code; }

// The detail is left out on purpose of the displayed text. Callers that want it in a log must read
// detail() before converting to an Error.
std::string CommonError::display() const { return std::string(error_common_text); }

Error CommonError::to_error() const { return Error{code(), display()}; }

// AgentPageContentError ------------------------------------------------------

AgentPageContentError AgentPageContentError::too_large(std::uint64_t size_kib, std::uint64_t limit_kib) {
    // Goes through the private constructor, because the public one asserts that the kind is not
    // TooLarge. The two numbers are stored as given, without comparing them.
    return AgentPageContentError(Kind::TooLarge, size_kib, limit_kib);
}

std::int32_t AgentPageContentError::code() const { return error_row_of(error_agent_page_rows, m_kind).code; }

std::string AgentPageContentError::display() const {
    const auto text = error_row_of(error_agent_page_rows, m_kind).text;
    // The other rows have no placeholder, so their text is returned without a render pass.
    if (m_kind != Kind::TooLarge) {
        return std::string(text);
    }
    // render_display takes views, so these named strings own the digits while it runs.
    const std::string size = std::to_string(m_size_kib);
    const std::string limit = std::to_string(m_limit_kib);
    // Argument order follows the placeholders: 512 and 350 give "(512 KiB, limit 350 KiB)".
    return detail::render_display(text, {size, limit});
}

Error AgentPageContentError::to_error() const { return Error{code(), display()}; }

}  // namespace bc::types::error
