#pragma once

// Temporary folders and access to the shared corpus of real PDF files for tests.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testpdf {

// The corpus folder ("../shared/corpus" from the project root, where tests run); empty when absent.
std::filesystem::path corpusDir();
// Every *.pdf of the corpus, sorted by name; empty when the corpus is absent.
std::vector<std::filesystem::path> corpusFiles();
// Why a corpus test skips: one line naming the folder it looked for.
std::string missingCorpus();
// corpusFiles(), or a single empty path when the corpus is absent: a suite made of these has one
// test then, which skips with missingCorpus().
std::vector<std::filesystem::path> corpusFilesOrAbsence();

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file; false when writing fails.
bool writeFile(const std::string& path, const std::string& data);
// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// The names in a folder, sorted (none when it cannot be read).
std::vector<std::string> namesIn(const std::string& folder);

// Runs call on a thread of its own; true when it returns in time without having waited on the FIFO
// at fifoPath. A call that hangs there (opening or reading it, waiting for the other end) is set
// free by opening and closing the FIFO from here, and the answer is false.
bool returnsWithoutWaitingOnFifo(const std::string& fifoPath, const std::function<void()>& call);

// Runs a shell command (arguments must already be quoted); returns its exit status and,
// when output is given, its standard output.
int runCommand(const std::string& command, std::string* output = nullptr);
// Quotes one argument for the shell.
std::string shellQuote(const std::string& arg);

} // namespace testpdf
