#include "engine/Engine.h"
#include "engine/EngineInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <poppler/ErrorCodes.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Array.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>
#include <poppler/goo/GooString.h>

#include "engine/EngineLog.h"
#include "engine/imaging/ImageCompress.h"
#include "engine/imaging/ImagePipeline.h"
#include "engine/options/EngineOptionTable.h"
#include "engine/Rewrite.h"
#include "engine/pdflib/DecodeProcess.h"
#include "engine/pdflib/DocumentOpen.h"
#include "engine/pdflib/ObjectEdit.h"
#include "engine/pdflib/PageDisplay.h"
#include "engine/pdflib/PopplerSetup.h"
#include "engine/pdflib/ReadStop.h"
#include "engine/scan/ImageLocateDev.h"
#include "engine/scan/ImageUsage.h"

namespace {

constexpr int kEngineVersion = 460;

struct ClassOptionNames {
    const char *downsample;
    const char *downsampleType;
    const char *threshold;
    const char *resolution;
    const char *encode;
    const char *filter;
    const char *flateLevel;
    const char *jpegQuality;
    const char *jpxQuality;
};

const ClassOptionNames kClassOptions[3] = {
    {"DownsampleMonoImages", "MonoImageDownsampleType", "MonoImageDownsampleThreshold", "MonoImageResolution",
     "EncodeMonoImages", "MonoImageFilter", "MonoImageFlateLevel", nullptr, nullptr},
    {"DownsampleGrayImages", "GrayImageDownsampleType", "GrayImageDownsampleThreshold", "GrayImageResolution",
     "EncodeGrayImages", "GrayImageFilter", "GrayImageFlateLevel", "GrayImageJPEGQuality", "GrayImageJPXQuality"},
    {"DownsampleColorImages", "ColorImageDownsampleType", "ColorImageDownsampleThreshold", "ColorImageResolution",
     "EncodeColorImages", "ColorImageFilter", "ColorImageFlateLevel", "ColorImageJPEGQuality", "ColorImageJPXQuality"},
};

bool TextIs(const char *value, const char *expected) { return value && std::strcmp(value, expected) == 0; }

int CompressionCodeOf(const char *filter)
{
    if (TextIs(filter, "DCTEncode"))
        return kCompressionDCT;
    if (TextIs(filter, "CCITTFaxEncode"))
        return kCompressionCCITTGroup4;
    if (TextIs(filter, "CCITTFax3Encode"))
        return kCompressionCCITTGroup3;
    if (TextIs(filter, "RunLengthEncode"))
        return kCompressionRunLength;
    if (TextIs(filter, "LZWEncode"))
        return kCompressionLZW;
    if (TextIs(filter, "JPXEncode"))
        return kCompressionJPX;
    return kCompressionFlate;
}

// Each call makes, changes and removes the PDF library's process-wide settings, so calls from
// several threads run one at a time.
std::mutex &EngineCallMutex()
{
    static std::mutex mutex;
    return mutex;
}

const char *NonEmpty(const char *text) { return text && *text ? text : nullptr; }

// The file and the reason that follow "Error: PDF can't be opened" when the library did not open
// the file at path (read through inputFd when that is not -1): the system's reason when the file
// cannot be opened for reading, else whether it is a PDF file at all (a header within its first
// 1024 bytes, where the library looks for one).
std::string OpenFailure(const char *path, int inputFd, const PDFDoc &doc, bool passwordGiven)
{
    std::string reason;
    const int fd = inputFd < 0 ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : inputFd;
    if (fd < 0) {
        reason = strerrordesc_np(errno);
    } else {
        char head[1024];
        const ssize_t got = pread(fd, head, sizeof head, 0);
        if (fd != inputFd)
            close(fd);
        const bool header = got > 0 && memmem(head, static_cast<size_t>(got), "%PDF-", 5) != nullptr;
        if (doc.getErrorCode() == errEncrypted)
            reason = passwordGiven ? "it is encrypted and the password given does not open it"
                                   : "it is encrypted and needs a password";
        else if (got < 0)
            reason = strerrordesc_np(errno);
        else
            reason = header ? "it is damaged beyond repair" : "it is not a PDF file";
    }
    return std::string(path) + ": " + reason;
}

// In a loop over entries or objects: asks the stop every 1024 steps (the caller is asked at most
// every 50 ms, ReadStop.h) and answers whether it was requested.
bool StopDue(ReadStop *stop, long long step)
{
    if (!stop)
        return false;
    return (step & 1023) == 0 ? stop->Check() : stop->Requested();
}

// Opens a document with the passwords as given (null stays null), through inputFd when that is not
// -1; null with *problem set when the file is refused before the library reads it, or when the
// stop came first. *emptyOwnerPassword (when given) tells whether the empty owner password opened
// it in place of the one given.
std::unique_ptr<PDFDoc> OpenDocument(const char *path, int inputFd, const char *ownerPassword,
                                     const char *userPassword, std::string *problem, ReadStop *stop,
                                     bool *emptyOwnerPassword = nullptr)
{
    std::optional<GooString> owner;
    std::optional<GooString> user;
    if (ownerPassword)
        owner.emplace(ownerPassword);
    if (userPassword)
        user.emplace(userPassword);
    if (inputFd >= 0)
        return OpenPdfDescriptor(inputFd, path, owner, user, problem, stop, emptyOwnerPassword);
    return OpenPdfFile(path, owner, user, problem, stop, emptyOwnerPassword);
}

// "<descriptor>": a descriptor number and nothing else; -1 for no text.
bool ReadDescriptor(const char *text, int *fd)
{
    *fd = -1;
    if (!text)
        return true;
    const char *end = text + std::strlen(text);
    auto [after, error] = std::from_chars(text, end, *fd);
    return error == std::errc() && after == end && *fd >= 0;
}

// The caller's callbacks as the engine calls them during one call. Every call goes on to the caller,
// but once an answer asked to stop, every later answer is "stop": no step can take a stop back, so
// a stopped call never writes its output. The reads of the file and of the data decoded from it ask
// the caller's cancel check through the same record (ReadStop.h), so a stop is seen inside the PDF
// library as well.
class StopKeeper {
public:
    explicit StopKeeper(StatusCallbacks *caller)
        : caller_(caller), stop_(caller ? std::function<bool()>([this] { return CancelAsked(); }) : nullptr)
    {
        record_.context = this;
        record_.startPhase = [](void *c, const char *text) {
            auto *self = static_cast<StopKeeper *>(c);
            self->Moved();
            return self->Answer(self->Ask(&StatusCallbacks::startPhase, text));
        };
        record_.checkCancel = [](void *c) {
            auto *self = static_cast<StopKeeper *>(c);
            return self->Answer(self->Ask(&StatusCallbacks::checkCancel));
        };
        record_.setProgress = [](void *c, double fraction) {
            auto *self = static_cast<StopKeeper *>(c);
            self->Moved();
            return self->Answer(self->Ask(&StatusCallbacks::setProgress, fraction));
        };
        record_.setStatusMessage = [](void *c, const char *text) {
            auto *self = static_cast<StopKeeper *>(c);
            self->Moved();
            return self->Answer(self->Ask(&StatusCallbacks::setStatusMessage, text));
        };
        record_.afterMessage = [](void *c) {
            auto *self = static_cast<StopKeeper *>(c);
            return self->Answer(self->Ask(&StatusCallbacks::afterMessage));
        };
    }
    StopKeeper(const StopKeeper &) = delete;
    StopKeeper &operator=(const StopKeeper &) = delete;

    // The record to hand on (null when the caller gave none) and the stop for the reads.
    StatusCallbacks *Record() { return caller_ ? &record_ : nullptr; }
    ReadStop *Stop() { return &stop_; }
    // What the engine's thread is busy with, named to the caller when the progress stands still.
    EngineActivity *Activity() { return &activity_; }

private:
    // The caller's answer to one of its callbacks (0 when it has none).
    template <typename Callback, typename... Args>
    int Ask(Callback StatusCallbacks::*callback, Args... args)
    {
        return caller_->*callback ? (caller_->*callback)(caller_->context, args...) : 0;
    }
    int Answer(int answer)
    {
        if (answer != 0)
            stop_.Request();
        return stop_.Requested() ? 1 : 0;
    }
    // Asked by the reads, and by the waits for an image worker or a decoding process, every 50 ms
    // or so: a progress that has stood still for a second while the engine is busy with something
    // it can name has that named, once.
    bool CancelAsked()
    {
        if (Answer(Ask(&StatusCallbacks::checkCancel)) != 0)
            return true;
        if (activity_.What() && (activity_.What() != named_.What() || activity_.Number() != named_.Number()) &&
            std::chrono::steady_clock::now() - lastMove_ >= kStandstill) {
            named_ = activity_;
            std::string text = activity_.What();
            if (activity_.Number() > 0)
                text += " " + std::to_string(activity_.Number());
            return Answer(Ask(&StatusCallbacks::setStatusMessage, text.c_str())) != 0;
        }
        return false;
    }
    void Moved() { lastMove_ = std::chrono::steady_clock::now(); }

    static constexpr std::chrono::seconds kStandstill{1};

    StatusCallbacks *caller_;
    StatusCallbacks record_{};
    ReadStop stop_;
    EngineActivity activity_;
    EngineActivity named_; // the last activity named
    std::chrono::steady_clock::time_point lastMove_ = std::chrono::steady_clock::now();
};

// Follows the scan of a page for the progress: tells `reach` how much of the page's own content the
// interpreter has read (0 to 1, by the position in the streams' data in the file) whenever it asks
// whether to stop, and hands everything on to the device.
class PageProgress : public PageDisplayWatch {
public:
    PageProgress(ImageLocateDev *device, std::function<void(double)> reach) : device_(device), reach_(std::move(reach))
    {}
    bool preparePage(PDFDoc *doc, int pageNum, Object *resources, Object *contents) override
    {
        const bool go = device_->preparePage(doc, pageNum, resources, contents);
        contents_ = contents->copy();
        return go;
    }
    void pageInterpreter(PDFDoc *doc, Gfx *gfx) override
    {
        device_->pageInterpreter(doc, gfx);
        if (!gfx)
            contents_.setToNull();
    }
    bool stopPage() override
    {
        reach_(ContentRead());
        return device_->stopPage();
    }

private:
    double ContentRead() const
    {
        double read = 0, total = 0;
        const auto add = [&](const Object &stream) {
            BaseStream *base = stream.isStream() ? stream.getStream()->getBaseStream() : nullptr;
            if (!base || base->getLength() <= 0)
                return;
            const double length = static_cast<double>(base->getLength());
            total += length;
            read += std::clamp(static_cast<double>(base->getPos() - base->getStart()), 0.0, length);
        };
        if (contents_.isArray()) {
            for (int i = 0; i < contents_.arrayGetLength(); ++i)
                add(contents_.arrayGetNF(i));
        } else {
            add(contents_);
        }
        return total > 0 ? read / total : 0.0;
    }

    ImageLocateDev *device_;
    std::function<void(double)> reach_;
    Object contents_;
};

// Gives every soft mask and stencil mask the resolution at which it is really drawn: its owner's
// resolution scaled by the mask's size relative to the owner's, the smallest over all owners. The
// records are visited in number order; a mask numbered after its owner is visited in turn.
void MaskPass(PDFDoc *doc, ImageUsageTable *usage, ReadStop *stop)
{
    SafeFetcher fetcher(doc);
    const int count = usage->Count();
    long long step = 0;
    for (auto it = usage->All().begin(); it != usage->All().end(); ++it) {
        if (StopDue(stop, step++))
            return;
        const int i = it->first;
        const ImageUsage owner = it->second;
        if (i < 1 || !owner.inUse || !owner.recorded || owner.kept)
            continue;
        Object obj = fetcher.Fetch(i, owner.generation);
        if (!obj.isStream())
            continue;
        Dict *dict = obj.streamGetDict();
        for (const char *key : {"SMask", "Mask"}) {
            const Object &ref = dict->lookupNF(key);
            if (!ref.isRef())
                continue;
            int t = ref.getRefNum();
            const ImageUsage *known = usage->Find(t);
            if (t <= 0 || t >= count || t == i || (known && known->kept))
                continue;
            Object mask = fetcher.Fetch(t, ref.getRefGen());
            if (!mask.isStream())
                continue;
            ImageDictInfo maskInfo;
            ReadImageDict(mask, &maskInfo);
            const int maskWidth = std::max(maskInfo.width, 0);
            const int maskHeight = std::max(maskInfo.height, 0);

            ImageUsage &record = *usage->Record(t);
            double x = owner.xResolution;
            double y = owner.yResolution;
            if (owner.width > 0 && maskWidth > 0 && x >= 0)
                x = x * maskWidth / owner.width;
            if (owner.height > 0 && maskHeight > 0 && y >= 0)
                y = y * maskHeight / owner.height;
            bool first = !record.mask;
            record.inUse = true;
            record.recorded = true;
            record.mask = true;
            if (first || record.xResolution < 0 || (x >= 0 && x < record.xResolution))
                record.xResolution = x;
            if (first || record.yResolution < 0 || (y >= 0 && y < record.yResolution))
                record.yResolution = y;
            record.bitsPerComponent = maskInfo.imageMask ? 1 : maskInfo.declaredBits;
            record.components = 1;
            if (maskWidth > 0)
                record.width = maskWidth;
            if (maskHeight > 0)
                record.height = maskHeight;
            record.ownerNumber = i;
            record.ownerGeneration = owner.generation;
        }
    }
}

// A page whose scan was stopped measured only part of what it draws: every image it uses is written
// exactly as it is, and a warning names the page.
void KeepImagesOfPage(ImageLocateDev *device, int page, ImageUsageTable *usage)
{
    const std::string warning = "Warning: page " + std::to_string(page) + " was not scanned (" + device->unscanned() +
                                "): the images it uses are kept as they are";
    LogEnginePlain(ALF_LEVEL_WARNING, warning.c_str());
    for (int num : device->imagesOfPage()) {
        if (ImageUsage *record = usage->Record(num))
            record->kept = true;
    }
}

// The library sizes its table by the trailer's /Size, which may claim far more entries than the
// file holds (and a table rebuilt from a scan of the file may end up shorter still). A classic
// table spends 20 bytes on every entry it lists, so entries past the end of the table, and free
// entries past both the last entry in use and what the file could list, are left out of the
// rewrite (and so out of the output's table): the count without them.
int ListedEntryCount(PDFDoc *doc, int count, ReadStop *stop)
{
    XRef *xref = doc->getXRef();
    BaseStream *stream = doc->getBaseStream();
    const long long listable = (stream ? static_cast<long long>(stream->getLength()) : 0) / 20 + 1;
    count = std::min(count, xref->getNumObjects());
    for (long long step = 0; count > 0 && count > listable; ++step) {
        if (StopDue(stop, step))
            break;
        const EntryKind kind = GetEntryKind(xref, count - 1);
        if (kind == EntryKind::Uncompressed || kind == EntryKind::Compressed)
            break;
        --count;
    }
    return count;
}

// Whether the input keeps its cross-reference in a stream (kXRefFormOfInputOption): the section the
// library read first is one, or one of the first `count` entries lies in an object stream.
bool InputHasXRefStream(PDFDoc *doc, int count, ReadStop *stop)
{
    XRef *xref = doc->getXRef();
    if (xref->isXRefStream())
        return true;
    for (int n = 1; n < count; ++n) {
        if (StopDue(stop, n))
            return false;
        if (GetEntryKind(xref, n) == EntryKind::Compressed)
            return true;
    }
    return false;
}

// Hands the reason of a refusal made while the library read the file (ReadStop.h) to the caller,
// however the call ends.
struct RefusalReport {
    ReadStop &stop;
    std::string *reason;
    ~RefusalReport() { *reason = stop.Refusal(); }
};

int ProcessDocumentImpl(const char *inputPath, const char *outputPath, const char *userPassword,
                        const char *ownerPassword, ETSopt_handle options, std::string *refusal)
{
    EngineSettings settings;
    std::string error;
    if (etsopt_exists(options, kPlacedOutputOption))
        etsopt_delete(options, kPlacedOutputOption);
    if (ReadEngineSettings(options, &settings, &error) != 0) {
        if (settings.callbacks)
            LogEngineError(error.c_str());
        return kResultBadArgument;
    }
    if (SameFile(inputPath, settings.inputDescriptor, outputPath)) {
        LogEngineError("Error: the output file is the input file");
        return kResultBadArgument;
    }

    StopKeeper keeper(settings.callbacks);
    settings.callbacks = keeper.Record();
    settings.stop = keeper.Stop();
    settings.activity = keeper.Activity();
    ReadStop &stop = *keeper.Stop();
    const RefusalReport report{stop, refusal};

    PopplerSetup library;
    std::string problem;
    settings.sourceOwnerPassword = ownerPassword;
    settings.sourceUserPassword = userPassword ? userPassword : "";
    bool emptyOwnerPassword = false;
    std::unique_ptr<PDFDoc> doc =
        OpenDocument(inputPath, settings.inputDescriptor, settings.sourceOwnerPassword, settings.sourceUserPassword,
                     &problem, &stop, &emptyOwnerPassword);
    if (emptyOwnerPassword) // the image workers open their documents as this one was
        settings.sourceOwnerPassword = "";
    // A stop while the file was read leaves the document cut short: it ends the call whatever the
    // library made of it.
    if (stop.Requested())
        return kResultCancelled;
    if (!doc) {
        LogEngineError(("Error: PDF can't be opened: " + problem).c_str());
        return kResultCannotOpen;
    }
    if (!doc->isOk()) {
        LogEngineError(("Error: PDF can't be opened: " +
                        OpenFailure(inputPath, settings.inputDescriptor, *doc,
                                    NonEmpty(userPassword) || NonEmpty(ownerPassword)))
                           .c_str());
        return kResultCannotOpen;
    }
    if (!doc->getXRef()->okToChange()) {
        LogEngineError(("Error: User password must be provided to process an encrypted PDF: " + std::string(inputPath) +
                        ": its permissions allow changes only with its owner password")
                           .c_str());
        return kResultPasswordNeeded;
    }

    // Before the library reads any page: object streams it would need more memory for than may be
    // given are left out, their objects read as null.
    for (const OversizedObjectStream &left : LeaveOutOversizedObjectStreams(doc.get(), &stop)) {
        settings.unreadObjectStreams.push_back(left.num);
        const std::string warning = "Warning: object stream " + std::to_string(left.num) + " was not read (" +
                                    left.declared.Describe() + "): its objects are left out";
        LogEnginePlain(ALF_LEVEL_WARNING, warning.c_str());
    }
    if (stop.Requested())
        return kResultCancelled;

    CallbackAnswers progress(settings.callbacks);
    if (!progress.Status("Scanning PDF...") || !progress.Phase(nullptr))
        return kResultCancelled;

    // Records for the entries the file really lists, not for every entry its trailer claims.
    const int listed = ListedEntryCount(doc.get(), doc->getXRef()->getNumObjects(), &stop);
    std::unique_ptr<ImageUsageTable> usage(NewImageUsageTable(doc->getXRef(), &settings, listed));
    if (settings.xrefFormOfInput)
        settings.writeXRefStream = InputHasXRefStream(doc.get(), listed, &stop);
    int result = stop.Requested() ? kResultCancelled : kResultDone;
    if (result == kResultDone) {
        ImageLocateDev device(doc->getXRef());
        device.setUsageTable(usage.get());
        device.setStop(&stop);
        if (!device.isOk()) {
            LogEngineError("An error occurred during scanning");
            result = kResultScanFailed;
        } else {
            // Every page has an equal share of the scan's progress up to 0.98, reported before
            // the page and while its content is read.
            const int pages = doc->getNumPages();
            ProgressSteps steps(0.05);
            int i = 1;
            const auto reach = [&](double withinPage) {
                if (!steps.Reach(progress, (i - 1 + withinPage) * 0.98 / pages))
                    result = kResultCancelled;
            };
            PageProgress watch(&device, reach);
            for (; i <= pages; ++i) {
                settings.activity->Set("Scanning page", i);
                reach(0.0);
                DisplayPageForScan(doc.get(), &device, i, &watch, &stop);
                if (!device.unscanned().empty() && !stop.Requested())
                    KeepImagesOfPage(&device, i, usage.get());
                if (stop.Requested())
                    result = kResultCancelled;
                if (result != kResultDone)
                    break;
            }
            settings.activity->Set(nullptr);
        }
    }
    if (result == kResultDone && usage->Count() >= 2)
        MaskPass(doc.get(), usage.get(), &stop);
    if (stop.Requested())
        result = kResultCancelled;
    if (result == kResultDone && !progress.Fraction(1.0))
        result = kResultCancelled;
    if (!progress.Cancel())
        result = kResultCancelled;
    if (result == kResultDone) {
        // Reading a damaged file can make the library rebuild its cross-reference table after the
        // document was opened; the rebuilt table takes the root from the last trailer it finds,
        // which need not name a catalog at all. Asking for the catalog makes the library search
        // again for a root that is one, so the rewrite and the output's trailer name a catalog.
        // When the rebuilt table holds none, no usable document can be written.
        if (!doc->getXRef()->getCatalog().isDict()) {
            LogEngineError((std::string("Error: PDF can't be opened: ") + inputPath + ": " + kNoCatalog).c_str());
            return kResultCannotOpen;
        }
        result = RewriteDocument(outputPath, doc.get(), &settings, inputPath);
    }
    // A set that refuses the option leaves the caller without the answer: it then takes no file at
    // that name for its own.
    if (settings.placedOutput >= 0 &&
        (result != kResultDone ||
         etsopt_put(options, kPlacedOutputOption, std::to_string(settings.placedOutput).c_str()) != 0))
        close(settings.placedOutput);
    return result;
}

} // namespace

int ReadEngineSettings(ETSopt_handle options, EngineSettings *settings, std::string *error)
{
    InitEngineSettings(settings);
    settings->verbose = etsopt_getbool(options, "v") != 0;
    // Only a pointer option holds an address; text under that name is no callbacks record.
    if (etsopt_gettype(options, "StatusCallbacks") == etsopt_pointer)
        settings->callbacks =
            reinterpret_cast<StatusCallbacks *>(const_cast<char *>(etsopt_getstr(options, "StatusCallbacks")));

    // A value outside its option's range (the option table's) fails with the check's message, the
    // option's name and the range.
    auto fail = [&](const char *message, const char *option, const std::string &range) {
        if (error)
            *error = std::string(message) + ": " + option + " must be " + range;
        return kResultBadArgument;
    };
    auto outside = [](const char *option, double value) {
        const EngineOptionRange *range = EngineOptionRangeOf(option);
        return range && !EngineOptionRangeContains(*range, value);
    };
    auto rangeText = [](const char *option) { return EngineOptionRangeText(*EngineOptionRangeOf(option)); };
    for (int c = 0; c < 3; ++c) {
        const ClassOptionNames &names = kClassOptions[c];
        ImageClassSettings &cls = settings->classes[c];
        cls.downsample = etsopt_getbool(options, names.downsample) != 0;
        const char *type = etsopt_getstr(options, names.downsampleType);
        cls.scaleFilter = TextIs(type, "Average") ? "box" : TextIs(type, "Bicubic") ? "blackmansinc" : "point";
        cls.threshold = etsopt_getfloat(options, names.threshold);
        if (outside(names.threshold, cls.threshold))
            return fail("Error: invalid threshold value", names.threshold, rangeText(names.threshold));
        cls.resolution = etsopt_getfloat(options, names.resolution);
        if (outside(names.resolution, cls.resolution))
            return fail("Error: invalid resolution value", names.resolution, rangeText(names.resolution));
        cls.encode = etsopt_getbool(options, names.encode) != 0;
        cls.compression = CompressionCodeOf(etsopt_getstr(options, names.filter));
        int64_t level = etsopt_getint(options, names.flateLevel);
        if (outside(names.flateLevel, double(level)))
            return fail("Error: invalid flatelevel value", names.flateLevel, rangeText(names.flateLevel));
        cls.flateLevel = static_cast<int>(level);
        if (names.jpegQuality) {
            int64_t quality = etsopt_getint(options, names.jpegQuality);
            if (outside(names.jpegQuality, double(quality)))
                return fail("Error: invalid JPEG quality value", names.jpegQuality, rangeText(names.jpegQuality));
            cls.jpegQuality = static_cast<int>(quality);
            int64_t jpx = etsopt_getint(options, names.jpxQuality);
            if (outside(names.jpxQuality, double(jpx)))
                return fail("Error: invalid JPX quality value", names.jpxQuality, rangeText(names.jpxQuality));
            cls.jpxQuality = static_cast<int>(jpx);
        }
    }

    settings->encrypt = etsopt_getbool(options, "encrypt") != 0;
    int64_t keyLength = etsopt_getint(options, "keyLength");
    if (keyLength != 40 && keyLength != 128)
        return fail("Error: invalid keyLength value", "keyLength", "40 or 128");
    settings->keyLength = static_cast<int>(keyLength);
    settings->reservedOutput = NonEmpty(etsopt_getstr(options, kReservedOutputOption));
    if (!ReadDescriptor(NonEmpty(etsopt_getstr(options, kInputDescriptorOption)), &settings->inputDescriptor))
        return fail("Error: invalid input descriptor", kInputDescriptorOption, "the number of an open file");
    settings->ownerPassword = NonEmpty(etsopt_getstr(options, "ownerPass"));
    settings->userPassword = NonEmpty(etsopt_getstr(options, "openPass"));
    // The PDF permission bits; the last four exist only with 128-bit keys.
    static const struct {
        const char *option;
        uint32_t bit;
        bool needs128;
    } kPermissions[] = {
        {"allowPrinting", 0x4, false}, {"allowEditing", 0x8, false},  {"allowCopying", 0x10, false},
        {"allowNotes", 0x20, false},   {"allowFill", 0x100, true},    {"allowAccess", 0x200, true},
        {"allowAssem", 0x400, true},   {"allowHQPrint", 0x800, true},
    };
    uint32_t permissions = 0;
    for (const auto &permission : kPermissions) {
        if ((!permission.needs128 || settings->keyLength > 127) && etsopt_getbool(options, permission.option))
            permissions |= permission.bit;
    }
    settings->permissions = permissions;
    settings->colorPredictor = etsopt_getbool(options, "ColorPredictor") != 0;
    settings->colorTransform = etsopt_getbool(options, "ColorTransform") != 0;
    settings->removeDuplicateObjects = etsopt_getbool(options, "RemoveDuplicateObjects") != 0;
    settings->recompressStreams = etsopt_getbool(options, "RecompressStreams") != 0;
    int64_t recompressLevel = etsopt_getint(options, "RecompressStreamsFlateLevel");
    if (outside("RecompressStreamsFlateLevel", double(recompressLevel)))
        return fail("Error: invalid flatelevel value", "RecompressStreamsFlateLevel",
                    rangeText("RecompressStreamsFlateLevel"));
    settings->recompressFlateLevel = static_cast<int>(recompressLevel);
    settings->removePieceInfo = etsopt_getbool(options, "RemovePieceInfo") != 0;
    settings->removeMetadata = etsopt_getbool(options, "RemoveMetadata") != 0;
    settings->removeThumbnails = etsopt_getbool(options, "RemoveThumbnails") != 0;
    settings->removeBase14Fonts = etsopt_getbool(options, "RemoveBase14Fonts") != 0;
    settings->removeAllFonts = etsopt_getbool(options, "RemoveAllFonts") != 0;
    settings->preventGrowth = etsopt_getbool(options, "PreventGrowth") != 0;
    settings->writeXRefStream = etsopt_getbool(options, "WriteXRefStream") != 0;
    settings->xrefFormOfInput = etsopt_getbool(options, kXRefFormOfInputOption) != 0;
    return 0;
}

bool SameFile(const char *a, int aFd, const char *b)
{
    if (!a || !b)
        return false;
    struct stat sa, sb;
    if ((aFd < 0 ? stat(a, &sa) : fstat(aFd, &sa)) != 0 || stat(b, &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

ImageUsageTable *NewImageUsageTable(XRef *xref, EngineSettings *settings)
{
    return NewImageUsageTable(xref, settings, xref ? xref->getNumObjects() : 0);
}

ImageUsageTable *NewImageUsageTable(XRef *xref, EngineSettings *settings, int count)
{
    auto *usage = new ImageUsageTable(xref, count, settings ? settings->stop : nullptr);
    if (settings) {
        settings->imageUsage = usage;
        settings->imageUsageCount = usage->Count();
    }
    return usage;
}

int ProcessDocument(const char *inputPath, const char *outputPath, const char *userPassword, const char *ownerPassword,
                    ETSopt_handle options)
{
    if (!inputPath || !outputPath || !options)
        return kResultBadArgument;
    try {
        std::lock_guard<std::mutex> lock(EngineCallMutex());
        // The decoding processes the call started end with it (the image workers' with their threads).
        struct EndDecoding {
            ~EndDecoding() { EndDecodingProcesses(); }
        } endDecoding;
        // A file refused after it was opened ends the call as one that does not open.
        std::string refusal;
        const int result = ProcessDocumentImpl(inputPath, outputPath, userPassword, ownerPassword, options, &refusal);
        if (refusal.empty())
            return result;
        LogEngineError(("Error: PDF can't be opened: " + refusal).c_str());
        return kResultCannotOpen;
    } catch (...) {
        LogEngineError("Error: PDF could not be processed");
        return kResultWriteFailed;
    }
}

int ProcessDocumentWithoutPasswords(const char *inputPath, const char *outputPath, ETSopt_handle options)
{
    return ProcessDocument(inputPath, outputPath, nullptr, nullptr, options);
}

int CheckDocumentAccess(const char *path, const char *userPassword, const char *ownerPassword)
{
    return CheckDocumentAccessWithCancel(path, userPassword, ownerPassword, nullptr, nullptr);
}

int CheckDocumentAccessWithCancel(const char *path, const char *userPassword, const char *ownerPassword,
                                  int (*cancel)(void *context), void *context)
{
    return CheckOpenDocumentAccess(-1, path, userPassword, ownerPassword, cancel, context);
}

int CheckOpenDocumentAccess(int fd, const char *path, const char *userPassword, const char *ownerPassword,
                            int (*cancel)(void *context), void *context)
{
    if (!path)
        return kResultBadArgument;
    try {
        std::lock_guard<std::mutex> lock(EngineCallMutex());
        PopplerSetup library;
        ReadStop stop(cancel ? std::function<bool()>([cancel, context] { return cancel(context) != 0; }) : nullptr);
        std::unique_ptr<PDFDoc> doc = OpenDocument(path, fd, ownerPassword, userPassword, nullptr, &stop);
        if (stop.Requested())
            return stop.Refusal().empty() ? kResultCancelled : kResultCannotOpen;
        if (!doc)
            return kResultCannotOpen;
        if (!doc->isOk())
            return doc->getErrorCode() == errEncrypted ? kResultPasswordNeeded : kResultCannotOpen;
        if (doc->isEncrypted() && !doc->getXRef()->okToChange())
            return kResultPasswordNeeded;
        return kResultDone;
    } catch (...) {
        return kResultCannotOpen;
    }
}

int EngineVersion() { return kEngineVersion; }

void SetEngineThreadStartHook(void (*hook)()) { SetImageWorkerStartHook(hook); }
