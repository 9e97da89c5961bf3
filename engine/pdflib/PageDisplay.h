#pragma once

// Renders one page onto an output device the way the image scan needs it: 72 by 72 dpi, the
// page's crop box (the media box when it has none), cropping on, no rotation beyond the page's
// own /Rotate, not printing, and without annotations (their list is never built, so appearance
// streams never reach the device).

class Gfx;
class Object;
class OutputDev;
class PDFDoc;
class ReadStop;

// Follows the interpretation of one page: first given the page's resources (a dictionary, or null)
// and contents (a stream, an array of them, or null), which it may replace with what the
// interpreter is to see instead, or decline the page; then told of the page's interpreter before
// its contents are interpreted (and of nullptr before the interpreter goes), and asked now and then
// while it interprets whether to stop. The interpreter asks about every eleven operators of a long
// content stream; a stop ends the content stream it is in, and the one it was drawn from at its
// own next question.
class PageDisplayWatch {
public:
    // False when the page is not to be interpreted at all.
    virtual bool preparePage(PDFDoc *doc, int pageNum, Object *resources, Object *contents) = 0;
    virtual void pageInterpreter(PDFDoc *doc, Gfx *gfx) = 0;
    virtual bool stopPage() = 0;

protected:
    ~PageDisplayWatch() = default;
};

// False when the page does not exist or the device declines the page; true once the page's
// contents were interpreted (damaged contents are skipped by the library's interpreter, and a
// watch may have stopped them early, or declined them). The interpreter reads the contents through
// the stop (null for none): once it was requested, they end where they are.
bool DisplayPageForScan(PDFDoc *doc, OutputDev *out, int pageNum, PageDisplayWatch *watch = nullptr,
                        ReadStop *stop = nullptr);
