#pragma once

// The write callback that rebuilds an image XObject: a new dictionary that keeps the image's
// meaning, and new stream data decoded from the source, reduced from 16 to 8 bits where needed,
// downsampled to its class's target resolution and compressed with the class's filter.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/EngineSettings.h"
#include "engine/imaging/ImageCompress.h"
#include "engine/scan/ImageUsage.h"

class PdfWriter;
class SafeFetcher;

// Writes the whole image object at the writer's current position. Answers the length of the new
// stream data (at least 1), or -1 / -2 when the image could not be written; the writer then puts
// the original object back. `data` is the ImagePipeline whose workers prepare the images, or null
// to prepare each one on the calling thread.
int WriteImageObject(PdfWriter *writer, int objNum, int objGen, void *data);

// One image to rebuild: its object number and a copy of its usage record.
struct ImageTask {
    int num = 0;
    ImageUsage usage;
};

// The values that decide an image's new data, and where its data lies in the source. Two threads
// that read the same image, each with its own document over the same bytes, agree on all of them.
struct ImagePlan {
    long long sourceStart = -1;
    long long sourceLength = -1;
    int width0 = 0;
    int height0 = 0;
    int bits = 0;
    int components = 1;
    int outBits = 8;
    int width = 0;
    int height = 0;
    std::string scaleFilter;
    int code = kCompressionNone;
    int quality = 0; // the Flate level, JPEG or JPX quality of the code
    bool predictor = false;
    bool colorTransform = false;
    std::string encoderSpace;
    bool operator==(const ImagePlan &) const = default;
};

// The new stream data of an image, made away from the writer, and what the calling thread is to
// report about the making (in the order it happened).
struct ImageProduct {
    enum class Event { ScaleInitFailed, EncoderOpenFailed, EarlyEnd, ScaleFailed, ScanlineFailed };
    bool planned = false; // the image can be rebuilt: plan holds its values
    ImagePlan plan;
    std::vector<Event> events;
    bool ok = false; // data holds the complete stream data
    std::vector<unsigned char> data;
};

class WorkBoard;

// How far the making of one image got, for the writer's progress: the rows of its source data read
// so far. Rows read again (when zlib gave up on the data and the library reads it anew) count
// once. The thread that makes the image counts them; any thread may read `read`. `onRow`, when
// set, is called on the making thread whenever the count grows (the writer's thread sets it when
// it makes an image itself).
struct ImageRows {
    std::atomic<int> read{0};
    std::function<void(int rows)> onRow;
    void Reached(int rows)
    {
        if (rows <= read.load(std::memory_order_relaxed))
            return;
        read.store(rows, std::memory_order_relaxed);
        if (onRow)
            onRow(rows);
    }
};

// Plans and encodes one image with the fetcher's document. Reports nothing and touches neither a
// writer nor the string registry: what an image worker thread runs. Stops between rows (ok stays
// false) once *stop is set. A large image that is resampled offers the filtering of its rows on
// `board` (when given), so that idle threads share it; the data is the same either way. The rows
// read are counted in `rows` (when given).
void ProduceImage(SafeFetcher *fetcher, const EngineSettings &settings, const ImageTask &task,
                  const std::atomic<bool> *stop, WorkBoard *board, ImageProduct *product, ImageRows *rows = nullptr);

// Images with at least this many input samples (pixels times components) share their resampling
// on the work board; tests lower it to make small images take that way. A negative value restores
// the default.
void SetSharedScalingThreshold(long long samples);

// ---- Decisions, separated from the writing so that they can be checked on their own ----

// The class whose settings apply. bits, components, indexed and paletteBase (the number of
// components of a palette's base space) are the image's own, or for a mask image those of the
// image that owns it. A palette over a one-component base is Gray, any other palette Color.
ImageClass ChooseImageClass(int bits, int components, bool indexed, int paletteBase, bool isMask);

// True when the image is drawn above its class's threshold in both directions, so that the class's
// downsampling (when on) applies.
bool DueForDownsampling(const ImageClassSettings &cls, double xResolution, double yResolution);

struct OutputSize {
    int width = 0;
    int height = 0;
    bool downsampled = false; // the size was reduced
};

// Output size of an image of width0 x height0 drawn at the given resolutions: each side brought to
// the class's resolution, rounded to the nearest pixel and at least 1. Never larger than the input;
// small indexed images keep their size. The one place where the size of a new image is decided.
OutputSize ComputeOutputSize(const ImageClassSettings &cls, int width0, int height0, double xResolution,
                             double yResolution, bool indexed);

// Scale filter for resampling: the class's, or "point" where averaging would invent values.
const char *ChooseScaleFilter(const ImageClassSettings &cls, int inputBits, bool indexed, bool colorKey);

// A "Decode" array is standard when absent or when (except for Lab images) its 2 x components
// values alternate 0 and 1.
bool IsStandardDecode(const std::vector<double> &decode, bool present, int components, bool lab);

struct CompressionInput {
    int classCode = kCompressionFlate; // the class's compression code
    bool encode = false;               // the class's encode flag
    bool standardDecode = true;
    bool indexed = false;
    bool colorKey = false;
    bool isMask = false; // a soft or stencil mask: Flate, unless one bit deep (every one-bit code is lossless)
    int outputBits = 8;
    int components = 1;
    int width = 0;  // output
    int height = 0; // output
    bool deviceNOrSeparation = false;
};

// The output compression code, applying the rules in order.
int ChooseOutputCompression(const CompressionInput &in);

// Width of the reserved "/Length" field for an output of the given raw size: one more than the
// number of decimal digits of raw / 2 + 180.
int ReservedLengthWidth(long long rawSize);

class Object;
class SafeFetcher;

// The class of an image: its own, or for a mask image of more than one bit per pixel the class its
// owner's dictionary gives (found with the fetcher); a one-bit mask is Mono. The one place where the
// rewrite and the image writer decide it.
ImageClass ClassOfImage(SafeFetcher *fetcher, const ImageUsage &usage, const ImageDictInfo &info);
