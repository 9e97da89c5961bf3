#include <poppler/Object.h>
#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>

#include "engine/imaging/ImageObjectWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/EngineLog.h"
#include "engine/imaging/ImageCompress.h"
#include "engine/imaging/Scale.h"
#include "engine/pdflib/ObjectEdit.h"
#include "engine/scan/ImageUsage.h"
#include "engine/writer/PdfWriter.h"

ImageClass ChooseImageClass(int bits, int components, bool indexed, int paletteBase, bool isMask)
{
    if (bits == 1)
        return kClassMono;
    if (indexed)
        return paletteBase == 1 ? kClassGray : kClassColor;
    if (components != 1)
        return isMask ? kClassGray : kClassColor;
    return kClassGray;
}

ImageClass ClassOfImage(SafeFetcher *fetcher, const ImageUsage &usage, const ImageDictInfo &info)
{
    if (usage.mask && usage.ownerNumber > 0 && fetcher) {
        ImageDictInfo owner;
        if (ReadImageDict(fetcher->Fetch(usage.ownerNumber, usage.ownerGeneration), &owner))
            return ChooseImageClass(owner.bits, owner.components, owner.indexed, owner.paletteBase, true);
    }
    const int components = info.imageMask ? 1 : info.components;
    return ChooseImageClass(info.bits, components, info.indexed, info.paletteBase, usage.mask);
}

bool DueForDownsampling(const ImageClassSettings &cls, double xResolution, double yResolution)
{
    const double limit = cls.threshold * cls.resolution + 0.5;
    return xResolution > limit && yResolution > limit;
}

OutputSize ComputeOutputSize(const ImageClassSettings &cls, int width0, int height0, double xResolution,
                             double yResolution, bool indexed)
{
    OutputSize out;
    out.width = width0;
    out.height = height0;
    if (!cls.downsample || !DueForDownsampling(cls, xResolution, yResolution))
        return out;
    if (indexed && (width0 < 10 || height0 < 10))
        return out;
    // Computed in double and clamped to the input size before converting, so that neither a
    // threshold below 1 nor extreme option values can enlarge the image or overflow.
    auto reduce = [&](int size0, double resolution) {
        double size = std::trunc(static_cast<double>(size0) * cls.resolution / resolution);
        if (!(size < static_cast<double>(size0)))
            return size0;
        return std::max(1, static_cast<int>(size));
    };
    out.width = reduce(width0, xResolution);
    out.height = reduce(height0, yResolution);
    out.downsampled = out.width != width0 || out.height != height0;
    return out;
}

const char *ChooseScaleFilter(const ImageClassSettings &cls, int inputBits, bool indexed, bool colorKey)
{
    if (inputBits == 1 || indexed || colorKey || !cls.scaleFilter)
        return "point";
    return cls.scaleFilter;
}

bool IsStandardDecode(const std::vector<double> &decode, bool present, int components, bool lab)
{
    if (!present)
        return true;
    if (lab)
        return false;
    if (components < 1 || decode.size() != static_cast<size_t>(components) * 2)
        return false;
    for (size_t i = 0; i < decode.size(); ++i) {
        if (decode[i] != static_cast<double>(i % 2))
            return false;
    }
    return true;
}

int ChooseOutputCompression(const CompressionInput &in)
{
    int code = in.encode ? in.classCode : kCompressionNone;
    if (code == kCompressionJPX && !in.standardDecode)
        code = kCompressionDCT;
    if ((in.indexed || in.colorKey || in.isMask) && code != kCompressionNone)
        code = kCompressionFlate;
    if ((in.outputBits == 1 && in.components > 1) ||
        (in.width > 32000 && (code == kCompressionCCITTGroup3 || code == kCompressionCCITTGroup4)))
        code = kCompressionFlate;
    if (in.width < 10 && in.height < 10)
        code = kCompressionNone;
    if (code == kCompressionJPX &&
        (in.width < 64 || in.height < 64 || in.components == 2 || in.components > 4 || in.deviceNOrSeparation))
        code = kCompressionDCT;
    // Checked after the JPEG 2000 fallback too: baseline JPEG carries at most four components.
    if (code == kCompressionDCT && in.components > 4)
        code = kCompressionFlate;
    // CCITT and run-length codes only describe one-bit, one-component data.
    if ((code == kCompressionCCITTGroup3 || code == kCompressionCCITTGroup4) &&
        (in.outputBits != 1 || in.components != 1))
        code = kCompressionFlate;
    // JPEG codes need 8-bit samples.
    if ((code == kCompressionDCT || code == kCompressionJPX) && in.outputBits != 8)
        code = kCompressionFlate;
    return code;
}

int ReservedLengthWidth(long long rawSize)
{
    long long estimate = rawSize / 2 + 180;
    int digits = 1;
    while (estimate >= 10) {
        estimate /= 10;
        ++digits;
    }
    return digits + 1;
}

// ---------------------------------------------------------------------------------------------
// Reading the image dictionary and writing the new object.

namespace {

// Images larger than this (pixels per side, bytes per row) are left as they are.
constexpr int kMaxImageSide = 1 << 20;
constexpr long long kMaxRowBytes = 1LL << 28;

std::string DecodeNumber(double value)
{
    char text[64];
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        auto r = std::to_chars(text, text + sizeof text, static_cast<long long>(value));
        return std::string(text, r.ptr);
    }
    auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::string(text, r.ptr);
}

class ImageWriteJob {
public:
    ImageWriteJob(PdfWriter *writer, int objNum, int objGen) : writer_(writer), num_(objNum), gen_(objGen) {}
    int Run();

private:
    void Put(const std::string &text) { std::fwrite(text.data(), 1, text.size(), writer_->File()); }
    void PutValue(const Object &value) { writer_->WriteObject(&value, num_, gen_); }
    void FailTemplate(const char *format, const char *field, long long value);

    PdfWriter *writer_;
    int num_;
    int gen_;
};

} // namespace

namespace {

void ImageWriteJob::FailTemplate(const char *format, const char *field, long long value)
{
    EngineRecord(ALF_LEVEL_ERROR, format).Int(field, value).Send();
}

bool Accepted(const std::string &name)
{
    for (const char *n : {"DeviceGray", "CalGray", "DeviceRGB", "CalRGB", "Lab", "DeviceCMYK", "Separation",
                          "ICCBased", "DeviceN"}) {
        if (name == n)
            return true;
    }
    return false;
}

// Releases the resampler and the output rows it filled.
struct Resampler {
    ScaleContext *context = nullptr;
    unsigned char *rows = nullptr;
    ~Resampler()
    {
        if (context)
            scale_free(context);
        std::free(rows);
    }
};

int ImageWriteJob::Run()
{
    EngineSettings *settings = writer_->Settings();
    // The writer's checked fetcher over its document: objects it already checked are not checked again.
    SafeFetcher *fetcher = writer_->Fetcher();
    if (!settings || !fetcher || !writer_->File())
        return -1;
    ImageUsage *usage = nullptr;
    if (settings->imageUsage && num_ > 0 && num_ < settings->imageUsageCount)
        usage = &settings->imageUsage[num_];
    if (!usage)
        return -1;

    Object image = fetcher->Fetch(num_, usage->generation);
    if (!image.isStream()) {
        EngineRecord(ALF_LEVEL_INFORMATION, "Object %[obj_id] isn't a stream").Int("obj_id", num_).Send();
        return -1;
    }
    Dict *dict = image.streamGetDict();
    ImageDictInfo info;
    ReadImageDict(image, &info);
    const int width0 = info.width;
    const int height0 = info.height;
    const int bits = info.bits;
    const int components = info.imageMask ? 1 : info.components;

    std::vector<double> decode;
    Object decodeObj = dict->lookup("Decode");
    bool decodePresent = decodeObj.isArray();
    if (decodePresent) {
        for (int i = 0; i < decodeObj.arrayGetLength(); ++i) {
            Object v = decodeObj.arrayGet(i);
            if (v.isNum())
                decode.push_back(v.getNum());
        }
    }

    if (bits != 1 && bits != 8 && bits != 16) {
        FailTemplate("Error: %[bits]-bit images aren't supported", "bits", bits);
        return -2;
    }
    if (width0 <= 0 || height0 <= 0 || width0 > kMaxImageSide || height0 > kMaxImageSide || components < 1 ||
        components > 32) {
        LogEngineError("Error: invalid image size");
        return -2;
    }

    // The colour space, checked before anything is written.
    const Object &csRaw = dict->lookupNF("ColorSpace");
    Object csResolved = dict->lookup("ColorSpace");
    std::string encoderSpace = info.colorSpace;
    bool deviceN = false;
    bool separation = info.colorSpace == "Separation";
    if (!info.imageMask) {
        if (csResolved.isNull()) {
            // The components of such an image are only known to its decoder (JPEG 2000 data).
            EngineRecord(ALF_LEVEL_ERROR, "Error: Unsupported colorspace %[colorspace]")
                .Text("colorspace", "none")
                .Send();
            return -2;
        }
        if (!info.indexed) {
            if (!Accepted(info.colorSpace)) {
                EngineRecord(ALF_LEVEL_ERROR, "Error: Unsupported colorspace %[colorspace]")
                    .Text("colorspace", info.colorSpace.c_str())
                    .Send();
                return -2;
            }
            if (info.colorSpace == "ICCBased")
                encoderSpace = components == 3 ? "DeviceRGB" : components == 4 ? "DeviceCMYK" : "DeviceGray";
            if (info.colorSpace == "DeviceN") {
                if (!csResolved.isArray()) {
                    LogEngineError("Error: Bad DeviceN colorspace");
                    return -2;
                }
                deviceN = true;
            }
        }
    }
    // JPEG 2000 data that carries its own transparency cannot be rebuilt without losing it.
    Object smaskInData = dict->lookup("SMaskInData");
    if (smaskInData.isInt() && smaskInData.getInt() != 0)
        return -2;
    const long long inRowBytes = (static_cast<long long>(width0) * components * bits + 7) / 8;
    if (inRowBytes > kMaxRowBytes)
        return -2;

    const ImageClassSettings &classSettings = settings->classes[ClassOfImage(fetcher, *usage, info)];

    bool colorKey = dict->lookupNF("Mask").isArray();
    const Object &matte = dict->lookupNF("Matte");
    if (!matte.isNull() && !matte.isNone())
        colorKey = true;

    const int outBits = bits == 16 ? 8 : bits;
    if (bits == 16)
        EngineRecord(ALF_LEVEL_INFORMATION, "Object %[obj_id] was 16-bits, converting to 8").Int("obj_id", num_).Send();
    OutputSize size = ComputeOutputSize(classSettings, width0, height0, usage->xResolution, usage->yResolution,
                                        info.indexed);
    const char *filter = ChooseScaleFilter(classSettings, bits, info.indexed, colorKey);
    const bool resample = size.width != width0 || size.height != height0;
    const int width = size.width;
    const int height = size.height;
    const long long outRowBytes = (static_cast<long long>(width) * components * outBits + 7) / 8;

    Resampler resampler;
    if (resample) {
        resampler.context = scale_init(0, 0, outBits, outBits * components,
                                       static_cast<int>((static_cast<long long>(width0) * components * outBits)),
                                       0, 0, height0, width0, height, width, 0.0f, 0.0f, filter, 0, 0, outBits,
                                       outBits * components, static_cast<int>(width * components * outBits),
                                       components);
        if (!resampler.context) {
            LogEngineError("Error: couldn't init scale library");
            return -1;
        }
    }
    if (settings->verbose && settings->callbacks) {
        bool dueButSmall = !resample && classSettings.downsample &&
                           DueForDownsampling(classSettings, usage->xResolution, usage->yResolution) &&
                           info.indexed && (width0 < 10 || height0 < 10);
        if (resample) {
            EngineRecord(ALF_LEVEL_INFORMATION,
                         "Scaling obj %[obj_id] from [%[xdpi|%.2f], %[ydpi|%.2f]] dpi to %[dpi|%.2f] dpi using %[filter]")
                .Int("obj_id", num_)
                .Real("xdpi", usage->xResolution)
                .Real("ydpi", usage->yResolution)
                .Real("dpi", classSettings.resolution)
                .Text("filter", filter)
                .Send();
        } else if (dueButSmall) {
            EngineRecord(ALF_LEVEL_INFORMATION, "Not scaling obj %[obj_id]: [%[xdpi|%.2f], %[ydpi|%.2f]] dpi")
                .Int("obj_id", num_)
                .Real("xdpi", usage->xResolution)
                .Real("ydpi", usage->yResolution)
                .Send();
        }
        if ((resample || dueButSmall) && settings->callbacks->afterMessage)
            settings->callbacks->afterMessage(settings->callbacks->context);
    }

    CompressionInput ci;
    ci.classCode = classSettings.compression;
    ci.encode = classSettings.encode;
    ci.standardDecode = IsStandardDecode(decode, decodePresent, components, info.colorSpace == "Lab");
    ci.indexed = info.indexed;
    ci.colorKey = colorKey;
    ci.isMask = usage->mask;
    ci.outputBits = outBits;
    ci.components = components;
    ci.width = width;
    ci.height = height;
    ci.deviceNOrSeparation = deviceN || separation;
    const int code = ChooseOutputCompression(ci);

    ImageCompress encoder;
    if (!encoder.Open(writer_, num_, code, width, height, outBits, components, settings->colorPredictor,
                      settings->colorTransform && !deviceN)) {
        LogEngineError("Error: Can't create ImageCompress object");
        return -1;
    }
    encoder.colorSpaceName = encoderSpace;

    // The dictionary.
    char text[256];
    std::snprintf(text, sizeof text, "%d %d obj\n<</Type/XObject/Subtype/Image", num_, gen_);
    Put(text);
    if (info.imageMask)
        Put("/ImageMask true");
    if (!matte.isNull() && !matte.isNone()) {
        Put("/Matte ");
        PutValue(matte);
    }
    if (!settings->removeMetadata) {
        for (const char *key : {"Metadata", "OPI"}) {
            const Object &value = dict->lookupNF(key);
            if (value.isNull() || value.isNone())
                continue;
            Put(std::string("/") + key + " ");
            PutValue(value);
        }
    }
    if (!info.imageMask) {
        std::snprintf(text, sizeof text, "/BitsPerComponent %d", outBits);
        Put(text);
        if (csRaw.isName()) {
            Put("/ColorSpace");
            PutValue(csRaw);
        } else {
            Put("/ColorSpace ");
            PutValue(csRaw);
        }
    }
    if (code != kCompressionNone) {
        const char *name = "Flate";
        switch (code) {
        case kCompressionFlate:
            encoder.SetFlateLevel(classSettings.flateLevel);
            name = "Flate";
            break;
        case kCompressionDCT:
            encoder.SetJPEGQuality(classSettings.jpegQuality);
            name = "DCT";
            break;
        case kCompressionCCITTGroup3:
        case kCompressionCCITTGroup4:
            name = "CCITTFax";
            break;
        case kCompressionJPX:
            encoder.SetJPXQuality(classSettings.jpxQuality);
            name = "JPX";
            break;
        case kCompressionLZW:
            name = "LZW";
            break;
        case kCompressionRunLength:
            name = "RunLength";
            break;
        }
        Put(std::string("/Filter/") + name + "Decode");
    }
    const long long rawSize = outBits == 1 ? static_cast<long long>(height) * width * components / 8
                                           : static_cast<long long>(height) * width * components * (outBits / 8);
    const int fieldWidth = ReservedLengthWidth(rawSize);
    Put("/Length ");
    std::fflush(writer_->File());
    const long long lengthField = ftello(writer_->File());
    std::snprintf(text, sizeof text, "%*d", fieldWidth, 0);
    Put(text);
    std::snprintf(text, sizeof text, "/Width %d/Height %d", width, height);
    Put(text);

    bool standardDecode = ci.standardDecode;
    std::vector<double> decodeOut = decode;
    if (code == kCompressionFlate && outBits != 1 && settings->colorPredictor && (components == 3 || components == 4)) {
        std::snprintf(text, sizeof text, "/DecodeParms<</Predictor 2/Colors %d/BitsPerComponent %d/Columns %d>>",
                      components, outBits, width);
        Put(text);
    } else if (code == kCompressionCCITTGroup3 || code == kCompressionCCITTGroup4) {
        std::snprintf(text, sizeof text, "/DecodeParms<</K %d/Columns %d/Rows %d/EndOfBlock false",
                      code == kCompressionCCITTGroup4 ? -1 : 0, width, height);
        Put(text);
        if (standardDecode)
            Put("/BlackIs1 true");
        else if (decodeOut.size() >= 2)
            std::swap(decodeOut[0], decodeOut[1]);
        Put(">>");
    } else if (code == kCompressionDCT && settings->colorTransform && components == 3) {
        // The encoder always codes three components as YCbCr, DeviceN ones included.
        Put("/DecodeParms<</ColorTransform 1>>");
    }
    if (!standardDecode) {
        Put("/Decode[");
        for (size_t i = 0; i < decodeOut.size(); ++i) {
            if (i)
                Put(" ");
            Put(DecodeNumber(decodeOut[i]));
        }
        Put("]");
    }
    for (const char *key : {"Mask", "SMask"}) {
        const Object &value = dict->lookupNF(key);
        if (value.isRef()) {
            Put(std::string("/") + key + " ");
            writer_->WriteRef(value.getRef());
        } else if (value.isArray() || value.isDict() || value.isName()) {
            Put(std::string("/") + key + " ");
            PutValue(value);
        }
    }
    Put(">>\nstream\n");

    // The data, row by row.
    Stream *stream = image.getStream();
    stream->reset();
    std::vector<unsigned char> inRow(static_cast<size_t>(inRowBytes));
    std::vector<unsigned char> row8(static_cast<size_t>((static_cast<long long>(width0) * components * outBits + 7) / 8));
    const int inStep = components == 1 ? 0 : outBits;
    long long written = 0;
    bool ok = true;
    auto writeOutRows = [&](int count) {
        for (int k = 0; k < count && ok; ++k) {
            if (written >= height)
                break;
            if (!encoder.WriteScanline(resampler.rows + static_cast<size_t>(k) * outRowBytes)) {
                LogEngineError("Error: WriteScanline failed");
                ok = false;
            }
            ++written;
        }
    };
    for (int y = 0; y < height0 && ok; ++y) {
        int got = stream->doGetChars(static_cast<int>(inRowBytes), inRow.data());
        if (got < inRowBytes) {
            if (settings->callbacks) {
                EngineRecord(ALF_LEVEL_WARNING, "Warning: Raster data for image %[image_num] ended early")
                    .Int("image_num", num_)
                    .Send();
                if (settings->callbacks->afterMessage)
                    settings->callbacks->afterMessage(settings->callbacks->context);
            }
            stream->close();
            return -1;
        }
        unsigned char *source = inRow.data();
        if (bits == 16) {
            const size_t samples = static_cast<size_t>(width0) * components;
            for (size_t i = 0; i < samples; ++i) {
                unsigned v = (static_cast<unsigned>(inRow[2 * i]) << 8) | inRow[2 * i + 1];
                row8[i] = static_cast<unsigned char>((v * 255u + 32767u) / 65535u);
            }
            source = row8.data();
        }
        if (resampler.context) {
            int first = -1, count = 0;
            if (!scale_do(resampler.context, source, inStep, y, 1, &resampler.rows, inStep, &first, &count)) {
                LogEngineError("Error: scale_do failed");
                ok = false;
                break;
            }
            writeOutRows(count);
        } else {
            if (!encoder.WriteScanline(source)) {
                LogEngineError("Error: WriteScanline failed");
                ok = false;
            }
            ++written;
        }
    }
    stream->close();
    if (ok && resampler.context) {
        int first = -1, count = 0;
        if (!scale_flush(resampler.context, &resampler.rows, inStep, &first, &count)) {
            LogEngineError("Error: scale_do failed");
            ok = false;
        } else {
            writeOutRows(count);
        }
    }
    if (ok && written != height) {
        LogEngineError("Error: scale_do failed");
        ok = false;
    }
    if (!ok)
        return -1;
    if (!encoder.Close())
        return -1;
    Put("\nendstream\nendobj\n");
    const long long length = encoder.outputLength;
    usage->writtenLength = length;
    if (length < 1 || !writer_->PatchNumberField(lengthField, fieldWidth, length))
        return -1;
    if (std::ferror(writer_->File()))
        return -1;
    return length > 0x7fffffff ? -1 : static_cast<int>(length);
}

} // namespace

int WriteImageObject(PdfWriter *writer, int objNum, int objGen, void *data)
{
    if (!writer)
        return -1;
    try {
        ImageWriteJob job(writer, objNum, objGen);
        return job.Run();
    } catch (...) {
        return -1;
    }
}
