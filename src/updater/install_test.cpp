// The install record, its atomic write, the exchange, the relaunch's command,
// the wait for a predecessor, the confirmation after a start and the install
// request's admission: real files in a test folder, real child processes.

#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shell/app.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "updater/common.hpp"
#include "updater/installation.hpp"
#include "updater/services.hpp"
#include "updater/staging.hpp"
#include "updater/updater.hpp"
#include "updater/wait_parent.hpp"
#include "util/log_capture.hpp"

namespace bc::updater::installer {
namespace {

namespace fs = std::filesystem;
using common::UpdateError;
using common::UpdateStatus;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a folder of its own with a small installed bundle, version 1.0.0, under apps and
// room for the install record under data. The bundle sits one level down so that backup and
// staging folders can lie beside it, where the confirmation looks for them. Its executable is the
// single letter x, which is no program; the test that needs a real start overwrites it.
class InstallFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bc-updater-install-XXXXXX").string();
        // mkdtemp rewrites the six X in place, so the pattern is the real path afterwards. root is
        // assigned only once that worked; TearDown still runs after a failed SetUp and then finds
        // it empty and deletes nothing.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        bundle = root / "apps/brindlecourt";
        fs::create_directories(bundle / "bin");
        std::ofstream(bundle / "bin/brindlecourt") << "x";
        fs::permissions(bundle / "bin/brindlecourt", fs::perms(0755));
        std::ofstream(bundle / "bundle.json")
            << R"({"identifier":"com.brindlecourt.app","version":"1.0.0","executable":"brindlecourt"})";
    }
    void TearDown() override {
        // The updater goes first, while the files it may refer to still exist. The exit phase
        // belongs to the whole process, so it is put back for the next test even if this one ended
        // early.
        updater.reset();
        runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Idle);
        if (!root.empty()) fs::remove_all(root);
    }

    // The version is that of the running build, not the record's; tests set the two apart to play
    // a start after an exchange that failed or never happened.
    void install_record(std::string version = "1.0.0") {
        ASSERT_TRUE(updater->set_installation({root / "data/update-result.json", bundle, std::move(version)}));
    }
    fs::path record() const { return root / "data/update-result.json"; }
    void write_record(std::string_view text) {
        fs::create_directories(root / "data");
        std::ofstream(record(), std::ios::binary) << text;
    }
    // A backup folder beside the bundle, marked for `target`.
    fs::path backup(std::string_view name, std::optional<fs::path> target) {
        const fs::path folder = bundle.parent_path() / name;
        fs::create_directories(folder / "brindlecourt/bin");
        // The mark holds the same text as an owner file and differs in name alone, which is what
        // lets install_prepared make it by a rename.
        if (target) std::ofstream(folder / backup_file) << write_owner({target->string()});
        return folder;
    }

    fs::path root;
    fs::path bundle;
    std::shared_ptr<common::Updater> updater = std::make_shared<common::Updater>();
};

TEST(InstallRecord, TheReaderTakesTheObjectOrArrayFormAndRefusesTheRest) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<InstallResult> expected;
        std::string error{};
    };
    // A refused code is answered with the list of accepted ones, so a new UpdateError code or
    // another order has to be entered here too.
    const std::string codes =
        "`unavailable`, `forbidden`, `busy`, `not_installed`, `network`, `invalid_artifact`, `preparation`, `shutdown`, `installation`, `installation_cancelled`, `installer_busy`, `installation_blocked`, `reboot_required`, `reboot_unconfirmed`";
    // A missing key and an explicit null both give an empty value for backup and error, while
    // version must be there and be text. In the case with trailing text the object takes 15
    // characters and the blank one, so the error is at column 17. White space in that place is
    // accepted. The array form lists version, backup and error in that order.
    const std::vector<Case> cases = {
        {"full", R"({"version":"1.0.1","backup":".brindlecourt-update-aB3dE9","error":"installation"})",
         InstallResult{"1.0.1", ".brindlecourt-update-aB3dE9", UpdateError::Installation}},
        {"missing backup and error are null", R"({"version":"1.0.1"})", InstallResult{"1.0.1", {}, {}}},
        {"unknown keys ignored", R"({"extra":[1],"version":"1.0.1","error":"shutdown"})",
         InstallResult{"1.0.1", {}, UpdateError::Shutdown}},
        {"the array form", R"(["1.0.1",null,"shutdown"])", InstallResult{"1.0.1", {}, UpdateError::Shutdown}},
        {"white space after", "{\"version\":\"1\"}\n \t", InstallResult{"1", {}, {}}},
        {"a repeated key", R"({"version":"1","version":"2"})", std::nullopt, "duplicate field `version`"},
        {"no version", R"({"backup":null})", std::nullopt, "missing field `version`"},
        {"version a number", R"({"version":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
        {"the case of a code", R"({"version":"1","error":"Installation"})", std::nullopt,
         "unknown variant `Installation`, expected one of " + codes},
        {"an unknown code", R"({"version":"1","error":"exploded"})", std::nullopt,
         "unknown variant `exploded`, expected one of " + codes},
        {"text after the value", R"({"version":"1"} x)", std::nullopt,
         "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while parsing value - "
         "invalid literal; last read: '\"1\"} x'; expected end of input"},
        {"not an object", R"("1.0.1")", std::nullopt, "invalid type: string \"1.0.1\", expected struct InstallResult"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_result(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(read->version, c.expected->version);
            EXPECT_EQ(read->backup, c.expected->backup);
            EXPECT_EQ(read->error, c.expected->error);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
}

// Empty values are written as null and not left out, though the reader would take either.
TEST(InstallRecord, TheWriterIsCompactInKeyOrderWithoutALineFeed) {
    EXPECT_EQ(write_result({"1.0.1", std::nullopt, std::nullopt}), R"({"version":"1.0.1","backup":null,"error":null})");
    EXPECT_EQ(write_result({"1.0.1", ".brindlecourt-update-aB3dE9", UpdateError::Installation}),
              R"({"version":"1.0.1","backup":".brindlecourt-update-aB3dE9","error":"installation"})");
}

TEST_F(InstallFiles, SavingWithoutTheInstallationFailsAndWritesNothing) {
    // The fixture's updater has no installation yet, so the save is refused before the data folder
    // is made. install_prepared relies on the same refusal to stop before it renames or exchanges
    // anything.
    auto saved = app::save_result(updater->installation(), {"1.0.1", std::nullopt, UpdateError::Shutdown});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "Installation context is unavailable");
    EXPECT_FALSE(fs::exists(root / "data"));
}

TEST_F(InstallFiles, SavingMakesTheFolderAndReplacesTheRecordWholeWithNoTemporaryLeft) {
    install_record();
    ASSERT_TRUE(app::save_result(updater->installation(), {"1.0.1", ".brindlecourt-update-aB3dE9", std::nullopt}));
    // The second text is 15 characters shorter than the first, so bytes left over from writing
    // into the old file would make the comparison fail.
    ASSERT_TRUE(app::save_result(updater->installation(), {"1.0.1", std::nullopt, UpdateError::Installation}));
    EXPECT_EQ(read_file(record()), R"({"version":"1.0.1","backup":null,"error":"installation"})");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "data")) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"update-result.json"});
    struct stat st {};
    ASSERT_EQ(::stat(record().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstallFiles, RecordsAreReadUpTo64KiB) {
    // Blanks are enough, as read_bounded does not parse. 65536 of them are accepted and 65537
    // refused, so the limit itself is included.
    write_record(std::string(max_record_bytes, ' '));
    auto exact = read_bounded(record());
    // Two layers: the outer one says whether the read worked, the inner one whether the file
    // existed. The missing file further down is therefore a success without text.
    ASSERT_TRUE(exact && *exact);
    EXPECT_EQ((*exact)->size(), max_record_bytes);
    write_record(std::string(max_record_bytes + 1, ' '));
    auto over = read_bounded(record());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), record().string() + ": larger than 65536 bytes");
    fs::remove(record());
    auto missing = read_bounded(record());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(InstallFiles, SwapExchangesTwoEntriesInOneStepAndRefusesNul) {
    // One entry is a file and the other a folder: a plain rename could not put either over the
    // other, an exchange can.
    std::ofstream(root / "a") << "a";
    fs::create_directories(root / "b");
    ASSERT_TRUE(swap(root / "a", root / "b"));
    EXPECT_TRUE(fs::is_directory(root / "a"));
    EXPECT_EQ(read_file(root / "b"), "a");
    auto missing = swap(root / "a", root / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "No such file or directory");
    // The length 3 is given because a string built from the literal alone would end at the NUL and
    // be a plain "a".
    auto nul = swap(fs::path(std::string("a\0b", 3)), root / "b");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().to_string(), "path contains a NUL byte");
}

TEST(RestartCommand, CarriesOurEnvironmentAndOurPidOnce) {
    ::setenv("BRINDLECOURT_UPDATE_PARENT_PID", "12", 1);
    ::setenv("BC_RESTART_PROBE", "kept", 1);
    // The 12 plays a value that an earlier restart left in our environment. It has to be replaced
    // and not joined by a second entry, hence the count of exactly one; the probe shows that an
    // unrelated variable passes through.
    const auto command = restart_command("/opt/app/bin/brindlecourt");
    ::unsetenv("BRINDLECOURT_UPDATE_PARENT_PID");
    ::unsetenv("BC_RESTART_PROBE");
    EXPECT_EQ(command.program, "/opt/app/bin/brindlecourt");
    int parent = 0;
    bool probe = false;
    for (const auto& entry : command.environment) {
        if (entry.starts_with("BRINDLECOURT_UPDATE_PARENT_PID=")) {
            ++parent;
            EXPECT_EQ(entry, "BRINDLECOURT_UPDATE_PARENT_PID=" + std::to_string(::getpid()));
        }
        probe = probe || entry == "BC_RESTART_PROBE=kept";
    }
    EXPECT_EQ(parent, 1);
    EXPECT_TRUE(probe);
}

TEST_F(InstallFiles, RestartIfVersionDeclinesAnotherVersionAndSpawnsTheSameOne) {
    auto other = restart_if_version(bundle, "1.0.1");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), "The previous version was not restored; restart skipped");
    // Valid JSON, so it gets past the parser and fails the test for an object.
    std::ofstream(bundle / "bundle.json", std::ios::trunc) << R"([1])";
    auto not_object = restart_if_version(bundle, "1.0.0");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().to_string(), "Invalid installed bundle.json");
    // A real start: the executable writes where it ran with which parent variable.
    std::ofstream(bundle / "bundle.json", std::ios::trunc)
        << R"({"identifier":"com.brindlecourt.app","version":"1.0.0","executable":"brindlecourt"})";
    // Truncating keeps the file's 0755 mode, so the script can be run. It writes ran.part and
    // renames it, so that the wait below cannot see ran before its line is complete.
    std::ofstream(bundle / "bin/brindlecourt", std::ios::trunc)
        << "#!/bin/sh\necho \"$BRINDLECOURT_UPDATE_PARENT_PID\" > \"" << (root / "ran.part").string() << "\"\nmv \""
        << (root / "ran.part").string() << "\" \"" << (root / "ran").string() << "\"\n";
    ASSERT_TRUE(restart_if_version(bundle, "1.0.0"));
    // At most 600 waits of 50 ms, 30 seconds, as spawn does not tell when the child is done. If
    // ran never appears, the comparison after it fails on empty text.
    for (int i = 0; i < 600 && !fs::exists(root / "ran"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(root / "ran"), std::to_string(::getpid()) + "\n");
    // spawn leaves its child unreaped, so this collects it if it has ended. WNOHANG returns 0 for
    // a child still running and ends the loop.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
}

TEST(WaitForPreviousProcess, MalformedOrSmallValuesDoNotWaitAndTheVariableIsAlwaysGone) {
    struct Case {
        const char* value;  // null: unset
        std::optional<int> parsed;
    };
    // Parsing takes one optional sign and digits with nothing around them, within the range of
    // int: 2147483647 is the last that fits and one more gives no value. 0, 1 and -5 do parse, yet
    // must not cause a wait.
    const std::vector<Case> cases = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"0", 0},
        {"1", 1},
        {"-5", -5},
        {"+7", 7},
        {"abc", std::nullopt},
        {" 7", std::nullopt},
        {"2147483648", std::nullopt},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483648},
        {"7 ", std::nullopt},
        {"+-7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value != nullptr) {
            EXPECT_EQ(parse_parent_pid(c.value), c.parsed);
        }
        // In a child: the wait must return at once and leave no variable.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child changes only its own copy of the environment. It leaves by _exit so that
        // nothing of the test framework runs a second time, with 0 when the variable is gone and 9
        // when it is still set.
        if (child == 0) {
            if (c.value != nullptr)
                ::setenv("BRINDLECOURT_UPDATE_PARENT_PID", c.value, 1);
            else
                ::unsetenv("BRINDLECOURT_UPDATE_PARENT_PID");
            wait_for_previous_process();
            ::_exit(std::getenv("BRINDLECOURT_UPDATE_PARENT_PID") == nullptr ? 0 : 9);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(WaitForPreviousProcess, TheWaitEndsWhenTheParentExitsAndNotBefore) {
    EXPECT_FALSE(wait_for_parent_change(::getppid(), std::chrono::milliseconds(300)));
    // A middle process that exits after a second: its child sees the change.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // Taken before the second fork: the grandchild could find its parent already changed if it
        // asked for itself.
        const pid_t me = ::getpid();
        if (::fork() == 0) {
            // The middle process exits after about one second, and the system then gives its child
            // another parent. The 60 seconds only bound a wait that misses this, which is answered
            // with n.
            const bool changed = wait_for_parent_change(me, std::chrono::seconds(60));
            const char answer = changed ? 'y' : 'n';
            (void)!::write(pipe_fds[1], &answer, 1);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
    char answer = 0;
    // Our write end was closed first, so a grandchild that dies without an answer makes this read
    // return 0 and not block.
    ASSERT_EQ(::read(pipe_fds[0], &answer, 1), 1);
    ::close(pipe_fds[0]);
    EXPECT_EQ(answer, 'y');
}

TEST_F(InstallFiles, ConfirmationRemovesOnlyWhatItsRulesSelect) {
    struct Case {
        std::string name;
        std::string version;  // the record's
        Json backup;
        Json error;
        // The folder of that name beside the bundle: "marked", "foreign",
        // "unmarked", "preparing", "file", "link" or "" (none).
        std::string beside;
        std::string failure;  // empty: success
        // In each case with a failure text both flags are false: a refused confirmation deletes
        // neither the record nor the folder.
        bool record_removed;
        bool folder_removed;
    };
    const std::string name = ".brindlecourt-update-aB3dE9";
    // A record of the running version 1.0.0 means the new build started, so its backup goes,
    // provided the name is one component with the update prefix and the entry is a real folder
    // marked for this bundle. A record of 1.0.1 means another build runs: without an error the
    // exchange did not happen and a marked folder is cleared; with an error that names a backup
    // both stay. A folder that still has only its owner file is left and the record goes.
    const std::vector<Case> cases = {
        {"a successful update", "1.0.0", name, nullptr, "marked", "", true, true},
        {"the backup already gone", "1.0.0", name, nullptr, "", "", true, false},
        {"a failed rollback", "1.0.0", name, "installation", "marked", "", true, true},
        {"no backup", "1.0.0", nullptr, nullptr, "", "", true, false},
        {"a parent path", "1.0.0", "../x", nullptr, "", "Invalid update backup path", false, false},
        {"two components", "1.0.0", ".brindlecourt-update-a/b", nullptr, "", "Invalid update backup path", false,
         false},
        {"no prefix", "1.0.0", "x", nullptr, "", "Invalid update backup path", false, false},
        {"a file", "1.0.0", name, nullptr, "file", "Invalid update backup directory", false, false},
        {"a link", "1.0.0", name, nullptr, "link", "Invalid update backup directory", false, false},
        {"an unmarked folder", "1.0.0", name, nullptr, "unmarked", "Invalid update backup directory", false, false},
        {"another installation's", "1.0.0", name, nullptr, "foreign", "Invalid update backup directory", false, false},
        {"another version's failure", "1.0.1", nullptr, "shutdown", "", "", true, false},
        {"another version's failure naming a backup", "1.0.1", name, "installation", "marked", "", false, false},
        {"an exchange that never happened", "1.0.1", name, nullptr, "marked", "", true, true},
        {"one that never got marked", "1.0.1", name, nullptr, "preparing", "", true, false},
        {"never happened, another installation's", "1.0.1", name, nullptr, "foreign", "Invalid update backup directory",
         false, false},
        {"never happened, a link", "1.0.1", name, nullptr, "link", "Invalid update backup directory", false, false},
        {"another version's success", "1.0.1", nullptr, nullptr, "", "", false, false},
    };
    install_record("1.0.0");
    const auto* installation = updater->installation();
    ASSERT_NE(installation, nullptr);
    const fs::path folder = bundle.parent_path() / name;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a link deletes the link and not what it points to, so the target folder is
        // cleared separately.
        fs::remove_all(folder);
        fs::remove_all(root / "elsewhere");
        write_record(json::dump(Json{{"version", c.version}, {"backup", c.backup}, {"error", c.error}}));
        if (c.beside == "marked") backup(name, bundle);
        if (c.beside == "foreign") backup(name, root / "other/brindlecourt");
        if (c.beside == "unmarked") backup(name, std::nullopt);
        if (c.beside == "preparing") {
            // An owner file in place of the mark is how a folder looks if the process ended after
            // the record was saved and before the rename in install_prepared.
            backup(name, std::nullopt);
            std::ofstream(folder / owner_file) << write_owner({bundle.string()});
        }
        if (c.beside == "file") std::ofstream(folder) << "x";
        if (c.beside == "link") {
            // The target has a correct mark, so the only ground for refusing it is that the entry
            // is a link.
            fs::create_directories(root / "elsewhere");
            std::ofstream(root / "elsewhere" / backup_file) << write_owner({bundle.string()});
            fs::create_directory_symlink(root / "elsewhere", folder);
        }
        auto confirmed = installation->confirm_startup();
        if (c.failure.empty()) {
            EXPECT_TRUE(confirmed) << confirmed.error().to_string();
        } else {
            ASSERT_FALSE(confirmed);
            EXPECT_EQ(confirmed.error().to_string(), c.failure);
        }
        EXPECT_EQ(!fs::exists(record()), c.record_removed);
        if (!c.beside.empty()) {
            // symlink_status looks at the entry itself; following the link would ask about its
            // target.
            EXPECT_EQ(!fs::exists(fs::symlink_status(folder)), c.folder_removed);
        }
        if (c.beside == "link") {
            EXPECT_TRUE(fs::exists(root / "elsewhere" / backup_file));
        }
    }
    fs::remove(record());
    EXPECT_TRUE(installation->confirm_startup());
    // Apart from its size the record would be accepted, since pad is an unknown key, so the
    // refusal comes from the limit.
    write_record(R"({"version":"1.0.0","backup":null,"pad":")" + std::string(max_record_bytes, 'x') + "\"}");
    auto big = installation->confirm_startup();
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_string(), record().string() + ": larger than 65536 bytes");
    EXPECT_TRUE(fs::exists(record()));
}

TEST_F(InstallFiles, StartUpCarriesOnlyAValidRecordsErrorIntoTheState) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> error;
    };
    // A record that read_result refuses must not stop the start: the state simply carries no
    // error. That holds even for a key repeated with the same value and for a wrong version type
    // beside a good error code.
    const std::vector<Case> cases = {
        {"a failure", R"({"version":"1.0.1","backup":null,"error":"installation"})", "installation"},
        {"the array form", R"(["1.0.1",null,"shutdown"])", "shutdown"},
        {"no error", R"({"version":"1.0.1"})", std::nullopt},
        {"an unknown code", R"({"version":"1.0.1","error":"exploded"})", std::nullopt},
        {"a code's case", R"({"version":"1.0.1","error":"Installation"})", std::nullopt},
        {"a repeated key", R"({"version":"1.0.1","error":"shutdown","error":"shutdown"})", std::nullopt},
        {"text after", R"({"version":"1.0.1","error":"shutdown"}x)", std::nullopt},
        {"over 64 KiB", R"({"version":"1.0.1","error":"shutdown","p":")" + std::string(max_record_bytes, 'x') + "\"}",
         std::nullopt},
        {"not an object", R"("shutdown")", std::nullopt},
        {"version a number", R"({"version":1,"error":"shutdown"})", std::nullopt},
    };
    auto built = platform::shell::Builder().build({});
    ASSERT_TRUE(built);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::UpdaterServices s;
        s.version = "1.0.0";
        // The bundle path is worked out from the executable, two levels up from bin/brindlecourt,
        // and the record's path from the data folder; both are compared below.
        s.executable = bundle / "bin/brindlecourt";
        s.data_root = [this] { return std::optional<fs::path>(root / "data"); };
        updater = std::make_shared<common::Updater>(std::move(s));
        write_record(c.text);
        common::init(*updater, built->handle());
        auto state = common::get_update_state(updater->state, "main");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->error ? std::optional<std::string>(common::error_code(*state->error)) : std::nullopt, c.error);
        ASSERT_NE(updater->installation(), nullptr);
        EXPECT_EQ(updater->installation()->bundle, bundle);
        EXPECT_EQ(updater->installation()->result_path, record());
        EXPECT_TRUE(fs::exists(record()));  // left in place
    }
}

TEST_F(InstallFiles, TheInstallRequestIsAdmittedOnlyWhenNothingBlocksIt) {
    struct Case {
        std::string name;
        std::string label = "main";
        UpdateStatus status = UpdateStatus::Ready;
        bool exit_running = false;
        std::size_t jobs = 0;
        std::size_t agent = 0;
        bool downloads = false;
        bool exit_starts = true;
        UpdateError reply{};
        bool ok = false;
        UpdateStatus after = UpdateStatus::Ready;
        // Network is also what the state is given before the request, so by default a case expects
        // the old error to be untouched.
        std::optional<UpdateError> error{UpdateError::Network};  // the error afterwards
        int exit_calls = 0;
    };
    // Each refused case changes one thing from a state that would be admitted. Refusals for the
    // label, the status, a running exit, a copy job or an agent request leave the state's error
    // alone; a browser download and a refused exit set Busy. The refused exit is the one refusal
    // that gets as far as calling start_update_exit, and its status has to be back at Ready.
    const std::vector<Case> cases = {
        {.name = "admitted", .ok = true, .after = UpdateStatus::Installing, .error = std::nullopt, .exit_calls = 1},
        {.name = "another label", .label = "files", .reply = UpdateError::Forbidden},
        {.name = "available",
         .status = UpdateStatus::Available,
         .reply = UpdateError::Busy,
         .after = UpdateStatus::Available},
        {.name = "downloading",
         .status = UpdateStatus::Downloading,
         .reply = UpdateError::Busy,
         .after = UpdateStatus::Downloading},
        {.name = "installing",
         .status = UpdateStatus::Installing,
         .reply = UpdateError::Busy,
         .after = UpdateStatus::Installing},
        {.name = "an exit under way", .exit_running = true, .reply = UpdateError::Busy},
        {.name = "a copy job", .jobs = 1, .reply = UpdateError::Busy},
        {.name = "an agent request", .agent = 1, .reply = UpdateError::Busy},
        {.name = "a browser download", .downloads = true, .reply = UpdateError::Busy, .error = UpdateError::Busy},
        {.name = "the exit refused",
         .exit_starts = false,
         .reply = UpdateError::Busy,
         .error = UpdateError::Busy,
         .exit_calls = 1},
    };
    auto built = platform::shell::Builder().build({});
    ASSERT_TRUE(built);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int exit_calls = 0;
        common::UpdaterServices s;
        s.active_jobs = [&] { return c.jobs; };
        s.agent_in_flight = [&](const platform::shell::AppHandle&) { return c.agent; };
        s.has_active_downloads = [&] { return c.downloads; };
        s.start_update_exit = [&](const platform::shell::AppHandle&) {
            ++exit_calls;
            return c.exit_starts;
        };
        updater = std::make_shared<common::Updater>(std::move(s));
        {
            // The block lets go of the lock before the request, which works on the same state.
            auto state = updater->state.lock();
            *state = common::UpdateState{};
            state->status = c.status;
            state->error = UpdateError::Network;
        }
        runtime::exit_phase::set_current_phase(c.exit_running ? runtime::exit_phase::ExitPhase::Confirming
                                                              : runtime::exit_phase::ExitPhase::Idle);
        auto reply = common::apply_update_and_restart(*updater, c.label, built->handle());
        EXPECT_EQ(reply.has_value(), c.ok);
        if (!reply) {
            EXPECT_EQ(reply.error(), c.reply);
        }
        auto state = updater->state.lock();
        EXPECT_EQ(state->status, c.after);
        EXPECT_EQ(state->error, c.error);
        EXPECT_EQ(exit_calls, c.exit_calls);
    }
}

TEST_F(InstallFiles, TheMarkClearsACarriedInstallationErrorButKeepsAnUnconfirmedReboot) {
    auto built = platform::shell::Builder().build({});
    ASSERT_TRUE(built);
    // An installation error carried from before is dropped once a new installation begins, while
    // an unconfirmed reboot has to survive it. last_install_error is kept apart from the state's
    // own error.
    for (const auto carried : {UpdateError::Installation, UpdateError::RebootUnconfirmed}) {
        SCOPED_TRACE(common::error_code(carried));
        {
            auto state = updater->state.lock();
            *state = common::UpdateState{};
            state->status = UpdateStatus::Ready;
            state->last_install_error = carried;
        }
        { ASSERT_TRUE(common::mark_installing(*updater, built->handle())); }
        auto state = updater->state.lock();
        EXPECT_EQ(state->status, UpdateStatus::Installing);
        EXPECT_EQ(state->last_install_error,
                  carried == UpdateError::RebootUnconfirmed ? std::optional(carried) : std::nullopt);
    }
}

TEST_F(InstallFiles, EachWayOutOfTheExitLogsRecordsAndRelaunchesAsItShould) {
    struct Case {
        std::string name;
        UpdateStatus status;
        bool update_exit = true;
        bool deferred_quit = false;
        bool clean = true;
        bool prepared = true;
        std::vector<std::string> lines;
        std::optional<std::string> record{};
    };
    // The installed bundle says 1.0.0 and the running version is set to 0.9.0, so a relaunch ends
    // in this refusal by restart_if_version. Its line in the log proves that the relaunch was
    // tried.
    const std::string declined = "The previous version was not restored; restart skipped";
    // A quit that is not the update's, or one deferred during the update exit, keeps the
    // application and leaves no record. Once the exit is really the update's, an unclean shutdown
    // is recorded as shutdown and a failed installation as installation, each followed by a
    // relaunch attempt. With nothing prepared there is neither a line nor a record.
    const std::vector<Case> cases = {
        {"a normal quit", UpdateStatus::Ready, false, false, true, true, {}},
        {"a quit during the update exit",
         UpdateStatus::Installing,
         true,
         true,
         true,
         true,
         {"INFO updater::macos::app [updater] installation cancelled by an explicit quit request; keeping the "
          "current application"}},
        {"not an update exit",
         UpdateStatus::Installing,
         false,
         false,
         true,
         true,
         {"INFO updater::macos::app [updater] installation cancelled by an explicit quit request; keeping the "
          "current application"}},
        {"an unconfirmed shutdown",
         UpdateStatus::Installing,
         true,
         false,
         false,
         true,
         {"ERROR updater::macos::app [updater] shutdown preparation failed; installation skipped",
          "ERROR updater::macos::app [updater] failed to restart previous version: " + declined},
         R"({"version":"1.0.1","backup":null,"error":"shutdown"})"},
        {"nothing prepared", UpdateStatus::Installing, true, false, true, false, {}},
        {"a staged bundle without bundle.json",
         UpdateStatus::Installing,
         true,
         false,
         true,
         true,
         {"ERROR updater::macos::app [updater] installation failed: Invalid bundle.json",
          "ERROR updater::macos::app [updater] failed to restart previous version: " + declined},
         R"({"version":"1.0.1","backup":null,"error":"installation"})"},
    };
    // The running version differs from the installed bundle's, so no
    // relaunch really starts.
    install_record("0.9.0");
    const auto logs = log::testing::process_capture();
    // The staging folder lies beside the bundle with only an owner file, so it is in preparation
    // and not yet marked as a backup.
    const fs::path staging = bundle.parent_path() / ".brindlecourt-update-tEsT01";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record());
        fs::create_directories(staging / "brindlecourt/bin");
        std::ofstream(staging / owner_file) << write_owner({bundle.string()});
        common::UpdaterServices s;
        s.is_update_exit = [&] { return c.update_exit; };
        s.has_deferred_quit = [&] { return c.deferred_quit; };
        s.is_clean_exit = [&] { return c.clean; };
        // Only the services are replaced; the installation set above stays, as the expected
        // records need it.
        updater->set_services(std::move(s));
        {
            auto state = updater->state.lock();
            *state = common::UpdateState{};
            state->status = c.status;
            state->version = "1.0.1";
            if (c.prepared) {
                // The staged bundle has a bin folder but no bundle.json, so install_prepared fails
                // at its first check. It has saved no record by then, which is why the expected
                // one names no backup.
                auto prepared = std::make_shared<PreparedUpdate>(staging, -1);
                prepared->staged_bundle = staging / "brindlecourt";
                prepared->installed_bundle = bundle;
                prepared->identifier = "com.brindlecourt.app";
                prepared->version = "1.0.1";
                // Moved, so the state is the last holder and the folder goes when the state lets
                // go of it.
                state->prepared_update = std::move(prepared);
            }
        }
        (void)logs->take();
        common::finish_after_shutdown(*updater);
        std::vector<std::string> lines;
        for (auto& line : logs->take()) {
            if (line.find(" updater::macos") != std::string::npos) lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(fs::exists(record()) ? std::optional(read_file(record())) : std::nullopt, c.record);
        EXPECT_EQ(updater->state.lock()->prepared_update, nullptr);
        // Whatever was prepared is gone when nothing was installed.
        EXPECT_EQ(fs::exists(staging), !c.prepared);
        // The old executable is still in place, so no exchange happened.
        EXPECT_EQ(read_file(bundle / "bin/brindlecourt"), "x");
        fs::remove_all(staging);
    }
}

}  // namespace
}  // namespace bc::updater::installer
