#include "engine/Rewrite.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <poppler/Array.h>
#include <poppler/Catalog.h>
#include <poppler/Dict.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include "engine/EngineLog.h"
#include "engine/imaging/DecodeBudget.h"
#include "engine/imaging/ImageObjectWriter.h"
#include "engine/imaging/ImagePipeline.h"
#include "engine/pdflib/ObjectEdit.h"
#include "engine/pdflib/ReadStop.h"
#include "engine/scan/ImageUsage.h"
#include "engine/writer/MD5.h"
#include "engine/writer/PdfWriter.h"

namespace {

// Upper bound of decoded bytes hashed for one stream when comparing images or colour spaces; an
// image larger than this is never merged.
constexpr long long kMaxDigestBytes = 1LL << 31;
// Nesting depth up to which colour spaces and other values are compared by content.
constexpr int kMaxKeyDepth = 32;
// Number of values up to which a value is described for that comparison.
constexpr long long kMaxKeyNodes = 100000;
// The rewrite's work is counted in bytes (EngineSettings.h): an image digested or rebuilt costs its
// decoded data, the writer's copy of the file costs the file's size, and going through one object
// costs kObjectWork.

const char *const kBase14TrueTypeNames[] = {
    "Courier",          "Courier-Bold",      "Courier-BoldOblique",   "Courier-Oblique", "Helvetica",
    "Helvetica-Bold",   "Helvetica-Oblique", "Helvetica-BoldOblique", "Times-Roman",     "Times-Bold",
    "Times-BoldItalic", "Times-Italic",      "ZapfDingbats",
};

bool IsStandardFontName(const char *name)
{
    for (const char *n : kBase14TrueTypeNames) {
        if (std::strcmp(n, name) == 0)
            return true;
    }
    return false;
}

std::string HexDigest(const std::array<unsigned char, 16> &digest)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string NumberText(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
    return buffer;
}

struct KeyState {
    std::vector<int> path; // references being described, to end cycles
    long long budget = kMaxKeyNodes;
    ReadStop *stop = nullptr; // ends the reading of streams' data
};

// A text no other value gets, so that nothing is merged on it.
std::string Unmatched(const char *why)
{
    static std::atomic<unsigned long long> unique{0};
    return "!" + std::string(why) + std::to_string(++unique);
}

void AppendKey(const Object &value, SafeFetcher *fetcher, int depth, KeyState *state, std::string *out)
{
    if (depth > kMaxKeyDepth || --state->budget < 0) {
        *out += Unmatched("limit"); // too large to describe
        return;
    }
    switch (value.getType()) {
    case objBool:
        *out += value.getBool() ? "T" : "F";
        return;
    case objInt:
    case objReal:
    case objInt64:
        *out += "N" + NumberText(value.getNum());
        return;
    case objString: {
        *out += "S";
        const GooString *s = value.getString();
        *out += std::to_string(s->getLength()) + ":";
        out->append(s->c_str(), static_cast<size_t>(s->getLength()));
        return;
    }
    case objHexString: {
        *out += "S";
        const GooString *s = value.getString();
        *out += std::to_string(s->getLength()) + ":";
        out->append(s->c_str(), static_cast<size_t>(s->getLength()));
        return;
    }
    case objName:
        *out += "/";
        *out += value.getName();
        *out += " ";
        return;
    case objNull:
    case objNone:
        *out += "null ";
        return;
    case objArray: {
        *out += "[";
        for (int i = 0; i < value.arrayGetLength(); ++i)
            AppendKey(value.arrayGetNF(i), fetcher, depth + 1, state, out);
        *out += "]";
        return;
    }
    case objDict:
    case objStream: {
        Dict *dict = value.isDict() ? value.getDict() : value.streamGetDict();
        std::vector<std::pair<std::string, int>> keys;
        for (int i = 0; i < dict->getLength(); ++i)
            keys.emplace_back(dict->getKey(i), i);
        std::sort(keys.begin(), keys.end());
        *out += "<<";
        for (const auto &[key, index] : keys) {
            if (value.isStream() && (key == "Length" || key == "Filter" || key == "DecodeParms"))
                continue;
            *out += "/" + key + " ";
            AppendKey(dict->getValNF(index), fetcher, depth + 1, state, out);
        }
        *out += ">>";
        if (value.isStream()) {
            // Data that declares more memory than the library may be given is never decoded; what
            // it declares is held from the budget while it is.
            const DeclaredMemory memory = Jbig2Memory(value.getStream(), state->stop);
            std::optional<DecodingReservation> held;
            if (!memory.Exceeds())
                held.emplace(memory.bytes, true);
            std::array<unsigned char, 16> digest{};
            if (!held)
                *out += Unmatched("declared");
            else if (ComputeStreamDigest(value.getStream(), kMaxDigestBytes, digest.data(), state->stop))
                *out += "D" + HexDigest(digest);
            else
                *out += "!stream";
        }
        return;
    }
    case objRef: {
        int num = value.getRefNum();
        if (std::find(state->path.begin(), state->path.end(), num) != state->path.end()) {
            // A reference back into the value being described: describe it by identity.
            *out += "R" + std::to_string(num) + " ";
            return;
        }
        Object target = fetcher->Fetch(num, value.getRefGen());
        state->path.push_back(num);
        AppendKey(target, fetcher, depth + 1, state, out);
        state->path.pop_back();
        return;
    }
    default:
        *out += "?";
        return;
    }
}

// Pushes the direct members of an array, a dictionary or a stream's dictionary onto a work list,
// leaving out the dictionary entries whose key `skip` names.
template <class Skip>
void PushMembers(const Object &value, std::vector<Object> *work, Skip skip)
{
    if (value.isArray()) {
        for (int i = 0; i < value.arrayGetLength(); ++i)
            work->push_back(value.arrayGetNF(i).copy());
    } else if (value.isDict() || value.isStream()) {
        Dict *dict = value.isDict() ? value.getDict() : value.streamGetDict();
        for (int i = 0; i < dict->getLength(); ++i) {
            if (!skip(dict->getKey(i)))
                work->push_back(dict->getValNF(i).copy());
        }
    }
}

// Decoded bytes of an image's data, from what the scan found of it.
double ImageBytes(const ImageUsage &usage)
{
    return static_cast<double>(std::max(usage.width, 0)) * std::max(usage.height, 0) * std::max(usage.components, 1) *
           std::max(usage.bitsPerComponent, 1) / 8;
}

// The progress of the writer's phase while the rewrite prepares the writing. The phase's fraction
// runs from 0 to 1 over the object pass, the duplicate search and the writing: each step of the
// rewrite, as it begins, takes the part of what is left of the phase that its work has in the
// work still to do, as far as it is known then; the writer has the rest. Reports follow the
// writer's steps.
class PhaseShares {
public:
    explicit PhaseShares(StatusCallbacks *callbacks) : ask_(callbacks) {}
    // A step of `work` begins, with `rest` expected after it.
    void Begin(double work, double rest)
    {
        if (!begun_) { // the whole phase's work, as far as it is known now, sets the reports' step
            steps_ = ProgressSteps(WritePhaseStep(work + std::max(rest, 0.0)), 0.0, kWritePhaseDecimals);
            begun_ = true;
        }
        start_ += span_;
        work_ = work;
        span_ = work > 0 ? (1.0 - start_) * work / (work + std::max(rest, 0.0)) : 0.0;
    }
    // `done` of the step's work is done.
    void Done(double done)
    {
        if (work_ > 0 && !stopped_ && !steps_.Reach(ask_, start_ + span_ * std::min(done / work_, 1.0)))
            stopped_ = true;
    }
    // Where the steps end and the writer begins.
    double Reached() const { return start_ + span_; }
    // The caller answered a report with a stop.
    bool Stopped() const { return stopped_; }

private:
    CallbackAnswers ask_;
    ProgressSteps steps_{WritePhaseStep(0), 0.0, kWritePhaseDecimals};
    bool begun_ = false;
    double start_ = 0.0;
    double span_ = 0.0;
    double work_ = 0.0;
    bool stopped_ = false;
};

class Rewriter {
public:
    Rewriter(PDFDoc *doc, EngineSettings *settings, PdfWriter *writer)
        : doc_(doc), xref_(doc->getXRef()), settings_(settings), writer_(writer), fetcher_(*writer->Fetcher()),
          usage_(settings->imageUsage), count_(settings->imageUsage ? settings->imageUsage->Count() : 0),
          stop_(settings->stop), progress_(settings->callbacks)
    {}

    void ObjectPass();
    bool FindDuplicates();
    void CleanCatalog();
    void CleanPages();
    bool RemovePageToolData(Dict *page);
    bool RemovePieceInfo(Dict *page, Dict *resources);
    bool RemoveFormPieceInfo(Dict *resources);
    bool RemoveThumbnail(Dict *page);
    void RemoveFontPrograms(Dict *resources);
    void RemoveFontProgram(const Object &fontRef);
    void RequirePageContents();
    void RepairPageTree();
    // An object of its own for a dictionary of the page tree that the file holds directly, with
    // /Parent set to `parent` when that is a reference; its reference, or an invalid one when no
    // object number is left.
    Ref OwnObject(const Object &dict, const Object &parent);
    // Gives every dictionary that a node's Kids holds directly (a page, or a node) an object of its
    // own whose /Parent is the node, and names it in Kids by reference: the library takes no such
    // kid for a page (and stops looking for pages there), other readers make it indirect
    // themselves. Answers the node's Kids as the output holds them.
    Object IndirectKids(const Ref &node, Object kids);
    void CorrectPageCounts();
    void RemoveUnreachableMarked();
    bool PointTrailerAtCatalog();
    int LastAfterMessage() const { return lastAfterMessage_; }
    // The images the image writer rebuilds, in the order the writer writes them.
    std::vector<ImageTask> RebuiltImages() const;
    // What making each of them costs the writer (PdfWriter::WeighObjects).
    std::map<int, double> RebuiltImageWork() const;
    // Lets the image writer take what the pipeline's workers made of those images.
    void UsePipeline(ImagePipeline *pipeline);
    // Lets the duplicate search have its digests made by the pipeline's workers.
    void DigestWith(ImagePipeline *pipeline) { digester_ = pipeline; }
    // The writer's phase, as far as the passes took it.
    const PhaseShares &Progress() const { return progress_; }

private:
    bool Verbose() const { return settings_->verbose && settings_->callbacks; }
    bool HasCallbacks() const { return settings_->callbacks != nullptr; }
    void AfterMessage()
    {
        StatusCallbacks *cb = settings_->callbacks;
        if (cb && cb->afterMessage)
            lastAfterMessage_ = cb->afterMessage(cb->context);
    }
    void Info(const char *format, const char *field = nullptr, long long value = 0, const char *field2 = nullptr,
              long long value2 = 0)
    {
        EngineRecord record(ALF_LEVEL_INFORMATION, format);
        if (field)
            record.Int(field, value);
        if (field2)
            record.Int(field2, value2);
        record.Send();
    }
    int Generation(int num) const
    {
        if (num > 0 && num < count_)
            return usage_->Generation(num);
        const ObjectEntry *entry = writer_->FindEntry(num);
        return entry ? entry->generation : 0;
    }
    Object Fetch(const Ref &ref) { return fetcher_.Fetch(ref.num, ref.gen); }
    // Page i as the library finds it: in the page tree, or, where the tree does not lead to it, in
    // a linearized file's hint tables (the scan draws the same pages).
    Page *LibraryPage(int i)
    {
        Page *page = doc_->getCatalog()->getPage(i);
        return page ? page : doc_->getPage(i);
    }
    // The object as the output will hold it: its edited copy when it has one, else the source's.
    Object Current(const Ref &ref)
    {
        const ObjectEntry *entry = writer_->FindEntry(ref.num);
        return entry && entry->status == kStatusEdited ? entry->edited.copy() : Fetch(ref);
    }
    Object Resolved(const Object &value) { return value.isRef() ? Current(value.getRef()) : value.copy(); }

    // The record of an image or mask the scan found (only such numbers are asked for).
    const ImageUsage &Usage(int num) const { return *usage_->Record(num); }
    // In a loop over entries or objects: asks the stop every 1024 steps; true once stopped.
    bool StopDue(long long step) const
    {
        if (!stop_)
            return false;
        return (step & 1023) == 0 ? stop_->Check() : stop_->Requested();
    }
    // Removal that is certain: the source's object and cross-reference streams (its free entries
    // are removed by the writer, PdfWriter.h).
    void RemoveNow(int num)
    {
        if (num <= 0)
            return;
        ObjectEntry &entry = writer_->Entry(num);
        entry.status = kStatusRemoved;
    }
    // Removal that depends on nothing live still referring to the object (decided at the end), so
    // that data pointing back at pages, fonts or images never takes them along.
    void Mark(const Object &value, const char *skip1 = nullptr, const char *skip2 = nullptr)
    {
        MarkReferencedObjects(value, &fetcher_, &marked_, skip1, skip2, stop_);
    }
    void MarkOne(int num)
    {
        if (num > 0)
            marked_.insert(num);
    }
    // The object's own editable copy, registered as edited; null when the object is removed,
    // rebuilt or merged, which an edit must never undo.
    Object *Editable(int num, int gen);
    int Canonical(int num) const
    {
        for (int guard = 0; guard < 64; ++guard) {
            const ObjectEntry *entry = writer_->FindEntry(num);
            if (!entry || entry->status != kStatusDuplicate)
                return num;
            num = entry->originalNum;
        }
        return num;
    }
    // The bytes of decoded data an image's digest covers; 0 when it has none (also when decoding
    // it declares more memory than the budget, DecodeBudget.h).
    static long long DigestBytes(const ImageDictInfo &info, const DeclaredMemory &declared);
    std::string ImageAppearance(int num, const Object &image, const ImageDictInfo &info);
    void PrepareDigests(const std::vector<int> &images, const std::set<int> &likelyCopies);
    // The writer's work: every object and the file's data, and the images it rebuilds but those
    // left out.
    double WriteWork(const std::set<int> &leftOut) const;
    bool DuplicateRound(const std::vector<int> &candidates);
    void DecideImage(int n);
    void RemoveSourceStructureStream(int n);

    PDFDoc *doc_;
    XRef *xref_;
    EngineSettings *settings_;
    PdfWriter *writer_;
    SafeFetcher &fetcher_; // the writer's checked fetcher: each object is checked once for the whole job
    ImageUsageTable *usage_;
    int count_;
    ReadStop *stop_;
    std::vector<int> images_;
    std::set<int> marked_;
    std::set<int> heldDirectly_; // objects made for dictionaries of the page tree held directly
    int lastAfterMessage_ = 0;
    ImagePipeline *digester_ = nullptr;
    std::map<int, std::array<unsigned char, 16>> digests_; // made ahead by the workers
    PhaseShares progress_;
};

Object *Rewriter::Editable(int num, int gen)
{
    if (num <= 0 || (!writer_->FindEntry(num) && writer_->Status(num) == kStatusRemoved))
        return nullptr; // free in the source
    ObjectEntry &entry = writer_->Entry(num);
    if (entry.status == kStatusEdited)
        return &entry.edited;
    if (entry.status != kStatusCopy)
        return nullptr;
    Object fetched = fetcher_.Fetch(num, gen);
    if (fetched.isNull() || fetched.isNone())
        return nullptr;
    // A fetched stream is a fresh object of its own; other values may share their dictionary with
    // the library's cache and are copied before any change.
    entry.edited = fetched.isStream() ? std::move(fetched) : fetched.deepCopy();
    entry.generation = gen;
    entry.status = kStatusEdited;
    return &entry.edited;
}

void Rewriter::ObjectPass()
{
    if (!usage_)
        return;
    // Every image the scan found is digested or rebuilt after the pass, or both.
    double images = 0;
    for (const auto &[n, r] : usage_->All()) {
        if (n > 0 && r.inUse && r.recorded && !r.kept)
            images += ImageBytes(r);
    }
    progress_.Begin(count_ * kObjectWork, WriteWork({}) + images);
    for (int n = 1; n < count_; ++n) {
        if (StopDue(n))
            return;
        progress_.Done(n * kObjectWork);
        if (!usage_->InUse(n)) {
            // Free in the source: the writer leaves it free (PdfWriter.h), with no entry of its own.
            Info("Removing unused obj %[obj_num]", "obj_num", n);
            AfterMessage();
            continue;
        }
        const ImageUsage *r = usage_->Find(n);
        if (r && r->recorded && !r->kept)
            DecideImage(n);
        else
            RemoveSourceStructureStream(n);
    }
}

void Rewriter::RemoveSourceStructureStream(int n)
{
    // Object and cross-reference streams can only be uncompressed entries.
    const int generation = usage_->Generation(n);
    if (GetEntryKind(xref_, n) != EntryKind::Uncompressed)
        return;
    bool isStream = false;
    std::string type;
    if (!fetcher_.StreamType(n, generation, &isStream, &type)) {
        Object obj = fetcher_.Fetch(n, generation);
        isStream = obj.isStream();
        Object typeObj = isStream ? obj.streamGetDict()->lookup("Type") : Object(objNull);
        type = typeObj.isName() ? typeObj.getName() : "";
    }
    if (isStream && (type == "XRef" || (type == "ObjStm" && !settings_->writeXRefStream))) {
        Info("Removing ObjStm obj %[obj_num]", "obj_num", n);
        RemoveNow(n);
        AfterMessage();
    }
}

long long Rewriter::DigestBytes(const ImageDictInfo &info, const DeclaredMemory &declared)
{
    // Data the library would need more memory for than it may be given is never decoded.
    if (declared.Exceeds())
        return 0;
    long long width = info.width, height = info.height;
    int components = info.imageMask ? 1 : std::max(1, info.components);
    int bits = info.imageMask ? 1 : info.bits;
    if (width <= 0 || height <= 0 || bits <= 0 || bits > 16)
        return 0;
    long long rowBytes = (width * components * bits + 7) / 8;
    if (rowBytes <= 0 || height > kMaxDigestBytes / rowBytes)
        return 0;
    return rowBytes * height;
}

double Rewriter::WriteWork(const std::set<int> &leftOut) const
{
    BaseStream *file = doc_->getBaseStream();
    double work = count_ * kObjectWork + (file ? static_cast<double>(file->getLength()) : 0.0);
    for (const ImageTask &task : RebuiltImages()) {
        if (!leftOut.count(task.num))
            work += ImageBytes(task.usage);
    }
    return work;
}

// Has the workers digest the images at the same time, ahead of the search that compares them in
// order. A digest counts only when the worker's document found the image's data where the
// writer's document finds it (a damaged file may read differently); the search digests the others
// itself.
void Rewriter::PrepareDigests(const std::vector<int> &images, const std::set<int> &likelyCopies)
{
    if (!digester_ || images.size() < 2)
        return;
    std::vector<DigestRequest> requests;
    long long step = 0;
    progress_.Begin(static_cast<double>(images.size()) * kObjectWork, WriteWork(likelyCopies));
    for (int n : images) {
        if (StopDue(step++))
            return;
        progress_.Done(static_cast<double>(step) * kObjectWork);
        Object obj = fetcher_.Fetch(n, Generation(n));
        ImageDictInfo info;
        if (!ReadImageDict(obj, &info))
            continue;
        const DeclaredMemory declared = DecodingMemory(obj, info, stop_);
        if (const long long bytes = DigestBytes(info, declared))
            requests.push_back({n, Generation(n), bytes, declared.bytes});
    }
    // The digests are a step of the phase; the images they will find to be copies are not written.
    double bytes = 0;
    for (const DigestRequest &request : requests)
        bytes += static_cast<double>(request.maxBytes);
    progress_.Begin(bytes, WriteWork(likelyCopies));
    const std::vector<ImageDigest> digests =
        digester_->Digests(requests, &fetcher_, [this](long long done) { progress_.Done(static_cast<double>(done)); });
    for (size_t i = 0; i < requests.size(); ++i) {
        const ImageDigest &d = digests[i];
        if (!d.ok)
            continue;
        Object obj = fetcher_.Fetch(requests[i].num, requests[i].gen);
        BaseStream *base = obj.isStream() ? obj.getStream()->getBaseStream() : nullptr;
        if (base && static_cast<long long>(base->getStart()) == d.sourceStart &&
            static_cast<long long>(base->getLength()) == d.sourceLength)
            std::copy(d.md5, d.md5 + 16, digests_[requests[i].num].begin());
    }
}

std::string Rewriter::ImageAppearance(int num, const Object &image, const ImageDictInfo &info)
{
    Dict *dict = image.streamGetDict();
    const DeclaredMemory declared = DecodingMemory(image, info, stop_);
    const long long bytes = DigestBytes(info, declared);
    if (bytes == 0)
        return {};
    std::array<unsigned char, 16> digest{};
    if (const auto made = digests_.find(num); made != digests_.end()) {
        digest = made->second;
    } else {
        const DecodingReservation reservation(declared.bytes, true);
        if (!ComputeStreamDigest(image.getStream(), bytes, digest.data(), stop_))
            return {};
    }
    long long width = info.width, height = info.height;
    int bits = info.imageMask ? 1 : info.bits;

    std::string key = HexDigest(digest);
    key += " " + std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(bits);
    key += info.imageMask ? " mask" : " image";
    KeyState state;
    state.stop = stop_;
    state.path.push_back(num);
    for (const char *name : {"ColorSpace", "Decode", "Intent", "Interpolate", "ImageMask"}) {
        key += std::string(" ") + name + "=";
        AppendKey(dict->lookupNF(name), &fetcher_, 0, &state, &key);
    }
    for (const char *name : {"Mask", "SMask"}) {
        key += std::string(" ") + name + "=";
        const Object &mask = dict->lookupNF(name);
        if (mask.isRef())
            key += "R" + std::to_string(Canonical(mask.getRefNum()));
        else
            AppendKey(mask, &fetcher_, 0, &state, &key);
    }
    return key;
}

bool Rewriter::DuplicateRound(const std::vector<int> &candidates)
{
    if (settings_->activity)
        settings_->activity->Set("Comparing images");
    struct Candidate {
        int num;
        std::string signature;
    };
    std::vector<Candidate> list;
    long long step = 0;
    // Reading every candidate's dictionary is a step of the phase of its own.
    progress_.Begin(static_cast<double>(candidates.size()) * kObjectWork, WriteWork({}));
    for (int n : candidates) {
        if (StopDue(step++))
            return false;
        progress_.Done(static_cast<double>(step) * kObjectWork);
        Object obj = fetcher_.Fetch(n, Generation(n));
        ImageDictInfo info;
        if (!ReadImageDict(obj, &info))
            continue;
        int maskNum = info.maskNum >= 0 ? Canonical(info.maskNum) : -1;
        char buffer[150];
        std::snprintf(buffer, sizeof buffer, "%d %d %d %c %c %d %s %s %lld", info.width, info.height, info.bits,
                      info.indexed ? 't' : 'f', info.imageMask ? 't' : 'f', maskNum, info.colorSpace.c_str(),
                      info.filter.c_str(), info.length);
        list.push_back({n, buffer});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Candidate &a, const Candidate &b) { return a.signature < b.signature; });
    std::vector<int> compared; // the members of runs of equal signatures
    std::set<int> likelyCopies; // the members after the first of each run
    for (size_t i = 0; i < list.size(); ++i) {
        const bool afterFirst = i > 0 && list[i].signature == list[i - 1].signature;
        if (afterFirst || (i + 1 < list.size() && list[i].signature == list[i + 1].signature))
            compared.push_back(list[i].num);
        if (afterFirst)
            likelyCopies.insert(list[i].num);
    }
    PrepareDigests(compared, likelyCopies);

    for (size_t start = 0; start < list.size();) {
        size_t end = start + 1;
        while (end < list.size() && list[end].signature == list[start].signature)
            ++end;
        if (end - start >= 2) {
            // Every member is compared with the distinct images of the run seen so far.
            std::vector<std::pair<int, std::string>> kept;
            for (size_t i = start; i < end; ++i) {
                if (StopDue(step++))
                    return false;
                int n = list[i].num;
                Object obj = fetcher_.Fetch(n, Generation(n));
                ImageDictInfo info;
                if (!ReadImageDict(obj, &info))
                    continue;
                std::string appearance = ImageAppearance(n, obj, info);
                if (appearance.empty())
                    continue;
                auto match =
                    std::find_if(kept.begin(), kept.end(), [&](const auto &k) { return k.second == appearance; });
                if (match == kept.end()) {
                    kept.emplace_back(n, std::move(appearance));
                    continue;
                }
                int original = match->first;
                ObjectEntry &entry = writer_->Entry(n);
                entry.status = kStatusDuplicate;
                entry.originalNum = original;
                entry.originalGen = Generation(original);
                // The kept image serves every placement of the copies, so it keeps the detail that
                // the largest of them needs.
                ImageUsage &o = *usage_->Record(original);
                const ImageUsage &d = Usage(n);
                if (d.xResolution >= 0 && (o.xResolution < 0 || d.xResolution < o.xResolution))
                    o.xResolution = d.xResolution;
                if (d.yResolution >= 0 && (o.yResolution < 0 || d.yResolution < o.yResolution))
                    o.yResolution = d.yResolution;
                if (Verbose()) {
                    Info("Removing duplicate image obj %[image_num] (dup of %[image_num2])", "image_num", n,
                         "image_num2", original);
                    AfterMessage();
                    if (lastAfterMessage_ != 0)
                        return false;
                }
            }
        }
        start = end;
    }
    return true;
}

bool Rewriter::FindDuplicates()
{
    if (!settings_->removeDuplicateObjects || count_ < 2)
        return true;
    // Masks first, so that images whose masks were merged compare equal.
    std::vector<int> masks, others;
    for (int n : images_) {
        const ImageUsage &r = Usage(n);
        if (!r.inUse || !r.recorded)
            continue;
        (r.mask ? masks : others).push_back(n);
    }
    if (masks.size() + others.size() < 2)
        return true;
    if (!DuplicateRound(masks))
        return false;
    return DuplicateRound(others);
}

void Rewriter::DecideImage(int n)
{
    const ImageUsage &r = Usage(n);
    ObjectEntry &entry = writer_->Entry(n);
    entry.required = true;
    images_.push_back(n);
    if (r.bitsPerComponent != 1 && r.bitsPerComponent != 8 && r.bitsPerComponent != 16) {
        if (Verbose()) {
            Info("Skipping image %[image_num] because it isn't 1, 8 or 16 bits per pixel (%[bits])", "image_num", n,
                 "bits", r.bitsPerComponent);
            AfterMessage();
        }
        return;
    }
    Object obj = fetcher_.Fetch(n, r.generation);
    if (!obj.isStream())
        return;
    Dict *dict = obj.streamGetDict();
    if (settings_->removeMetadata) {
        const Object &metadata = dict->lookupNF("Metadata");
        if (metadata.isRef()) {
            Info("Removing Metadata obj %[obj_num]", "obj_num", metadata.getRefNum());
            MarkOne(metadata.getRefNum());
            AfterMessage();
        }
    }
    ImageDictInfo info;
    if (!ReadImageDict(obj, &info))
        return;
    const ImageClassSettings &classSettings = settings_->classes[ClassOfImage(&fetcher_, r, info)];
    if (KeepJpegUnchanged(r, info.maskNum >= 0, classSettings)) {
        if (Verbose()) {
            EngineRecord(ALF_LEVEL_INFORMATION, "Not recompressing JPEG image %[image_num] because current quality "
                                                "%[curr_quality] <= setting %[set_quality]")
                .Int("image_num", n)
                .Int("curr_quality", r.estimatedQuality)
                .Int("set_quality", classSettings.jpegQuality + 5)
                .Send();
            AfterMessage();
        }
        return;
    }
    if ((!classSettings.downsample && !classSettings.encode) || entry.status != kStatusCopy)
        return;
    // Rebuilt by the image writer (a duplicate found later is merged instead). The new image
    // carries a direct length.
    entry.status = kStatusCallback;
    entry.callback = WriteImageObject;
    entry.callbackData = nullptr;
    const Object &length = dict->lookupNF("Length");
    if (length.isRef())
        MarkOne(length.getRefNum());
}

std::vector<ImageTask> Rewriter::RebuiltImages() const
{
    std::vector<ImageTask> tasks;
    for (int n : images_) { // in object order, as the object pass found them
        const ObjectEntry *entry = writer_->FindEntry(n);
        if (entry && entry->status == kStatusCallback && entry->callback == WriteImageObject && n < count_)
            tasks.push_back({n, Usage(n)});
    }
    return tasks;
}

std::map<int, double> Rewriter::RebuiltImageWork() const
{
    std::map<int, double> work;
    for (const ImageTask &task : RebuiltImages())
        work[task.num] = ImageBytes(task.usage);
    return work;
}

void Rewriter::UsePipeline(ImagePipeline *pipeline)
{
    for (int n : images_) {
        ObjectEntry &entry = writer_->Entry(n);
        if (entry.status == kStatusCallback && entry.callback == WriteImageObject)
            entry.callbackData = pipeline;
    }
}

void Rewriter::CleanCatalog()
{
    if (!settings_->removeMetadata)
        return;
    int rootNum = xref_->getRootNum();
    int rootGen = xref_->getRootGen();
    Object catalog = fetcher_.Fetch(rootNum, rootGen);
    if (!catalog.isDict())
        return;
    Object edited = catalog.deepCopy();
    Dict *dict = edited.getDict();
    bool changed = false;

    const Object &enfocus = dict->lookupNF("FICL:Enfocus");
    if (enfocus.isRef()) {
        Mark(enfocus, "P");
        DictRemoveKeepOrder(dict, "FICL:Enfocus");
        changed = true;
    }
    for (const char *key : {"CREO_AlternateDocSize", "CREO_ViewAlternatesExist"}) {
        if (dict->hasKey(key)) {
            DictRemoveKeepOrder(dict, key);
            changed = true;
        }
    }
    struct Removal {
        const char *key;
        const char *message;
    };
    for (const Removal &removal : {Removal{"Metadata", "Removed XMP metadata"}, Removal{"JT", "Removed Jobticket"}}) {
        const Object &value = dict->lookupNF(removal.key);
        if (!value.isRef())
            continue;
        Mark(value);
        DictRemoveKeepOrder(dict, removal.key);
        changed = true;
        if (HasCallbacks())
            Info(removal.message);
    }
    if (changed) {
        Object *target = Editable(rootNum, rootGen);
        if (target)
            *target = std::move(edited);
    }
}

void Rewriter::CleanPages()
{
    const EngineSettings &s = *settings_;
    if (!s.removePieceInfo && !s.removeThumbnails && !s.removeBase14Fonts && !s.removeAllFonts)
        return;
    int pages = doc_->getNumPages();
    progress_.Begin(pages * kObjectWork, pages * kObjectWork + WriteWork({})); // this pass and the next
    for (int i = 1; i <= pages; ++i) {
        if (StopDue(i))
            return;
        progress_.Done(i * kObjectWork);
        Page *page = LibraryPage(i);
        if (!page)
            continue;
        Ref pageRef = page->getRef();
        Object pageObj = Fetch(pageRef);
        if (!pageObj.isDict())
            continue;
        Object edited = pageObj.deepCopy();
        Dict *dict = edited.getDict();
        Dict *resources = page->getResourceDict();
        bool changed = false;
        if (s.removeMetadata)
            changed |= RemovePageToolData(dict);
        if (s.removePieceInfo)
            changed |= RemovePieceInfo(dict, resources);
        if (s.removeThumbnails)
            changed |= RemoveThumbnail(dict);
        if ((s.removeBase14Fonts || s.removeAllFonts) && resources)
            RemoveFontPrograms(resources);
        if (changed) {
            Object *target = Editable(pageRef.num, pageRef.gen);
            if (target)
                *target = std::move(edited);
        }
    }
}

bool Rewriter::RemovePageToolData(Dict *page)
{
    bool changed = false;
    if (page->hasKey("CREO_PDFVersion")) {
        DictRemoveKeepOrder(page, "CREO_PDFVersion");
        changed = true;
    }
    for (const char *key : {"HDAG_Tools", "CREO_Tools"}) {
        if (page->hasKey(key)) {
            Mark(page->lookupNF(key));
            DictRemoveKeepOrder(page, key);
            changed = true;
        }
    }
    return changed;
}

// The page's private application data, and that of the forms it draws. True when the page
// itself changed.
bool Rewriter::RemovePieceInfo(Dict *page, Dict *resources)
{
    bool changed = false;
    Object pieceInfo = page->lookup("PieceInfo");
    if (pieceInfo.isDict()) {
        Dict *pi = pieceInfo.getDict();
        const char *owner = pi->getLength() > 0 ? pi->getKey(0) : "";
        // Whatever its owner, the data goes with the entry (only what nothing live still uses):
        // left in the file unlinked, it would keep both its size and what it holds.
        if (std::strcmp(owner, "AdobePhotoshop") == 0) {
            Mark(pieceInfo, "XObject", "CompositeImage");
            Info("Removed Photoshop edit data");
        } else {
            Mark(pieceInfo);
            if (std::strcmp(owner, "Illustrator") == 0 && HasCallbacks())
                Info("Removed Illustrator edit data");
            else if (std::strcmp(owner, "PDFWP") == 0)
                Info("Removed Acrobat text edit data");
        }
        DictRemoveKeepOrder(page, "PieceInfo");
        changed = true;
        Info("Removed PieceInfo data");
    }
    const bool formsChanged = resources && RemoveFormPieceInfo(resources);
    if (changed || formsChanged)
        Info("Removed PieceInfo data");
    return changed;
}

// True when a form of the page lost its private application data.
bool Rewriter::RemoveFormPieceInfo(Dict *resources)
{
    Object xobjects = resources->lookup("XObject");
    if (!xobjects.isDict())
        return false;
    bool removedAny = false;
    Dict *xd = xobjects.getDict();
    for (int k = 0; k < xd->getLength(); ++k) {
        const Object &ref = xd->getValNF(k);
        if (!ref.isRef())
            continue;
        Object form = Fetch(ref.getRef());
        if (!form.isStream())
            continue;
        Object formInfo = form.streamGetDict()->lookup("PieceInfo");
        if (!formInfo.isDict())
            continue;
        Dict *fi = formInfo.getDict();
        Mark(formInfo);
        if (fi->getLength() > 0 && std::strcmp(fi->getKey(0), "Illustrator") == 0)
            Info("Removed Illustrator edit data");
        Object *target = Editable(ref.getRefNum(), ref.getRefGen());
        if (target && target->isStream())
            DictRemoveKeepOrder(target->streamGetDict(), "PieceInfo");
        removedAny = true;
    }
    return removedAny;
}

bool Rewriter::RemoveThumbnail(Dict *page)
{
    if (!page->hasKey("Thumb"))
        return false;
    // The thumbnail image goes too unless something else still draws it.
    Mark(page->lookupNF("Thumb"));
    DictRemoveKeepOrder(page, "Thumb");
    if (HasCallbacks())
        Info("Removed Thumbnails");
    return true;
}

void Rewriter::RemoveFontPrograms(Dict *resources)
{
    Object fonts = resources->lookup("Font");
    if (!fonts.isDict())
        return;
    Dict *fd = fonts.getDict();
    for (int k = 0; k < fd->getLength(); ++k)
        RemoveFontProgram(fd->getValNF(k));
}

// A TrueType program embedded for a standard font (or any font, when removing all) goes; a
// subset's descriptor and font then name the font without its subset prefix.
void Rewriter::RemoveFontProgram(const Object &fontRef)
{
    Object font = fontRef.isRef() ? Fetch(fontRef.getRef()) : fontRef.copy();
    if (!font.isDict())
        return;
    Object baseFont = font.dictLookup("BaseFont");
    if (!baseFont.isName())
        return;
    if (!font.getDict()->hasKey("Encoding") && font.dictLookup("ToUnicode").isStream())
        return;
    const std::string fullName = baseFont.getName();
    const size_t plus = fullName.find('+');
    const bool subset = plus != std::string::npos;
    const std::string name = subset ? fullName.substr(plus + 1) : fullName;
    if (!IsStandardFontName(name.c_str()) && !settings_->removeAllFonts)
        return;
    const Object &descRef = font.getDict()->lookupNF("FontDescriptor");
    if (!descRef.isRef())
        return;
    Object desc = Fetch(descRef.getRef());
    if (!desc.isDict())
        return;
    const Object &fontFile = desc.getDict()->lookupNF("FontFile2");
    if (!fontFile.isRef())
        return;
    const int fileNum = fontFile.getRefNum();
    if (writer_->Status(fileNum) != kStatusCopy || marked_.count(fileNum))
        return;
    Object *descEdit = Editable(descRef.getRefNum(), descRef.getRefGen());
    if (!descEdit || !descEdit->isDict())
        return;
    MarkOne(fileNum);
    DictRemoveKeepOrder(descEdit->getDict(), "FontFile2");
    if (!subset)
        return;
    descEdit->getDict()->set("FontName", Object(objName, name.c_str()));
    if (fontRef.isRef() && writer_->Status(fontRef.getRefNum()) == kStatusCopy && !marked_.count(fontRef.getRefNum())) {
        Object *fontEdit = Editable(fontRef.getRefNum(), fontRef.getRefGen());
        if (fontEdit && fontEdit->isDict())
            fontEdit->getDict()->set("BaseFont", Object(objName, name.c_str()));
    }
}

void Rewriter::RequirePageContents()
{
    // A page's content is one stream or an array of them, the array perhaps an object itself.
    auto require = [this](const Object &value) {
        if (!value.isRef())
            return;
        const EntryKind kind = GetEntryKind(xref_, value.getRefNum());
        if (kind == EntryKind::Uncompressed || kind == EntryKind::Compressed)
            writer_->Entry(value.getRefNum()).required = true;
    };
    progress_.Begin(doc_->getNumPages() * kObjectWork, WriteWork({}));
    for (int i = 1; i <= doc_->getNumPages(); ++i) {
        if (StopDue(i))
            return;
        progress_.Done(i * kObjectWork);
        Page *page = LibraryPage(i);
        Object pageObj = page ? Fetch(page->getRef()) : Object(objNull);
        if (!pageObj.isDict())
            continue;
        const Object &contents = pageObj.getDict()->lookupNF("Contents");
        require(contents);
        Object streams = contents.isRef() ? Fetch(contents.getRef()) : contents.copy();
        for (int k = 0; streams.isArray() && k < streams.arrayGetLength(); ++k)
            require(streams.arrayGetNF(k));
    }
}

Object BoxArray(const PDFRectangle *box)
{
    Object array = MakeDetachedArray();
    for (double v : {box->x1, box->y1, box->x2, box->y2})
        array.arrayAdd(Object(v));
    return array;
}

void Rewriter::RepairPageTree()
{
    // A catalog whose page tree cannot be read (the library then found the pages by scanning the
    // file) gets a new tree that names every page directly, so the output opens with its pages.
    int rootNum = xref_->getRootNum();
    Object catalog = Current(Ref{rootNum, xref_->getRootGen()});
    if (!catalog.isDict())
        return;
    const Object &pagesRef = catalog.getDict()->lookupNF("Pages");
    if (pagesRef.isDict()) {
        // The library finds no page in a tree whose top the catalog holds directly.
        Object *catalogEdit = Editable(rootNum, xref_->getRootGen());
        const Ref top = catalogEdit && catalogEdit->isDict() ? OwnObject(pagesRef, Object(objNull)) : Ref::INVALID();
        if (top != Ref::INVALID()) {
            DictSetKeepOrder(catalogEdit->getDict(), "Pages", Object(top));
            return;
        }
    }
    if (pagesRef.isRef()) {
        Object pages = fetcher_.Fetch(pagesRef.getRefNum(), pagesRef.getRefGen());
        if (pages.isDict())
            return;
    }
    const int count = doc_->getNumPages();
    if (count <= 0)
        return;
    int treeNum = writer_->NewObjectNumber();
    if (treeNum <= 0)
        return;
    Object kids = MakeDetachedArray();
    for (int i = 1; i <= count; ++i) {
        if (StopDue(i))
            return;
        Page *page = LibraryPage(i);
        if (!page)
            continue;
        Ref ref = page->getRef();
        Object *edit = Editable(ref.num, ref.gen);
        if (!edit || !edit->isDict())
            continue;
        Dict *dict = edit->getDict();
        // What the page inherited from the lost tree is written into the page itself.
        if (!dict->hasKey("MediaBox"))
            dict->set("MediaBox", BoxArray(page->getMediaBox()));
        if (!dict->hasKey("CropBox") && page->isCropped())
            dict->set("CropBox", BoxArray(page->getCropBox()));
        if (!dict->hasKey("Rotate") && page->getRotate() != 0)
            dict->set("Rotate", Object(page->getRotate()));
        if (!dict->hasKey("Resources") && page->getResourceDictObject()->isDict())
            dict->set("Resources", page->getResourceDictObject()->copy());
        DictSetKeepOrder(dict, "Parent", Object(Ref{treeNum, 0}));
        kids.arrayAdd(Object(ref));
    }
    Object tree = MakeDetachedDict();
    tree.dictAdd("Type", Object(objName, "Pages"));
    tree.dictAdd("Count", Object(kids.arrayGetLength()));
    tree.dictAdd("Kids", std::move(kids));
    ObjectEntry &treeEntry = writer_->Entry(treeNum);
    treeEntry.generation = 0;
    treeEntry.status = kStatusEdited;
    treeEntry.edited = std::move(tree);

    Object *catalogEdit = Editable(rootNum, xref_->getRootGen());
    if (catalogEdit && catalogEdit->isDict())
        DictSetKeepOrder(catalogEdit->getDict(), "Pages", Object(Ref{treeNum, 0}));
}

Ref Rewriter::OwnObject(const Object &dict, const Object &parent)
{
    const int num = writer_->NewObjectNumber();
    if (num <= 0)
        return Ref::INVALID();
    ObjectEntry &entry = writer_->Entry(num);
    entry.generation = 0;
    entry.status = kStatusEdited;
    entry.edited = dict.deepCopy();
    if (parent.isRef())
        DictSetKeepOrder(entry.edited.getDict(), "Parent", parent.copy());
    heldDirectly_.insert(num);
    return Ref{num, 0};
}

Object Rewriter::IndirectKids(const Ref &node, Object kids)
{
    bool direct = false;
    for (int i = 0; kids.isArray() && i < kids.arrayGetLength() && !direct; ++i)
        direct = kids.arrayGetNF(i).isDict();
    if (!direct)
        return kids;
    Object *edit = Editable(node.num, node.gen);
    if (!edit || !edit->isDict())
        return kids;
    // Kids may itself be an object of its own.
    const Object &where = edit->getDict()->lookupNF("Kids");
    Object *array = where.isRef() ? Editable(where.getRefNum(), where.getRefGen()) : nullptr;
    if (where.isRef() && (!array || !array->isArray()))
        return kids;
    Object indirect(new Array(xref_));
    for (int i = 0; i < kids.arrayGetLength(); ++i) {
        const Object &kid = kids.arrayGetNF(i);
        const Ref made = kid.isDict() ? OwnObject(kid, Object(node)) : Ref::INVALID();
        indirect.arrayAdd(made == Ref::INVALID() ? kid.copy() : Object(made));
    }
    if (array)
        *array = indirect.copy();
    else
        DictSetKeepOrder(edit->getDict(), "Kids", indirect.copy());
    return indirect;
}

// The /Count of a node of the page tree says how many pages lie below it, and readers rely on it
// (poppler finds no page at all when the top one exceeds the number of objects the file holds). A
// count that differs from the pages really found below its node is written anew; a right one is
// left as it is. Pages are found as the library finds them: a kid that is a page, or a dictionary
// without Kids, is a page; a kid that is an ancestor of its node is skipped; a node reached twice
// counts each time. Kids held directly are given objects of their own first (IndirectKids), and
// the kids of a node that the file held directly name its new object as their /Parent.
void Rewriter::CorrectPageCounts()
{
    struct Node {
        Ref ref;
        Object kids;  // its Kids (anything but an array holds no page)
        Object count; // its Count as the file says it
        int next;     // the kid looked at next
        long long pages;
    };
    std::vector<Node> path;
    std::set<int> onPath;
    std::map<int, long long> counted; // pages below the nodes already gone through
    auto enter = [&](const Ref &ref, const Object &node) {
        Dict *dict = node.getDict();
        path.push_back(
            {ref, IndirectKids(ref, Resolved(dict->lookupNF("Kids"))), Resolved(dict->lookupNF("Count")), 0, 0});
        onPath.insert(ref.num);
    };
    // A tree whose nodes are reached many times over may claim more pages than any count can hold.
    auto add = [](long long a, long long b) { return std::min(a + b, kMaxObjectNumber + 1LL); };

    const Object catalog = Current(Ref{xref_->getRootNum(), xref_->getRootGen()});
    const Object rootRef = catalog.isDict() ? catalog.getDict()->lookupNF("Pages").copy() : Object(objNull);
    const Object root = rootRef.isRef() ? Current(rootRef.getRef()) : Object(objNull);
    if (!root.isDict() || !root.getDict()->hasKey("Kids"))
        return;
    enter(rootRef.getRef(), root);
    for (long long step = 1; !path.empty(); ++step) {
        if (StopDue(step))
            return;
        Node &node = path.back();
        if (node.kids.isArray() && node.next < node.kids.arrayGetLength()) {
            const Object &kidRef = node.kids.arrayGetNF(node.next++);
            if (!kidRef.isRef() || onPath.count(kidRef.getRefNum()))
                continue;
            const Ref ref = kidRef.getRef();
            if (heldDirectly_.count(node.ref.num) && !heldDirectly_.count(ref.num)) {
                Object *kid = Editable(ref.num, ref.gen);
                if (kid && kid->isDict())
                    DictSetKeepOrder(kid->getDict(), "Parent", Object(node.ref));
            }
            const auto known = counted.find(ref.num);
            if (known != counted.end()) {
                node.pages = add(node.pages, known->second);
                continue;
            }
            const Object kid = Current(ref);
            if (kid.isDict("Page") || (kid.isDict() && !kid.getDict()->hasKey("Kids")))
                node.pages = add(node.pages, 1);
            else if (kid.isDict())
                enter(ref, kid);
            continue;
        }
        const Node done = std::move(node);
        path.pop_back();
        onPath.erase(done.ref.num);
        counted[done.ref.num] = done.pages;
        if (!path.empty())
            path.back().pages = add(path.back().pages, done.pages);
        if (!done.count.isNum() || done.count.getNum() == static_cast<double>(done.pages) ||
            done.pages > kMaxObjectNumber)
            continue;
        Object *edit = Editable(done.ref.num, done.ref.gen);
        if (edit && edit->isDict())
            DictSetKeepOrder(edit->getDict(), "Count", Object(static_cast<int>(done.pages)));
    }
}

bool Rewriter::PointTrailerAtCatalog()
{
    // The output's trailer names the catalog the library reads the document with, which after a
    // rebuilt table need not be what the last trailer names; it must be written as a dictionary.
    const Ref root{xref_->getRootNum(), xref_->getRootGen()};
    const ObjectEntry *entry = writer_->FindEntry(root.num);
    const int status = entry ? entry->status : writer_->Status(root.num);
    bool isDict = false;
    if (status == kStatusEdited)
        isDict = entry->edited.isDict();
    else if (status == kStatusCopy)
        isDict = fetcher_.Fetch(root.num, root.gen).isDict();
    if (!isDict)
        return false;
    DictSetKeepOrder(writer_->Trailer(), "Root", Object(root));
    return true;
}

void Rewriter::RemoveUnreachableMarked()
{
    if (marked_.empty())
        return;
    progress_.Begin(count_ * kObjectWork, WriteWork({})); // at most every object is reached
    std::set<int> reached;
    std::vector<Object> work;
    Object *trailer = xref_->getTrailerDict();
    if (trailer && trailer->isDict()) {
        for (const char *key : {"Root", "Info"})
            work.push_back(trailer->dictLookupNF(key).copy());
    }
    for (long long step = 0; !work.empty(); ++step) {
        if (StopDue(step))
            return;
        Object value = std::move(work.back());
        work.pop_back();
        switch (value.getType()) {
        case objRef: {
            int num = value.getRefNum();
            if (!reached.insert(num).second)
                break;
            progress_.Done(reached.size() * kObjectWork);
            const ObjectEntry *entry = writer_->FindEntry(num);
            int status = entry ? entry->status : writer_->Status(num);
            if (status == kStatusDuplicate) {
                work.push_back(Object(Ref{entry->originalNum, entry->originalGen}));
                break;
            }
            if (status == kStatusRemoved)
                break;
            Object body = status == kStatusEdited ? entry->edited.copy() : fetcher_.Fetch(num, Generation(num));
            if (status == kStatusCallback && body.isStream()) {
                // A rebuilt image keeps neither its length object nor (when removing them) its
                // metadata and private data; should the original be written instead, the writer
                // leaves out the entries that name removed objects.
                PushMembers(body, &work, [this](const char *key) {
                    return std::strcmp(key, "Length") == 0 ||
                           (settings_->removeMetadata && std::strcmp(key, "Metadata") == 0) ||
                           (settings_->removePieceInfo && std::strcmp(key, "PieceInfo") == 0);
                });
                break;
            }
            if (settings_->removeMetadata && body.isStream() &&
                body.streamGetDict()->lookup("Subtype").isName("Image")) {
                // An image's metadata goes when removing metadata; the writer leaves out the entry.
                PushMembers(body, &work, [](const char *key) { return std::strcmp(key, "Metadata") == 0; });
                break;
            }
            work.push_back(std::move(body));
            break;
        }
        case objArray:
        case objDict:
        case objStream:
            PushMembers(value, &work, [](const char *) { return false; });
            break;
        default:
            break;
        }
    }
    long long step = 0;
    for (int num : marked_) {
        if (StopDue(step++))
            return;
        // A reference past the end of the table names nothing that could be written.
        if (num <= 0 || num >= xref_->getNumObjects() || reached.count(num))
            continue;
        ObjectEntry &entry = writer_->Entry(num);
        if (entry.status == kStatusDuplicate)
            continue;
        entry.status = kStatusRemoved;
        entry.callback = nullptr;
    }
}

// Forwards the writer's callbacks to the caller's record and remembers whether one asked to stop.
struct WriterStop {
    StatusCallbacks *inner;
    bool stopped = false;

    StatusCallbacks Proxy()
    {
        StatusCallbacks proxy{};
        proxy.context = this;
        proxy.startPhase = [](void *c, const char *text) {
            auto *self = static_cast<WriterStop *>(c);
            return self->Note(self->inner->startPhase ? self->inner->startPhase(self->inner->context, text) : 0);
        };
        proxy.checkCancel = [](void *c) {
            auto *self = static_cast<WriterStop *>(c);
            return self->Note(self->inner->checkCancel ? self->inner->checkCancel(self->inner->context) : 0);
        };
        proxy.setProgress = [](void *c, double fraction) {
            auto *self = static_cast<WriterStop *>(c);
            return self->Note(self->inner->setProgress ? self->inner->setProgress(self->inner->context, fraction) : 0);
        };
        proxy.setStatusMessage = [](void *c, const char *text) {
            auto *self = static_cast<WriterStop *>(c);
            return self->Note(self->inner->setStatusMessage ? self->inner->setStatusMessage(self->inner->context, text)
                                                            : 0);
        };
        proxy.afterMessage = [](void *c) {
            auto *self = static_cast<WriterStop *>(c);
            return self->inner->afterMessage ? self->inner->afterMessage(self->inner->context) : 0;
        };
        return proxy;
    }
    int Note(int answer)
    {
        if (answer != 0)
            stopped = true;
        return answer;
    }
};

} // namespace

void MarkReferencedObjects(const Object &value, PDFDoc *doc, std::set<int> *marked, const char *skipKey1,
                           const char *skipKey2)
{
    SafeFetcher fetcher(doc);
    MarkReferencedObjects(value, &fetcher, marked, skipKey1, skipKey2);
}

void MarkReferencedObjects(const Object &value, SafeFetcher *fetcher, std::set<int> *marked, const char *skipKey1,
                           const char *skipKey2, ReadStop *stop)
{
    std::vector<Object> work;
    work.push_back(value.copy());
    auto skipped = [&](const char *key) {
        return (skipKey1 && std::strcmp(key, skipKey1) == 0) || (skipKey2 && std::strcmp(key, skipKey2) == 0);
    };
    for (long long step = 0; !work.empty(); ++step) {
        if (stop && ((step & 1023) == 0 ? stop->Check() : stop->Requested()))
            return;
        Object current = std::move(work.back());
        work.pop_back();
        switch (current.getType()) {
        case objRef: {
            int num = current.getRefNum();
            if (num <= 0 || !marked->insert(num).second)
                break;
            Object target = fetcher->Fetch(num, current.getRefGen());
            if (!target.isNull() && !target.isNone())
                work.push_back(std::move(target));
            break;
        }
        case objArray:
        case objDict:
        case objStream:
            PushMembers(current, &work, skipped);
            break;
        default:
            break;
        }
    }
}

bool KeepJpegUnchanged(const ImageUsage &usage, bool hasMask, const ImageClassSettings &cls)
{
    if (usage.bitsPerComponent != 8 || usage.sourceCompression != kCompressionDCT || hasMask)
        return false;
    if (!cls.encode || cls.compression != kCompressionDCT)
        return false;
    if (cls.downsample && DueForDownsampling(cls, usage.xResolution, usage.yResolution))
        return false;
    return usage.estimatedQuality <= cls.jpegQuality + 5;
}

std::string AppearanceKey(const Object &value, PDFDoc *doc)
{
    std::string key;
    KeyState state;
    SafeFetcher fetcher(doc);
    AppendKey(value, &fetcher, 0, &state, &key);
    return key;
}

int RewriteDocument(const char *outputPath, PDFDoc *doc, EngineSettings *settings, const char *inputPath)
{
    StatusCallbacks *cb = settings->callbacks;
    if (cb && cb->setStatusMessage && cb->setStatusMessage(cb->context, "Zederoing PDF...") != 0)
        return kResultCancelled;
    // The writer's phase begins here: the passes that prepare the writing report in it too.
    if (!CallbackAnswers(cb).Phase(outputPath)) {
        LogEngineError("User aborted processing");
        return kResultCancelled;
    }

    int result = kResultWriteFailed;
    try {
        PdfWriter writer(doc, nullptr, settings);
        if (settings->encrypt)
            writer.SetupStandardSecurity(settings->permissions, settings->keyLength, settings->ownerPassword,
                                         settings->userPassword);
        Rewriter rewriter(doc, settings, &writer);
        // The image workers open their documents while this thread goes through the objects, digest
        // images for the duplicate search, then prepare the images while the writer writes; they
        // are stopped and gone before the writer's answer is looked at.
        bool pinned = false;
        const int workers = ImageWorkerCount(&pinned);
        std::optional<ImagePipeline> images(std::in_place, doc, *settings, workers, pinned);
        rewriter.DigestWith(&*images);
        rewriter.ObjectPass();
        rewriter.FindDuplicates();
        rewriter.DigestWith(nullptr);
        rewriter.CleanCatalog();
        rewriter.CleanPages();
        rewriter.RequirePageContents();
        rewriter.RepairPageTree();
        rewriter.CorrectPageCounts();
        rewriter.RemoveUnreachableMarked();
        // After a stop the passes read a file cut short (ReadStop.h): nothing of it is judged.
        const bool stopped = (settings->stop && settings->stop->Requested()) || rewriter.Progress().Stopped();
        if (!stopped && !rewriter.PointTrailerAtCatalog()) {
            // A damaged file whose rebuilt table has no catalog left gives no usable output.
            std::string message = "Error: PDF can't be opened: ";
            message += inputPath ? std::string(inputPath) + ": " + kNoCatalog : kNoCatalog;
            LogEngineError(message.c_str());
            return kResultCannotOpen;
        }

        if (stopped || rewriter.LastAfterMessage() != 0) {
            result = kResultCancelled;
        } else {
            // The writer's callbacks go through a proxy that remembers a stop, so that a job
            // stopped while writing ends as cancelled. The writer leaves the output path as it
            // was whenever it answers false.
            WriterStop stop{cb};
            StatusCallbacks proxy = stop.Proxy();
            settings->callbacks = cb ? &proxy : nullptr;
            images->Start(rewriter.RebuiltImages());
            rewriter.UsePipeline(&*images);
            writer.ContinuePhase(rewriter.Progress().Reached());
            writer.WeighObjects(rewriter.RebuiltImageWork());
            const bool written = writer.WriteFile(outputPath);
            rewriter.UsePipeline(nullptr);
            images.reset();
            settings->callbacks = cb;
            if (!written && !stop.stopped && !writer.WriteError().empty())
                LogEngineError(("Error: the output could not be written: " + writer.WriteError()).c_str());
            if (stop.stopped) {
                result = kResultCancelled;
            } else if (written) {
                result = kResultDone;
            } else if (cb && cb->afterMessage && cb->afterMessage(cb->context) != 0) {
                result = kResultCancelled;
            } else {
                result = kResultWriteFailed;
            }
        }
    } catch (...) {
        result = kResultWriteFailed;
    }
    if (result == kResultCancelled && !(settings->stop && !settings->stop->Refusal().empty()))
        LogEngineError("User aborted processing");
    return result;
}
