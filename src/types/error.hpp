#pragma once

// The coded command error and the domain failures that map onto it.
//
// Plain values: created by whoever fails, moved to whoever reports it; nothing
// here is shared or locked. No function throws except on allocation failure.

#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::types::error {

// The failure a command hands to the front end: a code and an English message.
// Codes are unique only within one domain enumeration.
struct Error {
    std::int32_t code = 0;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

// {"code":<int>,"message":<string>}, in this member order. Written, never read.
// The writer that bc::json::write and record field tables pick up.
bc::Json write_json(const Error& error);
// nlohmann's hook, so an Error also converts on assignment to a bc::Json.
void to_json(bc::Json& out, const Error& error);
// The declared form of what write_json writes.
constexpr std::string_view json_type_name(bc::json::Tag<Error>) { return "Error"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<Error>, bc::json::TypeCollection& types);
inline std::vector<Error> json_samples(bc::json::Tag<Error>) { return {Error{500, "Unexpected internal error"}}; }
// An optional list: null when absent, else an array of the objects above.
bc::Json write_error_list(const std::optional<std::vector<Error>>& errors);

// The log form, as a record's debug rendering: Error { code: 500, message: "..." }.
// The message is quoted with `"`, `\` and control characters escaped
// (\n, \t, \r, \0, others as \u{hex}); other text is written unchanged.
std::string debug_string(const Error& error);

namespace detail {

// One variant's fixed code and display text; "{}" in the text marks where the
// carried text (or number) goes.
struct VariantRow {
    std::int32_t code;
    std::string_view text;
};

// Replaces each "{}" of `text`, in order, by the next of `args`.
std::string render_display(std::string_view text, std::initializer_list<std::string_view> args);

constexpr bool has_placeholder(std::string_view text) { return text.find("{}") != std::string_view::npos; }

}  // namespace detail

// A domain enumeration whose variants carry nothing or one text. `Def` names
// the variants (`Def::Kind`) and gives each one's row (`Def::row`).
template <class Def>
class DomainError {
public:
    using Kind = typename Def::Kind;

    // A variant that carries nothing; passing a text-carrying kind is a bug.
    explicit DomainError(Kind kind) : m_kind(kind) { assert(!detail::has_placeholder(Def::row(kind).text)); }
    // A variant that carries a text; passing any other kind is a bug.
    DomainError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {
        assert(detail::has_placeholder(Def::row(kind).text));
    }

    Kind kind() const { return m_kind; }
    // The carried text; empty for variants that carry none.
    const std::string& text() const { return m_text; }

    std::int32_t code() const { return Def::row(m_kind).code; }
    std::string display() const { return detail::render_display(Def::row(m_kind).text, {m_text}); }
    // Same Error for the same variant, whether the value is kept or consumed.
    Error to_error() const { return Error{code(), display()}; }

    friend bool operator==(const DomainError&, const DomainError&) = default;

private:
    Kind m_kind;
    std::string m_text;
};

// Internal failures (browser folder paths). The detail is for logs only: the
// display and the Error are always 500 "Unexpected internal error".
class CommonError {
public:
    explicit CommonError(std::string detail) : m_detail(std::move(detail)) {}

    const std::string& detail() const { return m_detail; }
    std::int32_t code() const;
    std::string display() const;
    Error to_error() const;

    friend bool operator==(const CommonError&, const CommonError&) = default;

private:
    std::string m_detail;
};

// Page extraction and attachments of the agent. Code 500 plus the variant's
// index; TooLarge carries the page's size and the limit, both in whole KiB.
class AgentPageContentError {
public:
    enum class Kind : std::uint8_t {
        TabsUnresolved,
        ExtractionIncomplete,
        ArticleParseFailed,
        NoArticleContent,
        SaveFailed,
        TooLarge,
        AttachFailed,
        CanvasAppsUnreadable,
    };

    // Any variant but TooLarge (use too_large for that one).
    explicit AgentPageContentError(Kind kind) : m_kind(kind) { assert(kind != Kind::TooLarge); }
    static AgentPageContentError too_large(std::uint64_t size_kib, std::uint64_t limit_kib);

    Kind kind() const { return m_kind; }
    // The two numbers of TooLarge; 0 for the other variants.
    std::uint64_t size_kib() const { return m_size_kib; }
    std::uint64_t limit_kib() const { return m_limit_kib; }

    std::int32_t code() const;
    std::string display() const;
    Error to_error() const;

    friend bool operator==(const AgentPageContentError&, const AgentPageContentError&) = default;

private:
    AgentPageContentError(Kind kind, std::uint64_t size_kib, std::uint64_t limit_kib)
        : m_kind(kind), m_size_kib(size_kib), m_limit_kib(limit_kib) {}

    Kind m_kind;
    std::uint64_t m_size_kib = 0;
    std::uint64_t m_limit_kib = 0;
};

namespace detail {

// Variant lists, in declaration order (the order fixes index-based codes).
// Rows live in error.cpp.

struct BrowserPageContentErrorDef {
    enum class Kind : std::uint8_t {
        NotBrowserTab,
        StillLoading,
        NoMainFrame,
        MainFrameInvalid,
        ContentStopped,
        Timeout,
    };
    static VariantRow row(Kind kind);
};

struct BrowserAgentReadErrorDef {
    enum class Kind : std::uint8_t {
        TabClosing,
        TabCreating,
        BrowserShuttingDown,
        NonWebAddress,
    };
    static VariantRow row(Kind kind);
};

struct SystemNotificationErrorDef {
    enum class Kind : std::uint8_t {
        ChangeFailed,
        ReadFailed,
        PersistFailed,
        UnsupportedMacos,
        UnsupportedLinux,
    };
    static VariantRow row(Kind kind);
};

struct ScreenshotErrorDef {
    enum class Kind : std::uint8_t {
        InvalidFilename,  // text
        InvalidSize,
        AppDirUnavailable,
        Os,
        SaveFailed,  // text
    };
    static VariantRow row(Kind kind);
};

struct PasswordManagerErrorDef {
    enum class Kind : std::uint8_t {
        Unavailable,
        UiThreadReplyLost,
        CsvReadFailed,
        CsvTooLarge,
        CsvNotUtf8,
        CsvTooManyPasswords,
        CsvEmpty,
        CsvRejected,
    };
    static VariantRow row(Kind kind);
};

struct ProfileManagerErrorDef {
    enum class Kind : std::uint8_t {
        Unavailable,
        DeleteFailed,
        UiThreadReplyLost,
    };
    static VariantRow row(Kind kind);
};

struct FileMetadataErrorDef {
    enum class Kind : std::uint8_t {
        Os,
        PathNotExist,
        PathNotDir,
        PrivacyDenied,
    };
    static VariantRow row(Kind kind);
};

struct IconCommonErrorDef {
    // All but ManifestNoParent and RecentFailure carry a text.
    enum class Kind : std::uint8_t {
        AppDataDir,
        CreateIconDir,
        ManifestNoParent,
        SerializeManifest,
        CreateManifestTemp,
        WriteManifestTemp,
        FlushManifestTemp,
        ReplaceManifest,
        RecentFailure,
        InvalidAppPath,
    };
    static VariantRow row(Kind kind);
};

struct ClipboardErrorDef {
    enum class Kind : std::uint8_t {
        Open,  // text
        EmptyPayload,
        Operation,  // text
    };
    static VariantRow row(Kind kind);
};

struct TooltipErrorDef {
    enum class Kind : std::uint8_t {
        CalculateText,
        CreateWindow,
        Draw,
        IdsExhausted,
        NotFound,
        Dispatch,           // text
        MainThreadDropped,  // text
    };
    static VariantRow row(Kind kind);
};

struct PrivacySettingsErrorDef {
    enum class Kind : std::uint8_t {
        Unsupported,
        OpenFailed,  // text
    };
    static VariantRow row(Kind kind);
};

struct CanvasClipboardErrorDef {
    enum class Kind : std::uint8_t {
        Database,          // text
        StateUnavailable,  // text
    };
    static VariantRow row(Kind kind);
};

}  // namespace detail

// Reading a tab's page source: 500 plus the index.
using BrowserPageContentError = DomainError<detail::BrowserPageContentErrorDef>;
// Off-screen tabs that the agent reads: 500 plus the index.
using BrowserAgentReadError = DomainError<detail::BrowserAgentReadErrorDef>;
// The do-not-disturb controller: 200, 201, 202, 300, 400.
using SystemNotificationError = DomainError<detail::SystemNotificationErrorDef>;
// Window screenshots: 201 plus the index.
using ScreenshotError = DomainError<detail::ScreenshotErrorDef>;
// Saved passwords and their CSV import: 501 plus the index.
using PasswordManagerError = DomainError<detail::PasswordManagerErrorDef>;
// Removing a browser profile: 501 plus the index.
using ProfileManagerError = DomainError<detail::ProfileManagerErrorDef>;
// File metadata, folder sizes and path checks: 501 plus the index.
using FileMetadataError = DomainError<detail::FileMetadataErrorDef>;
// The file-icon cache and its manifest: 500 to 503 from a table.
using IconCommonError = DomainError<detail::IconCommonErrorDef>;
// The system clipboard: 601 plus the index.
using ClipboardError = DomainError<detail::ClipboardErrorDef>;
// Native tooltips: 200 plus the index.
using TooltipError = DomainError<detail::TooltipErrorDef>;
// Opening the privacy settings: 501, 502.
using PrivacySettingsError = DomainError<detail::PrivacySettingsErrorDef>;
// The canvas clipboard: 702, 703.
using CanvasClipboardError = DomainError<detail::CanvasClipboardErrorDef>;

}  // namespace bc::types::error

// Formats an Error in its log form (debug_string).
template <>
struct fmt::formatter<bc::types::error::Error> : fmt::formatter<std::string_view> {
    auto format(const bc::types::error::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(bc::types::error::debug_string(error), ctx);
    }
};
