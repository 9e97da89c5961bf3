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

bool Accepted(const std::string &name)
{
    for (const char *n : {"DeviceGray", "CalGray", "DeviceRGB", "CalRGB", "Lab", "DeviceCMYK", "Separation",
                          "ICCBased", "DeviceN"}) {
        if (name == n)
            return true;
    }
    return false;
}

const char *FilterName(int code)
{
    switch (code) {
    case kCompressionDCT:
        return "DCT";
    case kCompressionCCITTGroup3:
    case kCompressionCCITTGroup4:
        return "CCITTFax";
    case kCompressionJPX:
        return "JPX";
    case kCompressionLZW:
        return "LZW";
    case kCompressionRunLength:
        return "RunLength";
    default:
        return "Flate";
    }
}

// 16-bit samples (most significant byte first) rounded to 8 bits.
void ReduceTo8Bits(const unsigned char *in, size_t samples, unsigned char *out)
{
    for (size_t i = 0; i < samples; ++i) {
        const unsigned v = (static_cast<unsigned>(in[2 * i]) << 8) | in[2 * i + 1];
        out[i] = static_cast<unsigned char>((v * 255u + 32767u) / 65535u);
    }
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

// Rebuilds one image object. Each phase answers whether the job goes on; a phase that ends it
// sets the answer of WriteImageObject (-1, or -2 when the image's kind is not supported).
class ImageWriteJob {
public:
    ImageWriteJob(PdfWriter *writer, int objNum, int objGen) : writer_(writer), num_(objNum), gen_(objGen) {}
    int Run();

private:
    bool Load();
    bool CheckSupported();
    bool CheckColorSpace();
    void PlanOutput();
    bool SetUpResampler();
    void LogScaling();
    bool OpenEncoder();
    void WriteDictionary();
    void WriteFilter();
    void WriteDecodeParameters();
    void WriteMasks();
    bool WriteRows();
    bool WriteScaledRows(int count);
    void ReportEarlyEnd();
    int Finish();

    bool Fail(int answer)
    {
        answer_ = answer;
        return false;
    }
    void Put(const std::string &text) { std::fwrite(text.data(), 1, text.size(), writer_->File()); }
    void PutValue(const Object &value) { writer_->WriteObject(&value, num_, gen_); }

    PdfWriter *writer_;
    int num_;
    int gen_;
    int answer_ = -1;

    // The source.
    EngineSettings *settings_ = nullptr;
    SafeFetcher *fetcher_ = nullptr;
    ImageUsage *usage_ = nullptr;
    Object image_;
    Dict *dict_ = nullptr;
    ImageDictInfo info_;
    int components_ = 1;
    std::vector<double> decode_;
    bool decodePresent_ = false;
    long long inRowBytes_ = 0;
    std::string encoderSpace_;
    bool deviceN_ = false;

    // The output.
    const ImageClassSettings *class_ = nullptr;
    bool colorKey_ = false;
    int outBits_ = 8;
    int width_ = 0;
    int height_ = 0;
    long long outRowBytes_ = 0;
    const char *scaleFilter_ = "point";
    bool resample_ = false;
    bool standardDecode_ = true;
    int code_ = kCompressionNone;
    Resampler resampler_;
    ImageCompress encoder_;
    long long lengthField_ = 0;
    int fieldWidth_ = 0;
    long long rowsWritten_ = 0;
};

int ImageWriteJob::Run()
{
    if (!Load() || !CheckSupported())
        return answer_;
    PlanOutput();
    if (!SetUpResampler())
        return answer_;
    LogScaling();
    if (!OpenEncoder())
        return answer_;
    WriteDictionary();
    if (!WriteRows())
        return answer_;
    return Finish();
}

bool ImageWriteJob::Load()
{
    settings_ = writer_->Settings();
    // The writer's checked fetcher over its document: objects it already checked are not checked again.
    fetcher_ = writer_->Fetcher();
    if (!settings_ || !fetcher_ || !writer_->File())
        return Fail(-1);
    if (settings_->imageUsage && num_ > 0 && num_ < settings_->imageUsageCount)
        usage_ = &settings_->imageUsage[num_];
    if (!usage_)
        return Fail(-1);

    image_ = fetcher_->Fetch(num_, usage_->generation);
    if (!image_.isStream()) {
        EngineRecord(ALF_LEVEL_INFORMATION, "Object %[obj_id] isn't a stream").Int("obj_id", num_).Send();
        return Fail(-1);
    }
    dict_ = image_.streamGetDict();
    ReadImageDict(image_, &info_);
    components_ = info_.imageMask ? 1 : info_.components;

    Object decode = dict_->lookup("Decode");
    decodePresent_ = decode.isArray();
    for (int i = 0; decodePresent_ && i < decode.arrayGetLength(); ++i) {
        Object v = decode.arrayGet(i);
        if (v.isNum())
            decode_.push_back(v.getNum());
    }
    return true;
}

bool ImageWriteJob::CheckSupported()
{
    const int bits = info_.bits;
    if (bits != 1 && bits != 8 && bits != 16) {
        EngineRecord(ALF_LEVEL_ERROR, "Error: %[bits]-bit images aren't supported").Int("bits", bits).Send();
        return Fail(-2);
    }
    if (info_.width <= 0 || info_.height <= 0 || info_.width > kMaxImageSide || info_.height > kMaxImageSide ||
        components_ < 1 || components_ > 32) {
        LogEngineError("Error: invalid image size");
        return Fail(-2);
    }
    if (!CheckColorSpace())
        return false;
    // JPEG 2000 data that carries its own transparency cannot be rebuilt without losing it.
    Object smaskInData = dict_->lookup("SMaskInData");
    if (smaskInData.isInt() && smaskInData.getInt() != 0)
        return Fail(-2);
    inRowBytes_ = (static_cast<long long>(info_.width) * components_ * bits + 7) / 8;
    if (inRowBytes_ > kMaxRowBytes)
        return Fail(-2);
    return true;
}

// The colour space, checked before anything is written; ICC-based spaces reach the encoder as
// the device space with their number of components.
bool ImageWriteJob::CheckColorSpace()
{
    encoderSpace_ = info_.colorSpace;
    if (info_.imageMask)
        return true;
    Object space = dict_->lookup("ColorSpace");
    if (space.isNull()) {
        // The components of such an image are only known to its decoder (JPEG 2000 data).
        EngineRecord(ALF_LEVEL_ERROR, "Error: Unsupported colorspace %[colorspace]").Text("colorspace", "none").Send();
        return Fail(-2);
    }
    if (info_.indexed)
        return true;
    if (!Accepted(info_.colorSpace)) {
        EngineRecord(ALF_LEVEL_ERROR, "Error: Unsupported colorspace %[colorspace]")
            .Text("colorspace", info_.colorSpace.c_str())
            .Send();
        return Fail(-2);
    }
    if (info_.colorSpace == "ICCBased")
        encoderSpace_ = components_ == 3 ? "DeviceRGB" : components_ == 4 ? "DeviceCMYK" : "DeviceGray";
    if (info_.colorSpace == "DeviceN") {
        if (!space.isArray()) {
            LogEngineError("Error: Bad DeviceN colorspace");
            return Fail(-2);
        }
        deviceN_ = true;
    }
    return true;
}

// Class, size, scale filter and compression of the new image.
void ImageWriteJob::PlanOutput()
{
    class_ = &settings_->classes[ClassOfImage(fetcher_, *usage_, info_)];
    const Object &matte = dict_->lookupNF("Matte");
    colorKey_ = dict_->lookupNF("Mask").isArray() || (!matte.isNull() && !matte.isNone());

    outBits_ = info_.bits == 16 ? 8 : info_.bits;
    if (info_.bits == 16)
        EngineRecord(ALF_LEVEL_INFORMATION, "Object %[obj_id] was 16-bits, converting to 8").Int("obj_id", num_).Send();
    const OutputSize size = ComputeOutputSize(*class_, info_.width, info_.height, usage_->xResolution,
                                              usage_->yResolution, info_.indexed);
    scaleFilter_ = ChooseScaleFilter(*class_, info_.bits, info_.indexed, colorKey_);
    width_ = size.width;
    height_ = size.height;
    resample_ = width_ != info_.width || height_ != info_.height;
    outRowBytes_ = (static_cast<long long>(width_) * components_ * outBits_ + 7) / 8;

    CompressionInput ci;
    ci.classCode = class_->compression;
    ci.encode = class_->encode;
    ci.standardDecode = IsStandardDecode(decode_, decodePresent_, components_, info_.colorSpace == "Lab");
    ci.indexed = info_.indexed;
    ci.colorKey = colorKey_;
    ci.isMask = usage_->mask;
    ci.outputBits = outBits_;
    ci.components = components_;
    ci.width = width_;
    ci.height = height_;
    ci.deviceNOrSeparation = deviceN_ || info_.colorSpace == "Separation";
    standardDecode_ = ci.standardDecode;
    code_ = ChooseOutputCompression(ci);
}

bool ImageWriteJob::SetUpResampler()
{
    if (!resample_)
        return true;
    const int width0 = info_.width;
    resampler_.context = scale_init(0, 0, outBits_, outBits_ * components_,
                                    static_cast<int>((static_cast<long long>(width0) * components_ * outBits_)), 0, 0,
                                    info_.height, width0, height_, width_, 0.0f, 0.0f, scaleFilter_, 0, 0, outBits_,
                                    outBits_ * components_, static_cast<int>(width_ * components_ * outBits_),
                                    components_);
    if (!resampler_.context) {
        LogEngineError("Error: couldn't init scale library");
        return Fail(-1);
    }
    return true;
}

void ImageWriteJob::LogScaling()
{
    StatusCallbacks *callbacks = settings_->callbacks;
    if (!settings_->verbose || !callbacks)
        return;
    const bool dueButSmall = !resample_ && class_->downsample &&
                             DueForDownsampling(*class_, usage_->xResolution, usage_->yResolution) &&
                             info_.indexed && (info_.width < 10 || info_.height < 10);
    if (resample_) {
        EngineRecord(ALF_LEVEL_INFORMATION,
                     "Scaling obj %[obj_id] from [%[xdpi|%.2f], %[ydpi|%.2f]] dpi to %[dpi|%.2f] dpi using %[filter]")
            .Int("obj_id", num_)
            .Real("xdpi", usage_->xResolution)
            .Real("ydpi", usage_->yResolution)
            .Real("dpi", class_->resolution)
            .Text("filter", scaleFilter_)
            .Send();
    } else if (dueButSmall) {
        EngineRecord(ALF_LEVEL_INFORMATION, "Not scaling obj %[obj_id]: [%[xdpi|%.2f], %[ydpi|%.2f]] dpi")
            .Int("obj_id", num_)
            .Real("xdpi", usage_->xResolution)
            .Real("ydpi", usage_->yResolution)
            .Send();
    }
    if ((resample_ || dueButSmall) && callbacks->afterMessage)
        callbacks->afterMessage(callbacks->context);
}

bool ImageWriteJob::OpenEncoder()
{
    if (!encoder_.Open(writer_, num_, code_, width_, height_, outBits_, components_, settings_->colorPredictor,
                       settings_->colorTransform && !deviceN_)) {
        LogEngineError("Error: Can't create ImageCompress object");
        return Fail(-1);
    }
    encoder_.colorSpaceName = encoderSpace_;
    return true;
}

// The new dictionary, with a reserved field for the length that Finish fills in.
void ImageWriteJob::WriteDictionary()
{
    char text[256];
    std::snprintf(text, sizeof text, "%d %d obj\n<</Type/XObject/Subtype/Image", num_, gen_);
    Put(text);
    if (info_.imageMask)
        Put("/ImageMask true");
    const Object &matte = dict_->lookupNF("Matte");
    if (!matte.isNull() && !matte.isNone()) {
        Put("/Matte ");
        PutValue(matte);
    }
    if (!settings_->removeMetadata) {
        for (const char *key : {"Metadata", "OPI"}) {
            const Object &value = dict_->lookupNF(key);
            if (value.isNull() || value.isNone())
                continue;
            Put(std::string("/") + key + " ");
            PutValue(value);
        }
    }
    if (!info_.imageMask) {
        std::snprintf(text, sizeof text, "/BitsPerComponent %d", outBits_);
        Put(text);
        const Object &space = dict_->lookupNF("ColorSpace");
        Put(space.isName() ? "/ColorSpace" : "/ColorSpace ");
        PutValue(space);
    }
    WriteFilter();
    const long long rawSize = outBits_ == 1 ? static_cast<long long>(height_) * width_ * components_ / 8
                                            : static_cast<long long>(height_) * width_ * components_ * (outBits_ / 8);
    fieldWidth_ = ReservedLengthWidth(rawSize);
    Put("/Length ");
    std::fflush(writer_->File());
    lengthField_ = ftello(writer_->File());
    std::snprintf(text, sizeof text, "%*d", fieldWidth_, 0);
    Put(text);
    std::snprintf(text, sizeof text, "/Width %d/Height %d", width_, height_);
    Put(text);
    WriteDecodeParameters();
    WriteMasks();
    Put(">>\nstream\n");
}

void ImageWriteJob::WriteFilter()
{
    if (code_ == kCompressionNone)
        return;
    if (code_ == kCompressionFlate)
        encoder_.SetFlateLevel(class_->flateLevel);
    else if (code_ == kCompressionDCT)
        encoder_.SetJPEGQuality(class_->jpegQuality);
    else if (code_ == kCompressionJPX)
        encoder_.SetJPXQuality(class_->jpxQuality);
    Put(std::string("/Filter/") + FilterName(code_) + "Decode");
}

// The decoding parameters of the new filter, and a "Decode" array that is not the standard one.
void ImageWriteJob::WriteDecodeParameters()
{
    char text[160];
    std::vector<double> decode = decode_;
    if (code_ == kCompressionFlate && outBits_ != 1 && settings_->colorPredictor &&
        (components_ == 3 || components_ == 4)) {
        std::snprintf(text, sizeof text, "/DecodeParms<</Predictor 2/Colors %d/BitsPerComponent %d/Columns %d>>",
                      components_, outBits_, width_);
        Put(text);
    } else if (code_ == kCompressionCCITTGroup3 || code_ == kCompressionCCITTGroup4) {
        std::snprintf(text, sizeof text, "/DecodeParms<</K %d/Columns %d/Rows %d/EndOfBlock false",
                      code_ == kCompressionCCITTGroup4 ? -1 : 0, width_, height_);
        Put(text);
        if (standardDecode_)
            Put("/BlackIs1 true");
        else if (decode.size() >= 2)
            std::swap(decode[0], decode[1]);
        Put(">>");
    } else if (code_ == kCompressionDCT && settings_->colorTransform && components_ == 3) {
        // The encoder always codes three components as YCbCr, DeviceN ones included.
        Put("/DecodeParms<</ColorTransform 1>>");
    }
    if (!standardDecode_) {
        Put("/Decode[");
        for (size_t i = 0; i < decode.size(); ++i) {
            if (i)
                Put(" ");
            Put(DecodeNumber(decode[i]));
        }
        Put("]");
    }
}

// Masks keep their references (redirected when the mask was merged as a duplicate) or values.
void ImageWriteJob::WriteMasks()
{
    for (const char *key : {"Mask", "SMask"}) {
        const Object &value = dict_->lookupNF(key);
        if (value.isRef()) {
            Put(std::string("/") + key + " ");
            writer_->WriteRef(value.getRef());
        } else if (value.isArray() || value.isDict() || value.isName()) {
            Put(std::string("/") + key + " ");
            PutValue(value);
        }
    }
}

// The data, row by row: read, reduced to 8 bits, resampled and handed to the encoder.
bool ImageWriteJob::WriteRows()
{
    const int width0 = info_.width;
    Stream *stream = image_.getStream();
    stream->reset();
    std::vector<unsigned char> inRow(static_cast<size_t>(inRowBytes_));
    std::vector<unsigned char> row8(static_cast<size_t>((static_cast<long long>(width0) * components_ * outBits_ + 7) / 8));
    const int inStep = components_ == 1 ? 0 : outBits_;
    bool ok = true;
    for (int y = 0; y < info_.height && ok; ++y) {
        const int got = stream->doGetChars(static_cast<int>(inRowBytes_), inRow.data());
        if (got < inRowBytes_) {
            ReportEarlyEnd();
            stream->close();
            return Fail(-1);
        }
        unsigned char *source = inRow.data();
        if (info_.bits == 16) {
            ReduceTo8Bits(inRow.data(), static_cast<size_t>(width0) * components_, row8.data());
            source = row8.data();
        }
        if (resampler_.context) {
            int first = -1, count = 0;
            if (!scale_do(resampler_.context, source, inStep, y, 1, &resampler_.rows, inStep, &first, &count)) {
                LogEngineError("Error: scale_do failed");
                ok = false;
                break;
            }
            ok = WriteScaledRows(count);
        } else {
            if (!encoder_.WriteScanline(source)) {
                LogEngineError("Error: WriteScanline failed");
                ok = false;
            }
            ++rowsWritten_;
        }
    }
    stream->close();
    if (ok && resampler_.context) {
        int first = -1, count = 0;
        if (!scale_flush(resampler_.context, &resampler_.rows, inStep, &first, &count)) {
            LogEngineError("Error: scale_do failed");
            ok = false;
        } else {
            ok = WriteScaledRows(count);
        }
    }
    if (ok && rowsWritten_ != height_) {
        LogEngineError("Error: scale_do failed");
        ok = false;
    }
    return ok || Fail(-1);
}

void ImageWriteJob::ReportEarlyEnd()
{
    StatusCallbacks *callbacks = settings_->callbacks;
    if (!callbacks)
        return;
    EngineRecord(ALF_LEVEL_WARNING, "Warning: Raster data for image %[image_num] ended early").Int("image_num", num_).Send();
    if (callbacks->afterMessage)
        callbacks->afterMessage(callbacks->context);
}

// Hands the output rows the resampler completed to the encoder.
bool ImageWriteJob::WriteScaledRows(int count)
{
    for (int k = 0; k < count && rowsWritten_ < height_; ++k) {
        if (!encoder_.WriteScanline(resampler_.rows + static_cast<size_t>(k) * outRowBytes_)) {
            LogEngineError("Error: WriteScanline failed");
            return false;
        }
        ++rowsWritten_;
    }
    return true;
}

// The encoder's remaining data, the end of the object and the length in its reserved field.
int ImageWriteJob::Finish()
{
    if (!encoder_.Close())
        return -1;
    Put("\nendstream\nendobj\n");
    const long long length = encoder_.outputLength;
    usage_->writtenLength = length;
    if (length < 1 || !writer_->PatchNumberField(lengthField_, fieldWidth_, length))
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
