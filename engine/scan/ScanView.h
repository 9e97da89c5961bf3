#pragma once

// The document as the image usage scan's interpreter sees it.
//
// The scan measures images, so it hands the PDF library's interpreter only what can lead to one,
// and keeps a page's work bounded:
// - What a form, a tiling pattern's cell or a soft mask's group can reach (images, and marked
//   content, which changes what is drawn after it) is decided once per object and remembered;
//   what reaches neither need not be drawn at all.
// - A JPEG 2000 image is handed over as a stand-in whose parameters (which the library decodes the
//   whole image for) are worked out in a decoding process that a stop ends (DecodeProcess.h).
// - Resources are seen without fonts (a device that draws no text never needs them; graphics
//   states lose theirs too), without shadings (they hold no image, and the library builds a
//   shading, mesh data and all, before any device could decline it), with shading patterns the
//   library builds at no cost, without transfer functions, without the soft masks whose groups
//   reach nothing, and with the groups of the others read as counted content.
// - Every content stream is read through a counter that charges the bytes read to the page's work
//   and obeys the stop (ReadStop.h).
// - A colour space or an image whose declarations (DeclaredMemory.h) exceed the memory budget is
//   never handed to the library: the page's scan is refused instead. So is content (the page's, a
//   form's, a pattern cell's, a soft mask's group) whose JBIG2 data declares more than the budget,
//   or more than the content being read around it leaves: each content stream holds what it
//   declares while it is read. So is every page of a document whose output intent's ICC profile
//   is JBIG2 data over the budget: the library reads that profile whenever it starts a page.

#include <poppler/Object.h>

#include "engine/pdflib/DeclaredMemory.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

class Page;
class ReadStop;
class XRef;

class ScanView {
public:
    // The page being scanned, as the view reports to it.
    class PageWork {
    public:
        // Counts work done for the page; false once the page is over its budget.
        virtual bool Charge(long long work) = 0;
        // Ends the page's scan: it would need what the scan must not hand to the library.
        virtual void Refuse(const std::string &reason) = 0;

    protected:
        ~PageWork() = default;
    };

    // Content bytes read for one unit of work (an operator's worth).
    static constexpr long long kBytesPerWork = 16;
    // Work charged for looking at one object while deciding what something reaches.
    static constexpr long long kObjectWork = 4;

    ScanView(XRef *xref, PageWork *page);
    ~ScanView();
    ScanView(const ScanView &) = delete;
    ScanView &operator=(const ScanView &) = delete;

    // The stop that the content the view reads obeys; null for none.
    void SetStop(ReadStop *stop) { stop_ = stop; }

    struct Reach {
        bool images = false;        // an image XObject
        bool markedContent = false; // a marked-content operator in any content on the way
    };
    // What drawing a content stream (a form, a tiling pattern, a soft mask's group; given by its
    // reference, or as fetched) can reach: the XObjects its content draws, the patterns it fills
    // with and the soft masks of the graphics states it sets, each looked up in its resources and
    // followed in turn. Shadings hold no image, and Type 3 glyphs are never drawn (the view has no
    // fonts), so neither is followed. A name its resources lack, and content holding an inline
    // image (whose data hides what follows it), may reach anything; so does a walk cut short (too
    // deep, too many objects, the page over its budget).
    Reach ContentReach(const Object &content);

    // The view of a resources dictionary (given as found: a reference or a dictionary) that belongs
    // to `owner` (a form or a pattern; Ref::INVALID() for a page). Null when there is none. When
    // the resources name a colour space or an image the scan must not hand to the library, the
    // page is refused (and *refusal, when given, tells why) and the view is empty.
    Object Resources(const Object &resources, Ref owner, std::string *refusal = nullptr);

    // A content stream (or a page's array of them) read through the counter; `ref` (or `refs`,
    // the page's /Contents as it stands) names it in a refusal.
    Object Content(const Object &stream, Ref ref = Ref::INVALID());
    Object PageContents(Object contents, const Object &refs);
    // Finds the references in content that the library's parser reads as one sequence (the streams
    // of a page's array), for ReferenceRefusal.
    class ReferenceFinder;

    // Why the page must not be scanned when its content refers to object `ref` ("5 0 R"): content
    // holds no references, but the library resolves those it finds, and an inline image's
    // dictionary hands what they lead to to the library as a colour space or a function. Empty when
    // the object is nothing the scan keeps from the library. Measured once per object.
    std::string ReferenceRefusal(Ref ref);

    // What decoding a stream declares (Jbig2Memory, read once per stream and asking the stop),
    // naming `ref` as its object.
    DeclaredMemory Declared(Stream *stream, Ref ref);
    // What reading a stream's decoded data to its end shows (ReadDecoded, read once per stream and
    // asking the stop).
    DecodedData Decoded(Stream *stream);
    // Holds from the memory budget what decoding a content stream declares, for as long as the
    // answer lives; null, and the page refused, when the stream declares more than the budget or
    // more than other decodings leave of it.
    std::unique_ptr<DecodingReservation> Hold(Stream *stream, Ref ref);

    // The images a page uses: named by its resources (through forms, patterns, soft masks and
    // Type 3 fonts) and by its annotations' appearances, with their soft masks and stencil masks.
    std::set<int> ImagesOfPage(Page *page);

    // Whether `str` is the stand-in the view hands the interpreter for a JPEG 2000 image (whose
    // parameters it works out in a decoding process); then *ref is the image's object and *image
    // the image's own stream.
    static bool StandInFor(Stream *str, Ref *ref, Stream **image);

    // Why no page may be drawn: the ICC profile of the document's output intent, which the library
    // reads whenever it starts a page, is JBIG2 data that declares more than the memory budget.
    // Empty when any page may be. Read once.
    const std::string &OutputIntentRefusal();

    // The dictionary a soft mask's group (`ref`, whose dictionary is `group`) is read with:
    // resources seen through the view, and no blending colour space.
    Object GroupDict(const Object &group, Ref ref, std::string *refusal);

private:
    enum class Kind { Content, Resources, GraphicsState, Font };
    struct Walk;
    class Names;
    class GroupStream;
    class ImageStandIn;

    Object Content(const Object &stream, Ref ref, std::shared_ptr<ReferenceFinder> references);
    Reach Visit(const Object &entry, Kind kind, int depth, Walk &walk, bool *provisional);
    Reach Body(const Object &obj, Ref ref, Kind kind, int depth, Walk &walk, bool *provisional);
    // What a content stream's own bytes name; null when the page's budget ran out while reading it.
    std::shared_ptr<const Names> OwnNames(Ref ref, const Object &stream);

    // Why the page must be refused when the resources' colour spaces or images declare more memory
    // than the library may be given; empty otherwise.
    std::string Oversized(Dict *resources);
    Object ViewOf(Dict *resources);
    Object XObjectsView(Dict *xObjects);
    Object PatternsView(Dict *patterns);
    Object StatesView(Dict *states);

    XRef *xref_;
    PageWork *page_;
    ReadStop *stop_ = nullptr;
    Object inertPattern_;
    std::map<std::tuple<int, int, Kind>, Reach> reach_;
    std::map<std::pair<int, int>, std::shared_ptr<const Names>> names_;
    std::map<std::pair<int, int>, std::string> oversized_;  // images and colour spaces, by object
    std::map<std::pair<int, int>, std::string> referenced_; // objects content refers to
    std::map<Goffset, DeclaredMemory> declared_;            // JBIG2-coded streams, by where their data starts
    struct View {
        Object view;
        std::string refusal;
    };
    // Of indirect resources (true, their number) or of a form's or pattern's own (false, its number).
    std::map<std::tuple<bool, int, int>, View> views_;
    // The soft masks' group streams the views made that are still alive.
    std::set<GroupStream *> groups_;
    std::map<Goffset, DecodedData> decoded_; // streams read to their end, by where their data starts
    // Measures the streams colour spaces are built from once each (for ColorSpaceMemory): their
    // JBIG2 data through Declared, their decoded data through decoded_.
    const StreamMeasure measure_{[this](Stream *stream) { return Declared(stream, Ref::INVALID()); },
                                 [this](Stream *stream) { return Decoded(stream); }};
    std::optional<std::string> outputIntent_; // OutputIntentRefusal(), once read
};
