/*
 * Pins the codes, messages, JSON and log text that the error types produce. A table pairs a
 * factory for each variant with its expected code and message, and one test converts them in a
 * loop. The expectations are written out by hand instead of being read from the rows in error.cpp,
 * so an accidental edit of a row shows up as a failure. Further tests cover what the table cannot
 * show: carried text with special characters, extreme numbers, absent and empty lists, and
 * escaping.
 */
#include "types/error.hpp"

#include "util/json_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bc::types::error {
namespace {

// One expectation: how to build a failure, and what its Error must contain.
struct ErrorVariantCase {
    // Shown in the failure trace. The prefix before "::" names the domain, because enumerator
    // names such as Unavailable repeat across enumerations.
    std::string name;
    // A factory instead of a finished Error, so construction and conversion run inside the loop of
    // the test, where the case name is already in the trace.
    std::function<Error()> make;
    std::int32_t code;
    // The complete message after placeholders are filled, compared exactly. Even the different
    // spellings "OS Error" and "Os Error" of two domains are part of the expectation.
    std::string message;
};

// Every variant of every enumeration, in declaration order. Variants that
// carry a text are built with "x" so the placeholder position shows.
std::vector<ErrorVariantCase> error_variant_cases() {
    using BP = BrowserPageContentError::Kind;
    using AR = BrowserAgentReadError::Kind;
    using AP = AgentPageContentError::Kind;
    using SN = SystemNotificationError::Kind;
    using SC = ScreenshotError::Kind;
    using PM = PasswordManagerError::Kind;
    using PR = ProfileManagerError::Kind;
    using FM = FileMetadataError::Kind;
    using IC = IconCommonError::Kind;
    using CB = ClipboardError::Kind;
    using TT = TooltipError::Kind;
    using PS = PrivacySettingsError::Kind;
    using CC = CanvasClipboardError::Kind;
    // The constructor used in each factory must match the row: kinds whose text has a placeholder
    // get "x", the others get no text, and a mismatch trips an assert in DomainError. TooLarge
    // goes through its own factory function with two different numbers. Codes are spelled out
    // because some domains do not count upwards one by one: the icon cases repeat 502, and the
    // notification cases jump from 202 to 300 and 400. A new variant needs an entry here and a new
    // total in the test below.
    return {
        {"CommonError", [] { return CommonError("app_local_data_path: APP_HANDLE is not set").to_error(); }, 500,
         "Unexpected internal error"},

        {"BrowserPage::NotBrowserTab", [] { return BrowserPageContentError(BP::NotBrowserTab).to_error(); }, 500,
         "The visible page is not an open browser tab"},
        {"BrowserPage::StillLoading", [] { return BrowserPageContentError(BP::StillLoading).to_error(); }, 501,
         "The browser tab is still loading"},
        {"BrowserPage::NoMainFrame", [] { return BrowserPageContentError(BP::NoMainFrame).to_error(); }, 502,
         "The browser tab has no readable main frame"},
        {"BrowserPage::MainFrameInvalid", [] { return BrowserPageContentError(BP::MainFrameInvalid).to_error(); }, 503,
         "The browser tab main frame is no longer valid"},
        {"BrowserPage::ContentStopped", [] { return BrowserPageContentError(BP::ContentStopped).to_error(); }, 504,
         "The browser tab stopped returning page content"},
        {"BrowserPage::Timeout", [] { return BrowserPageContentError(BP::Timeout).to_error(); }, 505,
         "Timed out while reading the browser tab content"},

        {"AgentRead::TabClosing", [] { return BrowserAgentReadError(AR::TabClosing).to_error(); }, 500,
         "The canvas tab is being closed and cannot be read"},
        {"AgentRead::TabCreating", [] { return BrowserAgentReadError(AR::TabCreating).to_error(); }, 501,
         "The canvas tab is still being created"},
        {"AgentRead::BrowserShuttingDown", [] { return BrowserAgentReadError(AR::BrowserShuttingDown).to_error(); },
         502, "The browser is shutting down"},
        {"AgentRead::NonWebAddress", [] { return BrowserAgentReadError(AR::NonWebAddress).to_error(); }, 503,
         "The app address is not a web page and cannot be opened for reading"},

        {"AgentPage::TabsUnresolved", [] { return AgentPageContentError(AP::TabsUnresolved).to_error(); }, 500,
         "The visible tabs could not be resolved"},
        {"AgentPage::ExtractionIncomplete", [] { return AgentPageContentError(AP::ExtractionIncomplete).to_error(); },
         501, "Page content extraction did not complete"},
        {"AgentPage::ArticleParseFailed", [] { return AgentPageContentError(AP::ArticleParseFailed).to_error(); }, 502,
         "The page could not be parsed as an article"},
        {"AgentPage::NoArticleContent", [] { return AgentPageContentError(AP::NoArticleContent).to_error(); }, 503,
         "The visible page has no article-like main content to extract"},
        {"AgentPage::SaveFailed", [] { return AgentPageContentError(AP::SaveFailed).to_error(); }, 504,
         "The page could not be saved to attach to the request"},
        {"AgentPage::TooLarge", [] { return AgentPageContentError::too_large(512, 350).to_error(); }, 505,
         "The page is too large to attach (512 KiB, limit 350 KiB)"},
        {"AgentPage::AttachFailed", [] { return AgentPageContentError(AP::AttachFailed).to_error(); }, 506,
         "The page could not be attached to the request"},
        {"AgentPage::CanvasAppsUnreadable", [] { return AgentPageContentError(AP::CanvasAppsUnreadable).to_error(); },
         507, "The canvas apps could not be read"},

        {"Notification::ChangeFailed", [] { return SystemNotificationError(SN::ChangeFailed).to_error(); }, 200,
         "Failed to change system notifications state"},
        {"Notification::ReadFailed", [] { return SystemNotificationError(SN::ReadFailed).to_error(); }, 201,
         "Failed to read system notifications state"},
        {"Notification::PersistFailed", [] { return SystemNotificationError(SN::PersistFailed).to_error(); }, 202,
         "Failed to persist system notifications state"},
        {"Notification::UnsupportedMacos", [] { return SystemNotificationError(SN::UnsupportedMacos).to_error(); }, 300,
         "Do not disturb is not supported on macOS"},
        {"Notification::UnsupportedLinux", [] { return SystemNotificationError(SN::UnsupportedLinux).to_error(); }, 400,
         "Do not disturb is not supported on Linux"},

        {"Screenshot::InvalidFilename", [] { return ScreenshotError(SC::InvalidFilename, "x").to_error(); }, 201,
         "Invalid filename: x"},
        {"Screenshot::InvalidSize", [] { return ScreenshotError(SC::InvalidSize).to_error(); }, 202,
         "Width and height must be positive"},
        {"Screenshot::AppDirUnavailable", [] { return ScreenshotError(SC::AppDirUnavailable).to_error(); }, 203,
         "Failed to resolve app directory"},
        {"Screenshot::Os", [] { return ScreenshotError(SC::Os).to_error(); }, 204, "OS Error"},
        {"Screenshot::SaveFailed", [] { return ScreenshotError(SC::SaveFailed, "x").to_error(); }, 205,
         "Failed to save screenshot: x"},

        {"Password::Unavailable", [] { return PasswordManagerError(PM::Unavailable).to_error(); }, 501,
         "Password manager is not available"},
        {"Password::UiThreadReplyLost", [] { return PasswordManagerError(PM::UiThreadReplyLost).to_error(); }, 502,
         "Failed to receive result from CEF UI thread"},
        {"Password::CsvReadFailed", [] { return PasswordManagerError(PM::CsvReadFailed).to_error(); }, 503,
         "Failed to read the CSV file"},
        {"Password::CsvTooLarge", [] { return PasswordManagerError(PM::CsvTooLarge).to_error(); }, 504,
         "CSV file is too large"},
        {"Password::CsvNotUtf8", [] { return PasswordManagerError(PM::CsvNotUtf8).to_error(); }, 505,
         "CSV file is not UTF-8 encoded"},
        {"Password::CsvTooManyPasswords", [] { return PasswordManagerError(PM::CsvTooManyPasswords).to_error(); }, 506,
         "CSV file contains too many passwords"},
        {"Password::CsvEmpty", [] { return PasswordManagerError(PM::CsvEmpty).to_error(); }, 507,
         "CSV file contains no passwords"},
        {"Password::CsvRejected", [] { return PasswordManagerError(PM::CsvRejected).to_error(); }, 508,
         "Password manager rejected the CSV file"},

        {"Profile::Unavailable", [] { return ProfileManagerError(PR::Unavailable).to_error(); }, 501,
         "Profile manager is not available"},
        {"Profile::DeleteFailed", [] { return ProfileManagerError(PR::DeleteFailed).to_error(); }, 502,
         "CEF failed to delete the profile"},
        {"Profile::UiThreadReplyLost", [] { return ProfileManagerError(PR::UiThreadReplyLost).to_error(); }, 503,
         "Failed to receive result from CEF UI thread"},

        {"FileMetadata::Os", [] { return FileMetadataError(FM::Os).to_error(); }, 501, "Os Error"},
        {"FileMetadata::PathNotExist", [] { return FileMetadataError(FM::PathNotExist).to_error(); }, 502,
         "Path not exist"},
        {"FileMetadata::PathNotDir", [] { return FileMetadataError(FM::PathNotDir).to_error(); }, 503, "Path not dir"},
        {"FileMetadata::PrivacyDenied", [] { return FileMetadataError(FM::PrivacyDenied).to_error(); }, 504,
         "Access denied by macOS privacy settings"},

        {"Icon::AppDataDir", [] { return IconCommonError(IC::AppDataDir, "x").to_error(); }, 500,
         "Can't get app local data dir: x"},
        {"Icon::CreateIconDir", [] { return IconCommonError(IC::CreateIconDir, "x").to_error(); }, 501,
         "Failed to create icon dir: x"},
        {"Icon::ManifestNoParent", [] { return IconCommonError(IC::ManifestNoParent).to_error(); }, 502,
         "Manifest path has no parent"},
        {"Icon::SerializeManifest", [] { return IconCommonError(IC::SerializeManifest, "x").to_error(); }, 502,
         "Serialize icon manifest failed: x"},
        {"Icon::CreateManifestTemp", [] { return IconCommonError(IC::CreateManifestTemp, "x").to_error(); }, 502,
         "Create manifest temp failed: x"},
        {"Icon::WriteManifestTemp", [] { return IconCommonError(IC::WriteManifestTemp, "x").to_error(); }, 502,
         "Write manifest temp failed: x"},
        {"Icon::FlushManifestTemp", [] { return IconCommonError(IC::FlushManifestTemp, "x").to_error(); }, 502,
         "Flush manifest temp failed: x"},
        {"Icon::ReplaceManifest", [] { return IconCommonError(IC::ReplaceManifest, "x").to_error(); }, 502,
         "Replace icon manifest failed: x"},
        {"Icon::RecentFailure", [] { return IconCommonError(IC::RecentFailure).to_error(); }, 502,
         "Icon generation failed recently"},
        {"Icon::InvalidAppPath", [] { return IconCommonError(IC::InvalidAppPath, "x").to_error(); }, 503,
         "Invalid application path: x"},

        {"Clipboard::Open", [] { return ClipboardError(CB::Open, "x").to_error(); }, 601,
         "Failed to open clipboard: x"},
        {"Clipboard::EmptyPayload", [] { return ClipboardError(CB::EmptyPayload).to_error(); }, 602,
         "Clipboard payload is empty"},
        {"Clipboard::Operation", [] { return ClipboardError(CB::Operation, "x").to_error(); }, 603,
         "Clipboard operation failed: x"},

        {"Tooltip::CalculateText", [] { return TooltipError(TT::CalculateText).to_error(); }, 200,
         "Error calculate text"},
        {"Tooltip::CreateWindow", [] { return TooltipError(TT::CreateWindow).to_error(); }, 201, "Error create window"},
        {"Tooltip::Draw", [] { return TooltipError(TT::Draw).to_error(); }, 202, "Failed to draw tooltip elements"},
        {"Tooltip::IdsExhausted", [] { return TooltipError(TT::IdsExhausted).to_error(); }, 203,
         "All tooltip IDs are used"},
        {"Tooltip::NotFound", [] { return TooltipError(TT::NotFound).to_error(); }, 204, "Tooltip not found"},
        {"Tooltip::Dispatch", [] { return TooltipError(TT::Dispatch, "x").to_error(); }, 205,
         "Failed to dispatch tooltip task to the main thread: x"},
        {"Tooltip::MainThreadDropped", [] { return TooltipError(TT::MainThreadDropped, "x").to_error(); }, 206,
         "Main thread dropped the tooltip task: x"},

        {"Privacy::Unsupported", [] { return PrivacySettingsError(PS::Unsupported).to_error(); }, 501,
         "Privacy settings are not available on this platform"},
        {"Privacy::OpenFailed", [] { return PrivacySettingsError(PS::OpenFailed, "x").to_error(); }, 502,
         "Failed to open privacy settings: x"},

        {"CanvasClipboard::Database", [] { return CanvasClipboardError(CC::Database, "x").to_error(); }, 702,
         "Canvas clipboard database operation failed: x"},
        {"CanvasClipboard::StateUnavailable", [] { return CanvasClipboardError(CC::StateUnavailable, "x").to_error(); },
         703, "Canvas clipboard state is unavailable: x"},
    };
}

// Runs the whole chain for each case: constructor, row lookup, rendering and conversion to an
// Error.
TEST(DomainErrors, EveryVariantHasItsCodeAndText) {
    const auto cases = error_variant_cases();
    // Notices a case dropped from the list. The terms of the sum follow the order of the groups,
    // so adding a variant means raising both its term and the total. The check is non-fatal, so
    // the cases still run when the count is off.
    EXPECT_EQ(cases.size(), 68u);  // 1 + 6 + 4 + 8 + 5 + 5 + 8 + 3 + 4 + 10 + 3 + 7 + 2 + 2
    for (const auto& c : cases) {
        // The expectations below sit on the same lines for each case, so without the trace a
        // failure would not say which variant it belongs to.
        SCOPED_TRACE(c.name);
        const Error error = c.make();
        // Code and message are checked separately and without aborting, so one run reports both
        // when a row is wrong in both.
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
    }
}

// Checks that the accessors agree with the converted Error, for a kind with a carried text and for
// the one with numbers.
TEST(DomainErrors, DisplayIsTheErrorMessage) {
    const TooltipError tooltip(TooltipError::Kind::Dispatch, "queue closed");
    // to_error builds its message from display(), so the two must be equal.
    EXPECT_EQ(tooltip.display(), tooltip.to_error().message);
    // Dispatch has index 5 in a domain that starts at 200.
    EXPECT_EQ(tooltip.code(), 205);
    // text() returns the carried part alone, without the sentence that display() puts around it.
    EXPECT_EQ(tooltip.text(), "queue closed");

    // Two different numbers, so that swapping size and limit in the rendering would change the
    // text.
    const auto too_large = AgentPageContentError::too_large(7, 3);
    EXPECT_EQ(too_large.display(), "The page is too large to attach (7 KiB, limit 3 KiB)");
    // The numbers stay available as integers, so a caller need not parse them out of the message.
    EXPECT_EQ(too_large.size_kib(), 7u);
    EXPECT_EQ(too_large.limit_kib(), 3u);
}

TEST(DomainErrors, CarriedTextIsInsertedUnchanged) {
    // Braces, quotes and the placeholder itself are plain text when carried.
    const std::string carried = "send failed: {} \"closed\"\n\\";
    // The expected message is the fixed prefix with the carried string appended untouched. Its
    // "{}" would be lost or replaced if the rendered output were searched again or used as a
    // format string.
    EXPECT_EQ(TooltipError(TooltipError::Kind::Dispatch, carried).to_error(),
              (Error{205, "Failed to dispatch tooltip task to the main thread: " + carried}));
    // An empty text is still a carried text: the constructor's assert looks at the placeholder in
    // the row, not at the argument. The result keeps the space after the colon.
    EXPECT_EQ(IconCommonError(IconCommonError::Kind::InvalidAppPath, "").display(), "Invalid application path: ");
}

// The detail must stay readable on the CommonError itself but must not reach the Error that is
// handed on.
TEST(DomainErrors, CommonErrorDropsItsDetail) {
    const CommonError common("app_local_data_path: APP_HANDLE is not set");
    EXPECT_EQ(common.detail(), "app_local_data_path: APP_HANDLE is not set");
    // Compares the complete JSON, so an additional member holding the detail would fail here as
    // well.
    EXPECT_EQ(bc::json::dump(write_json(common.to_error())), R"({"code":500,"message":"Unexpected internal error"})");
    // Two failures with different details convert to equal Errors, since the conversion does not
    // look at the detail.
    EXPECT_EQ(CommonError("").to_error(), common.to_error());
}

TEST(DomainErrors, AgentPageTooLargeUsesFullU64Range) {
    // This is 2^64 - 1, the largest 64-bit unsigned value. A signed 64-bit step on the way would
    // print -1 instead. The limit of 0 shows that zero is printed as a number and not treated as
    // missing.
    const auto error = AgentPageContentError::too_large(18446744073709551615ull, 0).to_error();
    EXPECT_EQ(error.message, "The page is too large to attach (18446744073709551615 KiB, limit 0 KiB)");
}

// Compares dumped text and not Json values, so member order and the absence of spaces are checked
// too.
TEST(ErrorRecord, JsonHasCodeThenMessageCompact) {
    EXPECT_EQ(bc::json::dump(write_json(Error{500, "Unexpected internal error"})),
              R"({"code":500,"message":"Unexpected internal error"})");
    // A negative code and an empty message are ordinary values: both members are still written.
    EXPECT_EQ(bc::json::dump(write_json(Error{-7, ""})), R"({"code":-7,"message":""})");
    // Through nlohmann's conversion too, so an Error nests inside other records.
    const bc::Json nested = {{"error", Error{203, "All tooltip IDs are used"}}};
    // The Error was put into the initializer list without calling write_json, so this passes only
    // if the to_json overload is found and gives the same shape.
    EXPECT_EQ(bc::json::dump(nested), R"({"error":{"code":203,"message":"All tooltip IDs are used"}})");
}

TEST(ErrorRecord, JsonEscapesMessage) {
    // The C++ escapes here stand for real characters: two quotes, one backslash, a line feed and a
    // tab.
    const Error error{500, "say \"hi\"\\path\nnext\ttab"};
    // In the raw literal a backslash is itself a character, so \n here means the two characters
    // that JSON uses to escape the line feed.
    EXPECT_EQ(bc::json::dump(write_json(error)), R"({"code":500,"message":"say \"hi\"\\path\nnext\ttab"})");
}

// Covers the three states of the list: absent, present but empty, and filled.
TEST(ErrorRecord, OptionalListIsNullOrArray) {
    EXPECT_EQ(bc::json::dump(write_error_list(std::optional<std::vector<Error>>{})), "null");
    // The inner vector is spelled out because plain {} would build an optional without a value,
    // and the case would repeat the one above.
    EXPECT_EQ(bc::json::dump(write_error_list(std::optional<std::vector<Error>>{std::vector<Error>{}})), "[]");
    const std::optional<std::vector<Error>> two{{Error{501, "a"}, Error{502, "b"}}};
    // Elements keep the order of the vector.
    EXPECT_EQ(bc::json::dump(write_error_list(two)), R"([{"code":501,"message":"a"},{"code":502,"message":"b"}])");
}

// A reply record with an optional list of errors, written through a field table.
struct ErrorTestAppsReply {
    std::vector<std::string> apps;
    // Left out of neither output below: an absent list is written as an explicit null.
    std::optional<std::vector<Error>> errors;
};

// Found through the Tag argument when bc::json::write handles the reply type. The return type is
// deduced, so this definition has to come before the tests that use it. The order of the fields is
// the order of the members in the expected JSON.
constexpr auto json_record(bc::json::Tag<ErrorTestAppsReply>) {
    using namespace bc::json;
    return record<ErrorTestAppsReply>("ErrorTestAppsReply", Unknown::Deny, field("apps", &ErrorTestAppsReply::apps),
                                      field("errors", &ErrorTestAppsReply::errors));
}

// Checks that the generic record writer gives the same result for an optional error list as
// write_error_list does on its own.
TEST(ErrorRecord, OptionalListAsARecordMember) {
    // The value is absent, yet the key stays in the output with null.
    EXPECT_EQ(bc::json::dump(bc::json::write(ErrorTestAppsReply{{"a"}, std::nullopt})),
              R"({"apps":["a"],"errors":null})");
    // An empty list of apps is written as [], and each error has the same two members as when
    // written alone.
    EXPECT_EQ(bc::json::dump(bc::json::write(ErrorTestAppsReply{{}, std::vector<Error>{{502, "x"}}})),
              R"({"apps":[],"errors":[{"code":502,"message":"x"}]})");
}

// Checks the quoting of the message in the log form, then the same form through fmt.
TEST(ErrorRecord, DebugStringEscapesLikeADebugRecord) {
    // The code is fixed at 500 in the loop, as only the message varies.
    struct Case {
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Unexpected internal error", R"(Error { code: 500, message: "Unexpected internal error" })"},
        {"", R"(Error { code: 500, message: "" })"},
        {"a \"b\" c", R"(Error { code: 500, message: "a \"b\" c" })"},
        {"C:\\dir", R"(Error { code: 500, message: "C:\\dir" })"},
        {"one\ntwo\tthree\rfour", R"(Error { code: 500, message: "one\ntwo\tthree\rfour" })"},
        {std::string("nul\0end", 7), R"(Error { code: 500, message: "nul\0end" })"},
        {"esc\x1b del\x7f", R"(Error { code: 500, message: "esc\u{1b} del\u{7f}" })"},
        {"c1\xc2\x85", R"(Error { code: 500, message: "c1\u{85}" })"},
        {"it's По умолчанию", R"(Error { code: 500, message: "it's По умолчанию" })"},
    };
    for (const auto& c : cases) {
        // Traces the expected text and not the message, as the message can contain raw control
        // characters that would garble the test output.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(debug_string(Error{500, c.message}), c.expected);
    }
    // Goes through the fmt::formatter specialization from the header, which must give the same
    // text as debug_string inside a longer message. A negative code keeps its sign.
    EXPECT_EQ(fmt::format("detect_disk_change failed: {}", Error{-1, "x"}),
              R"(detect_disk_change failed: Error { code: -1, message: "x" })");
}

}  // namespace
}  // namespace bc::types::error
