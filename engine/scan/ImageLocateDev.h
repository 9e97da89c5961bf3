#pragma once

// Output device of the image usage scan: draws nothing and records, for every image object a page
// paints, its size, bits, components, source compression, estimated JPEG quality and the smallest
// effective resolution at which it is drawn, into the caller's ImageUsage array (index = object
// number).
//
// Scanned through DisplayPageForScan with the device as the page's watch, the interpreter sees the
// document through a ScanView, and a page's work is bounded: a form, tiling pattern or soft mask
// whose content reaches no image (nor marked content) is not drawn; a form drawn again in the same
// state as an earlier draw of it on the page (the same matrix, clip and enclosing forms) would
// measure exactly what that draw measured and is skipped; and a page whose drawing takes more than
// the work budget, or would need an object the library must not be given, is stopped and its
// reason kept in unscanned().

#include "engine/pdflib/PageDisplay.h"
#include "engine/scan/ImageUsage.h"
#include "engine/scan/ScanView.h"

#include <poppler/OutputDev.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class GfxPath;
class GfxSubpath;
class ReadStop;
class XRef;

class ImageLocateDev : public OutputDev, public PageDisplayWatch, private ScanView::PageWork {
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
    // Forms are drawn through drawForm(Ref), where the device can skip them (below).
    bool useDrawForm() override { return gfx_ != nullptr; }
    void drawForm(Ref id) override;
    void beginForm(Ref id) override;
    bool interpretType3Chars() override { return false; }
    bool needNonText() override { return true; }

    void startPage(int pageNum, GfxState *state, XRef *xref) override;
    // The interpreter keeps every graphics state saved and not yet restored, and the path being
    // built until it is painted, whatever their size: a page whose content saves more than
    // kMaxSavedStates states at once, or builds a path of more than kMaxPathPoints points or
    // kMaxSubpaths subpaths, is stopped (each state takes a kilobyte, each subpath some hundreds of
    // bytes: a few kilobytes of content could take gigabytes).
    static constexpr int kMaxSavedStates = 1 << 16;
    static constexpr long long kMaxPathPoints = 1LL << 22;
    static constexpr int kMaxSubpaths = 1 << 18;
    void saveState(GfxState *state) override;
    void restoreState(GfxState *state) override;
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

    bool preparePage(PDFDoc *doc, int pageNum, Object *resources, Object *contents) override;
    void pageInterpreter(PDFDoc *doc, Gfx *gfx) override;
    bool stopPage() override;

    // Work allowed for one page, counted in operators: each question of the interpreter stands for
    // the eleven operators it asks after in a long content stream, every ScanView::kBytesPerWork
    // bytes of content read for one, each form, tiling pattern cell or soft mask drawn for
    // kDrawWork (about what drawing a small form and the image in it costs). The default, some
    // sixteen million operators, sixty thousand forms that reach images drawn at different places
    // or 256 MB of content, takes a few seconds and is far above what real pages need.
    static constexpr long long kDefaultWorkBudget = 1LL << 24;
    static constexpr long long kDrawWork = 256;
    static constexpr long long kQuestionWork = 11;
    void setWorkBudget(long long budget) { budget_ = budget; }
    // The stop that content and data the device reads obey (ReadStop.h); null for none.
    void setStop(ReadStop *stop)
    {
        stop_ = stop;
        view_.SetStop(stop);
    }
    // Empty, or why the current page's scan was stopped before its end: its drawing takes more
    // than the work budget, or it would need an object the library must not be given. What the
    // page uses must then be kept as it is (imagesOfPage).
    const std::string &unscanned() const { return unscanned_; }
    // The images the current page uses (ScanView::ImagesOfPage).
    std::set<int> imagesOfPage();

    int currentPage() const { return page_; }

    // Compression code of the outermost layer of an image stream: 1 no filter, 2 run length,
    // 4 CCITT fax, 5 LZW, 7 DCT, 8 Flate, 34712 JPEG 2000, 34715 JBIG2; 0 for any other layer
    // (ASCII hexadecimal or base-85 text, a decryption layer without filters, ...).
    static int SourceCompression(Stream *str);

private:
    ImageUsage *record(Object *ref, bool inlineImg);
    static void updateResolution(ImageUsage &rec, GfxState *state, int width, int height);
    static bool effectiveResolution(GfxState *state, int width, int height, double *xRes, double *yRes);

    // Counts work on the current page; false (and the page stopped) once it exceeds the budget.
    bool charge(long long work);
    // Whether the path the interpreter is building has grown past kMaxPathPoints or kMaxSubpaths.
    bool pathTooLarge();
    bool Charge(long long work) override { return charge(work); }
    void Refuse(const std::string &reason) override;
    // The estimated quality of a DCT image's JPEG data (-1 when it is not read).
    int EstimateQuality(Stream *str, Ref ref);
    // Interprets a form the way the library's interpreter does for an XObject.
    void interpretForm(Object *form, Ref id);
    // The context a form draws in when drawn from the current one.
    int formContext(int num, int gen);
    void endFrame();

    using DrawKey = std::array<std::uint64_t, 13>;

    // What a drawing happens inside: the page, or a form, pattern cell or soft mask drawn from an
    // enclosing one. Forms reached along the same chain of forms share their context, since names
    // resolve through the same resources; every pattern fill and soft mask has its own.
    struct Frame {
        int context;
    };

    Gfx *gfx_ = nullptr;
    PDFDoc *doc_ = nullptr;
    ScanView view_;
    long long budget_ = kDefaultWorkBudget;
    ReadStop *stop_ = nullptr;
    long long work_ = 0;
    bool stopped_ = false;
    int savedStates_ = 0;
    // The path last measured, and its subpaths but the last (which alone still grows) with their
    // points: the first subpath not yet counted, and the last one counted, by which a new path that
    // took the old one's place is told apart.
    struct PathCount {
        const GfxPath *path = nullptr;
        int counted = 0;
        const GfxSubpath *lastCounted = nullptr;
        long long points = 0;
    } pathCount_;
    std::string unscanned_;
    std::vector<Frame> frames_;
    std::map<std::tuple<int, int, int>, int> contexts_;
    int nextContext_ = 1;
    std::set<DrawKey> drawn_;

    bool ok_ = true;
    ImageUsage *usage_ = nullptr;
    int count_ = 0;
    ImageUsageTable *table_ = nullptr;
    XRef *xref_ = nullptr;
    int page_ = 0;
    struct GroupOffset {
        int dx, dy;
        bool softMask;
    };
    std::vector<GroupOffset> groupOffsets_;
};
