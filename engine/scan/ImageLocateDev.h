#pragma once

// Output device of the image usage scan: draws nothing and records, for every image object a page
// paints, its size, bits, components, source compression, estimated JPEG quality and the smallest
// effective resolution at which it is drawn, into the caller's ImageUsage array (index = object
// number).

#include "engine/scan/ImageUsage.h"

#include <poppler/OutputDev.h>

#include <utility>
#include <vector>

class XRef;

class ImageLocateDev : public OutputDev {
public:
    explicit ImageLocateDev(XRef *xref);
    ~ImageLocateDev() override;
    ImageLocateDev(const ImageLocateDev &) = delete;
    ImageLocateDev &operator=(const ImageLocateDev &) = delete;

    // The records to fill, owned by the caller; count records, one per object number.
    void setUsageArray(ImageUsage *records, int count);
    // Or the table to fill, owned by the caller: a record is made for each image drawn.
    void setUsageTable(ImageUsageTable *table) { table_ = table; }

    bool upsideDown() override { return true; }
    bool useDrawChar() override { return false; }
    // Tiling patterns are answered with one cell and shadings without decomposition, so a page
    // costs no more than interpreting its content once.
    bool useTilingPatternFill() override { return true; }
    bool useShadedFills(int type) override { return true; }
    bool useDrawForm() override { return false; }
    bool interpretType3Chars() override { return false; }
    bool needNonText() override { return true; }

    void startPage(int pageNum, GfxState *state, XRef *xref) override;
    void updateCTM(GfxState *state, double m11, double m12, double m21, double m22, double m31, double m32) override {}

    bool tilingPatternFill(GfxState *state, Gfx *gfx, Catalog *cat, GfxTilingPattern *tPat, const double *mat, int x0,
                           int y0, int x1, int y1, double xStep, double yStep) override;
    bool functionShadedFill(GfxState *state, GfxFunctionShading *shading) override { return true; }
    bool axialShadedFill(GfxState *state, GfxAxialShading *shading, double tMin, double tMax) override { return true; }
    bool radialShadedFill(GfxState *state, GfxRadialShading *shading, double sMin, double sMax) override
    {
        return true;
    }
    bool gouraudTriangleShadedFill(GfxState *state, GfxGouraudTriangleShading *shading) override { return true; }
    bool patchMeshShadedFill(GfxState *state, GfxPatchMeshShading *shading) override { return true; }

    void drawImageMask(GfxState *state, Object *ref, Stream *str, int width, int height, bool invert, bool interpolate,
                       bool inlineImg) override;
    void drawImage(GfxState *state, Object *ref, Stream *str, int width, int height, GfxImageColorMap *colorMap,
                   bool interpolate, const int *maskColors, bool inlineImg) override;

    void beginTransparencyGroup(GfxState *state, const double *bbox, GfxColorSpace *blendingColorSpace, bool isolated,
                                bool knockout, bool forSoftMask) override;
    void endTransparencyGroup(GfxState *state) override;

    virtual bool isOk() { return ok_; }

    int currentPage() const { return page_; }

    // Compression code of the outermost layer of an image stream: 1 no filter, 2 run length,
    // 4 CCITT fax, 5 LZW, 7 DCT, 8 Flate, 34712 JPEG 2000, 34715 JBIG2; 0 for any other layer
    // (ASCII hexadecimal or base-85 text, a decryption layer without filters, ...).
    static int SourceCompression(Stream *str);

private:
    ImageUsage *record(Object *ref, bool inlineImg);
    static void updateResolution(ImageUsage &rec, GfxState *state, int width, int height);
    static bool effectiveResolution(GfxState *state, int width, int height, double *xRes, double *yRes);

    bool ok_ = true;
    ImageUsage *usage_ = nullptr;
    int count_ = 0;
    ImageUsageTable *table_ = nullptr;
    XRef *xref_ = nullptr;
    int page_ = 0;
    std::vector<std::pair<int, int>> groupOffsets_;
};
