#pragma once

// Helpers of the engine suite: option sets from the engine's table, a log capture on the current
// client, callback records that count and stop, and a look into output files with poppler.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/options/etsopt.h"

class PDFDoc;

namespace enginetest {

// An option set made from the engine's table, freed on destruction.
class Options {
public:
    Options();
    ~Options();
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
    // Puts a value; fails the current test when the option library refuses it.
    Options &Put(const char *tag, const char *value);
    // Applies a command string such as "-screen -ColorImageResolution 96".
    Options &Command(const char *command);
    ETSopt_handle get() const { return set_; }

private:
    ETSopt_handle set_ = nullptr;
};

struct Record {
    int level = -1;
    std::string text; // rendered with the template formatter
};

// Captures every record sent to the calling thread's current client while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<Record> &records() const { return records_; }
    bool Contains(const std::string &text, int level = -1) const;
    int Count(const std::string &text) const;

private:
    std::vector<Record> records_;
};

// A callbacks record whose answers and calls a test controls and inspects.
struct Callbacks {
    StatusCallbacks record{};
    std::vector<std::string> calls; // "status:<text>", "phase:<text or null>", "progress:<v>", "cancel", "after"
    std::vector<double> progress;   // every fraction reported
    std::string stopAt;             // a call name ("status", "phase", "progress", "cancel", "after") that answers 1
    int stopAfter = 0;              // ... on its (stopAfter+1)-th call
    int seen[5] = {};

    Callbacks();
    // Puts the record's address into the option set.
    void Install(Options &options);
    // The calls without the cancel checks and without the names of what the engine is busy with
    // ("Scanning page 3"): the engine's thread asks whether to stop while it reads the file, and
    // names its work after a second of standstill, both as time passes, so what there is of them
    // depends on how long the reads take.
    std::vector<std::string> CallsWithoutCancelChecks() const;
};

// Runs ProcessDocument with the options; passwords may be null.
int Run(const std::string &input, const std::string &output, Options &options, const char *user = nullptr,
        const char *owner = nullptr);

// Opens a PDF with poppler (the library's settings are set up for the caller).
std::unique_ptr<PDFDoc> Open(const std::string &path, const char *password = nullptr);

// Facts about one image XObject of an output file, read from its dictionary.
struct ImageFacts {
    int num = 0;
    int width = 0;
    int height = 0;
    int bits = 0;
    std::string filter; // last filter name, empty when none
    std::string dict;   // the dictionary as text (qpdf's JSON-free rendering, for contains checks)
};
// Every image XObject reachable from page 1's resources, in resource-name order.
std::vector<ImageFacts> PageImages(const std::string &path, int page = 1);

// Gray rendering of one page (PGM bytes); fails the current test when nothing was rendered.
std::string RenderPage(const std::string &path, int page, int dpi, const std::string &password = "");

// What vantrim-engine, run with the arguments (already quoted for the shell), ended with.
struct Outcome {
    int status;
    std::string out; // standard output and standard error together
};
Outcome RunCli(const std::string &arguments);

// qpdf --check passes.
bool QpdfCheck(const std::string &path, const std::string &password = "");

// Two renderings (PGM bytes) carry the same ink: equal sizes, enough dark pixels in `before` to
// compare, and every pixel within a small distance but at most the given share (by default 1 in
// 200; more where an image was resampled, whose edges move).
void ExpectSameInk(const std::string &before, const std::string &after, const char *what,
                   double differingShare = 0.005);

// One row of "pdfimages -list".
struct ImageRow {
    std::string type, color, enc;
    int width = 0, height = 0, comp = 0, bpc = 0;
    double xppi = 0, yppi = 0;
};

// pdfimages -list rows keyed by "type object-number" (inline images left out); the password is
// given as the user password.
std::multimap<std::string, ImageRow> ListImages(const std::string &path, const std::string &password = "");

} // namespace enginetest
