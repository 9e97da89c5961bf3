#include "engine/scan/ImageLocateDev.h"

#include "engine/pdflib/DeclaredMemory.h"
#include "engine/pdflib/JpegQuality.h"
#include "engine/pdflib/StopStream.h"

#include <poppler/Catalog.h>
#include <poppler/Gfx.h>
#include <poppler/GfxState.h>
#include <poppler/Object.h>
#include <poppler/OptionalContent.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Group offsets are device pixels; keep them in a range where int conversion is defined.
int clampOffset(double v)
{
    if (!(v > 0)) // also NaN
        return 0;
    constexpr double kMax = 1 << 30;
    return static_cast<int>(std::min(std::floor(v), kMax));
}

// The skip records and the contexts of one page are kept up to this many; drawings beyond it are
// simply drawn (and still counted against the work budget).
constexpr std::size_t kMaxRecords = 1 << 16;

std::uint64_t Bits(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Whether optional content lets the interpreter draw is a private member of the interpreter, which
// its own form operator saves before a form and puts back after it (marked content a form leaves
// open must not hide what follows the form). The device draws forms itself and must do the same.
// An explicit instantiation may name a private member; this one hands its address to
// DrawingSwitch().
bool Gfx::*DrawingSwitch();
template <bool Gfx::*Member>
struct DrawingSwitchOf {
    friend bool Gfx::*DrawingSwitch() { return Member; }
};
template struct DrawingSwitchOf<&Gfx::ocState>;

} // namespace

ImageLocateDev::ImageLocateDev(XRef *xref) : view_(xref, this), xref_(xref) {}

ImageLocateDev::~ImageLocateDev() = default;

void ImageLocateDev::setUsageArray(ImageUsage *records, int count)
{
    usage_ = records;
    count_ = records ? std::max(count, 0) : 0;
}

void ImageLocateDev::startPage(int pageNum, GfxState *state, XRef *xref) { page_ = pageNum; }

bool ImageLocateDev::preparePage(PDFDoc *doc, int pageNum, Object *resources, Object *contents)
{
    doc_ = doc;
    page_ = pageNum;
    work_ = 0;
    stopped_ = false;
    savedStates_ = 0;
    pathCount_ = {};
    unscanned_.clear();
    drawn_.clear();
    contexts_.clear();
    nextContext_ = 1;
    // The library reads the output intent's profile as it starts the page, before any content.
    if (const std::string &refusal = view_.OutputIntentRefusal(); !refusal.empty()) {
        Refuse(refusal);
        return false;
    }
    // Pages often share one resources object: its view is then made once.
    Page *page = doc->getPage(pageNum);
    const Object pageDict = page ? xref_->fetch(page->getRef()) : Object(objNull);
    const Object &own = pageDict.isDict() ? pageDict.dictLookupNF("Resources") : *resources;
    *resources = view_.Resources(own.isRef() ? own : *resources, Ref::INVALID());
    *contents = view_.PageContents(std::move(*contents),
                                   pageDict.isDict() ? pageDict.dictLookupNF("Contents").copy() : Object(objNull));
    return !stopped_;
}

void ImageLocateDev::pageInterpreter(PDFDoc *doc, Gfx *gfx)
{
    gfx_ = gfx;
    doc_ = doc;
    frames_.clear();
    if (gfx)
        frames_.push_back({0});
}

bool ImageLocateDev::stopPage()
{
    if (!stopped_ && pathTooLarge())
        Refuse("its content builds a path of more than " + std::to_string(kMaxPathPoints) + " points or " +
               std::to_string(kMaxSubpaths) + " subpaths");
    return !charge(kQuestionWork);
}

void ImageLocateDev::saveState(GfxState *state)
{
    if (++savedStates_ > kMaxSavedStates)
        Refuse("its content saves more than " + std::to_string(kMaxSavedStates) + " graphics states at once");
}

void ImageLocateDev::restoreState(GfxState *state)
{
    if (savedStates_ > 0)
        --savedStates_;
}

bool ImageLocateDev::pathTooLarge()
{
    const GfxPath *path = gfx_ && gfx_->getState() ? gfx_->getState()->getPath() : nullptr;
    if (!path)
        return false;
    // The interpreter asks every few operators, which add at most a few points each: the subpaths
    // that can no longer grow are counted once.
    PathCount &count = pathCount_;
    const int subpaths = path->getNumSubpaths();
    if (path != count.path || subpaths < count.counted ||
        (count.counted > 0 && path->getSubpath(count.counted - 1) != count.lastCounted)) {
        count = PathCount();
        count.path = path;
    }
    for (; count.counted < subpaths - 1; ++count.counted) {
        count.lastCounted = path->getSubpath(count.counted);
        count.points += count.lastCounted->getNumPoints();
    }
    const long long points = count.points + (subpaths > 0 ? path->getSubpath(subpaths - 1)->getNumPoints() : 0);
    return points > kMaxPathPoints || subpaths > kMaxSubpaths;
}

bool ImageLocateDev::charge(long long work)
{
    if (stopped_)
        return false;
    work_ += work;
    if (work_ <= budget_)
        return true;
    Refuse("drawing it takes too much work");
    return false;
}

void ImageLocateDev::Refuse(const std::string &reason)
{
    if (stopped_)
        return;
    stopped_ = true;
    unscanned_ = reason;
}

std::set<int> ImageLocateDev::imagesOfPage()
{
    Page *page = doc_ ? doc_->getPage(page_) : nullptr;
    return page ? view_.ImagesOfPage(page) : std::set<int>();
}

int ImageLocateDev::formContext(int num, int gen)
{
    const int parent = frames_.empty() ? 0 : frames_.back().context;
    if (num < 0 || contexts_.size() >= kMaxRecords)
        return nextContext_++;
    auto [it, added] = contexts_.try_emplace(std::make_tuple(parent, num, gen), nextContext_);
    if (added)
        ++nextContext_;
    return it->second;
}

void ImageLocateDev::endFrame()
{
    if (frames_.size() > 1)
        frames_.pop_back();
}

void ImageLocateDev::beginForm(Ref id)
{
    if (gfx_)
        charge(kDrawWork);
}

void ImageLocateDev::drawForm(Ref id)
{
    if (!gfx_ || stopped_ || frames_.empty())
        return;
    // A form that reaches no image measures nothing; one that reaches no marked content either
    // changes nothing for what follows it, and is not drawn.
    const ScanView::Reach reach = view_.ContentReach(Object(id));
    if (stopped_ || (!reach.images && !reach.markedContent))
        return;
    // What the images inside a form measure follows from the matrix and clip it starts with and
    // from the resources its names resolve through (those of the enclosing forms): a form drawn
    // again with all of these equal measures the same again and is skipped, unless marked content
    // in it changes what is drawn after it.
    GfxState *state = gfx_->getState();
    DrawKey key{};
    key[0] = static_cast<std::uint64_t>(frames_.back().context);
    key[1] = static_cast<std::uint32_t>(id.num);
    key[2] = static_cast<std::uint32_t>(id.gen);
    const double *ctm = state->getCTM();
    for (int i = 0; i < 6; ++i)
        key[3 + i] = Bits(ctm[i]);
    double clip[4];
    state->getClipBBox(&clip[0], &clip[1], &clip[2], &clip[3]);
    for (int i = 0; i < 4; ++i)
        key[9 + i] = Bits(clip[i]);
    if (!reach.markedContent && drawn_.count(key) != 0)
        return;
    if (!charge(kDrawWork))
        return;
    Object form = gfx_->getXRef()->fetch(id);
    if (!form.isStream())
        return;
    frames_.push_back({formContext(id.num, id.gen)});
    interpretForm(&form, id);
    endFrame();
    if (!stopped_ && !reach.markedContent && drawn_.size() < kMaxRecords)
        drawn_.insert(key);
}

void ImageLocateDev::interpretForm(Object *form, Ref id)
{
    // As the interpreter's own form operator: invisible optional content is not drawn, a form
    // without a sound bounding box neither, and the drawing switch of optional content is put back
    // afterwards. The blending colour space of a transparency group is left out: the device draws
    // no colour.
    Dict *dict = form->streamGetDict();
    if (OCGs *ocgs = doc_->getCatalog()->getOptContentConfig()) {
        const Object &oc = dict->lookupNF("OC");
        if (!ocgs->optContentIsVisible(&oc))
            return;
    }
    Object bboxObj = dict->lookup("BBox");
    if (!bboxObj.isArray())
        return;
    double bbox[4];
    for (int i = 0; i < 4; ++i) {
        Object v = bboxObj.arrayGet(i);
        if (!v.isNum())
            return;
        bbox[i] = v.getNum();
    }
    double m[6] = {1, 0, 0, 1, 0, 0};
    Object matrixObj = dict->lookup("Matrix");
    if (matrixObj.isArray()) {
        for (int i = 0; i < 6; ++i) {
            Object v = matrixObj.arrayGet(i);
            m[i] = v.isNum() ? v.getNum() : 0;
        }
    }
    Object resObj = dict->lookup("Resources");
    Dict *resDict = resObj.isDict() ? resObj.getDict() : nullptr;
    bool transpGroup = false, isolated = false, knockout = false;
    Object group = dict->lookup("Group");
    if (group.isDict() && group.dictLookup("S").isName("Transparency")) {
        Object v = group.dictLookup("I");
        if (v.isBool())
            isolated = v.getBool();
        v = group.dictLookup("K");
        if (v.isBool())
            knockout = v.getBool();
        transpGroup =
            isolated || checkTransparencyGroup(gfx_->getState(), knockout) || gfx_->checkTransparencyGroup(resDict);
    }
    Object view = view_.Resources(dict->lookupNF("Resources"), id);
    if (stopped_)
        return;
    Object content = view_.Content(*form, id);
    const bool drawing = gfx_->*DrawingSwitch();
    gfx_->drawForm(&content, view.isDict() ? view.getDict() : nullptr, m, bbox, transpGroup, false, nullptr, isolated,
                   knockout);
    gfx_->*DrawingSwitch() = drawing;
}

int ImageLocateDev::SourceCompression(Stream *str)
{
    if (!str)
        return 0;
    // A stream that is its own base has no filter at all (whatever kind of storage holds it).
    if (str->getBaseStream() == str)
        return 1;
    switch (str->getKind()) {
    case strRunLength:
        return 2;
    case strCCITTFax:
        return 4;
    case strLZW:
        return 5;
    case strDCT:
        return 7;
    case strFlate:
        return 8;
    case strJPX:
        return 34712;
    case strJBIG2:
        return 34715;
    default:
        return 0;
    }
}

ImageUsage *ImageLocateDev::record(Object *ref, bool inlineImg)
{
    if (inlineImg || !ref || !ref->isRef())
        return nullptr;
    if (table_)
        return table_->Record(ref->getRefNum());
    if (!usage_)
        return nullptr;
    int num = ref->getRefNum();
    if (num < 0 || num >= count_)
        return nullptr;
    return &usage_[num];
}

bool ImageLocateDev::effectiveResolution(GfxState *state, int width, int height, double *xRes, double *yRes)
{
    const double *m = state->getCTM();
    double sx = std::hypot(m[0], m[1]);
    if (!std::isfinite(sx) || sx <= 0)
        return false;
    double sy = std::fabs(m[0] * m[3] - m[1] * m[2]) / sx;
    if (!std::isfinite(sy) || sy <= 0)
        return false;
    double xr = width * 72.0 / sx;
    double yr = height * 72.0 / sy;
    if (!std::isfinite(xr) || !std::isfinite(yr))
        return false;
    *xRes = xr;
    *yRes = yr;
    return true;
}

void ImageLocateDev::updateResolution(ImageUsage &rec, GfxState *state, int width, int height)
{
    double xr, yr;
    if (!effectiveResolution(state, width, height, &xr, &yr))
        return;
    if (rec.xResolution < 0 || rec.xResolution > xr)
        rec.xResolution = xr;
    if (rec.yResolution < 0 || rec.yResolution > yr)
        rec.yResolution = yr;
}

namespace {

// Reads an inline image's rows and drops them, so that the content parser stays in step: as many
// bytes as the rows hold, read in blocks.
void SkipInlineRows(Stream *str, int width, int height, long long bitsPerPixel, ReadStop *stop)
{
    // JBIG2 data is decoded whole, into a page bitmap of any size it declares, before a single row
    // is read, and it reads on past its own end: the interpreter finds the end of such data itself.
    if (Jbig2Layer(str))
        return;
    const long long rowBytes = (std::max(width, 0) * bitsPerPixel + 7) / 8;
    const long long rows = std::max(height, 0);
    // The stream ends long before a count this large would.
    long long left = rowBytes > 0 && rows > std::numeric_limits<long long>::max() / rowBytes
                         ? std::numeric_limits<long long>::max()
                         : rows * rowBytes;
    unsigned char block[4096];
    StopStream checked(str, stop);
    checked.reset();
    while (left > 0) {
        const int got = checked.doGetChars(static_cast<int>(std::min<long long>(left, sizeof block)), block);
        if (got <= 0)
            break;
        left -= got;
    }
    str->close();
}

} // namespace

int ImageLocateDev::EstimateQuality(Stream *str, Ref ref)
{
    // JPEG data that a JBIG2 decoder makes is read only within the memory budget; an image whose
    // quality is not known (-1) is left as it is where its quality would decide.
    const DeclaredMemory memory = view_.Declared(str, ref);
    if (memory.Exceeds())
        return -1;
    const DecodingReservation held(memory.bytes, false);
    return held.Held() ? EstimateDctStreamQuality(str, stop_) : -1;
}

namespace {

// A JPEG 2000 image reaches the device as the view's stand-in (ScanView.h): what is recorded is the
// image itself, under its own object.
void ThroughStandIn(Object **ref, Stream **str, Object *imageRef)
{
    Ref standInRef;
    Stream *image = nullptr;
    if (*ref && !(*ref)->isRef() && ScanView::StandInFor(*str, &standInRef, &image)) {
        *imageRef = Object(standInRef);
        *ref = imageRef;
        *str = image;
    }
}

} // namespace

void ImageLocateDev::drawImage(GfxState *state, Object *ref, Stream *str, int width, int height,
                               GfxImageColorMap *colorMap, bool interpolate, const int *maskColors, bool inlineImg)
{
    Object imageRef;
    ThroughStandIn(&ref, &str, &imageRef);
    if (inlineImg) {
        if (colorMap)
            SkipInlineRows(str, width, height,
                           static_cast<long long>(colorMap->getNumPixelComps()) * colorMap->getBits(), stop_);
        return;
    }
    ImageUsage *rec = record(ref, inlineImg);
    if (!rec || !colorMap)
        return;
    int compression = SourceCompression(str);
    if (compression == 0)
        return;
    double xr, yr;
    if (!effectiveResolution(state, width, height, &xr, &yr))
        return;
    if (!rec->recorded) {
        rec->recorded = true;
        rec->width = width;
        rec->height = height;
        rec->bitsPerComponent = colorMap->getBits();
        rec->components = colorMap->getNumPixelComps();
        rec->sourceCompression = compression;
        rec->estimatedQuality = compression == 7 ? EstimateQuality(str, ref->getRef()) : -1;
    }
    updateResolution(*rec, state, width, height);
}

void ImageLocateDev::drawImageMask(GfxState *state, Object *ref, Stream *str, int width, int height, bool invert,
                                   bool interpolate, bool inlineImg)
{
    Object imageRef;
    ThroughStandIn(&ref, &str, &imageRef);
    if (inlineImg) {
        SkipInlineRows(str, width, height, 1, stop_);
        return;
    }
    ImageUsage *rec = record(ref, inlineImg);
    if (!rec)
        return;
    int compression = SourceCompression(str);
    switch (compression) {
    case 2:
    case 4:
    case 5:
    case 8:
    case 34715:
        break;
    default:
        return;
    }
    double xr, yr;
    if (!effectiveResolution(state, width, height, &xr, &yr))
        return;
    if (!rec->recorded) {
        if (Dict *dict = str->getDict()) {
            const Object &length = dict->lookupNF("Length");
            if (!length.isRef() && !length.isInt() && !length.isInt64())
                std::fputs("Error: Length is unknown type\n", stderr);
        }
        rec->recorded = true;
        rec->width = width;
        rec->height = height;
        rec->bitsPerComponent = 1;
        rec->components = 1;
        rec->sourceCompression = compression;
        rec->estimatedQuality = -1;
    }
    updateResolution(*rec, state, width, height);
}

// The library does not export type information for its pattern classes, which the sanitizer's
// dynamic type check needs; the pattern object comes straight from the library's interpreter.
__attribute__((no_sanitize("vptr"))) bool ImageLocateDev::tilingPatternFill(GfxState *state, Gfx *gfx, Catalog *cat,
                                                                            GfxTilingPattern *tPat, const double *mat,
                                                                            int x0, int y0, int x1, int y1,
                                                                            double xStep, double yStep)
{
    // Every cell draws the same images at the same scale: interpreting one cell records them all.
    if (!gfx || !tPat)
        return true;
    if (gfx != gfx_ || frames_.empty()) {
        // Another interpreter's pattern reads its cell through the stop alone (within the memory
        // budget).
        Object *cell = tPat->getContentStream();
        const auto held = cell->isStream() ? view_.Hold(cell->getStream(), Ref::INVALID()) : nullptr;
        if (!held)
            return true;
        Object content = StopStream::InObject(cell->getStream(), stop_);
        gfx->drawForm(&content, tPat->getResDict(), mat, tPat->getBBox());
        return true;
    }
    // A pattern that reaches no image nor marked content is not drawn.
    Object *pattern = tPat->getContentStream();
    const ScanView::Reach reach = view_.ContentReach(*pattern);
    if ((!reach.images && !reach.markedContent) || !pattern->isStream() || !charge(kDrawWork))
        return true;
    Object resources = view_.Resources(pattern->streamGetDict()->lookupNF("Resources"), Ref::INVALID());
    if (stopped_)
        return true;
    Object content = view_.Content(*pattern);
    // Each fill draws in a context of its own: the pattern's resources are not told apart.
    frames_.push_back({nextContext_++});
    gfx->drawForm(&content, resources.isDict() ? resources.getDict() : nullptr, mat, tPat->getBBox());
    endFrame();
    return true;
}

void ImageLocateDev::beginTransparencyGroup(GfxState *state, const double *bbox, GfxColorSpace *blendingColorSpace,
                                            bool isolated, bool knockout, bool forSoftMask)
{
    double xMin = std::numeric_limits<double>::infinity(), yMin = xMin;
    const double corners[4][2] = {{bbox[0], bbox[1]}, {bbox[0], bbox[3]}, {bbox[2], bbox[1]}, {bbox[2], bbox[3]}};
    for (const auto &c : corners) {
        double tx, ty;
        state->transform(c[0], c[1], &tx, &ty);
        xMin = std::min(xMin, tx);
        yMin = std::min(yMin, ty);
    }
    int dx = clampOffset(xMin), dy = clampOffset(yMin);
    // A soft mask's content is drawn in a context of its own.
    const bool maskFrame = forSoftMask && gfx_ && !frames_.empty();
    groupOffsets_.push_back({dx, dy, maskFrame});
    if (maskFrame) {
        charge(kDrawWork);
        frames_.push_back({nextContext_++});
    }
    state->shiftCTMAndClip(-dx, -dy);
}

void ImageLocateDev::endTransparencyGroup(GfxState *state)
{
    if (groupOffsets_.empty())
        return;
    const GroupOffset offset = groupOffsets_.back();
    groupOffsets_.pop_back();
    if (offset.softMask)
        endFrame();
    state->shiftCTMAndClip(offset.dx, offset.dy);
}
