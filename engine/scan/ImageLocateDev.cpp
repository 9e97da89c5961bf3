#include "engine/scan/ImageLocateDev.h"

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

// Resources nested deeper than this, or more resource entries than this on one page, are taken to
// reach marked content: the page's forms are then drawn as the library draws them.
constexpr int kMaxResourceDepth = 64;
constexpr long kMaxResourceEntries = 4096;

std::uint64_t Bits(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

} // namespace

ImageLocateDev::ImageLocateDev(XRef *xref) : xref_(xref) {}

ImageLocateDev::~ImageLocateDev() = default;

void ImageLocateDev::setUsageArray(ImageUsage *records, int count)
{
    usage_ = records;
    count_ = records ? std::max(count, 0) : 0;
}

void ImageLocateDev::startPage(int pageNum, GfxState *state, XRef *xref) { page_ = pageNum; }

void ImageLocateDev::pageInterpreter(PDFDoc *doc, Gfx *gfx)
{
    gfx_ = gfx;
    doc_ = doc;
    frames_.clear();
    if (!gfx)
        return;
    frames_.push_back({0});
    drawn_.clear();
    contexts_.clear();
    nextContext_ = 1;
    work_ = 0;
    overBudget_ = false;
    failure_.clear();
    formsChecked_ = false;
    formsSkippable_ = false;
}

bool ImageLocateDev::useDrawForm()
{
    if (!gfx_)
        return false;
    if (overBudget_)
        return true;
    // Asked before the first form of the page is drawn; pages without forms never look.
    if (!formsChecked_) {
        formsChecked_ = true;
        Page *page = doc_ ? doc_->getPage(page_) : nullptr;
        ResourceWalk walk;
        bool provisional = false;
        formsSkippable_ = page && ReachesNoMarkedContent(page->getResourceDict(), 0, &walk, &provisional);
    }
    return formsSkippable_;
}

bool ImageLocateDev::stopPage() { return !charge(kQuestionWork); }

bool ImageLocateDev::charge(long long work)
{
    if (overBudget_)
        return false;
    work_ += work;
    if (work_ <= budget_)
        return true;
    overBudget_ = true;
    failure_ = "Error: page " + std::to_string(page_) +
               " could not be scanned: drawing it takes too much work (forms or patterns drawn too many times)";
    return false;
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

bool ImageLocateDev::HoldsNoMarkedContent(Stream *str, ReadStop *stop)
{
    // BMC, BDC and EMC all hold one of these byte triples; a match inside a string or inline image
    // data only costs the skipping.
    bool free = true;
    unsigned char block[4096];
    unsigned char before = 0, last = 0;
    StopStream checked(str, stop);
    checked.reset();
    for (int got; free && (got = checked.doGetChars(sizeof block, block)) > 0;) {
        for (int i = 0; i < got; ++i) {
            const unsigned char c = block[i];
            if (c == 'C' && ((last == 'M' && (before == 'B' || before == 'E')) || (last == 'D' && before == 'B'))) {
                free = false;
                break;
            }
            before = last;
            last = c;
        }
    }
    str->close();
    return free;
}

bool ImageLocateDev::ReachesNoMarkedContent(Dict *resources, int depth, ResourceWalk *walk, bool *provisional)
{
    if (!resources)
        return true;
    if (depth > kMaxResourceDepth) {
        walk->cut = true;
        return false;
    }
    for (const char *category : {"XObject", "Pattern", "ExtGState"}) {
        Object entries = resources->lookup(category);
        if (!entries.isDict())
            continue;
        Dict *dict = entries.getDict();
        for (int i = 0; i < dict->getLength(); ++i) {
            if (++walk->entries > kMaxResourceEntries) {
                walk->cut = true;
                return false;
            }
            if (category[0] != 'E') {
                if (!StreamReachesNoMarkedContent(dict->getValNF(i), depth, walk, provisional))
                    return false;
                continue;
            }
            // A soft mask's group is drawn whenever the graphics state is set.
            Object state = dict->getVal(i);
            if (!state.isDict())
                continue;
            Object mask = state.dictLookup("SMask");
            if (mask.isDict() && !StreamReachesNoMarkedContent(mask.dictLookupNF("G"), depth, walk, provisional))
                return false;
        }
    }
    return true;
}

bool ImageLocateDev::StreamReachesNoMarkedContent(const Object &entry, int depth, ResourceWalk *walk, bool *provisional)
{
    // Streams are always indirect objects; anything else draws nothing.
    if (!entry.isRef())
        return true;
    const std::pair<int, int> id(entry.getRef().num, entry.getRef().gen);
    const auto known = contentTrees_.find(id);
    if (known != contentTrees_.end())
        return known->second;
    // Seen before on this walk: either being walked now (a loop, which reaches nothing new) or
    // walked already, which did not end the walk. Neither answer is kept beyond this walk.
    if (!walk->seen.insert(id).second) {
        *provisional = true;
        return true;
    }
    Object obj = xref_->fetch(entry.getRef());
    bool free = true;
    bool below = false;
    if (obj.isStream()) {
        Dict *dict = obj.streamGetDict();
        if (!dict->lookup("Subtype").isName("Image")) {
            const auto own = ownContent_.try_emplace(id, false);
            if (own.second)
                own.first->second = HoldsNoMarkedContent(obj.getStream(), stop_);
            free = own.first->second;
            Object resources = dict->lookup("Resources");
            if (free && resources.isDict())
                free = ReachesNoMarkedContent(resources.getDict(), depth + 1, walk, &below);
        }
    }
    // A walk cut short proves nothing about what it did not reach.
    if (!walk->cut && (!free || !below))
        contentTrees_[id] = free;
    *provisional = *provisional || below;
    return free;
}

void ImageLocateDev::beginForm(Ref id)
{
    if (gfx_)
        charge(kDrawWork);
}

void ImageLocateDev::drawForm(Ref id)
{
    if (!gfx_ || overBudget_ || frames_.empty())
        return;
    // What the images inside a form measure follows from the matrix and clip it starts with and
    // from the resources its names resolve through (those of the enclosing forms): a form drawn
    // again with all of these equal measures the same again and is skipped.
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
    if (drawn_.count(key) != 0)
        return;
    if (!charge(kDrawWork))
        return;
    Object form = gfx_->getXRef()->fetch(id);
    if (!form.isStream())
        return;
    frames_.push_back({formContext(id.num, id.gen)});
    interpretForm(&form);
    endFrame();
    if (!overBudget_ && drawn_.size() < kMaxRecords)
        drawn_.insert(key);
}

void ImageLocateDev::interpretForm(Object *form)
{
    // As the interpreter's own form operator: invisible optional content is not drawn, a form
    // without a sound bounding box neither. The blending colour space of a transparency group is
    // left out: the device draws no colour.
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
    // The interpreter reads the form's content through the stop.
    Object content = StopStream::InObject(form->getStream(), stop_);
    gfx_->drawForm(&content, resDict, m, bbox, transpGroup, false, nullptr, isolated, knockout);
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

void ImageLocateDev::drawImage(GfxState *state, Object *ref, Stream *str, int width, int height,
                               GfxImageColorMap *colorMap, bool interpolate, const int *maskColors, bool inlineImg)
{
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
        rec->estimatedQuality = compression == 7 ? EstimateDctStreamQuality(str) : -1;
    }
    updateResolution(*rec, state, width, height);
}

void ImageLocateDev::drawImageMask(GfxState *state, Object *ref, Stream *str, int width, int height, bool invert,
                                   bool interpolate, bool inlineImg)
{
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
    // The interpreter reads the cell's content through the stop.
    Object *cell = tPat->getContentStream();
    Object content = cell->isStream() ? StopStream::InObject(cell->getStream(), stop_) : cell->copy();
    if (gfx != gfx_ || frames_.empty()) {
        gfx->drawForm(&content, tPat->getResDict(), mat, tPat->getBBox());
        return true;
    }
    if (!charge(kDrawWork))
        return true;
    // Each fill draws in a context of its own: the pattern's resources are not told apart.
    frames_.push_back({nextContext_++});
    gfx->drawForm(&content, tPat->getResDict(), mat, tPat->getBBox());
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
