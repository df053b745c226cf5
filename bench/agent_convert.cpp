// Our converter on a 40-page DOCX against soffice.bin --headless
// --convert-to pdf run directly with a fresh profile on the same file.
// Target: at most 1.1 times the direct run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "platform/os/office/office.hpp"

namespace {

namespace office = bc::platform::os::office;

// The process id in the name keeps two runs at the same time apart. The path is worked out on the
// first call and then stays the same. Nothing is created here; docx() makes the directory, so it
// has to be called before a work folder is made inside it.
std::filesystem::path folder() {
    static const auto made =
        std::filesystem::temp_directory_path() / ("bench-agent-convert-" + std::to_string(::getpid()));
    return made;
}

// A 40-page document, made once with the installed LibreOffice.
const std::filesystem::path& docx() {
    static const std::filesystem::path path = [] {
        // This must come first: an ofstream does not create a missing directory, and the
        // benchmarks' create_directory calls make one level only.
        std::filesystem::create_directories(folder());
        std::ofstream out(folder() / "forty.fodt");
        out << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:style style:name="B" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>
<office:body><office:text>)";
        for (int page = 0; page < 40; ++page) {
            // Style B breaks the page before its paragraph, so each heading starts a new page.
            // With 30 lines under it that gives 40 * 31 = 1240 paragraphs.
            out << "<text:p text:style-name=\"B\">Page " << page << "</text:p>";
            for (int line = 0; line < 30; ++line)
                out << "<text:p>A line of the long report, number " << line << ".</text:p>";
        }
        out << "</office:text></office:body></office:document>\n";
        // Flushes the text to disk before soffice, a separate process, opens it; the stream itself
        // would otherwise stay open until the lambda returns.
        out.close();
        // Without --outdir the result lands in the current directory, hence the cd. HOME and the
        // profile lie in the bench folder, so an office already running under the user's own
        // profile is not involved.
        const std::string make = "cd " + folder().string() + " && HOME=" + folder().string() +
                                 " soffice -env:UserInstallation=file://" + folder().string() +
                                 "/lo --headless --convert-to docx forty.fodt >/dev/null 2>&1";
        // There is no benchmark state here to report a failure to, and nothing below can run
        // without the document.
        if (std::system(make.c_str()) != 0) std::abort();
        return folder() / "forty.docx";
    }();
    return path;
}

void BM_OurConverter(benchmark::State& state) {
    // docx() runs here, before the loop, so making the document is not timed. The one descriptor
    // serves every conversion in this function.
    const int fd = ::open(docx().c_str(), O_RDONLY | O_CLOEXEC);
    int run = 0;
    for (auto _ : state) {
        office::ConvertOptions options;
        // The counter gives each run a folder of its own: convert-1, convert-2, convert-3.
        options.work_folder = folder() / ("convert-" + std::to_string(++run));
        std::filesystem::create_directory(options.work_folder);
        auto pdf = office::convert_to_pdf(fd, "docx", options);
        if (!pdf) state.SkipWithError(pdf.error().c_str());
        benchmark::DoNotOptimize(pdf);
    }
    ::close(fd);
}

// The whole life of a run is inside the timed loop: making the folder, copying the source, the
// office itself and the removal of the folder.
void BM_DirectSoffice(benchmark::State& state) {
    const auto& source = docx();
    int run = 0;
    for (auto _ : state) {
        const auto work = folder() / ("direct-" + std::to_string(++run));
        std::filesystem::create_directory(work);
        std::filesystem::copy_file(source, work / "in.docx");
        // env -i empties the environment, leaving just the four variables named here. Home,
        // temporary files, profile and output are all under the run's own folder, so no profile
        // carries over from the run before.
        const std::string base = "env -i HOME=" + work.string() +
                                 " PATH=/usr/bin:/bin LANG=C.UTF-8 TMPDIR=" + work.string() + " " +
                                 std::string(office::default_program) + " -env:UserInstallation=file://" +
                                 work.string() + "/profile --headless --convert-to pdf --outdir " + work.string() +
                                 "/out " + work.string() + "/in.docx >/dev/null 2>&1";
        // A fresh profile first asks to be started again (status 81).
        int status = std::system(base.c_str());
        // std::system returns a wait status, not the exit code: an exit with 81 arrives as 81 *
        // 256 = 20736, so it is unpacked before comparing. The second start is timed as well, and
        // its status replaces the first.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 81) status = std::system(base.c_str());
        if (status != 0) state.SkipWithError("soffice failed");
        std::filesystem::remove_all(work);
    }
}

// The iterator holds a descriptor on the directory it lists, so the count includes that one too.
// It cancels out when two counts are subtracted.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Processes whose parent is this one (a child not reaped counts).
std::size_t children() {
    std::size_t count = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // The first four fields of a process's stat are id, name in parentheses, state and parent
        // id. For entries that are no process, or one that has just gone, the reads fail and
        // nothing is counted.
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state, parent;
        if (stat >> pid >> name >> state >> parent && parent == me) ++count;
    }
    return count;
}

// Twenty conversions: descriptors and children come back, no work folder
// is left.
void BM_ConvertGrowth(benchmark::State& state) {
    // Opened before the first count and closed after the last, so it is in both and does not show
    // as growth.
    const int fd = ::open(docx().c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        const std::size_t fds = open_descriptors();
        for (int i = 0; i < 20; ++i) {
            office::ConvertOptions options;
            options.work_folder = folder() / ("grow-" + std::to_string(i));
            std::filesystem::create_directory(options.work_folder);
            auto pdf = office::convert_to_pdf(fd, "docx", options);
            if (!pdf) state.SkipWithError(pdf.error().c_str());
        }
        // Counted only after the twentieth result has gone out of scope. The names are grow-0 to
        // grow-19, and each one still present adds 1.
        std::size_t left = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            left += entry.path().filename().native().starts_with("grow-");
        }
        // Both counts become double before the subtraction, since the unsigned difference would
        // wrap if fewer descriptors were open than at the start. The children are a plain count,
        // not a difference.
        state.counters["fds_left"] = static_cast<double>(open_descriptors()) - static_cast<double>(fds);
        state.counters["children_left"] = static_cast<double>(children());
        state.counters["folders_left"] = static_cast<double>(left);
    }
    ::close(fd);
}

// One iteration, because the counters are overwritten in each pass.
BENCHMARK(BM_ConvertGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DirectSoffice)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurConverter)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
