#include "engine/pdflib/PageDisplay.h"

#include <poppler/Object.h>
#include <poppler/Array.h>
#include <poppler/Gfx.h>
#include <poppler/OutputDev.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>

#include <memory>
#include <vector>

#include "engine/pdflib/StopStream.h"

namespace {

constexpr double kScanDpi = 72.0;

bool AskWatch(void *watch) { return static_cast<PageDisplayWatch *>(watch)->stopPage(); }

// Tells the watch of the interpreter for as long as it exists.
class InterpreterNotice {
public:
    InterpreterNotice(PageDisplayWatch *watch, PDFDoc *doc, Gfx *gfx) : watch_(watch), doc_(doc)
    {
        if (watch_)
            watch_->pageInterpreter(doc_, gfx);
    }
    ~InterpreterNotice()
    {
        if (watch_)
            watch_->pageInterpreter(doc_, nullptr);
    }
    InterpreterNotice(const InterpreterNotice &) = delete;
    InterpreterNotice &operator=(const InterpreterNotice &) = delete;

private:
    PageDisplayWatch *watch_;
    PDFDoc *doc_;
};

// The page's contents as the interpreter is to read them: each content stream read through the
// stop. The streams read from are kept in `held` (anything else is passed on as it is, for the
// interpreter to judge).
Object ContentsThroughStop(Object &contents, XRef *xref, ReadStop *stop, std::vector<Object> *held)
{
    if (contents.isStream())
        return StopStream::InObject(contents.getStream(), stop);
    if (!contents.isArray())
        return contents.copy();
    const int count = contents.arrayGetLength();
    held->reserve(static_cast<size_t>(count));
    auto *parts = new Array(xref);
    for (int i = 0; i < count; ++i) {
        held->push_back(contents.arrayGet(i));
        Object &part = held->back();
        parts->add(part.isStream() ? StopStream::InObject(part.getStream(), stop) : part.copy());
    }
    return Object(parts);
}

} // namespace

bool DisplayPageForScan(PDFDoc *doc, OutputDev *out, int pageNum, PageDisplayWatch *watch, ReadStop *stop)
{
    if (!doc || !out || pageNum < 1 || pageNum > doc->getNumPages())
        return false;
    Page *page = doc->getPage(pageNum);
    if (!page)
        return false;
    if (!out->checkPageSlice(page, kScanDpi, kScanDpi, 0, false, true, -1, -1, -1, -1, false, nullptr, nullptr))
        return false;

    // The interpreter is set up as Page::createGfx does it: the page's /Rotate, the state for the
    // crop box and a clip to it; the device receives startPage, setDefaultCTM, updateAll and clip.
    // Destroying the interpreter ends the page on the device.
    //
    // Without a watch, the page's fonts are left out of the resources it sees: the interpreter
    // would otherwise load and parse every font program of every page, which costs far more than
    // the whole scan, while a device that draws no text never needs them. Text operators then find
    // no font and draw nothing.
    int rotate = page->getRotate() % 360;
    if (rotate < 0)
        rotate += 360;
    PDFRectangle box;
    bool crop = true;
    page->makeBox(kScanDpi, kScanDpi, rotate, false, out->upsideDown(), -1, -1, -1, -1, &box, &crop);
    Object resources;
    if (Dict *pageResources = page->getResourceDict())
        resources = Object(pageResources->copy(doc->getXRef()));
    Object contents = page->getContents();
    if (watch && !watch->preparePage(doc, pageNum, &resources, &contents))
        return true;
    if (!watch && resources.isDict())
        resources.dictRemove("Font");
    auto gfx =
        std::make_unique<Gfx>(doc, out, pageNum, resources.isDict() ? resources.getDict() : nullptr, kScanDpi, kScanDpi,
                              &box, crop ? page->getCropBox() : nullptr, rotate, watch ? AskWatch : nullptr, watch);
    InterpreterNotice notice(watch, doc, gfx.get());
    if (contents.isNull()) {
        out->dump();
    } else {
        std::vector<Object> held;
        Object read = ContentsThroughStop(contents, doc->getXRef(), stop, &held);
        gfx->saveState();
        gfx->display(&read);
        gfx->restoreState();
    }
    return true;
}
