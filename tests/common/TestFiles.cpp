/*
 * Finds the shared corpus of PDF files, first relative to the working folder and then under
 * VANTRIM_SOURCE_DIR, and gives tests small helpers for files, folders, processes and the shell.
 * corpusFiles and corpusFilesOrAbsence build on corpusDir, while missingCorpus names the folder
 * that corpusDir tried last. TempDir owns a folder made by mkdtemp for as long as it lives. The
 * other helpers stand alone and report failure through their result: false, an empty value or -1.
 */
#include "tests/common/TestFiles.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testpdf {

fs::path corpusDir()
{
    std::error_code ec;
    fs::path dir = "../shared/corpus";
    if (fs::is_directory(dir, ec))
        return dir;
    // The relative path depends on the folder the test runs in, so the environment variable is
    // tried second; its parent's sibling is used, so /src/app leads to /src/app/../shared/corpus.
    if (const char* src = std::getenv("VANTRIM_SOURCE_DIR")) {
        dir = fs::path(src) / ".." / "shared" / "corpus";
        if (fs::is_directory(dir, ec))
            return dir;
    }
    return {};
}

std::vector<fs::path> corpusFiles()
{
    std::vector<fs::path> files;
    fs::path dir = corpusDir();
    if (dir.empty())
        return files;
    std::error_code ec;
    // An unreadable folder sets ec and yields an empty range, so the result is no files rather
    // than an exception.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().extension() == ".pdf")
            files.push_back(e.path());
    // Directory order is unspecified, so sorting gives the same test order on every run.
    std::sort(files.begin(), files.end());
    return files;
}

std::string missingCorpus()
{
    const char* src = std::getenv("VANTRIM_SOURCE_DIR");
    // Names the same folder as corpusDir's last attempt: the environment path when the variable is
    // set, the relative one otherwise.
    const fs::path looked = src ? fs::path(src) / ".." / "shared" / "corpus" : fs::path("../shared/corpus");
    std::error_code ec;
    const fs::path absolute = fs::absolute(looked, ec);
    // Falls back to the unresolved path when absolute() fails.
    return "no corpus: the folder " + (ec ? looked : absolute).lexically_normal().string() + " is missing";
}

std::vector<fs::path> corpusFilesOrAbsence()
{
    std::vector<fs::path> files = corpusFiles();
    // One empty path keeps a parameterized suite from having no cases at all; the test that gets
    // it skips.
    if (files.empty())
        files.emplace_back();
    return files;
}

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the string's buffer holds the created name
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vantrim-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error code keeps remove_all from throwing out of a destructor.
    fs::remove_all(path_, ec);
}

bool returnsWithoutWaitingOnFifo(const std::string& fifoPath, const std::function<void()>& call)
{
    std::packaged_task<void()> task(call);
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    // inTime is settled here, but the loop below keeps going until the call really ends, so the
    // thread can always be joined.
    const bool inTime = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Either end may be what the call waits for; opening without waiting does not disturb a
    // call that already returned.
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const int mode : {O_WRONLY, O_RDONLY}) {
            // O_NONBLOCK keeps these opens from waiting: a read-only open returns at once, and a
            // write-only open fails with ENXIO when no reader is there.
            const int fd = ::open(fifoPath.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    }
    thread.join();
    return inTime;
}

bool writeFile(const std::string& path, const std::string& data)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose runs even after a short write, and a failing close, which may flush buffered data,
    // also makes the result false.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

std::string readFile(const std::string& path)
{
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[65536];
    std::size_t n;
    // A read error ends the loop just like end of file, so part of a file may come back.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int runCommand(const std::string& command, std::string* output)
{
    std::FILE* p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    std::size_t n;
    // The pipe is drained even when output is null, so the command never blocks on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        if (output)
            output->append(buf, n);
    int status = pclose(p);
    if (status == -1)
        return -1;
    // A command ended by a signal gives -1, just as a failed popen or pclose does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg) {
        // Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace testpdf
