#include "engine/scan/ImageLocateDev.h"

#include "engine/pdflib/JpegQuality.h"

#include <poppler/Gfx.h>
#include <poppler/GfxState.h>
#include <poppler/Object.h>
#include <poppler/Stream.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

} // namespace

ImageLocateDev::ImageLocateDev(XRef *xref) : xref_(xref) {}

ImageLocateDev::~ImageLocateDev() = default;

void ImageLocateDev::setUsageArray(ImageUsage *records, int count)
{
    usage_ = records;
    count_ = records ? std::max(count, 0) : 0;
}

void ImageLocateDev::startPage(int pageNum, GfxState *state, XRef *xref) { page_ = pageNum; }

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
void SkipInlineRows(Stream *str, int width, int height, long long bitsPerPixel)
{
    const long long rowBytes = (std::max(width, 0) * bitsPerPixel + 7) / 8;
    const long long rows = std::max(height, 0);
    // The stream ends long before a count this large would.
    long long left = rowBytes > 0 && rows > std::numeric_limits<long long>::max() / rowBytes
                         ? std::numeric_limits<long long>::max()
                         : rows * rowBytes;
    unsigned char block[4096];
    str->reset();
    while (left > 0) {
        const int got = str->doGetChars(static_cast<int>(std::min<long long>(left, sizeof block)), block);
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
                           static_cast<long long>(colorMap->getNumPixelComps()) * colorMap->getBits());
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
        SkipInlineRows(str, width, height, 1);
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
    if (gfx && tPat)
        gfx->drawForm(tPat->getContentStream(), tPat->getResDict(), mat, tPat->getBBox());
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
    groupOffsets_.emplace_back(dx, dy);
    state->shiftCTMAndClip(-dx, -dy);
}

void ImageLocateDev::endTransparencyGroup(GfxState *state)
{
    if (groupOffsets_.empty())
        return;
    auto [dx, dy] = groupOffsets_.back();
    groupOffsets_.pop_back();
    state->shiftCTMAndClip(dx, dy);
}
