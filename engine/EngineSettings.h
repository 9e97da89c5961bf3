#pragma once

// The records the engine's phases share: the settings read from the options, per image class,
// and the compression codes. Internal to the engine's libraries and tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/Engine.h"

class ImageUsageTable;
class ReadStop;

// What the engine's thread is busy with ("Making image" 12): when the progress has not moved for a
// second while it is busy, it is named to the caller as a status text ("Making image 12"), once.
// Set and read on the engine's thread only.
class EngineActivity {
public:
    // `what` is a literal; a number of 0 is not named.
    void Set(const char *what, int number = 0)
    {
        what_ = what;
        number_ = number;
    }
    const char *What() const { return what_; }
    int Number() const { return number_; }

private:
    const char *what_ = nullptr;
    int number_ = 0;
};

// Output (and source) compression codes: the numbering of the TIFF Compression tag.
enum CompressionCode : int {
    kCompressionNone = 1,
    kCompressionRunLength = 2,
    kCompressionCCITTGroup3 = 3,
    kCompressionCCITTGroup4 = 4,
    kCompressionLZW = 5,
    kCompressionDCT = 7,
    kCompressionFlate = 8,
    kCompressionJPX = 34712,
    kCompressionJBIG2 = 34715,
};

struct ImageClassSettings {
    bool downsample = false;
    const char *scaleFilter = "box"; // "box", "blackmansinc" or "point"
    bool encode = false;
    int compression = kCompressionFlate;
    double resolution = 0.0; // target, pixels per inch
    double threshold = 0.0;
    int jpegQuality = 0; // not read for the Mono class
    int jpxQuality = 0;  // not read for the Mono class
    int flateLevel = 0;
};

enum ImageClass : int { kClassMono = 0, kClassGray = 1, kClassColor = 2 };

struct EngineSettings {
    int imageUsageCount = 0;
    ImageUsageTable *imageUsage = nullptr;
    ImageClassSettings classes[3]; // indexed by ImageClass: Mono, Gray, Color
    bool colorPredictor = false;
    bool colorTransform = false;
    bool recompressStreams = false;
    int recompressFlateLevel = 0;
    bool removeDuplicateObjects = false;
    bool removePieceInfo = false;
    bool removeMetadata = false;
    bool removeThumbnails = false;
    bool removeBase14Fonts = false;
    bool removeAllFonts = false;
    bool preventGrowth = false;
    bool writeXRefStream = false;
    bool xrefFormOfInput = false; // writeXRefStream follows the input (kXRefFormOfInputOption)
    bool encrypt = false;
    const char *ownerPassword = nullptr; // output owner password, or null
    const char *userPassword = nullptr;  // output user password, or null
    // The passwords the source was opened with (null when none was given), for the image workers'
    // own documents.
    const char *sourceOwnerPassword = nullptr;
    const char *sourceUserPassword = nullptr;
    // The object streams the source was read without (LeaveOutOversizedObjectStreams), for the image
    // workers' own documents.
    std::vector<int> unreadObjectStreams;
    int keyLength = 0;        // bits
    uint32_t permissions = 0; // PDF P bits the options allow
    bool verbose = false;
    StatusCallbacks *callbacks = nullptr;
    // The output name the caller reserved (kReservedOutputOption), or null: the output is then
    // written only into that name.
    const char *reservedOutput = nullptr;
    // Set by the writer once the output took the reserved name: an open descriptor of the file it
    // put there, for the caller (kPlacedOutputOption), else -1.
    int placedOutput = -1;
    // The input's descriptor the caller opened (kInputDescriptorOption), or -1: the input is then
    // read only through it.
    int inputDescriptor = -1;
    // The stop the reads of the document and of its decoded data obey (null for none): set once the
    // caller asked to stop. The engine's thread also checks it while it waits for an image worker.
    ReadStop *stop = nullptr;
    // Where the engine's thread says what it is busy with (null for nowhere).
    EngineActivity *activity = nullptr;
};

// Fills a record with the defaults from which the engine starts.
inline void InitEngineSettings(EngineSettings *settings)
{
    *settings = EngineSettings{};
    settings->removeDuplicateObjects = true;
    settings->recompressStreams = true;
    settings->removeThumbnails = true;
    settings->writeXRefStream = true;
    settings->recompressFlateLevel = 9;
}

// Asks the caller's callbacks, where there are any: each answers true to go on, false when the
// callback asked to stop. Without a record (or without that callback) the answer is to go on.
class CallbackAnswers {
public:
    explicit CallbackAnswers(StatusCallbacks *callbacks) : cb_(callbacks) {}
    bool Status(const char *text)
    {
        return !cb_ || !cb_->setStatusMessage || cb_->setStatusMessage(cb_->context, text) == 0;
    }
    bool Phase(const char *text) { return !cb_ || !cb_->startPhase || cb_->startPhase(cb_->context, text) == 0; }
    bool Fraction(double value) { return !cb_ || !cb_->setProgress || cb_->setProgress(cb_->context, value) == 0; }
    bool Cancel() { return !cb_ || !cb_->checkCancel || cb_->checkCancel(cb_->context) == 0; }
    bool Present() const { return cb_ != nullptr; }

private:
    StatusCallbacks *cb_;
};

// A phase's progress as the caller hears it: a fraction is reported only once it has grown by at
// least the step since the last fraction reported (or since `from`, where the phase stood when
// this began), and it is cut down to `decimals` decimals. Reports ask the caller, so each costs a
// crossing to its thread: the step keeps them few.
class ProgressSteps {
public:
    explicit ProgressSteps(double step, double from = 0.0, int decimals = 2)
        : step_(step), reported_(from), scale_(std::pow(10.0, decimals))
    {}
    // False when the caller answered to stop.
    bool Reach(CallbackAnswers &ask, double fraction)
    {
        if (!ask.Present() || fraction - reported_ < step_)
            return true;
        reported_ = fraction;
        return ask.Fraction(std::floor(fraction * scale_) / scale_);
    }

private:
    double step_;
    double reported_;
    double scale_;
};

// The writer's phase (the rewrite's passes, then the writing) is counted in work: going through
// one object costs kObjectWork, an image digested or rebuilt costs its decoded bytes. Its progress
// is reported with three decimals, at least once every kReportWork of work, so that it moves while
// a single image of a document of hundreds is made, yet in steps of at least a thousandth of the
// phase; and in steps of at most a hundredth, as for a small document.
inline constexpr double kObjectWork = 4096;
inline constexpr double kReportWork = 512 * 1024;
inline constexpr int kWritePhaseDecimals = 3;

// The step of the writer's phase when `work` is left for what is left of it, `span`.
inline double WritePhaseStep(double work, double span = 1.0)
{
    return work > 0 ? std::clamp(kReportWork * span / work, 0.001, 0.01) : 0.01;
}
