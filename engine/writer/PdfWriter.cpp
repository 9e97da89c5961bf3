#include "engine/writer/PdfWriter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include "engine/EngineLog.h"
#include "engine/EngineSettings.h"
#include "engine/pdflib/DeclaredMemory.h"
#include "engine/pdflib/ObjectEdit.h"
#include "engine/pdflib/ReadStop.h"
#include "engine/pdflib/StopStream.h"
#include "engine/scan/ImageUsage.h"
#include "engine/writer/Deflate.h"
#include "engine/writer/MD5.h"

namespace {

// Nesting deeper than this is cut off (poppler's own parser stops far earlier).
constexpr int kMaxDepth = 500;
constexpr size_t kReadChunk = 262144;
// A recompressed stream larger than this, or one that decodes to more than kMaxDecoded bytes, is
// copied as it is instead: a small stream may decode to gigabytes.
constexpr size_t kMaxRecompressed = size_t(256) << 20;
constexpr unsigned long long kMaxDecoded = 4ULL << 30;

const unsigned char kPasswordPadding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A,
};

const char kIdentification[] = "Vantrim PDF writer";

// How much of a stream's data in the file was read so far, from 0 to 1 (0 when that cannot be told).
double ShareRead(Stream *stream)
{
    BaseStream *base = stream->getBaseStream();
    if (!base || base->getLength() <= 0) {
        return 0.0;
    }
    return std::clamp(static_cast<double>(base->getPos() - base->getStart()) / static_cast<double>(base->getLength()),
                      0.0, 1.0);
}

// Filters whose decoded data poppler gives back exactly; anything else (an unknown name, /Crypt)
// decodes to nothing or to something else, so such streams are copied as they are.
bool IsRecompressibleFilter(const char *name)
{
    static const char *const known[] = {
        "FlateDecode",     "Fl", "LZWDecode",      "LZW", "ASCIIHexDecode", "AHx", "ASCII85Decode", "A85",
        "RunLengthDecode", "RL", "CCITTFaxDecode", "CCF", "DCTDecode",      "DCT", "JBIG2Decode",   "JPXDecode",
    };
    for (const char *k : known) {
        if (std::strcmp(k, name) == 0) {
            return true;
        }
    }
    return false;
}

bool FiltersRecompressible(const Object &filter)
{
    if (filter.isNull() || filter.isNone()) {
        return true;
    }
    if (filter.isName()) {
        return IsRecompressibleFilter(filter.getName());
    }
    if (filter.isArray()) {
        for (int i = 0; i < filter.arrayGetLength(); ++i) {
            const Object &f = filter.arrayGetNF(i);
            if (!f.isName() || !IsRecompressibleFilter(f.getName())) {
                return false;
            }
        }
        return true;
    }
    return false;
}

bool IsDelimitedValue(const Object &obj) { return obj.isName() || obj.isArray() || obj.isDict(); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction

PdfWriter::PdfWriter(PDFDoc *doc, ObjectCallback objectCallback, EngineSettings *settings)
    : doc_(doc), objectCallback_(objectCallback), settings_(settings)
{
    if (doc_) {
        fetcher_ = std::make_unique<SafeFetcher>(doc_);
    }
}

PdfWriter::PdfWriter(FILE *file) : file_(file) {}

PdfWriter::~PdfWriter() { std::memset(fileKey_, 0, sizeof fileKey_); }

const ImageUsageTable *PdfWriter::Listed(int objNum) const
{
    const ImageUsageTable *listed = settings_ ? settings_->imageUsage : nullptr;
    return listed && objNum >= 1 && objNum < listed->Count() ? listed : nullptr;
}

ObjectEntry &PdfWriter::Entry(int objNum)
{
    auto [it, made] = table_.try_emplace(objNum);
    if (made) {
        if (const ImageUsageTable *listed = Listed(objNum)) {
            if (listed->InUse(objNum)) {
                it->second.generation = listed->Generation(objNum);
            } else {
                it->second.status = kStatusRemoved;
            }
        }
    }
    return it->second;
}

const ObjectEntry *PdfWriter::FindEntry(int objNum) const
{
    auto it = table_.find(objNum);
    return it == table_.end() ? nullptr : &it->second;
}

int PdfWriter::Status(int objNum) const
{
    if (const ObjectEntry *entry = FindEntry(objNum)) {
        return entry->status;
    }
    const ImageUsageTable *listed = Listed(objNum);
    return listed && !listed->InUse(objNum) ? kStatusRemoved : kStatusCopy;
}

int PdfWriter::GenerationOf(int num) const
{
    if (const ObjectEntry *entry = FindEntry(num)) {
        return entry->generation;
    }
    if (const ImageUsageTable *listed = Listed(num)) {
        return listed->InUse(num) ? listed->Generation(num) : 0;
    }
    if (doc_ && GetEntryKind(doc_->getXRef(), num) == EntryKind::Uncompressed) {
        return doc_->getXRef()->getEntry(num, false)->gen;
    }
    return 0;
}

int PdfWriter::NewObjectNumber()
{
    XRef *xref = doc_ ? doc_->getXRef() : nullptr;
    const int appended = ReserveObjectNumber(xref);
    if (appended >= 0 || !xref) {
        return appended;
    }
    for (int n = xref->getNumObjects() - 1; n > 0; --n) {
        if (StopDue(n)) {
            return -1;
        }
        const EntryKind kind = GetEntryKind(xref, n);
        if ((kind == EntryKind::Free || kind == EntryKind::Missing) && !FindEntry(n)) {
            return n;
        }
    }
    return -1;
}

Dict *PdfWriter::Trailer()
{
    if (!trailer_.isDict()) {
        Object *source = doc_ && doc_->getXRef() ? doc_->getXRef()->getTrailerDict() : nullptr;
        if (source && source->isDict()) {
            trailer_ = source->deepCopy();
            // The copy must not resolve references through the source (nothing here needs it).
        } else {
            trailer_ = MakeDetachedDict();
        }
        const Object &encrypt = trailer_.dictLookupNF("Encrypt");
        if (encrypt.isRef()) {
            sourceEncryptNum_ = encrypt.getRefNum();
        }
    }
    return trailer_.getDict();
}

Object PdfWriter::FetchSource(int num, int gen)
{
    if (!fetcher_) {
        return Object(objNull);
    }
    return fetcher_->Fetch(num, gen);
}

// ---------------------------------------------------------------------------------------------
// Low-level output

void PdfWriter::Print(const char *format, ...)
{
    if (!file_) {
        NoteWriteFailure();
        return;
    }
    va_list args;
    va_start(args, format);
    if (std::vfprintf(file_, format, args) < 0) {
        NoteWriteFailure();
    }
    va_end(args);
}

void PdfWriter::Put(const void *data, size_t length)
{
    if (!file_) {
        NoteWriteFailure();
        return;
    }
    if (length && std::fwrite(data, 1, length, file_) != length) {
        NoteWriteFailure();
    }
}

void PdfWriter::CloseAndDiscard()
{
    if (writeError_.empty() && writeFailed_) {
        writeError_ = output_.Target() + ": " + (failedErrno_ ? strerrordesc_np(failedErrno_) : "write error");
    }
    file_ = nullptr;
    output_.Discard();
}

bool PdfWriter::Stopped() const { return settings_ && settings_->stop && settings_->stop->Requested(); }

bool PdfWriter::StopDue(long long step) const
{
    ReadStop *stop = settings_ ? settings_->stop : nullptr;
    if (!stop) {
        return false;
    }
    return (step & 1023) == 0 ? stop->Check() : stop->Requested();
}

void PdfWriter::ReportUnreadable(int num, int gen)
{
    if (Stopped()) {
        return; // read after a stop, when the file reads as cut short
    }
    const EntryKind kind = GetEntryKind(doc_->getXRef(), num);
    if ((kind != EntryKind::Uncompressed && kind != EntryKind::Compressed) || fetcher_->CanFetch(num, gen)) {
        return; // free in the source, or really a null object
    }
    EngineRecord(ALF_LEVEL_ERROR, "Error: Object %[obj_id] can't be read and is left out").Int("obj_id", num).Send();
    const ObjectEntry *entry = FindEntry(num);
    if (entry && entry->required) {
        lostRequired_ = true;
    }
}

bool PdfWriter::PatchNumberField(long long position, int width, long long value)
{
    if (!file_ || width <= 0 || width > 40 || position < 0) {
        return false;
    }
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%*lld", width, value);
    if (n != width) {
        return false; // does not fit: the bytes after the field must stay as they are
    }
    if (std::fflush(file_) != 0 || fseeko(file_, position, SEEK_SET) != 0) {
        NoteWriteFailure();
        return false;
    }
    Put(text, static_cast<size_t>(width));
    if (fseeko(file_, 0, SEEK_END) != 0) {
        NoteWriteFailure();
        return false;
    }
    return !writeFailed_;
}

// ---------------------------------------------------------------------------------------------
// Serializing values

void PdfWriter::WriteObject(const Object *obj, int originNum, int originGen)
{
    if (obj) {
        WriteValue(obj, originNum, originGen, 0);
    }
}

void PdfWriter::WriteRef(Ref ref)
{
    const ObjectEntry *entry = FindEntry(ref.num);
    if (entry && entry->status == kStatusDuplicate) {
        NoteReferenced(entry->originalNum);
        Print("%d %d R", entry->originalNum, entry->originalGen);
        return;
    }
    NoteReferenced(ref.num);
    if (entry ? entry->status == kStatusRemoved : Status(ref.num) == kStatusRemoved) {
        std::fprintf(stderr, "Ref to deleted object (%d)!\n", ref.num);
    }
    Print("%d %d R", ref.num, ref.gen);
}

void PdfWriter::WriteName(const char *name)
{
    std::string out = "/";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        const unsigned char c = *p;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == ',' ||
            c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "#%.2X", c);
            out += hex;
        }
    }
    Put(out);
}

void PdfWriter::WriteReal(double value)
{
    if (!std::isfinite(value)) {
        value = 0.0;
    }
    char text[400];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 5);
    std::string out = result.ec == std::errc() ? std::string(text, result.ptr) : std::string("0");
    if (out.find('.') != std::string::npos) {
        while (!out.empty() && out.back() == '0') {
            out.pop_back();
        }
        if (!out.empty() && out.back() == '.') {
            out.pop_back();
        }
    }
    if (out == "-0" || out.empty()) {
        out = "0";
    }
    Put(out);
}

void PdfWriter::WriteString(const std::string &bytes, int num, int gen)
{
    static const char digits[] = "0123456789ABCDEF";
    auto hexOf = [](const std::string &data) {
        std::string out = "<";
        for (unsigned char c : data) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        out += '>';
        return out;
    };
    if (encrypting_ && encryptStrings_ && num > 0) {
        std::string encrypted = bytes;
        InitObjectKeyWithGen(num, gen);
        RC4Apply(&rc4_, reinterpret_cast<unsigned char *>(encrypted.data()), encrypted.size());
        Put(hexOf(encrypted));
        return;
    }
    if (bytes.empty()) {
        Put("()");
        return;
    }
    // Strings with a zero byte or several control or high bytes go out in hexadecimal, unless the
    // literal form with its octal escapes is the shorter one (long text with a few line breaks or a
    // stray zero byte stays literal, so copying it never doubles its size).
    size_t unusual = 0;
    size_t escaped = 0;
    for (unsigned char c : bytes) {
        if (c < 32 || c > 127) {
            ++unusual;
        } else if (c == '\\' || c == '(' || c == ')') {
            ++escaped;
        }
    }
    const size_t literalLength = bytes.size() + escaped + 3 * unusual;
    const bool binary = unusual >= 5 || bytes.find('\0') != std::string::npos;
    if (binary && literalLength >= 2 * bytes.size()) {
        Put(hexOf(bytes));
        return;
    }
    std::string out = "(";
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '(' || c == ')') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 32 && c <= 127) {
            out += static_cast<char>(c);
        } else {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        }
    }
    out += ')';
    Put(out);
}

void PdfWriter::WriteDict(Dict *dict, int num, int gen, int depth)
{
    const bool lines = settings_ && doc_ && settings_->recompressFlateLevel == 0;
    Put("<<");
    if (lines) {
        Put("\n");
    }
    for (int i = 0; i < dict->getLength(); ++i) {
        const Object &value = dict->getValNF(i);
        if (value.isRef() && Status(value.getRefNum()) == kStatusRemoved) {
            continue;
        }
        WriteName(dict->getKey(i));
        if (!IsDelimitedValue(value)) {
            Put(" ");
        }
        WriteValue(&value, num, gen, depth + 1);
        if (lines) {
            Put("\n");
        }
    }
    Put(">>");
}

void PdfWriter::WriteValue(const Object *obj, int num, int gen, int depth)
{
    if (depth > kMaxDepth) {
        std::fprintf(stderr, "Object nesting too deep in object %d; written as null\n", num);
        Put("null");
        return;
    }
    switch (obj->getType()) {
    case objBool:
        Put(obj->getBool() ? "true" : "false");
        break;
    case objInt:
        Print("%d", obj->getInt());
        break;
    case objInt64:
        Print("%lld", obj->getInt64());
        break;
    case objReal:
        WriteReal(obj->getReal());
        break;
    case objString:
        WriteString(obj->getString()->toStr(), num, gen);
        break;
    case objHexString: {
        // Bytes that must stay in hexadecimal form (the file identifier among them).
        static const char digits[] = "0123456789ABCDEF";
        std::string bytes = obj->getHexString()->toStr();
        if (encrypting_ && encryptStrings_ && num > 0) {
            InitObjectKeyWithGen(num, gen);
            RC4Apply(&rc4_, reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
        }
        std::string out = "<";
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        out += '>';
        Put(out);
        break;
    }
    case objName:
        WriteName(obj->getName());
        break;
    case objNull:
        Put("null");
        break;
    case objArray: {
        Array *array = obj->getArray();
        Put("[");
        for (int i = 0; i < array->getLength(); ++i) {
            const Object &member = array->getNF(i);
            if (i > 0 && !IsDelimitedValue(member)) {
                Put(" ");
            }
            WriteValue(&member, num, gen, depth + 1);
        }
        Put("]");
        break;
    }
    case objDict:
        WriteDict(obj->getDict(), num, gen, depth);
        break;
    case objStream: {
        const bool recompress = settings_ && settings_->recompressStreams;
        const int level = settings_ ? std::clamp(settings_->recompressFlateLevel, 0, 9) : 9;
        WriteStream(obj->getStream(), encrypting_ && encryptStrings_, recompress, level, num, gen, depth);
        break;
    }
    case objRef:
        WriteRef(obj->getRef());
        break;
    case objCmd:
    case objError:
        // A damaged file can leave an operator or an error where a value belongs (a dictionary
        // key followed by a stray word); writing nothing would leave a key without its value.
        Put("null");
        break;
    default:
        std::fprintf(stderr, "Unknown Object type (%d) in WriteObject!\n", static_cast<int>(obj->getType()));
        Put("null");
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Streams

Object PdfWriter::ResolveLength(Dict *dict)
{
    const Object &length = dict->lookupNF("Length");
    if (length.isRef()) {
        if (fetcher_) {
            return FetchSource(length.getRefNum(), length.getRefGen());
        }
        return Object(objNull);
    }
    return length.copy();
}

void PdfWriter::SetLength(Dict *dict, long long length)
{
    const Object &old = dict->lookupNF("Length");
    if (old.isRef()) {
        // The separate Length object is no longer needed, unless the reference was bogus and
        // names something that is not a number.
        const Ref ref = old.getRef();
        Object target = FetchSource(ref.num, ref.gen);
        if (!doc_ || target.isInt() || target.isInt64()) {
            ObjectEntry &entry = Entry(ref.num);
            entry.status = kStatusRemoved;
            entry.generation = 0;
        }
    }
    if (length >= INT32_MIN && length <= INT32_MAX) {
        DictSetKeepOrder(dict, "Length", Object(static_cast<int>(length)));
    } else {
        DictSetKeepOrder(dict, "Length", Object(length));
    }
}

bool PdfWriter::ReadUndecoded(Stream *stream, size_t limit, std::vector<unsigned char> *out, int progressNum)
{
    if (!readChunk_) {
        readChunk_.reset(new unsigned char[kReadChunk]);
    }
    out->clear();
    Stream *raw = stream->getUndecodedStream();
    raw->reset();
    int got;
    while (out->size() <= limit && (got = raw->doGetChars(static_cast<int>(kReadChunk), readChunk_.get())) > 0) {
        out->insert(out->end(), readChunk_.get(), readChunk_.get() + got);
        // A long stream moves the progress while it is read; a stop ends the reading.
        if (progressNum > 0 && !ReportProgress(progressNum, ShareRead(raw)))
            break;
    }
    raw->close();
    return out->size() <= limit;
}

bool PdfWriter::WriteStream(Stream *stream, bool encrypt, bool recompress, int level, int num, int gen, int depth)
{
    Dict *dict = stream->getDict();
    Object length = ResolveLength(dict);
    long long declared = 0;
    if (length.isInt()) {
        declared = length.getInt();
    } else if (length.isInt64()) {
        declared = length.getInt64();
    } else {
        std::fprintf(stderr, "Error: Length is unknown type\n");
    }
    Object subtype = dict->lookupNF("Subtype").copy();
    if (subtype.isRef()) {
        subtype = FetchSource(subtype.getRefNum(), subtype.getRefGen());
    }
    const bool isImage = subtype.isName("Image");

    if (!readChunk_) {
        readChunk_.reset(new unsigned char[kReadChunk]);
    }
    unsigned char *chunk = readChunk_.get();
    std::vector<unsigned char> &data = streamData_;
    data.clear();
    bool recompressed = false;
    bool stored = false; // data holds the stream's stored bytes
    ReadStop *stop = settings_ ? settings_->stop : nullptr;
    recompress = recompress && declared >= 100 && !isImage && FiltersRecompressible(dict->lookupNF("Filter"));
    // JBIG2 data that declares more memory than the library may be given is never decoded; what
    // it declares is held from the budget while it is.
    const DeclaredMemory memory = recompress ? Jbig2Memory(stream, stop) : DeclaredMemory();
    if (memory.Exceeds() && !(stop && stop->Requested())) {
        EngineRecord(ALF_LEVEL_WARNING, "Warning: object %[obj_num] is kept as it is: %[reason]")
            .Int("obj_num", num)
            .Text("reason", memory.Describe().c_str())
            .Send();
    }
    const DecodingReservation reservation(memory.Exceeds() ? 0 : memory.bytes, true);
    if (recompress && !memory.Exceeds()) {
        recompressed = true;
        PieceDeflater deflater(level, &data);
        // Data that expands in memory reads little from the file: the decoded bytes ask the stop.
        StopStream checked(stream, stop);
        checked.reset();
        bool done = false;
        unsigned long long decoded = 0;
        while (!done && recompressed) {
            const int got = checked.doGetChars(static_cast<int>(kReadChunk), chunk);
            done = got <= 0;
            if (got > 0) {
                decoded += static_cast<unsigned long long>(got);
                if (decoded > kMaxDecoded)
                    recompressed = false;
                else if (level == 0)
                    data.insert(data.end(), chunk, chunk + got);
                else
                    recompressed = deflater.Add(chunk, static_cast<size_t>(got));
            }
            if (data.size() > kMaxRecompressed)
                recompressed = false;
            // A long stream (a large drawing's content) moves the progress while it is read.
            if (!ReportProgress(num, ShareRead(stream)))
                recompressed = false;
        }
        checked.close();
        if (checked.Stopped())
            recompressed = false; // cut short: the file is not written anyway
        if (recompressed && level > 0)
            recompressed = deflater.Finish() && data.size() <= kMaxRecompressed;
        // Deflated data that is not smaller than the stored data gives way to it, filters and all.
        // (Level 0 stores the decoded data because it was asked for; it is not held back.)
        if (recompressed && level > 0 && settings_ && settings_->preventGrowth &&
            ReadUndecoded(stream, data.size(), &rawData_)) {
            recompressed = false;
            stored = true;
            data.swap(rawData_);
        }
        if (recompressed) {
            if (level == 0) {
                DictRemoveKeepOrder(dict, "Filter");
            } else {
                DictSetKeepOrder(dict, "Filter", Object(objName, "FlateDecode"));
            }
            DictRemoveKeepOrder(dict, "DecodeParms");
        } else if (!stored) {
            data.clear();
        }
    }
    if (!recompressed && !stored) {
        ReadUndecoded(stream, SIZE_MAX, &data, num);
    }
    SetLength(dict, static_cast<long long>(data.size()));

    const bool savedEncrypt = encryptStrings_;
    encryptStrings_ = encrypt;
    WriteDict(dict, num, gen, depth);
    encryptStrings_ = savedEncrypt;
    Put("\nstream\n");
    if (encrypt && encrypting_ && !data.empty()) {
        InitObjectKeyWithGen(num, gen);
        RC4Apply(&rc4_, data.data(), data.size());
    }
    Put(data.data(), data.size());
    Put("\nendstream");
    return !writeFailed_;
}

bool PdfWriter::WriteStreamData(int objNum, unsigned char *data, size_t length, int mode)
{
    if (mode == 0) {
        if (encrypting_) {
            InitObjectKey(objNum);
        }
        return true;
    }
    if (mode != 1) {
        return true;
    }
    if (encrypting_ && length) {
        RC4Apply(&rc4_, data, length);
    }
    Put(data, length);
    return !writeFailed_;
}

// ---------------------------------------------------------------------------------------------
// The whole file

// Every object costs kObjectWork, and those WeighObjects names their extra work on top, `part` of
// it once the object is `part` of the way through; the objects take 0.98 of the writer's part of
// the phase, the table the rest. The fraction depends only on where the writing is, never on
// how fast anything ran, so that every run of a document reports the same fractions.
bool PdfWriter::ReportProgress(int num, double part)
{
    CallbackAnswers ask = Ask();
    part = std::clamp(part, 0.0, 1.0);
    double before = extraTotal_;
    double own = 0.0;
    const auto at = extraWork_.lower_bound(num);
    if (at != extraWork_.end()) {
        before = at->second.first;
        own = at->first == num ? at->second.second : 0.0;
    }
    const double done = (num - 1 + part) * kObjectWork + before + part * own;
    const double total = (last_ + 1.0) * kObjectWork + extraTotal_;
    const double f = std::clamp(done / total, 0.0, 1.0) * 0.98;
    if (!progressStopped_ && !progress_.Reach(ask, progressFrom_ + (1.0 - progressFrom_) * f)) {
        progressStopped_ = true;
    }
    return !progressStopped_;
}

bool PdfWriter::KeepInObjectStream(int num, int *container, int *index)
{
    if (!doc_ || !settings_ || !settings_->writeXRefStream) {
        return false;
    }
    XRef *xref = doc_->getXRef();
    if (GetEntryKind(xref, num) != EntryKind::Compressed) {
        return false;
    }
    XRefEntry *entry = xref->getEntry(num, false);
    const long long stream = entry->offset;
    if (stream <= 0 || stream > last_ || stream == num) {
        return false;
    }
    // A security dictionary is never packed, nor the catalog of a protected output.
    if (num == sourceEncryptNum_ || num == encryptNum_ || (encrypting_ && num == xref->getRootNum())) {
        return false;
    }
    // The object stream must itself be copied unchanged. Its members are written anew, each as the
    // output holds it (references to removed objects left out, to merged ones redirected), so a
    // member stays packed whether it is copied or edited; only a stream cannot be packed.
    const int status = Status(num);
    if ((status != kStatusCopy && status != kStatusEdited) || Status(static_cast<int>(stream)) != kStatusCopy ||
        !fetcher_->CanFetch(static_cast<int>(stream), 0) || !fetcher_->CanFetch(num, 0)) {
        return false;
    }
    if (status == kStatusEdited) {
        const Object &edited = FindEntry(num)->edited;
        if (edited.isNone() || edited.isNull() || edited.isStream()) {
            return false;
        }
    } else if (fetcher_->Fetch(num, 0).isNull()) {
        return false;
    }
    *container = static_cast<int>(stream);
    *index = entry->gen;
    return true;
}

void PdfWriter::PlanObjectStreams()
{
    // Members the output keeps stay packed; the object streams are written anew with exactly those
    // members, so that removed and merged objects leave the file and no index points into data
    // that is gone. Object streams left without members are not written at all.
    std::map<int, std::vector<std::pair<int, int>>> members; // stream -> (old index, number)
    std::vector<int> containers;
    for (int n = 1; n <= last_; ++n) {
        if (StopDue(n)) {
            return;
        }
        int container = 0;
        int index = 0;
        if (KeepInObjectStream(n, &container, &index)) {
            members[container].emplace_back(index, n);
        }
        if (doc_ && settings_ && settings_->writeXRefStream &&
            GetEntryKind(doc_->getXRef(), n) == EntryKind::Compressed) {
            const long long stream = doc_->getXRef()->getEntry(n, false)->offset;
            if (stream > 0 && stream <= last_ && Status(static_cast<int>(stream)) == kStatusCopy &&
                fetcher_->CanFetch(n, 0)) {
                packed_[static_cast<int>(stream)]; // known object stream, perhaps left empty
            }
        }
    }
    for (auto &[container, list] : members) {
        std::sort(list.begin(), list.end());
        std::vector<int> &order = packed_[container];
        for (size_t i = 0; i < list.size(); ++i) {
            compressedIndex_[list[i].second] = static_cast<int>(i);
            offsets_[list[i].second] = container;
            order.push_back(list[i].second);
        }
    }
}

bool PdfWriter::WriteObjectStream(int num)
{
    const std::vector<int> &members = packed_[num];
    if (members.empty()) {
        return true; // nothing of it is kept: a free entry
    }
    // Serialize the members into memory; their strings are protected by the stream's encryption.
    std::string header;
    std::string bodies;
    FILE *const realFile = file_;
    const bool savedEncrypt = encryptStrings_;
    encryptStrings_ = false;
    for (int member : members) {
        char *buffer = nullptr;
        size_t size = 0;
        FILE *memory = open_memstream(&buffer, &size);
        if (!memory) {
            NoteWriteFailure();
            break;
        }
        file_ = memory;
        const ObjectEntry *entry = FindEntry(member);
        if (entry && entry->status == kStatusEdited) {
            WriteValue(&entry->edited, member, 0, 0);
        } else {
            Object obj = FetchSource(member, 0);
            WriteValue(&obj, member, 0, 0);
        }
        const bool closed = std::fclose(memory) == 0;
        file_ = realFile;
        if (!closed || !buffer) {
            std::free(buffer);
            NoteWriteFailure();
            break;
        }
        header += std::to_string(member) + " " + std::to_string(bodies.size()) + " ";
        bodies.append(buffer, size);
        bodies += '\n';
        std::free(buffer);
    }
    file_ = realFile;
    encryptStrings_ = savedEncrypt;
    if (writeFailed_) {
        return false;
    }
    header.back() = '\n';
    const std::string data = header + bodies;

    std::vector<unsigned char> packed;
    if (!DeflateWhole(reinterpret_cast<const unsigned char *>(data.data()), data.size(), 9, &packed)) {
        NoteWriteFailure();
        return false;
    }
    if (encrypting_) {
        InitObjectKeyWithGen(num, 0);
        RC4Apply(&rc4_, packed.data(), packed.size());
    }
    offsets_[num] = ftello(file_);
    Print("%d %d obj%c", num, 0, '\n');
    Print("<</Type/ObjStm/N %zu/First %zu/Filter/FlateDecode/Length %zu>>", members.size(), header.size(),
          packed.size());
    Put("\nstream\n");
    Put(packed.data(), packed.size());
    Put("\nendstream");
    Print("%cendobj%c", '\n', '\n');
    return !writeFailed_;
}

bool PdfWriter::WriteOriginal(Object &original, int num, int gen, long long length)
{
    Print("%d %d obj%c", num, gen, '\n');
    if (objectCallback_) {
        objectCallback_(&original, num);
    }
    if (original.isStream()) {
        Dict *dict = original.streamGetDict();
        if (length >= 0) {
            SetLength(dict, length);
        }
        if (settings_ && settings_->removeMetadata) {
            DictRemoveKeepOrder(dict, "Metadata");
        }
    }
    WriteValue(&original, num, gen, 0);
    Print("%cendobj%c", '\n', '\n');
    return !writeFailed_;
}

// The write phase, step by step: ask to start, open the output, prepare the table, write the
// header, the body and the cross-reference section, then report the end and put the file in
// place. Only a complete file that nobody stopped takes the target's place; in every other case
// the target stays as it was and nothing is left behind.
bool PdfWriter::WriteFile(const char *path)
{
    if (!doc_ || !doc_->getXRef() || !path || !*path) {
        return false;
    }
    writeError_.clear();
    failedErrno_ = 0;
    const bool continued = std::exchange(phaseBegun_, false);
    if (!continued) {
        progressFrom_ = 0.0;
    }
    bool ok = (continued || Ask().Phase(path)) && OpenOutput(path) && PrepareTable() && WriteHeader() && WriteBody() &&
              KeptRequired() && WriteXRef();
    ok = ok && Ask().Fraction(1.0);
    // Every write phase ends with a cancel check, and a stop there still keeps the target as it was.
    const bool goOn = Ask().Cancel();
    ok = ok && goOn && CommitOutput();
    if (!ok) {
        CloseAndDiscard();
    }
    return ok;
}

// Page content or an image that cannot be read fails the write, after every object was tried
// (and every unreadable one reported).
bool PdfWriter::KeptRequired()
{
    if (lostRequired_) {
        writeError_ = "page content or an image can't be read";
    }
    return !lostRequired_;
}

void PdfWriter::ContinuePhase(double from)
{
    phaseBegun_ = true;
    progressFrom_ = std::clamp(from, 0.0, 1.0);
}

void PdfWriter::WeighObjects(std::map<int, double> work) { objectWork_ = std::move(work); }

CallbackAnswers PdfWriter::Ask() const { return CallbackAnswers(settings_ ? settings_->callbacks : nullptr); }

bool PdfWriter::OpenOutput(const char *path)
{
    const char *reserved = settings_ ? settings_->reservedOutput : nullptr;
    if (!(reserved ? output_.OpenReserved(path, reserved) : output_.Open(path))) {
        writeError_ = output_.Error();
        return false;
    }
    file_ = output_.Stream();
    writeFailed_ = false;
    lostRequired_ = false;
    progressStopped_ = false;
    compressedIndex_.clear();
    packed_.clear();
    return true;
}

bool PdfWriter::CommitOutput()
{
    file_ = nullptr;
    if (!output_.Commit()) {
        writeError_ = output_.Error();
        return false;
    }
    if (settings_)
        settings_->placedOutput = output_.TakePlaced();
    return true;
}

void PdfWriter::NoteWriteFailure()
{
    if (!writeFailed_ && failedErrno_ == 0) {
        failedErrno_ = errno;
    }
    writeFailed_ = true;
}

// The objects to write: free entries at the end of the source's table are left out (a trailer may
// claim a size far beyond the objects the file holds), and the object streams of the output are
// planned.
bool PdfWriter::PrepareTable()
{
    XRef *xref = doc_->getXRef();
    Trailer();

    last_ = xref->getNumObjects() - 1;
    const ImageUsageTable *listed = settings_ ? settings_->imageUsage : nullptr;
    const int lastListed = listed && listed->Count() >= 2 ? listed->Count() - 1 : 0;
    for (long long step = 0; last_ > lastListed && !FindEntry(last_); ++step) {
        if (StopDue(step)) {
            return false;
        }
        const EntryKind kind = GetEntryKind(xref, last_);
        if (kind != EntryKind::Free && kind != EntryKind::Missing) {
            break;
        }
        --last_;
    }
    last_ = std::max(last_, lastListed); // the rewrite went through them all
    if (!table_.empty()) {
        last_ = std::max(last_, table_.rbegin()->first);
    }
    if (last_ < 0 || last_ > kMaxObjectNumber) {
        writeError_ = "the document has too many objects";
        return false;
    }
    extraWork_.clear();
    extraTotal_ = 0.0;
    for (const auto &[num, work] : objectWork_) {
        if (num >= 1 && num <= last_ && work > 0) {
            extraWork_[num] = {extraTotal_, work};
            extraTotal_ += work;
        }
    }
    // The objects' work takes 0.98 of what is left of the phase.
    const double work = ((last_ + 1.0) * kObjectWork + extraTotal_) / 0.98;
    progress_ = ProgressSteps(WritePhaseStep(work, 1.0 - progressFrom_), progressFrom_, kWritePhaseDecimals);
    offsets_.assign(static_cast<size_t>(last_) + 2, 0);
    referenced_.assign(static_cast<size_t>(last_) + 2, false);
    PlanObjectStreams();
    return true;
}

// The source's version with one decimal, raised to 1.5 for a cross-reference stream, and a
// comment of four bytes above 127 that marks the file as binary.
bool PdfWriter::WriteHeader()
{
    int major = doc_->getPDFMajorVersion();
    int minor = doc_->getPDFMinorVersion();
    if (major < 1 || major > 9 || minor < 0 || minor > 9) {
        major = 1;
        minor = 4;
    }
    if (settings_ && settings_->writeXRefStream && major == 1 && minor < 5) {
        minor = 5;
    }
    Print("%%PDF-%d.%d%c%%", major, minor, '\n');
    const unsigned char binary[4] = {0xE2, 0xE3, 0xCF, 0xD3};
    Put(binary, 4);
    Print("%c", '\n');
    return !writeFailed_;
}

// Every object number in order; false when stopped by a progress answer or when writing failed.
bool PdfWriter::WriteBody()
{
    for (int n = 1; n <= last_; ++n) {
        if (StopDue(n) || !ReportProgress(n)) {
            return false;
        }
        if (compressedIndex_.count(n)) {
            continue; // packed into its object stream, which is written under its own number
        }
        if (settings_ && settings_->activity) {
            settings_->activity->Set("Writing object", n);
        }
        const bool written = packed_.count(n) ? WriteObjectStream(n) : WriteNumber(n);
        if (!written || writeFailed_) {
            return false;
        }
    }
    return true;
}

bool PdfWriter::WriteNumber(int n)
{
    const int gen = GenerationOf(n);
    switch (Status(n)) {
    case kStatusCopy:
        if (n == sourceEncryptNum_ || n == encryptNum_) {
            return true; // the source's security dictionary has no place in the output
        }
        return WriteCopied(n, gen);
    case kStatusEdited:
        return WriteEdited(n, gen);
    case kStatusCallback:
        return WriteByCallback(n, gen);
    default:
        return true; // removed or duplicate: a free entry
    }
}

bool PdfWriter::WriteCopied(int n, int gen)
{
    Object obj = FetchSource(n, gen);
    if (obj.isNull() || obj.isNone()) {
        ReportUnreadable(n, gen);
        return true;
    }
    offsets_[n] = ftello(file_);
    Print("%d %d obj%c", n, gen, '\n');
    if (objectCallback_) {
        objectCallback_(&obj, n);
    }
    encryptStrings_ = true;
    WriteValue(&obj, n, gen, 0);
    Print("%cendobj%c", '\n', '\n');
    return !writeFailed_;
}

bool PdfWriter::WriteEdited(int n, int gen)
{
    ObjectEntry &entry = Entry(n);
    if (entry.edited.isNone()) {
        return true;
    }
    offsets_[n] = ftello(file_);
    Print("%d %d obj%c", n, gen, '\n');
    if (objectCallback_) {
        objectCallback_(&entry.edited, n);
    }
    // Strings of the Encrypt dictionary are never encrypted.
    encryptStrings_ = n != encryptNum_;
    WriteValue(&entry.edited, n, gen, 0);
    encryptStrings_ = true;
    Print("%cendobj%c", '\n', '\n');
    return !writeFailed_;
}

// An object written by its callback (a re-encoded image). When the callback fails, or when the
// result grew and growth is to be prevented (unless its soft mask has a Matte array), the file is
// cut back to where the object began and the original is written there instead.
bool PdfWriter::WriteByCallback(int n, int gen)
{
    ObjectEntry &entry = Entry(n);
    Object original = FetchSource(n, gen);
    long long originalLength = -1;
    bool matte = false;
    if (original.isStream()) {
        Dict *dict = original.streamGetDict();
        Object length = ResolveLength(dict);
        if (length.isInt()) {
            originalLength = length.getInt();
        } else if (length.isInt64()) {
            originalLength = length.getInt64();
        }
        const Object &smaskRef = dict->lookupNF("SMask");
        Object smask = smaskRef.isRef() ? FetchSource(smaskRef.getRefNum(), smaskRef.getRefGen()) : smaskRef.copy();
        if (smask.isStream()) {
            Object m = smask.streamGetDict()->lookupNF("Matte").copy();
            matte = m.isArray();
        }
    }
    if (std::fflush(file_) != 0) {
        NoteWriteFailure();
        return false;
    }
    const long long position = ftello(file_);
    offsets_[n] = position;
    int written = -1;
    if (entry.callback) {
        encryptStrings_ = true;
        written = entry.callback(this, n, gen, entry.callbackData);
    }
    if (std::ferror(file_)) {
        NoteWriteFailure();
        return false;
    }
    const bool grew = settings_ && settings_->preventGrowth && !matte && written > originalLength;
    if (written >= 1 && !grew) {
        if (fseeko(file_, 0, SEEK_END) != 0) {
            NoteWriteFailure();
        }
        return !writeFailed_;
    }
    if (std::fflush(file_) != 0 || fseeko(file_, position, SEEK_SET) != 0 || ftruncate(fileno(file_), position) != 0) {
        NoteWriteFailure();
        return false;
    }
    if (original.isNull() || original.isNone()) {
        offsets_[n] = 0;
        ReportUnreadable(n, gen);
        return true;
    }
    encryptStrings_ = true;
    return WriteOriginal(original, n, gen, originalLength);
}

// ---------------------------------------------------------------------------------------------
// Cross-reference section

bool PdfWriter::WriteXRef()
{
    const long long start = ftello(file_);
    Dict *trailer = Trailer();
    GetFileID(trailer);
    for (const char *key : {"Prev", "XRefStm", "Type", "DecodeParms", "Filter", "Index", "W", "Length"}) {
        DictRemoveKeepOrder(trailer, key);
    }
    if (!encrypting_) {
        DictRemoveKeepOrder(trailer, "Encrypt");
    }
    for (int i = 0; i < trailer->getLength(); ++i) {
        if (trailer->getValNF(i).isRef()) {
            NoteReferenced(trailer->getValNF(i).getRefNum()); // the trailer is written after the entries
        }
    }
    // A stale /Size or an /Encrypt of the source are replaced below or above.
    encryptStrings_ = false;
    const bool ok =
        settings_ && settings_->writeXRefStream ? WriteXRefStream(trailer, start) : WriteXRefTable(trailer, start);
    encryptStrings_ = true;
    if (!ok) {
        return false;
    }
    Print("%cstartxref%c%lld%c", '\n', '\n', start, '\n');
    Put("%%EOF");
    return !writeFailed_;
}

void PdfWriter::NoteReferenced(int num)
{
    if (num >= 0 && static_cast<size_t>(num) < referenced_.size()) {
        referenced_[static_cast<size_t>(num)] = true;
    }
}

// The subsections of a cross-reference section: every number from 0 to top, less each run of at
// least kShortestGap free numbers that nothing written refers to (a reader takes a number no
// subsection lists as free, but some warn when a reference leads there), a run at the end
// included. Shorter runs stay as free entries, so a section whose free numbers are scattered
// keeps its one subsection.
std::vector<PdfWriter::Subsection> PdfWriter::Subsections(int top) const
{
    std::vector<Subsection> sections{{0, 1}};
    for (int n = 1; n <= top;) {
        int end = n; // the first number from n on that is listed anyway, or top + 1
        while (end <= top && offsets_[end] < 1 && !referenced_[static_cast<size_t>(end)]) {
            ++end;
        }
        if (end - n < kShortestGap) {
            sections.back().count = std::min(end, top) + 1 - sections.back().first;
        } else if (end <= top) {
            sections.push_back({end, 1});
        }
        n = end + 1;
    }
    return sections;
}

// A free entry names the next free number the section lists, so that the listed free numbers chain
// in order and the last one ends the chain with 0. `at` is the subsection the search is in: asked
// in increasing order, the search goes on from where the previous one ended and the whole section
// is looked at once.
int PdfWriter::NextListedFree(const std::vector<Subsection> &sections, size_t *at, int after) const
{
    for (int k = after + 1; *at < sections.size(); ++*at) {
        const Subsection &s = sections[*at];
        for (k = std::max(k, s.first); k < s.first + s.count; ++k) {
            if (offsets_[k] < 1) {
                return k;
            }
        }
    }
    return 0;
}

bool PdfWriter::WriteXRefTable(Dict *trailer, long long start)
{
    Print("xref%c", '\n');
    const std::vector<Subsection> sections = Subsections(last_);
    size_t at = 0;
    long long step = 0;
    for (const Subsection &s : sections) {
        Print("%d %d%c", s.first, s.count, '\n');
        for (int n = s.first; n < s.first + s.count; ++n) {
            if (StopDue(++step)) {
                return false;
            }
            if (n == 0) {
                Print("%010d %05d f %c", 0, 65535, '\n');
            } else if (offsets_[n] < 1) {
                Print("%010d %05ld f %c", NextListedFree(sections, &at, n), 65535L, '\n');
            } else {
                const int gen = GenerationOf(n);
                Print("%010lld %05d n %c", offsets_[n], gen >= 65535 || gen < 0 ? 0 : gen, '\n');
            }
        }
    }
    // The size is one past the last number listed: a run of free numbers cut off the end goes with
    // it (a size beyond the last listed number reads as a damaged table to some readers).
    DictSetKeepOrder(trailer, "Size", Object(sections.back().first + sections.back().count));
    Print("trailer%c", '\n');
    WriteDict(trailer, 0, 0, 0);
    return !writeFailed_;
}

// The number of the cross-reference stream: the one after the last object, or, when that would
// pass the limit, the highest number the output leaves free. -1 when there is none.
int PdfWriter::XRefStreamNumber() const
{
    if (last_ < kMaxObjectNumber) {
        return last_ + 1;
    }
    for (int n = last_; n > 0; --n) {
        if (offsets_[n] < 1 && !compressedIndex_.count(n)) {
            return n;
        }
    }
    return -1;
}

bool PdfWriter::WriteXRefStream(Dict *trailer, long long start)
{
    const int self = XRefStreamNumber();
    if (self < 0) {
        writeError_ = "the document has too many objects";
        return false;
    }
    const int top = std::max(last_, self); // the highest number there is
    offsets_[self] = start;
    // The same subsections as a classic table, named by /Index.
    const std::vector<Subsection> sections = Subsections(top);

    // The three fields of the entry of a listed number; `at` walks the chain of free entries.
    auto fields = [&](int n, size_t *at) -> std::array<unsigned long long, 3> {
        if (n == 0) {
            return {0, 0, 0};
        }
        auto kept = compressedIndex_.find(n);
        if (kept != compressedIndex_.end()) {
            return {2, static_cast<unsigned long long>(offsets_[n]), static_cast<unsigned long long>(kept->second)};
        }
        if (offsets_[n] < 1) {
            return {0, static_cast<unsigned long long>(NextListedFree(sections, at, n)), 255};
        }
        const int gen = n == self ? 0 : GenerationOf(n);
        return {1, static_cast<unsigned long long>(offsets_[n]),
                gen >= 65535 || gen < 0 ? 0 : static_cast<unsigned long long>(gen)};
    };

    // Each field is as wide as its largest value needs (free entries carry 255).
    unsigned long long widest2 = 0;
    unsigned long long widest3 = 255;
    size_t listed = 0;
    long long step = 0;
    size_t at = 0;
    for (const Subsection &s : sections) {
        for (int n = s.first; n < s.first + s.count; ++n) {
            if (StopDue(++step)) {
                return false;
            }
            const auto f = fields(n, &at);
            widest2 = std::max(widest2, f[1]);
            widest3 = std::max(widest3, f[2]);
        }
        listed += static_cast<size_t>(s.count);
    }
    auto bytesFor = [](unsigned long long v) {
        int b = 1;
        while (b < 8 && (v >> (8 * b)) != 0) {
            ++b;
        }
        return b;
    };
    const int widths[3] = {1, bytesFor(widest2), bytesFor(widest3)};

    std::vector<unsigned char> data;
    data.reserve(listed * static_cast<size_t>(widths[0] + widths[1] + widths[2]));
    at = 0;
    for (const Subsection &s : sections) {
        for (int n = s.first; n < s.first + s.count; ++n) {
            if (StopDue(++step)) {
                return false;
            }
            const auto f = fields(n, &at);
            for (int i = 0; i < 3; ++i) {
                for (int k = widths[i] - 1; k >= 0; --k) {
                    data.push_back(static_cast<unsigned char>(f[i] >> (8 * k)));
                }
            }
        }
    }

    DictSetKeepOrder(trailer, "Type", Object(objName, "XRef"));
    Object w = MakeDetachedArray();
    for (int width : widths) {
        w.arrayAdd(Object(width));
    }
    DictSetKeepOrder(trailer, "W", std::move(w));
    if (sections.size() > 1) {
        Object index = MakeDetachedArray();
        for (const Subsection &s : sections) {
            index.arrayAdd(Object(s.first));
            index.arrayAdd(Object(s.count));
        }
        DictSetKeepOrder(trailer, "Index", std::move(index));
    }
    DictSetKeepOrder(trailer, "Size", Object(sections.back().first + sections.back().count));

    // Sections of 100 bytes or more are deflated.
    std::vector<unsigned char> out;
    if (data.size() >= 100) {
        if (!DeflateWhole(data.data(), data.size(), 9, &out)) {
            return false;
        }
        DictSetKeepOrder(trailer, "Filter", Object(objName, "FlateDecode"));
    } else {
        out = data;
    }
    DictSetKeepOrder(trailer, "Length", Object(static_cast<int>(out.size())));

    Print("%d %d obj%c", self, 0, '\n');
    WriteDict(trailer, 0, 0, 0);
    Put("\nstream\n");
    Put(out.data(), out.size());
    Put("\nendstream");
    Print("%cendobj", '\n');
    return !writeFailed_;
}

// ---------------------------------------------------------------------------------------------
// Standard security

void PdfWriter::PadPassword(const char *password, unsigned char out[32])
{
    size_t length = password ? std::strlen(password) : 0;
    length = std::min<size_t>(length, 32);
    if (length) {
        std::memcpy(out, password, length);
    }
    std::memcpy(out + length, kPasswordPadding, 32 - length);
}

void PdfWriter::ComputeFileKey(const char *userPassword, const unsigned char o[32], const std::string &fileId,
                               unsigned char key[16])
{
    unsigned char padded[32];
    PadPassword(userPassword, padded);
    const uint32_t p = static_cast<uint32_t>(permissions_);
    const unsigned char pBytes[4] = {static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 8),
                                     static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 24)};
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, padded, 32);
    MD5Update(&context, o, 32);
    MD5Update(&context, pBytes, 4);
    // The whole first identifier, whatever its length.
    MD5Update(&context, reinterpret_cast<const unsigned char *>(fileId.data()), fileId.size());
    unsigned char digest[16];
    MD5Final(digest, &context);
    const int n = std::clamp(keyLengthBytes_, 5, 16);
    if (revision_ >= 3) {
        for (int round = 0; round < 50; ++round) {
            MD5Init(&context);
            MD5Update(&context, digest, static_cast<size_t>(n));
            MD5Final(digest, &context);
        }
    }
    std::memset(key, 0, 16);
    std::memcpy(key, digest, static_cast<size_t>(n));
}

void PdfWriter::ComputeOwnerValue(unsigned char o[32])
{
    const std::string &owner = ownerPassword_.empty() ? userPassword_ : ownerPassword_;
    unsigned char padded[32];
    PadPassword(owner.c_str(), padded);
    unsigned char digest[16];
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, padded, 32);
    MD5Final(digest, &context);
    const int n = revision_ >= 3 ? std::clamp(keyLengthBytes_, 5, 16) : 5;
    if (revision_ >= 3) {
        for (int round = 0; round < 50; ++round) {
            MD5Init(&context);
            MD5Update(&context, digest, static_cast<size_t>(n));
            MD5Final(digest, &context);
        }
    }
    PadPassword(userPassword_.c_str(), o);
    RC4State state;
    RC4Init(&state, digest, static_cast<size_t>(n));
    RC4Apply(&state, o, 32);
    if (revision_ >= 3) {
        unsigned char key[16];
        for (int round = 1; round <= 19; ++round) {
            for (int k = 0; k < n; ++k) {
                key[k] = static_cast<unsigned char>(digest[k] ^ round);
            }
            RC4Init(&state, key, static_cast<size_t>(n));
            RC4Apply(&state, o, 32);
        }
    }
}

void PdfWriter::ComputeUserValue(const unsigned char o[32], const std::string &fileId, unsigned char u[32])
{
    ComputeFileKey(userPassword_.c_str(), o, fileId, fileKey_);
    const int n = std::clamp(keyLengthBytes_, 5, 16);
    RC4State state;
    if (revision_ < 3) {
        std::memcpy(u, kPasswordPadding, 32);
        RC4Init(&state, fileKey_, static_cast<size_t>(n));
        RC4Apply(&state, u, 32);
        return;
    }
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, kPasswordPadding, 32);
    MD5Update(&context, reinterpret_cast<const unsigned char *>(fileId.data()), fileId.size());
    MD5Final(u, &context);
    RC4Init(&state, fileKey_, static_cast<size_t>(n));
    RC4Apply(&state, u, 16);
    unsigned char key[16];
    for (int round = 1; round <= 19; ++round) {
        for (int k = 0; k < n; ++k) {
            key[k] = static_cast<unsigned char>(fileKey_[k] ^ round);
        }
        RC4Init(&state, key, static_cast<size_t>(n));
        RC4Apply(&state, u, 16);
    }
    std::memcpy(u + 16, kPasswordPadding, 16);
}

void PdfWriter::InitObjectKeyWithGen(int objNum, int objGen)
{
    const int n = std::clamp(keyLengthBytes_, 5, 16);
    unsigned char input[21];
    std::memcpy(input, fileKey_, static_cast<size_t>(n));
    input[n] = static_cast<unsigned char>(objNum);
    input[n + 1] = static_cast<unsigned char>(objNum >> 8);
    input[n + 2] = static_cast<unsigned char>(objNum >> 16);
    input[n + 3] = static_cast<unsigned char>(objGen);
    input[n + 4] = static_cast<unsigned char>(objGen >> 8);
    const auto digest = MD5Digest(input, static_cast<size_t>(n) + 5);
    RC4Init(&rc4_, digest.data(), static_cast<size_t>(std::min(n + 5, 16)));
}

void PdfWriter::InitObjectKey(int objNum)
{
    // The generation the object's entry holds (GenerationOf without the source's fallback).
    const ObjectEntry *entry = FindEntry(objNum);
    const ImageUsageTable *listed = entry ? nullptr : Listed(objNum);
    const int generation = entry ? entry->generation : listed && listed->InUse(objNum) ? listed->Generation(objNum) : 0;
    InitObjectKeyWithGen(objNum, generation);
}

void PdfWriter::RC4Crypt(unsigned char *buffer, size_t length) { RC4Apply(&rc4_, buffer, length); }

void PdfWriter::EncryptForObject(int objNum, unsigned char *buffer, size_t length)
{
    InitObjectKey(objNum);
    RC4Apply(&rc4_, buffer, length);
}

namespace {

std::atomic<FileIdClock> fileIdClock{nullptr};

} // namespace

void SetFileIdClock(FileIdClock clock) { fileIdClock = clock; }

std::string PdfWriter::MakeFileID() const
{
    const FileIdClock clock = fileIdClock;
    const std::time_t now = clock ? clock() : std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char *>(stamp), std::strlen(stamp));
    MD5Update(&context, reinterpret_cast<const unsigned char *>(kIdentification), std::strlen(kIdentification));
    if (doc_ && doc_->getFileName()) {
        const std::string &name = doc_->getFileName()->toStr();
        MD5Update(&context, reinterpret_cast<const unsigned char *>(name.data()), name.size());
    }
    const auto digest = MD5FinalDigest(&context);
    return std::string(reinterpret_cast<const char *>(digest.data()), digest.size());
}

std::string PdfWriter::GetFileID(Dict *trailer)
{
    const std::string fresh = MakeFileID();
    std::string first = fresh;
    Object ids = trailer->lookupNF("ID").copy();
    if (ids.isArray() && ids.arrayGetLength() > 0) {
        const Object &head = ids.arrayGetNF(0);
        if (head.isString()) {
            first = head.getString()->toStr();
        } else if (head.isHexString()) {
            first = head.getHexString()->toStr();
        }
    }
    Object array = MakeDetachedArray();
    array.arrayAdd(Object(objHexString, new GooString(first)));
    array.arrayAdd(Object(objHexString, new GooString(fresh)));
    DictSetKeepOrder(trailer, "ID", std::move(array));
    return first;
}

void PdfWriter::SetupStandardSecurity(uint32_t permissions, int keyLengthBits, const char *ownerPassword,
                                      const char *userPassword)
{
    encrypting_ = true;
    ownerPassword_ = ownerPassword ? ownerPassword : "";
    userPassword_ = userPassword ? userPassword : "";
    keyLengthBits_ = keyLengthBits;
    keyLengthBytes_ = std::clamp(keyLengthBits / 8, 5, 16);
    if (keyLengthBytes_ == 5) {
        version_ = 1;
        revision_ = 2;
        keyLengthBits_ = 40;
        permissions_ = static_cast<int32_t>(permissions | 0xC0u);
    } else {
        version_ = 2;
        revision_ = 3;
        keyLengthBits_ = keyLengthBytes_ * 8;
        permissions_ = static_cast<int32_t>(permissions | 0xFFFFF0C0u);
    }

    Dict *trailer = Trailer();
    std::string fileId;
    Object ids = trailer->lookupNF("ID").copy();
    if (ids.isArray() && ids.arrayGetLength() > 0 &&
        (ids.arrayGetNF(0).isString() || ids.arrayGetNF(0).isHexString())) {
        const Object &head = ids.arrayGetNF(0);
        fileId = head.isString() ? head.getString()->toStr() : head.getHexString()->toStr();
    } else {
        fileId = GetFileID(trailer);
    }

    unsigned char o[32];
    unsigned char u[32];
    ComputeOwnerValue(o);
    ComputeUserValue(o, fileId, u);

    Object encrypt = MakeDetachedDict();
    encrypt.dictAdd("Filter", Object(objName, "Standard"));
    encrypt.dictAdd("V", Object(version_));
    encrypt.dictAdd("R", Object(revision_));
    encrypt.dictAdd("P", Object(static_cast<int>(permissions_)));
    encrypt.dictAdd("Length", Object(keyLengthBits_));
    encrypt.dictAdd("O", Object(new GooString(reinterpret_cast<const char *>(o), 32)));
    encrypt.dictAdd("U", Object(new GooString(reinterpret_cast<const char *>(u), 32)));

    int num = NewObjectNumber();
    if (num < 0) {
        num = table_.empty() ? 1 : table_.rbegin()->first + 1;
    }
    encryptNum_ = num;
    ObjectEntry &entry = Entry(num);
    entry.generation = 0;
    entry.status = kStatusEdited;
    entry.edited = std::move(encrypt);

    DictSetKeepOrder(trailer, "Encrypt", Object(Ref{num, 0}));
}
