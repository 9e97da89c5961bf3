// vantrim-engine as a program: exit status, messages, help, and its refusal to overwrite the input.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/WatchedChild.h"
#include "tests/engine/core/EngineTestUtil.h"
#include "tests/engine/public/SlowFiles.h"

namespace {

using enginetest::Outcome;
using enginetest::RunCli;

TEST(CliTest, ExitStatusIsTheResultAndErrorsArePlainWords)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    int img = b.addImage(testpdf::imageSpec(200, 200, "/DeviceGray", 8, "", std::string(40000, '\x40')));
    b.addPage(testpdf::drawXObject("Im1", 20, 20), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    const std::string original = testpdf::readFile(input);
    const std::string in = testpdf::shellQuote(input);
    const std::string out = testpdf::shellQuote(dir.file("out.pdf"));
    const std::string fifo = dir.file("fifo.pdf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An array that refers to a free object: the reference stays, and the writer says so.
    testpdf::PdfBuilder withFree;
    const int freed = withFree.addObject("<< /Gone true >>");
    withFree.freeObject(freed);
    const int list = withFree.addObject("[" + testpdf::ref(freed) + " (kept)]");
    withFree.addPage("0 0 m 10 10 l S\n", "<< >>", "/Extra " + testpdf::ref(list));
    const std::string freeRef = dir.file("free-ref.pdf");
    ASSERT_TRUE(withFree.writeTo(freeRef));
    const std::string junk = dir.file("junk.pdf");
    ASSERT_TRUE(testpdf::writeFile(junk, "not a PDF"));

    struct Case {
        std::string arguments;
        int status;
        std::string says;
    } cases[] = {
        {"", 1, "no input file given"},
        {"-bogus " + in, 1, "unknown option -bogus"},
        {"-ColorImageResolution abc " + in, 1, "is a double"},
        {"-o " + in + " " + in, 1, "Error: the output file is the input file"},
        {"-GrayImageFlateLevel 2 -o " + out + " " + in, 1,
         "Error: invalid flatelevel value: GrayImageFlateLevel must be from 4 to 9"},
        {"-o " + out + " " + testpdf::shellQuote(junk), 6,
         "Error: PDF can't be opened: " + junk + ": it is not a PDF file"},
        {"-o " + out + " " + testpdf::shellQuote(dir.file("missing.pdf")), 6,
         "Error: PDF can't be opened: " + dir.file("missing.pdf") + ": No such file or directory"},
        {"-o " + out + " " + testpdf::shellQuote(fifo), 6,
         "Error: PDF can't be opened: " + fifo + ": it is not a regular file\n"},
        {"-o " + out + " " + testpdf::shellQuote(dir.path().string()), 6,
         "Error: PDF can't be opened: " + dir.path().string() + ": Is a directory\n"},
        {"-encrypt yes -o " + out + " " + in, 1, "invalid value \"yes\" for -encrypt"},
        {"-ColorImageJPEGQuality 4294967296 -o " + out + " " + in, 1, "ColorImageJPEGQuality must be from 5 to 100"},
        {"-help usage", 0, "-ColorImageResolution <float>"},
        {"-help GrayImageFilter", 0, "Specifies the compression filter to be used for grayscale images"},
        {"--help", 0, "Usage: vantrim-engine [options] input.pdf\n"},
        {"-screen --help " + in, 0, "-ColorImageResolution <float>"},
        {"--version", 0, "vantrim-engine 460\n"},
        {"-v -screen -o " + out + " " + in, 0, "Scaling obj " + std::to_string(img)},
        {"-o " + out + " " + testpdf::shellQuote(freeRef), 0, "Ref to deleted object (" + std::to_string(freed) + ")!"},
    };
    for (const Case &c : cases) {
        Outcome o = RunCli(c.arguments);
        EXPECT_EQ(o.status, c.status) << c.arguments << "\n" << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << c.arguments << "\n" << o.out;
    }
    EXPECT_EQ(testpdf::readFile(input), original);
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.pdf")));
}

// The text of a file of the project ("README.md", "docs/engine.md"), or nothing.
std::string ProjectText(const std::string &relative)
{
    const char *root = std::getenv("VANTRIM_SOURCE_DIR");
    std::ifstream file(std::string(root ? root : ".") + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The words the documentation of the tool names: option words (one or two dashes and a letter,
// after a blank, a backquote or a parenthesis) and environment variables, in the README's
// section on the tool and on the tool's own page.
std::set<std::string> DocumentedToolWords()
{
    const std::string readme = ProjectText("README.md");
    const size_t start = readme.find("\n## The engine tool");
    if (start == std::string::npos)
        return {};
    const std::string text = readme.substr(start, readme.find("\n## ", start + 1) - start) + "\n" +
                             ProjectText("docs/engine.md");
    std::set<std::string> words;
    const std::regex word(R"((?:^|[\s`(])(--?[A-Za-z][A-Za-z0-9]*|VANTRIM_[A-Z_]+))");
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
        words.insert((*it)[1]);
    return words;
}

TEST(CliTest, HelpListsEveryWordTheDocumentationNamesForTheTool)
{
    const std::set<std::string> words = DocumentedToolWords();
    ASSERT_FALSE(words.empty()) << "README.md has no section on vantrim-engine";
    // The words a user of encrypted files or of a shared machine looks for first.
    for (const char *needed : {"-password", "VANTRIM_THREADS", "-o", "-v", "--version", "-screen"})
        EXPECT_TRUE(words.count(needed)) << "the documentation of the tool does not name " << needed;
    for (const char *asking : {"--help", "-h", "-help usage"}) {
        const Outcome o = RunCli(asking);
        EXPECT_EQ(o.status, 0) << asking;
        for (const std::string &w : words) {
            const std::regex listed("(?:^|[\\s(])" + std::regex_replace(w, std::regex("-"), "\\-") + "(?![A-Za-z0-9])");
            EXPECT_TRUE(std::regex_search(o.out, listed)) << asking << " does not list " << w << "\n" << o.out;
        }
    }
}

// Small dictionaries listed from the page: inside object streams each takes a few bytes, as an
// object of its own some forty more.
std::string ManySmallObjects(bool inObjectStreams)
{
    testpdf::PdfBuilder b;
    std::string list;
    for (int i = 0; i < 400; ++i) {
        const int n = b.addObject("<< /N " + std::to_string(i) + " >>");
        if (inObjectStreams)
            b.compress(n);
        list += testpdf::ref(n) + " ";
    }
    b.addPage("0 0 m 10 10 l S\n", "<< >>", "/Extra [" + list + "]");
    return b.build();
}

long long LastStartXRef(const std::string &pdf)
{
    const size_t at = pdf.rfind("startxref");
    return at == std::string::npos ? -1 : std::stoll(pdf.substr(at + 9));
}

// A hybrid file: a classic table that lists none of the objects, whose trailer's /XRefStm names the
// cross-reference stream that lists them all (in the object stream).
std::string HybridOf(const std::string &streamFile)
{
    const long long stream = LastStartXRef(streamFile);
    const size_t size = streamFile.find("/Size ", static_cast<size_t>(stream));
    std::string file = streamFile;
    const size_t table = file.size();
    file += "xref\n0 1\n0000000000 65535 f\r\ntrailer\n<< /Size " +
            std::to_string(std::stoi(streamFile.substr(size + 6))) + " /Root 1 0 R /XRefStm " + std::to_string(stream) +
            " >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
    return file;
}

// "table" or "stream": what the file's cross-reference section is.
std::string XRefForm(const std::string &pdf)
{
    const long long at = LastStartXRef(pdf);
    if (at < 0 || static_cast<size_t>(at) >= pdf.size())
        return "none";
    return pdf.compare(static_cast<size_t>(at), 4, "xref") == 0 ? "table" : "stream";
}

TEST(CliTest, WithoutTheOptionTheOutputKeepsTheInputsCrossReferenceForm)
{
    testpdf::TempDir dir;
    const std::string packed = dir.file("packed.pdf");
    const std::string classic = dir.file("classic.pdf");
    const std::string hybrid = dir.file("hybrid.pdf");
    ASSERT_TRUE(testpdf::writeFile(packed, ManySmallObjects(true)));
    ASSERT_TRUE(testpdf::writeFile(classic, ManySmallObjects(false)));
    ASSERT_TRUE(testpdf::writeFile(hybrid, HybridOf(ManySmallObjects(true))));
    ASSERT_EQ(XRefForm(testpdf::readFile(packed)), "stream");
    ASSERT_EQ(XRefForm(testpdf::readFile(hybrid)), "table");

    const struct Case {
        std::string options;
        const std::string *input;
        std::string form;
    } cases[] = {
        {"", &packed, "stream"},
        {"-screen", &packed, "stream"}, // a preset that does not name the option
        {"", &hybrid, "stream"},
        {"", &classic, "table"},
        {"-WriteXRefStream false", &packed, "table"},
        {"-WriteXRefStream 0", &hybrid, "table"},
        {"-WriteXRefStream FALSE", &packed, "table"},
        {"-WriteXRefStream true", &classic, "stream"},
        {"-WriteXRefStream", &classic, "stream"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options + " " + *c.input);
        const std::string output = dir.file("out.pdf");
        std::filesystem::remove(output);
        const Outcome o =
            RunCli(c.options + " -o " + testpdf::shellQuote(output) + " " + testpdf::shellQuote(*c.input));
        ASSERT_EQ(o.status, 0) << o.out;
        const std::string written = testpdf::readFile(output);
        EXPECT_EQ(XRefForm(written), c.form);
        EXPECT_TRUE(enginetest::QpdfCheck(output));
        if (c.form == "stream" && c.input != &classic) {
            // The objects stay packed: the output is no larger than its input.
            EXPECT_NE(written.find("/ObjStm"), std::string::npos);
            EXPECT_LE(written.size(), testpdf::readFile(*c.input).size());
        }
    }
}

// Names as a terminal shows them on one line: control characters, bytes that are no UTF-8 and
// backslashes escaped; other UTF-8 as it is.
TEST(CliTest, FileNamesArePrintedOnOneLineEscaped)
{
    testpdf::TempDir dir;
    const struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"line\nbreak.pdf", "line\\nbreak.pdf"},
        {"tab\there.pdf", "tab\\there.pdf"},
        {"caf\xe9.pdf", "caf\\xe9.pdf"},        // Latin-1
        {"caf\xc3\xa9.pdf", "caf\xc3\xa9.pdf"}, // UTF-8
        {"back\\slash.pdf", "back\\\\slash.pdf"},
        {"\x1b[31mred.pdf", "\\x1b[31mred.pdf"},  // a terminal escape sequence
        {"c1\xc2\x9bm.pdf", "c1\\xc2\\x9bm.pdf"}, // a C1 control character
        {"del\x7f.pdf", "del\\x7f.pdf"},
        {"cut\xe2\x82.pdf", "cut\\xe2\\x82.pdf"}, // a sequence cut short
        {"surrogate\xed\xa0\x80.pdf", "surrogate\\xed\\xa0\\x80.pdf"},
    };
    const std::string folder = dir.path().string();
    for (const Case &c : cases) {
        const std::string missing = dir.file(c.name);
        const Outcome o = RunCli("-o " + testpdf::shellQuote(dir.file("out.pdf")) + " " + testpdf::shellQuote(missing));
        EXPECT_EQ(o.status, 6);
        EXPECT_EQ(o.out, "Error: PDF can't be opened: " + folder + "/" + c.shown + ": No such file or directory\n")
            << c.shown;
    }
}

// Pages with large smooth colour images that are all different: cheap to store, slow to
// decode, scale and re-encode, so that writing takes a while.
std::string SlowToWritePdf()
{
    testpdf::PdfBuilder b;
    const int side = 2000;
    std::string pixels(static_cast<size_t>(side) * side * 3, '\0');
    for (int page = 0; page < 8; ++page) {
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                char *p = &pixels[(static_cast<size_t>(y) * side + x) * 3];
                p[0] = static_cast<char>(x / 8 + page);
                p[1] = static_cast<char>(y / 8);
                p[2] = static_cast<char>((x + y) / 16 + page * 7);
            }
        }
        int img = b.addImage(testpdf::imageSpec(side, side, "/DeviceRGB", 8, "/FlateDecode", testpdf::flate(pixels)));
        b.addPage(testpdf::drawXObject("Im1", 600, 600), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
    }
    return b.build();
}

// True once the process holds a file open in the folder other than `except` (its output).
bool HoldsFileIn(pid_t pid, const std::string &folder, const std::string &except)
{
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (!linkError && target.rfind(folder + "/", 0) == 0 && target != except)
            return true;
    }
    return false;
}

// The run is held in the middle of writing: -v reports each image on stdout as it is written, and
// stdout is a pipe the test has filled, so the first report waits until the test reads. The signal
// comes while the output is open and cannot be finished, however fast the engine is. The first line
// on stderr then says which signal stopped the run, naming the output on one line.
TEST(CliTest, ATermSignalMidWriteStopsWithResult2AndKeepsTheOldOutput)
{
    testpdf::TempDir dir;
    testpdf::TempDir logs;
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(testpdf::writeFile(input, SlowToWritePdf()));
    const std::string output = dir.file("out\n\xe9.pdf");
    ASSERT_TRUE(testpdf::writeFile(output, "previous output"));
    const std::string errors = logs.file("stderr.txt");

    int reports[2];
    ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
    const int flags = fcntl(reports[1], F_GETFL);
    ASSERT_EQ(fcntl(reports[1], F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(4096, '#');
    while (write(reports[1], filler.data(), filler.size()) > 0) {}
    ASSERT_EQ(fcntl(reports[1], F_SETFL, flags), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, reports[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {VANTRIM_ENGINE_CLI, "-v", "true", "-screen", "-o", output, input};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // One image worker: each image is made, and reported, when the writer reaches it.
    std::vector<std::string> variables = {"VANTRIM_THREADS=1"};
    for (char **variable = environ; *variable; ++variable)
        if (std::string(*variable).rfind("VANTRIM_THREADS=", 0) != 0)
            variables.push_back(*variable);
    std::vector<char *> envp;
    for (std::string &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(reports[1]);

    // Wait until the output is being written (a file of the output's folder is open), then stop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool exited = false;
    while (!HoldsFileIn(pid, dir.path(), input) && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(exited) << "finished before it could be stopped";
    kill(pid, SIGTERM);
    // Reading the reports lets the run go on to its next progress point, where it stops.
    fcntl(reports[0], F_SETFL, fcntl(reports[0], F_GETFL) | O_NONBLOCK);
    char drained[4096];
    while (waitpid(pid, &status, WNOHANG) != pid) {
        while (read(reports[0], drained, sizeof drained) > 0) {}
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "did not stop";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(reports[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(testpdf::readFile(output), "previous output");
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.pdf", "out\n\xe9.pdf"}));
    const std::string stopLine =
        "vantrim-engine: stopped by SIGTERM; " + dir.file("out\\n\\xe9.pdf") + " was not written\n";
    EXPECT_EQ(testpdf::readFile(errors).substr(0, stopLine.size()), stopLine) << testpdf::readFile(errors);
}

// The most memory vantrim-engine may take for a file of a few hundred bytes. The suite runs it
// built with AddressSanitizer, which adds its own memory to the program's: about 50 MB from the
// start, an eighth more for all the program touches, and freed blocks held back to catch late uses.
// A tiny file takes about 60 MB here (10 MB without the sanitizer); room for the 33 million objects
// such a file claims would take more than 1.3 GB in the PDF library alone.
constexpr long kTinyFilePeakKb = 200 * 1024;

TEST(CliTest, ATermSignalWhileAHugeFileIsReadStopsWithNothingLeft)
{
    // Half a gigabyte of zero bytes (a sparse file, which takes no room on disk) between a page and
    // an object header numbered beyond what a file of that size could hold: checking the claims,
    // and the library's rebuilding of the missing table, each read the whole file.
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    testpdf::PdfBuilder page;
    page.addPage("BT ET\n");
    const std::string head = page.build();
    const std::string tail = "\n999999999999 0 obj\n<< >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    const off_t zeros = off_t(512) << 20;
    {
        const int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), zeros), static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    const std::string output = dir.file("out.pdf");
    testpdf::WatchedRun run;
    run.arguments = {VANTRIM_ENGINE_CLI, "-o", output, input};
    run.killAboveKb = kTinyFilePeakKb;
    run.hangGuard = std::chrono::seconds(600);
    run.terminateWhen = [&](pid_t pid) { return testpdf::holdsOpen(pid, input); };
    const testpdf::WatchedEnd end = testpdf::runWatched(run);
    ASSERT_TRUE(end.signalled) << end.describe();
    EXPECT_TRUE(end.exited && end.exitCode == 2) << end.describe();
    EXPECT_NE(end.err.find("stopped by SIGTERM"), std::string::npos) << end.err;
    EXPECT_LT(end.peakKb, kTinyFilePeakKb) << end.describe();
    EXPECT_EQ(testpdf::namesIn(dir.path().string()), std::vector<std::string>{"in.pdf"});
}

// True when the process holds open a file in the folder other than `except`: the engine's output,
// which is an unnamed file in the target's folder until it is complete.
bool WritesInto(pid_t pid, const std::string &folder, const std::string &except)
{
    std::error_code error;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        if (!error && target.rfind(folder + "/", 0) == 0 && target != except)
            return true;
    }
    return false;
}

// Runs vantrim-engine with the arguments and sends it SIGTERM once due(its pid) answers true: the
// run must end as stopped, with status 2 and the line that names the signal.
void ExpectStoppedOnceDue(const std::vector<std::string> &arguments, const std::function<bool(pid_t)> &due)
{
    testpdf::WatchedRun run;
    run.arguments = {VANTRIM_ENGINE_CLI};
    run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
    // A loaded machine may take minutes to get there; the guard that catches a run that does not
    // stop is the one counted from the signal.
    run.hangGuard = std::chrono::seconds(600);
    run.terminateWhen = due;
    const testpdf::WatchedEnd end = testpdf::runWatched(run);
    ASSERT_TRUE(end.signalled) << end.describe();
    EXPECT_TRUE(end.exited && end.exitCode == 2) << end.describe();
    EXPECT_NE(end.err.find("stopped by SIGTERM"), std::string::npos) << end.err;
}

// The engine stops on SIGTERM wherever it is on files it has much to go through: while it reads
// the file, goes through the entries and objects, or writes the output. How fast is measured by
// hand; here only that it stops at all, as stopped, with nothing left behind.
TEST(CliTest, ATermSignalStopsTheRunWhereverItIsOnFilesWithManyEntries)
{
    testpdf::TempDir dir;
    const std::string far = dir.file("far.pdf");
    const std::string many = dir.file("many.pdf");
    ASSERT_TRUE(slowfiles::WriteFarNumbered(far));
    ASSERT_TRUE(slowfiles::WriteManyObjects(many, 150000));
    enum class When { Reading, Writing };
    const struct Case {
        const std::string *input;
        When when;
    } cases[] = {{&far, When::Reading}, {&many, When::Reading}, {&many, When::Writing}};
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.input + (c.when == When::Reading ? " while reading" : " while writing"));
        const std::string output = dir.file("out.pdf");
        ExpectStoppedOnceDue({"-o", output, *c.input}, [&](pid_t pid) {
            return c.when == When::Reading ? testpdf::holdsOpen(pid, *c.input)
                                           : WritesInto(pid, dir.path().string(), *c.input);
        });
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// SIGTERM while the library decodes a large JBIG2 page stops the run by itself: the engine's own
// stop (which records that the user aborted it), not the program's end after the grace period,
// and the decoding process is gone with it.
TEST(CliTest, ATermSignalStopsALongDecoding)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    const int image = b.addStream("/Type /XObject /Subtype /Image /Width 20000 /Height 20000 /ImageMask true "
                                  "/Filter /JBIG2Decode",
                                  testpdf::jbig2SlowPage(20000, 20000));
    b.addPage("q 612 0 0 792 0 0 cm /Im Do Q", "<< /XObject << /Im " + testpdf::ref(image) + " >> >>");
    const std::string input = dir.file("slow.pdf");
    ASSERT_TRUE(b.writeTo(input));
    const std::string output = dir.file("out.pdf");
    std::vector<pid_t> decoding;
    testpdf::WatchedRun run;
    run.arguments = {VANTRIM_ENGINE_CLI, "-o", output, input};
    run.hangGuard = std::chrono::seconds(600);
    run.terminateWhen = [&](pid_t pid) {
        decoding = testpdf::decodingProcessesOf(pid);
        return !decoding.empty();
    };
    const testpdf::WatchedEnd end = testpdf::runWatched(run);
    ASSERT_TRUE(end.signalled) << end.describe();
    EXPECT_TRUE(end.exited && end.exitCode == 2) << end.describe();
    EXPECT_NE(end.err.find("stopped by SIGTERM"), std::string::npos) << end.err;
    EXPECT_NE(end.err.find("User aborted processing"), std::string::npos) << end.err;
    for (pid_t pid : decoding)
        EXPECT_TRUE(testpdf::processGone(pid)) << pid;
    EXPECT_EQ(testpdf::namesIn(dir.path().string()), std::vector<std::string>{"slow.pdf"});
}

// Processor time the process has spent, in seconds.
double CpuSecondsOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the program's name, which ends with the last ')': state is the 3rd field,
    // user and system time the 14th and 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Small data that expands in memory keeps the PDF library decoding while nothing is read from the
// file. The engine asks whether to stop as it pulls the decoded bytes (an image or a stream it
// rewrites, content it has interpreted); where only the library reads them (a soft mask's content,
// which the library's interpreter draws on its own), the program ends all the same once the engine
// has not stopped soon after the signal. Either way the run ends as stopped, the previous output is
// as it was and nothing is left beside it.
TEST(CliTest, ATermSignalStopsTheRunWhileSmallDataExpandsInMemory)
{
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    const std::string output = dir.file("out.pdf");
    // Writing: the data is decoded as soon as the output is open. Scanning: the page is drawn well
    // before the process has spent a second.
    enum class When { Writing, Scanning };
    using slowfiles::ExpandingIn;
    const auto expanding = [](ExpandingIn where) {
        return [where](const std::string &path) { return slowfiles::WriteExpandingData(path, where); };
    };
    const struct Case {
        const char *what;
        std::function<bool(const std::string &)> write;
        std::vector<std::string> options;
        When when;
    } cases[] = {
        {"an image of nested Flate layers", slowfiles::WriteNestedFlateImage, {}, When::Writing},
        {"a JPEG whose frame is 65500 pixels square",
         slowfiles::WriteHugeJpegImage,
         {"-DownsampleColorImages", "false"},
         When::Writing},
        {"a stream of nested Flate layers", expanding(ExpandingIn::OtherStream), {}, When::Writing},
        {"page content of nested Flate layers", expanding(ExpandingIn::PageContent), {}, When::Scanning},
        {"a form's content of nested Flate layers", expanding(ExpandingIn::FormContent), {}, When::Scanning},
        {"a soft mask's content of nested Flate layers", expanding(ExpandingIn::SoftMaskContent), {}, When::Scanning},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.write(input));
        ASSERT_TRUE(testpdf::writeFile(output, "previous output"));
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"-o", output, input});
        ExpectStoppedOnceDue(arguments, [&](pid_t pid) {
            return c.when == When::Writing ? WritesInto(pid, dir.path().string(), input) : CpuSecondsOf(pid) >= 1.0;
        });
        EXPECT_EQ(testpdf::readFile(output), "previous output");
        EXPECT_EQ(testpdf::namesIn(dir.path().string()), (std::vector<std::string>{"in.pdf", "out.pdf"}));
    }
}

// A file whose output is several times what a pipe holds: a stream of bytes that do not compress.
std::string LargerThanAPipe()
{
    std::mt19937 random(45);
    std::string noise(1 << 19, '\0');
    for (char &byte : noise)
        byte = static_cast<char>(random());
    testpdf::PdfBuilder b;
    const int data = b.addStream("", noise);
    b.addPage("0 0 m 10 10 l S\n", "<< >>", "/Extra " + testpdf::ref(data));
    return b.build();
}

// Whether SIGTERM waits to be handled by the process.
bool TermPending(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long term = 1ull << (SIGTERM - 1);
    std::string line;
    while (std::getline(status, line)) {
        if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
            (std::stoull(line.substr(7), nullptr, 16) & term))
            return true;
    }
    return false;
}

// The output goes into a FIFO whose reader takes nothing, so the program waits in the middle of
// writing it for as long as the reader does. A reader that goes away makes the write fail as any
// other write failure does; SIGTERM ends the program once it has not stopped by itself soon after,
// and a second SIGTERM ends it at once. Nothing is left beside the input either way.
TEST(CliTest, AnOutputIntoAFifoThatTakesNothingEndsOnSignalsOrWhenItsReaderGoes)
{
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(testpdf::writeFile(input, LargerThanAPipe()));
    enum class Then { ReaderGoes, OneTerm, TwoTerms };
    const struct Case {
        const char *what;
        Then then;
        int status;
        std::string says;
    } cases[] = {
        {"the reader goes", Then::ReaderGoes, 4,
         "Error: the output could not be written: " + dir.file("out.pdf") + ": Broken pipe\n"},
        {"one SIGTERM", Then::OneTerm, 2,
         "vantrim-engine: stopped by SIGTERM; " + dir.file("out.pdf") + " was not written\n"},
        {"two SIGTERMs", Then::TwoTerms, 2,
         "vantrim-engine: stopped by SIGTERM; " + dir.file("out.pdf") + " was not written\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fifo = dir.file("out.pdf");
        std::filesystem::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The reader is there from the start and never reads.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // Bytes in the FIFO: the program copies its output there and waits for room.
        const auto writing = [&] {
            int waiting = 0;
            return reader >= 0 && ioctl(reader, FIONREAD, &waiting) == 0 && waiting > 0;
        };
        testpdf::WatchedRun run;
        run.arguments = {VANTRIM_ENGINE_CLI, "-o", fifo, input};
        run.hangGuard = std::chrono::seconds(600);
        bool termSent = false;
        bool secondSent = false;
        if (c.then == Then::ReaderGoes) {
            run.whileRunning = [&](pid_t) {
                if (writing()) {
                    close(reader);
                    reader = -1;
                }
            };
        } else {
            run.terminateWhen = [&](pid_t) { return termSent = writing(); };
            // The second comes once the first was taken, so that the two are not merged into one.
            if (c.then == Then::TwoTerms) {
                run.whileRunning = [&](pid_t pid) {
                    if (termSent && !secondSent && !TermPending(pid))
                        secondSent = kill(pid, SIGTERM) == 0;
                };
            }
        }
        const testpdf::WatchedEnd end = testpdf::runWatched(run);
        if (reader >= 0)
            close(reader);
        EXPECT_TRUE(end.exited && end.exitCode == c.status) << end.describe();
        EXPECT_EQ(end.err, c.says);
        EXPECT_EQ(testpdf::namesIn(dir.path().string()), (std::vector<std::string>{"in.pdf", "out.pdf"}));
    }
}

} // namespace
