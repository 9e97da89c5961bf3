#include "engine/pdflib/PageDisplay.h"

#include <poppler/Gfx.h>
#include <poppler/OutputDev.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>

#include <memory>

namespace {
constexpr double kScanDpi = 72.0;
}

bool DisplayPageForScan(PDFDoc *doc, OutputDev *out, int pageNum)
{
    if (!doc || !out || pageNum < 1 || pageNum > doc->getNumPages())
        return false;
    Page *page = doc->getPage(pageNum);
    if (!page)
        return false;
    if (!out->checkPageSlice(page, kScanDpi, kScanDpi, 0, false, true, -1, -1, -1, -1, false, nullptr, nullptr))
        return false;

    // createGfx adds the page's /Rotate, sets up the state for the crop box and clips to it; the
    // device receives startPage, setDefaultCTM, updateAll and clip. Destroying the interpreter ends
    // the page on the device.
    std::unique_ptr<Gfx> gfx(page->createGfx(out, kScanDpi, kScanDpi, 0, false, true, -1, -1, -1, -1, false, nullptr, nullptr));
    if (!gfx)
        return false;
    Object contents = page->getContents();
    if (contents.isNull()) {
        out->dump();
    } else {
        gfx->saveState();
        gfx->display(&contents);
        gfx->restoreState();
    }
    return true;
}
