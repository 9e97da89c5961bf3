/*
 * Helpers of the engine tests in three groups. Options wraps an option set made from the engine's
 * table, and Callbacks fills a StatusCallbacks record whose address Install puts into that set;
 * Run then hands both to ProcessDocument. LogCapture adds a function destination and a filter to
 * the current logging client for as long as it lives and collects each record it is sent. The
 * remaining helpers look at results from outside: poppler for image dictionaries, and pdftoppm,
 * pdfimages, qpdf and the engine's CLI through the shell. Failures are reported as gtest
 * expectations, so each helper still returns a value after one.
 */
#include <poppler/Object.h>
#include <poppler/Array.h>
#include <poppler/Dict.h>

#include "tests/engine/core/EngineTestUtil.h"

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include <poppler/Dict.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/goo/GooString.h>

#include "engine/options/EngineOptionTable.h"
#include "logging/ALF.h"
#include "tests/common/TestFiles.h"

namespace enginetest {

// A null set fails the test, and the destructor frees the set only when it is not null.
Options::Options() : set_(etsopt_initialize(EngineOptionTable(), 0)) { EXPECT_NE(set_, nullptr); }

Options::~Options()
{
    if (set_)
        etsopt_free(set_);
}

Options &Options::Put(const char *tag, const char *value)
{
    // The failure message shows tag=value together with the option library's own error text.
    EXPECT_EQ(etsopt_put(set_, tag, value), 0) << tag << "=" << value << ": " << set_->error;
    return *this;
}

Options &Options::Command(const char *command)
{
    EXPECT_EQ(etsopt_rdcmd(set_, command, 0), 0) << command << ": " << set_->error;
    return *this;
}

namespace {

// Keeps records in arrival order. The level comes from the "Level" field through atoi, or -1 when
// the field is missing. The text comes from the formatter when one is given and succeeds, writing
// into 1024 bytes, and otherwise from the raw "Message" field; without either it stays empty.
int CaptureRecord(CALFClient *client, CALFMessage *message, ALF_FormatterCallback format, void *userData)
{
    auto *records = static_cast<std::vector<Record> *>(userData);
    Record record;
    const char *level = ALF_GetMessageField(message, "Level");
    record.level = level ? std::atoi(level) : -1;
    char buffer[1024];
    size_t size = sizeof buffer;
    if (format && format(client, message, buffer, &size, nullptr))
        record.text = buffer;
    else if (const char *text = ALF_GetMessageField(message, "Message"))
        record.text = text;
    records->push_back(record);
    return 0;
}

} // namespace

LogCapture::LogCapture()
{
    CALFClient *client = ALF_GetCurrentClient();
    // The destination keeps the address of records_ until the destructor removes it again, along
    // with the filter of the same name.
    ALF_AddFuncDestination(client, "enginetest", "formatter:fancy", CaptureRecord, &records_);
    ALF_AddFilter(client, "enginetest", "", "enginetest");
}

LogCapture::~LogCapture()
{
    CALFClient *client = ALF_GetCurrentClient();
    ALF_RemoveFilter(client, "enginetest");
    ALF_RemoveDestination(client, "enginetest");
}

bool LogCapture::Contains(const std::string &text, int level) const
{
    for (const Record &r : records_) {
        // Text must match exactly; a negative level accepts any level.
        if (r.text == text && (level < 0 || r.level == level))
            return true;
    }
    return false;
}

int LogCapture::Count(const std::string &text) const
{
    int n = 0;
    // Counts exact matches of the text at every level.
    for (const Record &r : records_)
        n += r.text == text;
    return n;
}

namespace {

// Counts the calls of each kind; a call answers 1 only when stopAt names its kind and at least
// stopAfter calls of that kind came before it. With stopAt "progress" and stopAfter 2, the first
// two progress calls answer 0, and the third and every later one answer 1.
int Answer(Callbacks *cb, int index, const char *name)
{
    int call = cb->seen[index]++;
    return cb->stopAt == name && call >= cb->stopAfter ? 1 : 0;
}

} // namespace

Callbacks::Callbacks()
{
    // The lambdas have no captures, so they convert to plain function pointers; each finds its
    // Callbacks again through context, which points at this object.
    record.context = this;
    record.setStatusMessage = [](void *c, const char *text) {
        auto *cb = static_cast<Callbacks *>(c);
        cb->calls.push_back(std::string("status:") + (text ? text : "(null)"));
        return Answer(cb, 0, "status");
    };
    record.startPhase = [](void *c, const char *text) {
        auto *cb = static_cast<Callbacks *>(c);
        // Only whether a text was given is recorded, as "phase:path" or "phase:(null)", never the
        // text itself.
        cb->calls.push_back(std::string("phase:") + (text ? "path" : "(null)"));
        return Answer(cb, 1, "phase");
    };
    record.setProgress = [](void *c, double value) {
        auto *cb = static_cast<Callbacks *>(c);
        // The call list shows only "progress"; the value goes into the separate progress list.
        cb->calls.push_back("progress");
        cb->progress.push_back(value);
        return Answer(cb, 2, "progress");
    };
    record.checkCancel = [](void *c) {
        auto *cb = static_cast<Callbacks *>(c);
        cb->calls.push_back("cancel");
        return Answer(cb, 3, "cancel");
    };
    record.afterMessage = [](void *c) {
        auto *cb = static_cast<Callbacks *>(c);
        cb->calls.push_back("after");
        return Answer(cb, 4, "after");
    };
}

std::vector<std::string> Callbacks::CallsWithoutCancelChecks() const
{
    static const char *const kActivities[] = {"status:Scanning page ", "status:Comparing images",
                                              "status:Making image ", "status:Writing object "};
    std::vector<std::string> kept;
    for (const std::string &call : calls) {
        // A call is dropped when it starts with one of the activity prefixes (rfind at position 0
        // tests for a prefix) or is "cancel"; the kept calls stay in their order.
        const bool named = std::any_of(std::begin(kActivities), std::end(kActivities),
                                       [&](const char *activity) { return call.rfind(activity, 0) == 0; });
        if (call != "cancel" && !named)
            kept.push_back(call);
    }
    return kept;
}

void Callbacks::Install(Options &options)
{
    // The record's address goes through the option as a char pointer, so this object must still be
    // alive when the engine runs.
    EXPECT_EQ(etsopt_put(options.get(), "StatusCallbacks", reinterpret_cast<const char *>(&record)), 0);
}

int Run(const std::string &input, const std::string &output, Options &options, const char *user, const char *owner)
{
    return ProcessDocument(input.c_str(), output.c_str(), user, owner, options.get());
}

// Poppler's global settings are made on first use and told to be quiet on every call. The one
// password serves as both the owner and the user password; without one, both are empty optionals.
// Callers check isOk on the document they get.
std::unique_ptr<PDFDoc> Open(const std::string &path, const char *password)
{
    if (!globalParams)
        globalParams = std::make_unique<GlobalParams>();
    globalParams->setErrQuiet(true);
    std::optional<GooString> pw;
    if (password)
        pw.emplace(password);
    return std::make_unique<PDFDoc>(std::make_unique<GooString>(path), pw, pw);
}

std::vector<ImageFacts> PageImages(const std::string &path, int pageNum)
{
    std::vector<ImageFacts> images;
    std::string bytes = testpdf::readFile(path);
    auto doc = Open(path);
    // A page number beyond the document's count gives no images.
    if (!doc->isOk() || pageNum > doc->getNumPages())
        return images;
    Page *page = doc->getPage(pageNum);
    Dict *resources = page ? page->getResourceDict() : nullptr;
    if (!resources)
        return images;
    Object xobjects = resources->lookup("XObject");
    if (!xobjects.isDict())
        return images;
    for (int i = 0; i < xobjects.dictGetLength(); ++i) {
        // The entry without resolution gives the reference, so number and generation are known;
        // the resolved entry gives the stream itself.
        const Object &ref = xobjects.dictGetValNF(i);
        Object image = xobjects.dictGetVal(i);
        if (!image.isStream() || !image.streamGetDict()->lookup("Subtype").isName("Image"))
            continue;
        ImageFacts facts;
        // An image given directly rather than by reference keeps number 0 and no dictionary text.
        facts.num = ref.isRef() ? ref.getRefNum() : 0;
        Dict *dict = image.streamGetDict();
        facts.width = dict->lookup("Width").getIntOrInt64();
        facts.height = dict->lookup("Height").getIntOrInt64();
        Object bpc = dict->lookup("BitsPerComponent");
        facts.bits = bpc.isInt() ? bpc.getInt() : 0;
        Object filter = dict->lookup("Filter");
        if (filter.isName())
            facts.filter = filter.getName();
        else if (filter.isArray() && filter.arrayGetLength() > 0) {
            Object last = filter.arrayGet(filter.arrayGetLength() - 1);
            if (last.isName())
                facts.filter = last.getName();
        }
        if (ref.isRef()) {
            // The leading newline keeps "12 0 obj" from matching inside "112 0 obj". The text runs
            // from the object header up to just before the next "stream", or 200 bytes when there
            // is none, and at + 1 skips the newline.
            std::string head = "\n" + std::to_string(ref.getRefNum()) + " " + std::to_string(ref.getRefGen()) + " obj";
            size_t at = bytes.find(head);
            if (at != std::string::npos) {
                size_t end = bytes.find("stream", at);
                facts.dict = bytes.substr(at + 1, end == std::string::npos ? 200 : end - at - 1);
            }
        }
        images.push_back(facts);
    }
    return images;
}

std::string RenderPage(const std::string &path, int page, int dpi, const std::string &password)
{
    testpdf::TempDir dir;
    std::string root = dir.file("page");
    // With -singlefile, pdftoppm names its output root plus ".pgm", with no page number; -gray
    // makes it a PGM.
    std::string command = "pdftoppm -q -gray -singlefile -r " + std::to_string(dpi) + " -f " + std::to_string(page) +
                          " -l " + std::to_string(page) + " ";
    if (!password.empty())
        command += "-upw " + testpdf::shellQuote(password) + " ";
    testpdf::runCommand(command + testpdf::shellQuote(path) + " " + testpdf::shellQuote(root));
    std::string image = testpdf::readFile(root + ".pgm");
    EXPECT_FALSE(image.empty()) << "page " << page << " of " << path << " did not render";
    return image;
}

Outcome RunCli(const std::string &arguments)
{
    Outcome o;
    // 2>&1 makes out hold standard error and standard output together.
    o.status = testpdf::runCommand(std::string(VANTRIM_ENGINE_CLI) + " " + arguments + " 2>&1", &o.out);
    return o;
}

bool QpdfCheck(const std::string &path, const std::string &password)
{
    std::string command = "qpdf --check ";
    if (!password.empty())
        command += "--password=" + testpdf::shellQuote(password) + " ";
    // Everything qpdf prints is discarded; only an exit status of 0 counts as a pass.
    command += testpdf::shellQuote(path) + " >/dev/null 2>&1";
    return testpdf::runCommand(command) == 0;
}

namespace {

// Pixels of a PGM image (after its header).
std::string Pixels(const std::string &pgm)
{
    // Treats the header as four whitespace-separated fields (magic, width, height, maximum)
    // without comment lines, then skips the single whitespace byte after the maximum. A header
    // that runs to the end gives no pixels.
    size_t pos = 0;
    for (int fields = 0; fields < 4 && pos < pgm.size(); ++fields) {
        while (pos < pgm.size() && std::isspace(static_cast<unsigned char>(pgm[pos])))
            ++pos;
        while (pos < pgm.size() && !std::isspace(static_cast<unsigned char>(pgm[pos])))
            ++pos;
    }
    return pos < pgm.size() ? pgm.substr(pos + 1) : std::string();
}

} // namespace

void ExpectSameInk(const std::string &before, const std::string &after, const char *what, double differingShare)
{
    const std::string a = Pixels(before);
    const std::string b = Pixels(after);
    ASSERT_EQ(a.size(), b.size()) << what;
    ASSERT_FALSE(a.empty()) << what;
    // A pixel is dark below 128 and differs when the two gray values are more than 48 apart. For a
    // 1000 by 1000 rendering, more than 50000 pixels must be dark and at most 5000 may differ at
    // the default share.
    long dark = 0, differing = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dark += static_cast<unsigned char>(a[i]) < 128;
        differing += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])) > 48;
    }
    EXPECT_GT(dark, static_cast<long>(a.size() / 20)) << what << ": the input shows too little to compare";
    EXPECT_LE(differing, static_cast<long>(static_cast<double>(a.size()) * differingShare)) << what;
}

std::multimap<std::string, ImageRow> ListImages(const std::string &path, const std::string &password)
{
    std::string out;
    const std::string passwordArg = password.empty() ? "" : "-upw " + testpdf::shellQuote(password) + " ";
    testpdf::runCommand("pdfimages -list " + passwordArg + testpdf::shellQuote(path) + " 2>/dev/null", &out);
    std::multimap<std::string, ImageRow> rows;
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        // The first two lines of the listing are its header; inline images are skipped, and so is
        // any row whose fields do not parse.
        if (n++ < 2 || line.find("[inline]") != std::string::npos)
            continue;
        std::istringstream f(line);
        std::string page, num, interp, id, gen, size, ratio;
        ImageRow r;
        if (!(f >> page >> num >> r.type >> r.width >> r.height >> r.color >> r.comp >> r.bpc >> r.enc >> interp >>
              id >> gen >> r.xppi >> r.yppi))
            continue;
        // The key is the type and the object number, as in "image 12". A multimap keeps every row
        // when one object is listed more than once.
        rows.emplace(r.type + " " + id, r);
    }
    return rows;
}

} // namespace enginetest
