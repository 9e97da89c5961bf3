#pragma once

// The write callback that rebuilds an image XObject: a new dictionary that keeps the image's
// meaning, and new stream data decoded from the source, reduced from 16 to 8 bits where needed,
// downsampled to its class's target resolution and compressed with the class's filter.

#include <string>
#include <vector>

#include "engine/EngineSettings.h"

class PdfWriter;
struct ImageUsage;

// Writes the whole image object at the writer's current position. Answers the length of the new
// stream data (at least 1), or -1 / -2 when the image could not be written; the writer then puts
// the original object back.
int WriteImageObject(PdfWriter *writer, int objNum, int objGen, void *data);

// ---- Decisions, separated from the writing so that they can be checked on their own ----

// The class whose settings apply. bits, components and indexed are the image's own, or for a mask
// image those of the image that owns it.
ImageClass ChooseImageClass(int bits, int components, bool indexed, bool isMask);

// True when the image is drawn above its class's threshold in both directions, so that the class's
// downsampling (when on) applies.
bool DueForDownsampling(const ImageClassSettings &cls, double xResolution, double yResolution);

struct OutputSize {
    int width = 0;
    int height = 0;
    bool downsampled = false; // the size was reduced
};

// Output size of an image of width0 x height0 drawn at the given resolutions. Never larger than
// the input; small indexed images keep their size.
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
    bool isMask = false;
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
class XRef;

// What the rewrite and the image writer need to know of an image dictionary.
struct ImageDictInfo {
    int width = 0;
    int height = 0;
    int bits = 1;
    int components = 1;
    bool imageMask = false;
    bool indexed = false;
    int maskNum = -1;             // object number of /Mask (or else /SMask) when a reference
    std::string colorSpace;       // name; for an indexed image the name of its base space
    std::string filter;           // last filter name, empty when none
    long long length = -1;        // /Length when an integer
};

// Reads an image stream's dictionary. False when the object is not a stream.
bool ReadImageDict(const Object &image, ImageDictInfo *info);
