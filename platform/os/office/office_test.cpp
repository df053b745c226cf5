/*
 * Runs convert_to_pdf against small shell scripts that play the converter, and once against the
 * installed LibreOffice. A script receives the real arguments, so it can write the PDF, fail, hang
 * or flood its output as a test needs. The fixture gives each test a folder of its own, and its
 * convert helper also checks that the work folder is gone afterwards. Tests about killed processes
 * run `sleep` under a unique name and look for that name in /proc, since those processes are not
 * children the test could wait for.
 */
#include "platform/os/office/office.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "util/unique_fd.hpp"

namespace bc::platform::os::office {
namespace {

// A file that cannot be opened gives an empty string, which process_with relies on: a process may
// end between the listing and the read.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool installed() { return ::access(std::string(default_program).c_str(), X_OK) == 0; }

// Whether a process of ours runs with `marker` on its command line.
bool process_with(const std::string& marker) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string cmdline = read_file(entry.path() / "cmdline");
        // /proc separates the arguments with null bytes, so a marker has to lie within one
        // argument. The test's own process is left out.
        if (cmdline.find(marker) != std::string::npos && entry.path().filename() != std::to_string(::getpid())) {
            return true;
        }
    }
    return false;
}

class OfficeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid keeps test processes that run side by side apart; what an earlier process with
        // the same pid left is removed first.
        m_folder = std::filesystem::path(::testing::TempDir()) / ("office-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // A fresh private work folder, as the caller makes one.
    std::filesystem::path work() {
        // Counts from 1 in each test, so the first conversion works in convert-1.
        const auto folder = m_folder / ("convert-" + std::to_string(++m_runs));
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        return folder;
    }
    // A converter script: `body` runs with $OUT the output folder.
    std::filesystem::path fake(const std::string& name, const std::string& body) {
        const auto path = m_folder / name;
        // The output folder is the converter's 11th argument and the source its 12th. The braces
        // are needed, since the shell reads $11 as $1 followed by a 1. The script makes the folder
        // itself, because convert_to_pdf does not.
        std::ofstream(path) << "#!/bin/sh\nOUT=\"${11}\"\nmkdir -p \"$OUT\"\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
    std::filesystem::path source(const std::string& bytes) {
        const auto path = m_folder / "source.docx";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::expected<std::string, std::string> convert(const std::filesystem::path& program,
                                                    const std::filesystem::path& file,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                                    std::string_view extension = "docx") {
        util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ConvertOptions options;
        options.program = program;
        options.work_folder = work();
        options.timeout = timeout;
        auto result = convert_to_pdf(fd.get(), extension, options);
        // Checked after success and failure alike, so each test that uses this helper covers the
        // cleanup too.
        EXPECT_FALSE(std::filesystem::exists(options.work_folder)) << "the work folder is left";
        return result;
    }
    std::filesystem::path m_folder;
    int m_runs = 0;
};

TEST_F(OfficeTest, AFakeConverterSeesACopyAPrivateProfileAndAnEnvironmentOfFour) {
    // The \"PDF\" is a report of what the script saw: its sorted environment, its arguments, then
    // the source's content.
    const auto program =
        fake("env", "env | sort > \"$OUT/in.pdf\"; echo \"$@\" >> \"$OUT/in.pdf\"; cat \"${12}\" >> \"$OUT/in.pdf\"");
    const auto pdf = convert(program, source("the document"));
    ASSERT_TRUE(pdf) << pdf.error();
    const auto folder = m_folder / "convert-1";
    // PWD is not among the four variables passed on; the shell that runs the script adds it.
    EXPECT_EQ(*pdf,
              "HOME=" + folder.string() + "\nLANG=C.UTF-8\nPATH=/usr/bin:/bin\nPWD=/\nTMPDIR=" + folder.string() +
                  "\n-env:UserInstallation=file://" + folder.string() +
                  "/profile --headless --invisible --norestore --nolockcheck --nologo --nodefault --convert-to pdf "
                  "--outdir " +
                  folder.string() + "/out " + folder.string() + "/in.docx\nthe document");
}

TEST_F(OfficeTest, EveryWayAConversionFailsHasItsText) {
    const auto file = source("x");
    // 10240 numbers padded to 1024 digits make 10 MiB, far more than a pipe or the kept 64 KiB can
    // hold. The script gets to its end only if the output is drained all the while.
    const std::string noise = "i=0; while [ $i -lt 10240 ]; do printf '%01024d' $i; i=$((i+1)); done; printf 'THE-END'";
    // The \"restarts\" script exits with 81 the first time and leaves a file in $HOME. The second
    // attempt has the same folder, finds the file and exits with 0 without a PDF, so the expected
    // text also proves that the retry took place.
    const struct {
        const char* name;
        std::string body;
        std::string text;
    } cases[] = {
        {"exits", noise + "; exit 3", ""},
        {"nopdf", "exit 0", "the converter wrote no PDF"},
        {"signal", "kill -9 $$", "the converter was killed by signal 9"},
        {"restarts", "[ -e \"$HOME/again\" ] && exit 0; touch \"$HOME/again\"; exit 81", "the converter wrote no PDF"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto result = convert(fake(row.name, row.body), file);
        ASSERT_FALSE(result);
        // This text carries the output's tail, so it is checked in parts: the prefix, the length
        // of 500, and the end mark that only the newest bytes contain.
        if (std::string_view(row.name) == "exits") {
            ASSERT_TRUE(result.error().starts_with("the converter exited with status 3: "))
                << result.error().substr(0, 80);
            const std::string shown =
                result.error().substr(std::string_view("the converter exited with status 3: ").size());
            EXPECT_EQ(shown.size(), shown_output_bytes);
            EXPECT_TRUE(shown.ends_with("THE-END"));
        } else {
            EXPECT_EQ(result.error(), row.text);
        }
    }
    EXPECT_EQ(convert(m_folder / "no-such-program", file).error(),
              "LibreOffice is not installed (" + (m_folder / "no-such-program").string() + " was not found)");
}

TEST_F(OfficeTest, APdfLargerThanTheMaximumIsReadOneBytePastIt) {
    // 22020096 bytes are 21 MiB, one more than the default maximum. The conversion still succeeds;
    // the extra byte in the result is what tells the caller.
    const auto result = convert(fake("big", "head -c 22020096 /dev/zero > \"$OUT/in.pdf\""), source("x"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), (20u << 20) + 1);
}

TEST_F(OfficeTest, AHangingConverterIsKilledWithItsGroupAtTheTimeLimit) {
    const std::string marker = "hang-marker-" + std::to_string(::getpid());
    // A link with a unique name puts the marker on the sleeper's command line, where process_with
    // can find it.
    std::filesystem::create_symlink("/bin/sleep", m_folder / marker);
    // The sleepers are children of the script, so killing the script alone would leave them
    // running; only a signal to the group reaches them.
    const auto program = fake("hang", "sleep 300 & " + (m_folder / marker).string() + " 300 & wait");
    std::atomic<bool> appeared{false};
    // convert blocks this thread, so another one has to see the helper while it lives. Without
    // that proof, the check for its absence at the end would pass even if it had never run.
    std::thread seen([&] {
        for (int i = 0; i < 600 && !appeared; ++i) {
            appeared = process_with(marker);
            ::usleep(10'000);
        }
    });
    const auto result = convert(program, source("x"), std::chrono::seconds(2));
    seen.join();
    EXPECT_TRUE(appeared.load()) << "the converter's helper never ran";
    EXPECT_EQ(result.error(), "timed out after 2 s");
    // The whole group went: no sleeper of ours is left.
    for (int i = 0; i < 100 && process_with(marker); ++i) ::usleep(50'000);
    // The helpers are not children of this process, so the test watches for up to 100 rounds of 50
    // ms until they leave /proc.
    EXPECT_FALSE(process_with(marker));
}

TEST_F(OfficeTest, WritingPastTheFileSizeLimitKillsTheConverter) {
    // 300000000 bytes exceed the limit of 268435456, and signal 25 is SIGXFSZ. The exec makes
    // `head` the converter process itself; otherwise the shell would outlive it and exit with a
    // status instead.
    const auto result = convert(fake("huge", "exec head -c 300000000 /dev/zero > \"$OUT/in.pdf\""), source("x"));
    EXPECT_EQ(result.error(), "the converter was killed by signal 25");
}

// A flat document turned into DOCX and PPTX by the installed LibreOffice,
// then through our converter.
TEST_F(OfficeTest, RealDocxAndPptxBecomePdfsThatHoldTheirText) {
    if (!installed() || std::system("command -v pdftotext >/dev/null") != 0) {
        GTEST_SKIP() << "LibreOffice or pdftotext is not installed (scripts/setup)";
    }
    std::ofstream(m_folder / "doc.fodt") << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text><text:p>The heron counts seven boats at dawn.</text:p></office:text></office:body></office:document>
)";
    std::ofstream(m_folder / "deck.fodp") << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation><draw:page draw:name="one"><draw:frame presentation:class="title" svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Quarterly lighthouse report</text:p></draw:text-box></draw:frame></draw:page></office:presentation></office:body></office:document>
)";
    // The flat files become DOCX and PPTX here, with a profile under m_folder. The commands are
    // joined by &&, so a failure in the first fails the whole line.
    const std::string make = "cd " + m_folder.string() + " && HOME=" + m_folder.string() +
                             " soffice -env:UserInstallation=file://" + m_folder.string() +
                             "/lo --headless --convert-to docx doc.fodt >/dev/null 2>&1 && HOME=" + m_folder.string() +
                             " soffice -env:UserInstallation=file://" + m_folder.string() +
                             "/lo --headless --convert-to pptx deck.fodp >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const struct {
        const char* file;
        const char* extension;
        const char* text;
    } cases[] = {{"doc.docx", "docx", "The heron counts seven boats at dawn."},
                 {"deck.pptx", "pptx", "Quarterly lighthouse report"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.file);
        const auto pdf = convert(default_program, m_folder / row.file, std::chrono::seconds(60), row.extension);
        ASSERT_TRUE(pdf) << pdf.error();
        EXPECT_TRUE(pdf->starts_with("%PDF-"));
        std::ofstream(m_folder / "out.pdf", std::ios::binary) << *pdf;
        // pdftotext reads from a file, so the bytes are written out first; the sentence found in
        // its output shows that the text survived as text.
        const std::string read = "pdftotext " + (m_folder / "out.pdf").string() + " " + (m_folder / "out.txt").string();
        ASSERT_EQ(std::system(read.c_str()), 0);
        EXPECT_NE(read_file(m_folder / "out.txt").find(row.text), std::string::npos) << read_file(m_folder / "out.txt");
    }
    // Each work folder's path begins with this prefix and stands in the converter's arguments, so
    // a match would be a converter left running.
    EXPECT_FALSE(process_with((m_folder / "convert-").string()));
}

TEST_F(OfficeTest, AtMostTwoConversionsRunAtOnce) {
    const auto marks = m_folder / "running";
    std::filesystem::create_directory(marks);
    // Each run marks itself, waits, and writes how many runs it saw.
    const auto program = fake("count", "touch \"" + marks.string() + "/$$\"; sleep 0.5; ls \"" + marks.string() +
                                           "\" | wc -l > \"$OUT/in.pdf\"; rm \"" + marks.string() + "/$$\"");
    const auto file = source("x");
    std::vector<std::thread> threads;
    // Sized before the threads start; each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::string> seen(6);
    std::vector<std::filesystem::path> folders;
    // Made here and not in the threads, because work() counts up m_runs without a lock.
    for (int i = 0; i < 6; ++i) folders.push_back(work());
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            // No slots are set, so all six conversions compete for the process's shared two.
            ConvertOptions options;
            options.program = program;
            options.work_folder = folders[i];
            auto pdf = convert_to_pdf(fd.get(), "docx", options);
            seen[i] = pdf ? *pdf : pdf.error();
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& count : seen) {
        SCOPED_TRACE(count);
        // A failed conversion leaves its error text here, so it fails this check too.
        EXPECT_TRUE(count == "1\n" || count == "2\n");
    }
}

TEST_F(OfficeTest, AConverterDiesWithTheApplicationThatStartedIt) {
    const std::string marker = "orphan-marker-" + std::to_string(::getpid());
    std::filesystem::create_symlink("/bin/sleep", m_folder / marker);
    // The exec leaves no shell in between: the marked sleeper is the converter process, the one
    // that carries the death signal.
    const auto program = fake("orphan", "exec " + (m_folder / marker).string() + " 300");
    const auto file = source("x");
    const auto folder = work();
    // A process of its own plays the application, so that it can be killed without ending the
    // test.
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        // The "application": converts, and is killed while it waits.
        util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ConvertOptions options;
        options.program = program;
        options.work_folder = folder;
        (void)convert_to_pdf(fd.get(), "docx", options);
        ::_exit(0);
    }
    // Up to 600 rounds of 50 ms. The kill must wait for the converter to be running, or the test
    // would prove nothing.
    for (int i = 0; i < 600 && !process_with(marker); ++i) ::usleep(50'000);
    ASSERT_TRUE(process_with(marker));
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    // Within a generous bound: the death signal takes the converter along.
    for (int i = 0; i < 400 && process_with(marker); ++i) ::usleep(50'000);
    // The killed application could not remove its work folder; that lies under m_folder, so
    // TearDown takes it.
    EXPECT_FALSE(process_with(marker));
}

}  // namespace
}  // namespace bc::platform::os::office
