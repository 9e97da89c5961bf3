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
#include "engine/imaging/DecodeBudget.h"
#include "engine/imaging/FlateReader.h"
#include "engine/imaging/ImageCompress.h"
#include "engine/imaging/ImagePipeline.h"
#include "engine/imaging/Scale.h"
#include "engine/imaging/SharedScaling.h"
#include "engine/pdflib/ObjectEdit.h"
#include "engine/pdflib/ReadStop.h"
#include "engine/pdflib/StopStream.h"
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
    // A mask of one bit per pixel (the text layer of many scans) is a monochrome image whatever
    // its owner is; deeper soft masks follow their owner.
    const bool oneBit = info.imageMask || info.bits == 1;
    if (usage.mask && !oneBit && usage.ownerNumber > 0 && fetcher) {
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
    // Rounded to the nearest pixel, so that each direction ends as close to the target resolution
    // as whole pixels allow: a strip 16 pixels high drawn at 600 dpi becomes 2 pixels at 72 dpi,
    // not 1 (which would be 36 dpi). Computed in double and clamped to the input size before
    // converting, so that neither a threshold below 1 nor extreme option values can enlarge the
    // image or overflow.
    auto reduce = [&](int size0, double resolution) {
        double size = std::round(static_cast<double>(size0) * cls.resolution / resolution);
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
    if ((in.indexed || in.colorKey || (in.isMask && in.outputBits != 1)) && code != kCompressionNone)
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

// Images of at least this many input samples (about 2.8 megapixels of RGB) share their resampling;
// smaller ones leave the other workers to other images.
constexpr long long kSharedScalingSamples = 8LL << 20;
std::atomic<long long> sharedScalingThreshold{kSharedScalingSamples};

long long SharedScalingThreshold() { return sharedScalingThreshold.load(std::memory_order_relaxed); }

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
    for (const char *n :
         {"DeviceGray", "CalGray", "DeviceRGB", "CalRGB", "Lab", "DeviceCMYK", "Separation", "ICCBased", "DeviceN"}) {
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
    ~Resampler() { Reset(); }
    void Reset()
    {
        if (context)
            scale_free(context);
        std::free(rows);
        context = nullptr;
        rows = nullptr;
    }
};

using Event = ImageProduct::Event;

// Rebuilds one image object in three parts: Plan reads the dictionary and decides the new image;
// Produce decodes, resamples and encodes the data into an ImageProduct, on any thread; Emit, on
// the writer's thread, reports what the making saw and writes the object. A reporting job logs
// as it plans; one run by a worker thread does not. Each phase answers whether the job goes on; a
// phase that ends it sets the answer of WriteImageObject (-1, or -2 when the image's kind is not
// supported).
class ImageWriteJob {
public:
    ImageWriteJob(const EngineSettings &settings, SafeFetcher *fetcher, const ImageUsage &usage, int objNum, int objGen,
                  bool report)
        : settings_(settings), fetcher_(fetcher), usage_(usage), num_(objNum), gen_(objGen), report_(report)
    {}
    bool Plan() { return Load() && CheckSupported() && PlanOutput(); }
    int Answer() const { return answer_; }
    const ImagePlan &Values() const { return plan_; }
    void Produce(ImageProduct *product, const std::atomic<bool> *stop, WorkBoard *board, ImageRows *rows);
    int Emit(PdfWriter *writer, ImageProduct &product, ImageUsage *record);

private:
    bool Load();
    bool CheckSupported();
    bool CheckColorSpace();
    bool PlanOutput();
    bool SetUpResampler();
    bool OpenEncoder(std::vector<unsigned char> *out);
    bool ProduceRows(const std::atomic<bool> *stop, FlateReader *flate, WorkBoard *board);
    bool ProduceSharedRows(const std::atomic<bool> *stop, FlateReader *flate, WorkBoard *board);
    bool ProduceScaledRows(int count);
    bool Replay(const ImageProduct &product);
    void LogScaling();
    void ReportEarlyEnd();
    void WriteDictionary(long long length);
    void WriteFilter();
    void WriteDecodeParameters();
    void WriteMasks();
    int Finish(ImageProduct &product, ImageUsage *record);

    bool Fail(int answer)
    {
        answer_ = answer;
        return false;
    }
    bool Note(Event event)
    {
        events_->push_back(event);
        return false;
    }
    void Put(const std::string &text) { std::fwrite(text.data(), 1, text.size(), writer_->File()); }
    void PutValue(const Object &value) { writer_->WriteObject(&value, num_, gen_); }

    const EngineSettings &settings_;
    SafeFetcher *fetcher_;
    ImageUsage usage_;
    int num_;
    int gen_;
    bool report_;
    int answer_ = -1;

    // The source.
    Object image_;
    Dict *dict_ = nullptr;
    ImageDictInfo info_;
    std::vector<double> decode_;
    bool decodePresent_ = false;
    long long inRowBytes_ = 0;
    bool deviceN_ = false;
    DeclaredMemory declared_; // by the decoding of the data

    // The output.
    ImagePlan plan_;
    const ImageClassSettings *class_ = nullptr;
    bool resample_ = false;
    bool standardDecode_ = true;
    long long outRowBytes_ = 0;

    // While producing.
    std::vector<Event> *events_ = nullptr;
    Resampler resampler_;
    std::unique_ptr<ImageCompress> encoderHolder_;
    ImageCompress *encoder_ = nullptr;
    long long rowsWritten_ = 0;
    bool flateFailed_ = false; // zlib could not read the data: start over with the library
    ImageRows *rowsRead_ = nullptr;

    // While emitting.
    PdfWriter *writer_ = nullptr;
    bool lengthFits_ = false;
};

bool ImageWriteJob::Load()
{
    if (!fetcher_)
        return Fail(-1);
    image_ = fetcher_->Fetch(num_, usage_.generation);
    if (!image_.isStream()) {
        if (report_)
            EngineRecord(ALF_LEVEL_INFORMATION, "Object %[obj_id] isn't a stream").Int("obj_id", num_).Send();
        return Fail(-1);
    }
    dict_ = image_.streamGetDict();
    ReadImageDict(image_, &info_);
    // Where the data lies: two documents over the same bytes that find the image there read the
    // same data.
    BaseStream *base = image_.getStream()->getBaseStream();
    plan_.sourceStart = base ? static_cast<long long>(base->getStart()) : -1;
    plan_.sourceLength = base ? static_cast<long long>(base->getLength()) : -1;
    plan_.width0 = info_.width;
    plan_.height0 = info_.height;
    plan_.bits = info_.bits;
    plan_.components = info_.imageMask ? 1 : info_.components;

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
        if (report_)
            EngineRecord(ALF_LEVEL_ERROR, "Error: %[bits]-bit images aren't supported").Int("bits", bits).Send();
        return Fail(-2);
    }
    const int components = plan_.components;
    if (info_.width <= 0 || info_.height <= 0 || info_.width > kMaxImageSide || info_.height > kMaxImageSide ||
        components < 1 || components > 32) {
        if (report_)
            LogEngineError("Error: invalid image size");
        return Fail(-2);
    }
    if (!CheckColorSpace())
        return false;
    // JPEG 2000 data that carries its own transparency cannot be rebuilt without losing it.
    Object smaskInData = dict_->lookup("SMaskInData");
    if (smaskInData.isInt() && smaskInData.getInt() != 0)
        return Fail(-2);
    inRowBytes_ = (static_cast<long long>(info_.width) * components * bits + 7) / 8;
    if (inRowBytes_ > kMaxRowBytes)
        return Fail(-2);
    // Data the library would need more memory for than it may be given is never decoded.
    declared_ = DecodingMemory(image_, info_, settings_.stop);
    if (declared_.Exceeds()) {
        if (report_)
            EngineRecord(ALF_LEVEL_WARNING, "Warning: image %[image_num] is kept as it is: %[reason]")
                .Int("image_num", num_)
                .Text("reason", declared_.Describe().c_str())
                .Send();
        return Fail(-2);
    }
    return true;
}

// The colour space, checked before anything is written; ICC-based spaces reach the encoder as
// the device space with their number of components.
bool ImageWriteJob::CheckColorSpace()
{
    plan_.encoderSpace = info_.colorSpace;
    if (info_.imageMask)
        return true;
    Object space = dict_->lookup("ColorSpace");
    if (space.isNull()) {
        // The components of such an image are only known to its decoder (JPEG 2000 data).
        if (report_)
            EngineRecord(ALF_LEVEL_ERROR, "Error: Unsupported colorspace %[colorspace]")
                .Text("colorspace", "none")
                .Send();
        return Fail(-2);
    }
    if (info_.indexed)
        return true;
    if (!Accepted(info_.colorSpace)) {
        if (report_)
            EngineRecord(ALF_LEVEL_ERROR, "Error: Unsupported colorspace %[colorspace]")
                .Text("colorspace", info_.colorSpace.c_str())
                .Send();
        return Fail(-2);
    }
    const int components = plan_.components;
    if (info_.colorSpace == "ICCBased")
        plan_.encoderSpace = components == 3 ? "DeviceRGB" : components == 4 ? "DeviceCMYK" : "DeviceGray";
    if (info_.colorSpace == "DeviceN") {
        if (!space.isArray()) {
            if (report_)
                LogEngineError("Error: Bad DeviceN colorspace");
            return Fail(-2);
        }
        deviceN_ = true;
    }
    return true;
}

// Class, size, scale filter and compression of the new image.
bool ImageWriteJob::PlanOutput()
{
    class_ = &settings_.classes[ClassOfImage(fetcher_, usage_, info_)];
    const Object &matte = dict_->lookupNF("Matte");
    const bool colorKey = dict_->lookupNF("Mask").isArray() || (!matte.isNull() && !matte.isNone());
    const int components = plan_.components;

    plan_.outBits = info_.bits == 16 ? 8 : info_.bits;
    if (info_.bits == 16 && report_)
        EngineRecord(ALF_LEVEL_INFORMATION, "Object %[obj_id] was 16-bits, converting to 8").Int("obj_id", num_).Send();
    const OutputSize size =
        ComputeOutputSize(*class_, info_.width, info_.height, usage_.xResolution, usage_.yResolution, info_.indexed);
    plan_.scaleFilter = ChooseScaleFilter(*class_, info_.bits, info_.indexed, colorKey);
    plan_.width = size.width;
    plan_.height = size.height;
    resample_ = plan_.width != info_.width || plan_.height != info_.height;
    outRowBytes_ = (static_cast<long long>(plan_.width) * components * plan_.outBits + 7) / 8;

    CompressionInput ci;
    ci.classCode = class_->compression;
    ci.encode = class_->encode;
    ci.standardDecode = IsStandardDecode(decode_, decodePresent_, components, info_.colorSpace == "Lab");
    ci.indexed = info_.indexed;
    ci.colorKey = colorKey;
    ci.isMask = usage_.mask;
    ci.outputBits = plan_.outBits;
    ci.components = components;
    ci.width = plan_.width;
    ci.height = plan_.height;
    ci.deviceNOrSeparation = deviceN_ || info_.colorSpace == "Separation";
    standardDecode_ = ci.standardDecode;
    plan_.code = ChooseOutputCompression(ci);
    plan_.quality = plan_.code == kCompressionFlate ? class_->flateLevel
                    : plan_.code == kCompressionDCT ? class_->jpegQuality
                    : plan_.code == kCompressionJPX ? class_->jpxQuality
                                                    : 0;
    plan_.predictor = settings_.colorPredictor;
    plan_.colorTransform = settings_.colorTransform && !deviceN_;
    return true;
}

// ---- Producing the data

// Intact Flate data is read with zlib; when zlib cannot read it all, the image is made again from
// the start with the library's own decoding, so that damaged data reads as it always did. Either
// way the decoded bytes are counted against the engine's stop (ReadStop.h): a stop ends the reading
// wherever it is, and that is no flaw of the data.
void ImageWriteJob::Produce(ImageProduct *product, const std::atomic<bool> *stop, WorkBoard *board, ImageRows *rows)
{
    rowsRead_ = rows;
    // A worker leaves an image to the writer's thread rather than wait for the other decodings.
    const DecodingReservation reservation(declared_.bytes, report_);
    product->planned = reservation.Held();
    if (!product->planned)
        return;
    product->plan = plan_;
    FlateLayout layout;
    const bool zlib = ZlibForFlateImages() && FindFlateLayout(image_.getStream(), &layout);
    for (int attempt = zlib ? 0 : 1; attempt < 2; ++attempt) {
        FlateReader flate;
        FlateReader *reader =
            attempt == 0 && flate.Start(image_.getStream(), layout, settings_.stop) ? &flate : nullptr;
        product->events.clear();
        product->data.clear();
        resampler_.Reset();
        encoderHolder_ = std::make_unique<ImageCompress>();
        encoder_ = encoderHolder_.get();
        rowsWritten_ = 0;
        flateFailed_ = false;
        events_ = &product->events;
        product->ok =
            SetUpResampler() && OpenEncoder(&product->data) && ProduceRows(stop, reader, board) && encoder_->Close();
        events_ = nullptr;
        if (!flateFailed_)
            break;
    }
    if (!product->ok)
        product->data = std::vector<unsigned char>();
}

bool ImageWriteJob::SetUpResampler()
{
    if (!resample_)
        return true;
    const int width0 = info_.width;
    const int components = plan_.components;
    const int outBits = plan_.outBits;
    resampler_.context = scale_init(
        0, 0, outBits, outBits * components, static_cast<int>((static_cast<long long>(width0) * components * outBits)),
        0, 0, info_.height, width0, plan_.height, plan_.width, 0.0f, 0.0f, plan_.scaleFilter.c_str(), 0, 0, outBits,
        outBits * components, static_cast<int>(plan_.width * components * outBits), components);
    return resampler_.context || Note(Event::ScaleInitFailed);
}

bool ImageWriteJob::OpenEncoder(std::vector<unsigned char> *out)
{
    if (!encoder_->Open(out, plan_.code, plan_.width, plan_.height, plan_.outBits, plan_.components, plan_.predictor,
                        plan_.colorTransform))
        return Note(Event::EncoderOpenFailed);
    encoder_->colorSpaceName = plan_.encoderSpace;
    if (plan_.code == kCompressionFlate)
        encoder_->SetFlateLevel(plan_.quality);
    else if (plan_.code == kCompressionDCT)
        encoder_->SetJPEGQuality(plan_.quality);
    else if (plan_.code == kCompressionJPX)
        encoder_->SetJPXQuality(plan_.quality);
    return true;
}

// The data, row by row: read in whole rows (through `flate` when given), reduced to 8 bits,
// resampled and handed to the encoder.
bool ImageWriteJob::ProduceRows(const std::atomic<bool> *stop, FlateReader *flate, WorkBoard *board)
{
    if (board && resampler_.context &&
        static_cast<long long>(info_.width) * info_.height * plan_.components >= SharedScalingThreshold())
        return ProduceSharedRows(stop, flate, board);
    const int width0 = info_.width;
    const int components = plan_.components;
    const int outBits = plan_.outBits;
    Stream *stream = image_.getStream();
    StopStream checked(stream, settings_.stop);
    if (!flate)
        checked.reset();
    std::vector<unsigned char> inRow(static_cast<size_t>(inRowBytes_));
    std::vector<unsigned char> row8(
        static_cast<size_t>((static_cast<long long>(width0) * components * outBits + 7) / 8));
    const int inStep = components == 1 ? 0 : outBits;
    bool ok = true;
    for (int y = 0; y < info_.height && ok; ++y) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        if (flate && !flate->Read(inRow.data(), static_cast<size_t>(inRowBytes_))) {
            checked.close();
            flateFailed_ = !flate->Stopped();
            return false;
        }
        const int got =
            flate ? static_cast<int>(inRowBytes_) : checked.doGetChars(static_cast<int>(inRowBytes_), inRow.data());
        if (got < inRowBytes_) {
            checked.close();
            return checked.Stopped() ? false : Note(Event::EarlyEnd);
        }
        if (rowsRead_)
            rowsRead_->Reached(y + 1);
        unsigned char *source = inRow.data();
        if (info_.bits == 16) {
            ReduceTo8Bits(inRow.data(), static_cast<size_t>(width0) * components, row8.data());
            source = row8.data();
        }
        if (resampler_.context) {
            int first = -1, count = 0;
            if (!scale_do(resampler_.context, source, inStep, y, 1, &resampler_.rows, inStep, &first, &count))
                ok = Note(Event::ScaleFailed);
            else
                ok = ProduceScaledRows(count);
        } else {
            if (!encoder_->WriteScanline(source))
                ok = Note(Event::ScanlineFailed);
            ++rowsWritten_;
        }
    }
    checked.close();
    if (ok && resampler_.context) {
        int first = -1, count = 0;
        if (!scale_flush(resampler_.context, &resampler_.rows, inStep, &first, &count))
            ok = Note(Event::ScaleFailed);
        else
            ok = ProduceScaledRows(count);
    }
    if (ok && rowsWritten_ != plan_.height)
        ok = Note(Event::ScaleFailed);
    return ok;
}

// ProduceRows for a large image whose rows are filtered by several threads: the rows are read
// ahead and fed to the resampler in order, and what ends the reading (the end of the data, a
// failing zlib reader, a stop) takes effect at the row where it happened, after the rows before
// it, exactly as in ProduceRows.
bool ImageWriteJob::ProduceSharedRows(const std::atomic<bool> *stop, FlateReader *flate, WorkBoard *board)
{
    const int width0 = info_.width;
    const int components = plan_.components;
    const int outBits = plan_.outBits;
    const long long rowBytes = (static_cast<long long>(width0) * components * outBits + 7) / 8;
    Stream *stream = image_.getStream();
    StopStream checked(stream, settings_.stop);
    if (!flate)
        checked.reset();
    std::vector<unsigned char> inRow(info_.bits == 16 ? static_cast<size_t>(inRowBytes_) : 0);
    const int inStep = components == 1 ? 0 : outBits;
    enum class End { None, Stopped, ZlibFailed, Early } end = End::None;
    const auto read = [&](int row, unsigned char *bytes) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            end = End::Stopped;
            return false;
        }
        unsigned char *target = info_.bits == 16 ? inRow.data() : bytes;
        if (flate) {
            if (!flate->Read(target, static_cast<size_t>(inRowBytes_))) {
                end = flate->Stopped() ? End::Stopped : End::ZlibFailed;
                return false;
            }
        } else if (checked.doGetChars(static_cast<int>(inRowBytes_), target) < inRowBytes_) {
            end = checked.Stopped() ? End::Stopped : End::Early;
            return false;
        }
        if (info_.bits == 16)
            ReduceTo8Bits(inRow.data(), static_cast<size_t>(width0) * components, bytes);
        if (rowsRead_)
            rowsRead_->Reached(row + 1);
        return true;
    };
    const auto feed = [&](int row, const void *values) {
        int first = -1, count = 0;
        if (!scale_do_filtered(resampler_.context, values, row, &resampler_.rows, inStep, &first, &count))
            return Note(Event::ScaleFailed);
        return ProduceScaledRows(count);
    };
    SharedRowFilter shared(resampler_.context, inStep, info_.height, rowBytes, board);
    const SharedRowFilter::Outcome outcome = shared.Run(read, feed);
    checked.close();
    if (outcome.failed)
        return Note(Event::ScaleFailed);
    if (!outcome.fedAll)
        return false; // the event is noted
    switch (end) {
    case End::Stopped:
        return false;
    case End::ZlibFailed:
        flateFailed_ = true;
        return false;
    case End::Early:
        return Note(Event::EarlyEnd);
    case End::None:
        break;
    }
    int first = -1, count = 0;
    if (!scale_flush(resampler_.context, &resampler_.rows, inStep, &first, &count))
        return Note(Event::ScaleFailed);
    if (!ProduceScaledRows(count))
        return false;
    if (rowsWritten_ != plan_.height)
        return Note(Event::ScaleFailed);
    return true;
}

// Hands the output rows the resampler completed to the encoder.
bool ImageWriteJob::ProduceScaledRows(int count)
{
    for (int k = 0; k < count && rowsWritten_ < plan_.height; ++k) {
        if (!encoder_->WriteScanline(resampler_.rows + static_cast<size_t>(k) * outRowBytes_))
            return Note(Event::ScanlineFailed);
        ++rowsWritten_;
    }
    return true;
}

// ---- Emitting the object, on the writer's thread

int ImageWriteJob::Emit(PdfWriter *writer, ImageProduct &product, ImageUsage *record)
{
    writer_ = writer;
    if (!writer_->File() || !Replay(product) || !product.ok)
        return -1;
    return Finish(product, record);
}

// Reports what making the data saw, in the order the image writer has always reported it: the
// scaling once the resampler is set up, then any failure on the way.
bool ImageWriteJob::Replay(const ImageProduct &product)
{
    const std::vector<Event> &events = product.events;
    if (!events.empty() && events.front() == Event::ScaleInitFailed) {
        LogEngineError("Error: couldn't init scale library");
        return false;
    }
    LogScaling();
    for (Event event : events) {
        switch (event) {
        case Event::EncoderOpenFailed:
            LogEngineError("Error: Can't create ImageCompress object");
            return false;
        case Event::EarlyEnd:
            ReportEarlyEnd();
            break;
        case Event::ScaleFailed:
            LogEngineError("Error: scale_do failed");
            break;
        case Event::ScanlineFailed:
            LogEngineError("Error: WriteScanline failed");
            break;
        case Event::ScaleInitFailed:
            break;
        }
    }
    return true;
}

void ImageWriteJob::LogScaling()
{
    StatusCallbacks *callbacks = settings_.callbacks;
    if (!settings_.verbose || !callbacks)
        return;
    const bool dueButSmall = !resample_ && class_->downsample &&
                             DueForDownsampling(*class_, usage_.xResolution, usage_.yResolution) && info_.indexed &&
                             (info_.width < 10 || info_.height < 10);
    if (resample_) {
        EngineRecord(ALF_LEVEL_INFORMATION,
                     "Scaling obj %[obj_id] from [%[xdpi|%.2f], %[ydpi|%.2f]] dpi to %[dpi|%.2f] dpi using %[filter]")
            .Int("obj_id", num_)
            .Real("xdpi", usage_.xResolution)
            .Real("ydpi", usage_.yResolution)
            .Real("dpi", class_->resolution)
            .Text("filter", plan_.scaleFilter.c_str())
            .Send();
    } else if (dueButSmall) {
        EngineRecord(ALF_LEVEL_INFORMATION, "Not scaling obj %[obj_id]: [%[xdpi|%.2f], %[ydpi|%.2f]] dpi")
            .Int("obj_id", num_)
            .Real("xdpi", usage_.xResolution)
            .Real("ydpi", usage_.yResolution)
            .Send();
    }
    if ((resample_ || dueButSmall) && callbacks->afterMessage)
        callbacks->afterMessage(callbacks->context);
}

void ImageWriteJob::ReportEarlyEnd()
{
    StatusCallbacks *callbacks = settings_.callbacks;
    // Once the engine's call was asked to stop, every read of the file and of decoded data ends as
    // if the data ended there (ReadStop.h): data cut short then says nothing about the file, and
    // nothing is written.
    if (!callbacks || (settings_.stop && settings_.stop->Requested()))
        return;
    EngineRecord(ALF_LEVEL_WARNING, "Warning: Raster data for image %[image_num] ended early")
        .Int("image_num", num_)
        .Send();
    if (callbacks->afterMessage)
        callbacks->afterMessage(callbacks->context);
}

// The new dictionary, the data's length in a field of the width reserved for it.
void ImageWriteJob::WriteDictionary(long long length)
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
    if (!settings_.removeMetadata) {
        for (const char *key : {"Metadata", "OPI"}) {
            const Object &value = dict_->lookupNF(key);
            if (value.isNull() || value.isNone())
                continue;
            Put(std::string("/") + key + " ");
            PutValue(value);
        }
    }
    const int outBits = plan_.outBits;
    if (!info_.imageMask) {
        std::snprintf(text, sizeof text, "/BitsPerComponent %d", outBits);
        Put(text);
        const Object &space = dict_->lookupNF("ColorSpace");
        Put(space.isName() ? "/ColorSpace" : "/ColorSpace ");
        PutValue(space);
    }
    WriteFilter();
    const long long pixels = static_cast<long long>(plan_.height) * plan_.width * plan_.components;
    const long long rawSize = outBits == 1 ? pixels / 8 : pixels * (outBits / 8);
    // The data is made before the dictionary is written, so its length goes straight into the
    // field reserved for it; a length the field cannot hold leaves the original object (Finish).
    const int fieldWidth = ReservedLengthWidth(rawSize);
    Put("/Length ");
    lengthFits_ = length >= 1 && std::snprintf(text, sizeof text, "%*lld", fieldWidth, length) == fieldWidth;
    if (!lengthFits_)
        std::snprintf(text, sizeof text, "%*d", fieldWidth, 0);
    Put(text);
    std::snprintf(text, sizeof text, "/Width %d/Height %d", plan_.width, plan_.height);
    Put(text);
    WriteDecodeParameters();
    WriteMasks();
    Put(">>\nstream\n");
}

void ImageWriteJob::WriteFilter()
{
    if (plan_.code != kCompressionNone)
        Put(std::string("/Filter/") + FilterName(plan_.code) + "Decode");
}

// The decoding parameters of the new filter, and a "Decode" array that is not the standard one.
void ImageWriteJob::WriteDecodeParameters()
{
    char text[160];
    std::vector<double> decode = decode_;
    const int code = plan_.code;
    const int components = plan_.components;
    if (code == kCompressionFlate && plan_.outBits != 1 && settings_.colorPredictor &&
        (components == 3 || components == 4)) {
        std::snprintf(text, sizeof text, "/DecodeParms<</Predictor 2/Colors %d/BitsPerComponent %d/Columns %d>>",
                      components, plan_.outBits, plan_.width);
        Put(text);
    } else if (code == kCompressionCCITTGroup3 || code == kCompressionCCITTGroup4) {
        std::snprintf(text, sizeof text, "/DecodeParms<</K %d/Columns %d/Rows %d/EndOfBlock false",
                      code == kCompressionCCITTGroup4 ? -1 : 0, plan_.width, plan_.height);
        Put(text);
        if (standardDecode_)
            Put("/BlackIs1 true");
        else if (decode.size() >= 2)
            std::swap(decode[0], decode[1]);
        Put(">>");
    } else if (code == kCompressionDCT && settings_.colorTransform && components == 3) {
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

// The dictionary with the data's length in its reserved field, the data (encrypted with the
// object's key once the dictionary's strings are written) and the end of the object.
int ImageWriteJob::Finish(ImageProduct &product, ImageUsage *record)
{
    std::vector<unsigned char> &data = product.data;
    const long long length = static_cast<long long>(data.size());
    WriteDictionary(length);
    if (!writer_->WriteStreamData(num_, nullptr, 0, 0) || !writer_->WriteStreamData(num_, data.data(), data.size(), 1))
        return -1;
    Put("\nendstream\nendobj\n");
    if (record)
        record->writtenLength = length;
    if (!lengthFits_)
        return -1;
    if (std::ferror(writer_->File()))
        return -1;
    return length > 0x7fffffff ? -1 : static_cast<int>(length);
}

} // namespace

void SetSharedScalingThreshold(long long samples)
{
    sharedScalingThreshold.store(samples < 0 ? kSharedScalingSamples : samples, std::memory_order_relaxed);
}

void ProduceImage(SafeFetcher *fetcher, const EngineSettings &settings, const ImageTask &task,
                  const std::atomic<bool> *stop, WorkBoard *board, ImageProduct *product, ImageRows *rows)
{
    try {
        ImageWriteJob job(settings, fetcher, task.usage, task.num, task.usage.generation, false);
        if (job.Plan())
            job.Produce(product, stop, board, rows);
    } catch (...) {
        product->ok = false;
    }
}

int WriteImageObject(PdfWriter *writer, int objNum, int objGen, void *data)
{
    if (!writer || !writer->Settings() || !writer->Fetcher())
        return -1;
    try {
        EngineSettings &settings = *writer->Settings();
        if (!settings.imageUsage || objNum <= 0 || objNum >= settings.imageUsage->Count())
            return -1;
        ImageUsage *record = settings.imageUsage->Record(objNum);
        if (settings.activity)
            settings.activity->Set("Making image", objNum);
        // The writer's progress goes through the image's rows as they are read, every row in turn,
        // whether a worker reads them (and the writer waits for it) or this thread does: the same
        // fractions either way.
        const int height = record->height;
        int followed = 0;
        const auto follow = [&](int rows) {
            for (rows = std::min(rows, height); followed < rows;) {
                ++followed;
                writer->ObjectProgress(objNum, static_cast<double>(followed) / height);
            }
        };
        // The worker's product, taken first so that the pipeline moves on whatever happens here.
        auto *pipeline = static_cast<ImagePipeline *>(data);
        std::unique_ptr<ImageProduct> product = pipeline ? pipeline->Take(objNum, follow) : nullptr;
        ImageWriteJob job(settings, writer->Fetcher(), *record, objNum, objGen, true);
        if (!job.Plan())
            return job.Answer();
        // A product made from other data than the writer's document sees (a damaged file read
        // differently) is made again here.
        if (!product || !product->planned || !(product->plan == job.Values())) {
            product = std::make_unique<ImageProduct>();
            ImageRows rows;
            rows.onRow = follow;
            job.Produce(product.get(), nullptr, nullptr, &rows);
        }
        return job.Emit(writer, *product, record);
    } catch (...) {
        return -1;
    }
}
