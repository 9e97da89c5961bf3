#include "engine/scan/ScanView.h"

#include "engine/pdflib/DecodeProcess.h"
#include "engine/pdflib/DeclaredMemory.h"
#include "engine/pdflib/StopStream.h"

#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

// Finds references ("5 0 R") in content as the library's parser would make them, byte by byte:
// two integers and an R keyword, each split from the next as the library's lexer splits them.
// Content holds no references, but the library resolves those it finds, and an inline image's
// dictionary hands what they lead to to the library as a colour space or a function. Strings and
// comments are read as any other bytes, and so is inline image data: what is found there is a
// reference too, which only costs a look at the object it names.
class ScanView::ReferenceFinder {
public:
    // Takes the next byte; true when it is the R of a reference (then Found() names it).
    bool Take(unsigned char c)
    {
        const Class type = kClasses[c];
        if (type == Class::Space || type == Class::Delimiter) {
            End();
            if (type == Class::Delimiter)
                Push(std::nullopt);
            kind_ = c == '/' ? Kind::Name : Kind::None;
            return false;
        }
        // An integer goes on with digits and turns real at a point; a real goes on with digits
        // and ignores minus signs. Anything else starts the next token.
        switch (kind_) {
        case Kind::Keyword:
        case Kind::Name:
            return false;
        case Kind::Integer:
            if (type == Class::Digit) {
                magnitude_ = std::min(magnitude_ * 10 + (c - '0'), kTooLarge);
                return false;
            }
            if (c == '.') {
                kind_ = Kind::Real;
                return false;
            }
            End();
            break;
        case Kind::Real:
            if (type == Class::Digit || c == '-')
                return false;
            End();
            break;
        case Kind::None:
            break;
        }
        if (type == Class::Digit || c == '+' || c == '-') {
            kind_ = Kind::Integer;
            negative_ = c == '-';
            magnitude_ = type == Class::Digit ? c - '0' : 0;
            return false;
        }
        kind_ = c == '.' ? Kind::Real : Kind::Keyword;
        return c == 'R' && last_[0] && last_[1];
    }
    Ref Found() const { return {*last_[0], *last_[1]}; }

private:
    enum class Kind { None, Integer, Real, Keyword, Name };
    enum class Class : unsigned char { Regular, Space, Delimiter, Digit };
    static constexpr std::array<Class, 256> kClasses = [] {
        std::array<Class, 256> classes{};
        for (unsigned char c : {'\0', '\t', '\n', '\f', '\r', ' '})
            classes[c] = Class::Space;
        for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'})
            classes[c] = Class::Delimiter;
        for (unsigned char c = '0'; c <= '9'; ++c)
            classes[c] = Class::Digit;
        return classes;
    }();
    // Integers beyond an int are made 64-bit numbers, which name no object.
    static constexpr long long kTooLarge = 1LL << 32;

    // Ends the token being read.
    void End()
    {
        if (kind_ == Kind::Integer) {
            const long long value = negative_ ? -magnitude_ : magnitude_;
            Push(value >= INT_MIN && value <= INT_MAX ? std::optional<int>(static_cast<int>(value)) : std::nullopt);
        } else if (kind_ != Kind::None) {
            Push(std::nullopt);
        }
        kind_ = Kind::None;
    }
    // Remembers the last two tokens: their value when they are integers, else none.
    void Push(std::optional<int> integer)
    {
        last_[0] = last_[1];
        last_[1] = integer;
    }

    Kind kind_ = Kind::None;
    long long magnitude_ = 0;
    bool negative_ = false;
    std::optional<int> last_[2];
};

namespace {

// A walk of what a stream reaches goes this deep, and looks at this many objects, at most.
constexpr int kMaxDepth = 64;
constexpr int kMaxWalkObjects = 1 << 16;

constexpr ScanView::Reach kEverything{true, true};

std::pair<int, int> Key(Ref ref) { return {ref.num, ref.gen}; }

// Holds from the memory budget what decoding a content stream declares (DeclaredMemory.h); null,
// and the page refused, when the stream declares more than the budget or more than other decodings
// leave of it.
std::unique_ptr<DecodingReservation> HoldDecoding(const DeclaredMemory &memory, ScanView::PageWork *page)
{
    if (memory.Exceeds()) {
        page->Refuse("its content: " + memory.Describe());
        return nullptr;
    }
    auto held = std::make_unique<DecodingReservation>(memory.bytes, false);
    if (!held->Held()) {
        page->Refuse("its content: " + memory.Describe(true));
        return nullptr;
    }
    return held;
}

// A content stream read in blocks whose bytes are charged to the page's work as they are read.
// Once the page is over its budget, or a stop was requested, the stream ends, and with it the
// content the interpreter is in. Content is read from its start only (setPos does nothing). What
// decoding it declares is held from the memory budget from its reset to its close; a stream that
// cannot hold it refuses the page and is never decoded.
class CountedStream : public Stream {
public:
    CountedStream(Object source, const DeclaredMemory &declared, ScanView *view,
                  std::shared_ptr<ScanView::ReferenceFinder> references, ScanView::PageWork *page, ReadStop *stop)
        : page_(page), source_(std::move(source)), str_(source_.getStream()), view_(view), declared_(declared),
          references_(std::move(references)), reader_(str_, stop), count_(stop)
    {}

    StreamKind getKind() const override { return strWeird; }
    void reset() override
    {
        close();
        next_ = end_ = 0;
        held_ = HoldDecoding(declared_, page_);
        ended_ = !held_;
        if (held_)
            reader_.Reset();
    }
    void close() override
    {
        if (held_)
            reader_.Close();
        held_.reset();
    }
    int getChar() override { return next_ < end_ || Refill() ? block_[next_++] : EOF; }
    int lookChar() override { return next_ < end_ || Refill() ? block_[next_] : EOF; }
    int getUnfilteredChar() override { return str_->getUnfilteredChar(); }
    void unfilteredReset() override { str_->unfilteredReset(); }
    Goffset getPos() override { return str_->getPos(); }
    void setPos(Goffset pos, int dir) override {}
    GooString *getPSFilter(int psLevel, const char *indent) override { return nullptr; }
    bool isBinary(bool last) const override { return str_->isBinary(last); }
    BaseStream *getBaseStream() override { return str_->getBaseStream(); }
    Stream *getUndecodedStream() override { return str_->getUndecodedStream(); }
    Stream *getNextStream() const override { return str_; }
    Dict *getDict() override { return str_->getDict(); }
    Object *getDictObject() override { return str_->getDictObject(); }

protected:
    ScanView::PageWork *page_;
    Object source_;
    Stream *str_;    // the stream read, held by source_
    ScanView *view_; // null once the view has gone

private:
    bool hasGetChars() override { return true; }
    int getChars(int count, unsigned char *buffer) override
    {
        int done = 0;
        while (done < count && (next_ < end_ || Refill())) {
            const int take = std::min(count - done, end_ - next_);
            std::memcpy(buffer + done, block_ + next_, static_cast<size_t>(take));
            next_ += take;
            done += take;
        }
        return done;
    }
    bool Refill()
    {
        if (ended_)
            return false;
        const int got = reader_.Read(block_, static_cast<int>(sizeof block_));
        uncharged_ += std::max(got, 0);
        const long long work = uncharged_ / ScanView::kBytesPerWork;
        uncharged_ %= ScanView::kBytesPerWork;
        next_ = 0;
        end_ = std::max(got, 0);
        // A page refused while another of its streams was read ends every one of them.
        ended_ = got <= 0 || count_.Stopped(static_cast<size_t>(got)) || !page_->Charge(work);
        if (ended_)
            end_ = 0;
        // Content that refers to what the scan must not hand to the library ends before the
        // reference is made.
        for (int i = 0; i < end_; ++i) {
            if (!references_->Take(block_[i]) || !view_)
                continue;
            const std::string refusal = view_->ReferenceRefusal(references_->Found());
            if (!refusal.empty()) {
                page_->Refuse(refusal);
                end_ = i;
                ended_ = true;
                return end_ > 0;
            }
        }
        return !ended_;
    }

    DeclaredMemory declared_;
    std::shared_ptr<ScanView::ReferenceFinder> references_;
    std::unique_ptr<DecodingReservation> held_; // from reset to close
    DecodedReader reader_;                      // JBIG2 content is decoded in a decoding process
    DecodeCount count_;
    unsigned char block_[4096];
    int next_ = 0;
    int end_ = 0;
    long long uncharged_ = 0;
    bool ended_ = false;
};

} // namespace

// A soft mask's group, read through the counter, with the view's dictionary: made when the library
// first asks for it (it asks while it draws the mask), so that groups naming one another are only
// followed as far as the library draws them. A page that would need what the view refuses is
// refused again whenever the group is drawn.
//
// The view's dictionary holds the view of the group's resources, which may hold this very stream
// again (a group that sets its own soft mask): the view registers every group stream and breaks
// such loops when it goes.
class ScanView::GroupStream : public CountedStream {
public:
    GroupStream(Object source, const DeclaredMemory &declared, Ref ref, ScanView *view, ScanView::PageWork *page,
                ReadStop *stop)
        : CountedStream(std::move(source), declared, view, std::make_shared<ReferenceFinder>(), page, stop), ref_(ref)
    {
        view_->groups_.insert(this);
    }
    ~GroupStream() override
    {
        if (view_)
            view_->groups_.erase(this);
    }
    Dict *getDict() override { return View() ? viewDict_.getDict() : str_->getDict(); }
    Object *getDictObject() override { return View() ? &viewDict_ : str_->getDictObject(); }

    // Called by the view as it goes: hands over the dictionary (which may lead back here) and
    // reads the group's own from then on.
    Object Orphan()
    {
        view_ = nullptr;
        made_ = true;
        refusal_.clear();
        return std::move(viewDict_);
    }

private:
    bool View()
    {
        if (!view_)
            return false;
        if (!made_) {
            made_ = true;
            viewDict_ = view_->GroupDict(*str_->getDictObject(), ref_, &refusal_);
        } else if (!refusal_.empty()) {
            page_->Refuse(refusal_);
        }
        return viewDict_.isDict();
    }

    Ref ref_;
    bool made_ = false;
    Object viewDict_;
    std::string refusal_;
};

// An image as the interpreter is handed it. The library asks a JPEG 2000 image for its parameters
// before it draws it, which decodes the whole image; the stand-in works them out in a decoding
// process that the stop ends (DecodeProcess.h). Anything read from it is read through the stop.
class ScanView::ImageStandIn : public StopStream {
public:
    ImageStandIn(Object image, Ref ref, ReadStop *stop)
        : StopStream(image.getStream(), stop), image_(std::move(image)), ref_(ref), stop_(stop)
    {}
    StreamKind getKind() const override { return image_.getStream()->getKind(); }
    void getImageParams(int *bitsPerComponent, StreamColorSpaceMode *mode) override
    {
        // Without a decoding process the library decodes it itself, as it would anyway.
        if (!WholeImageParams(image_.getStream(), stop_, bitsPerComponent, mode) && !(stop_ && stop_->Requested()))
            image_.getStream()->getImageParams(bitsPerComponent, mode);
    }
    Ref ImageRef() const { return ref_; }
    Stream *Image() const { return image_.getStream(); }

private:
    Object image_;
    Ref ref_;
    ReadStop *stop_;
};

bool ScanView::StandInFor(Stream *str, Ref *ref, Stream **image)
{
    const auto *standIn = dynamic_cast<const ImageStandIn *>(str);
    if (!standIn)
        return false;
    *ref = standIn->ImageRef();
    *image = standIn->Image();
    return true;
}

// Splits a content stream's bytes into tokens as the interpreter's lexer does, to learn what the
// content names: the XObjects it draws (Do), the graphics states it sets (gs), the patterns it
// fills with (scn, SCN), and whether it holds a marked-content operator. The operand an operator
// takes is the last one before it, as the interpreter takes it. Inline image data is not delimited
// by its bytes alone: content that holds one is taken to name anything.
class ScanView::Names {
public:
    bool markedContent = false;
    bool anything = false;
    // 'X' XObject, 'G' graphics state, 'P' pattern; by name.
    std::set<std::pair<char, std::string>> names;

    void Feed(const unsigned char *bytes, int count)
    {
        for (int i = 0; i < count && !anything; ++i)
            Take(bytes[i]);
    }
    void End() { Take(' '); }

private:
    enum class State { Space, Comment, String, LessThan, Hex, Name, Word };
    static constexpr size_t kMaxToken = 256;

    static bool IsSpace(unsigned char c)
    {
        return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    }
    static bool IsDelimiter(unsigned char c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != 0; }
    static int HexValue(unsigned char c)
    {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    }

    void Take(unsigned char c)
    {
        switch (state_) {
        case State::Comment:
            if (c == '\r' || c == '\n')
                state_ = State::Space;
            return;
        case State::String:
            if (escape_)
                escape_ = false;
            else if (c == '\\')
                escape_ = true;
            else if (c == '(')
                ++depth_;
            else if (c == ')' && --depth_ == 0)
                state_ = State::Space;
            return;
        case State::LessThan:
            // "<<" opens a dictionary, "<>" is an empty string.
            state_ = c == '<' || c == '>' ? State::Space : State::Hex;
            return;
        case State::Hex:
            if (c == '>')
                state_ = State::Space;
            return;
        case State::Name:
        case State::Word:
            if (!IsSpace(c) && !IsDelimiter(c)) {
                if (token_.size() < kMaxToken)
                    token_.push_back(static_cast<char>(c));
                return;
            }
            if (state_ == State::Name)
                EndName();
            else
                EndWord();
            state_ = State::Space;
            break;
        case State::Space:
            break;
        }
        // Between tokens. An operand other than a name or a word replaces a name operand; a
        // comment is no token.
        if (IsSpace(c))
            return;
        token_.clear();
        if (c != '/' && c != '%' && IsDelimiter(c))
            lastIsName_ = false;
        switch (c) {
        case '%':
            state_ = State::Comment;
            break;
        case '(':
            state_ = State::String;
            depth_ = 1;
            break;
        case '<':
            state_ = State::LessThan;
            break;
        case '/':
            state_ = State::Name;
            break;
        case ')':
        case '>':
        case '[':
        case ']':
        case '{':
        case '}':
            break;
        default:
            state_ = State::Word;
            token_.push_back(static_cast<char>(c));
        }
    }

    void EndName()
    {
        // "#xx" stands for the byte xx.
        lastName_.clear();
        for (size_t i = 0; i < token_.size(); ++i) {
            const int high = i + 2 < token_.size() && token_[i] == '#' ? HexValue(token_[i + 1]) : -1;
            const int low = high >= 0 ? HexValue(token_[i + 2]) : -1;
            if (token_[i] == '#' && high >= 0 && low >= 0) {
                lastName_.push_back(static_cast<char>(high * 16 + low));
                i += 2;
            } else {
                lastName_.push_back(token_[i]);
            }
        }
        lastIsName_ = true;
    }

    void EndWord()
    {
        const char first = token_[0];
        const bool operand = (first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.' ||
                             token_ == "true" || token_ == "false" || token_ == "null";
        if (operand) {
            lastIsName_ = false;
            return;
        }
        if (token_ == "BMC" || token_ == "BDC" || token_ == "EMC")
            markedContent = true;
        else if (token_ == "ID")
            anything = true;
        else if (lastIsName_ && token_ == "Do")
            names.emplace('X', lastName_);
        else if (lastIsName_ && token_ == "gs")
            names.emplace('G', lastName_);
        else if (lastIsName_ && (token_ == "scn" || token_ == "SCN"))
            names.emplace('P', lastName_);
        lastIsName_ = false; // an operator takes its operands
    }

    State state_ = State::Space;
    int depth_ = 0;
    bool escape_ = false;
    std::string token_;
    std::string lastName_;
    bool lastIsName_ = false;
};

struct ScanView::Walk {
    // Objects met on this walk: being walked, or walked with an answer that rests on one being
    // walked (which is kept for this walk only).
    std::map<std::tuple<int, int, Kind>, Reach> met;
    int objects = 0;
    bool cut = false;
};

ScanView::ScanView(XRef *xref, PageWork *page) : xref_(xref), page_(page)
{
    // A shading pattern the library builds at no cost: an axial shading of gray.
    Object function(new Dict(xref_));
    function.dictSet("FunctionType", Object(2));
    Object domain(new Array(xref_));
    domain.arrayAdd(Object(0));
    domain.arrayAdd(Object(1));
    function.dictSet("Domain", std::move(domain));
    function.dictSet("N", Object(1));
    Object coords(new Array(xref_));
    for (int v : {0, 0, 1, 0})
        coords.arrayAdd(Object(v));
    Object shading(new Dict(xref_));
    shading.dictSet("ShadingType", Object(2));
    shading.dictSet("ColorSpace", Object(objName, "DeviceGray"));
    shading.dictSet("Coords", std::move(coords));
    shading.dictSet("Function", std::move(function));
    inertPattern_ = Object(new Dict(xref_));
    inertPattern_.dictSet("PatternType", Object(2));
    inertPattern_.dictSet("Shading", std::move(shading));
}

ScanView::~ScanView()
{
    // First every group stream lets go of its dictionary, which may hold other group streams (or
    // itself); only then are the dictionaries freed, and with them the streams they hold.
    std::vector<Object> dictionaries;
    for (GroupStream *group : groups_)
        dictionaries.push_back(group->Orphan());
    groups_.clear();
}

ScanView::Reach ScanView::ContentReach(const Object &content)
{
    Walk walk;
    bool provisional = false;
    return Visit(content, Kind::Content, 0, walk, &provisional);
}

ScanView::Reach ScanView::Visit(const Object &entry, Kind kind, int depth, Walk &walk, bool *provisional)
{
    if (walk.cut)
        return kEverything;
    if (depth > kMaxDepth) {
        walk.cut = true;
        return kEverything;
    }
    if (!entry.isRef())
        return Body(entry, Ref::INVALID(), kind, depth, walk, provisional);
    const Ref ref = entry.getRef();
    const auto key = std::make_tuple(ref.num, ref.gen, kind);
    if (const auto known = reach_.find(key); known != reach_.end())
        return known->second;
    if (const auto met = walk.met.find(key); met != walk.met.end()) {
        *provisional = true;
        return met->second;
    }
    if (++walk.objects > kMaxWalkObjects || !page_->Charge(kObjectWork)) {
        walk.cut = true;
        return kEverything;
    }
    walk.met[key] = Reach{};
    bool below = false;
    const Reach reach = Body(xref_->fetch(ref), ref, kind, depth, walk, &below);
    walk.met[key] = reach;
    // An answer is final when it rests on nothing still open, or when it found everything; an
    // answer of a walk cut short proves nothing about what the walk did not reach.
    if (!walk.cut && (!below || (reach.images && reach.markedContent)))
        reach_[key] = reach;
    *provisional = *provisional || below;
    return reach;
}

ScanView::Reach ScanView::Body(const Object &obj, Ref ref, Kind kind, int depth, Walk &walk, bool *provisional)
{
    Reach reach;
    const auto add = [&](const Object &entry, Kind entryKind) {
        const Reach more = Visit(entry, entryKind, depth + 1, walk, provisional);
        reach.images = reach.images || more.images;
        reach.markedContent = reach.markedContent || more.markedContent;
    };
    if (kind == Kind::GraphicsState) {
        // A soft mask's group is drawn whenever the graphics state is set.
        const Object mask = obj.isDict() ? obj.dictLookup("SMask") : Object(objNull);
        if (mask.isDict())
            add(mask.dictLookupNF("G"), Kind::Content);
        return reach;
    }
    if (!obj.isStream())
        return reach;
    Dict *dict = obj.streamGetDict();
    if (dict->lookup("Subtype").isName("Image")) {
        reach.images = true;
        return reach;
    }
    const std::shared_ptr<const Names> names = OwnNames(ref, obj);
    if (!names || names->anything) {
        walk.cut = walk.cut || !names;
        return kEverything;
    }
    reach.markedContent = names->markedContent;
    const Object resources = dict->lookup("Resources");
    for (const auto &[category, name] : names->names) {
        const char *entries = category == 'X' ? "XObject" : category == 'G' ? "ExtGState" : "Pattern";
        const Object found = resources.isDict() ? resources.dictLookup(entries) : Object(objNull);
        const Object entry = found.isDict() ? found.dictLookupNF(name.c_str()).copy() : Object(objNull);
        // A name the stream's own resources lack is looked up in those of whatever draws it, which
        // may reach anything.
        if (entry.isNull())
            return kEverything;
        add(entry, category == 'G' ? Kind::GraphicsState : Kind::Content);
        if (reach.images && reach.markedContent)
            break;
    }
    return reach;
}

std::shared_ptr<const ScanView::Names> ScanView::OwnNames(Ref ref, const Object &stream)
{
    if (const auto known = names_.find(Key(ref)); known != names_.end())
        return known->second;
    const std::unique_ptr<DecodingReservation> held = Hold(stream.getStream(), ref);
    if (!held)
        return nullptr;
    auto names = std::make_shared<Names>();
    StopStream str(stream.getStream(), stop_);
    unsigned char block[4096];
    long long uncharged = 0;
    bool cut = false;
    str.reset();
    for (int got; !names->anything && (got = str.doGetChars(sizeof block, block)) > 0;) {
        uncharged += got;
        const long long work = uncharged / kBytesPerWork;
        uncharged %= kBytesPerWork;
        if (work > 0 && !page_->Charge(work)) {
            cut = true;
            break;
        }
        names->Feed(block, got);
    }
    str.close();
    // Names read only in part are no answer.
    if (cut || str.Stopped())
        return nullptr;
    names->End();
    if (ref.num >= 0)
        names_[Key(ref)] = names;
    return names;
}

Object ScanView::Resources(const Object &resources, Ref owner, std::string *refusal)
{
    // Views are kept for resources of their own (indirect) and for those of a form or pattern.
    const bool indirect = resources.isRef();
    const bool kept = indirect || owner.num >= 0;
    const auto key = std::make_tuple(indirect, indirect ? resources.getRefNum() : owner.num,
                                     indirect ? resources.getRefGen() : owner.gen);
    if (kept) {
        if (const auto known = views_.find(key); known != views_.end()) {
            if (!known->second.refusal.empty())
                page_->Refuse(known->second.refusal);
            if (refusal)
                *refusal = known->second.refusal;
            return known->second.view.copy();
        }
    }
    const Object dict = indirect ? xref_->fetch(resources.getRef()) : resources.copy();
    View made;
    if (dict.isDict()) {
        made.refusal = Oversized(dict.getDict());
        made.view = made.refusal.empty() ? ViewOf(dict.getDict()) : Object(new Dict(xref_));
    }
    if (!made.refusal.empty())
        page_->Refuse(made.refusal);
    if (refusal)
        *refusal = made.refusal;
    Object view = made.view.copy();
    if (kept)
        views_.emplace(key, std::move(made));
    return view;
}

std::string ScanView::Oversized(Dict *resources)
{
    // The library builds a colour space each time one is named, and an image's colour spaces each
    // time the image is drawn. What each entry declares is kept by object (and what the JBIG2 data
    // of the streams the library reads whole declares, by stream).
    const auto declared = [&](const Object &entry, bool image) -> std::string {
        const bool indirect = entry.isRef();
        if (indirect) {
            if (const auto known = oversized_.find(Key(entry.getRef())); known != oversized_.end())
                return known->second;
        }
        page_->Charge(kObjectWork);
        const Object value = indirect ? xref_->fetch(entry.getRef()) : entry.copy();
        DeclaredMemory memory;
        if (!image) {
            memory = ColorSpaceMemory(value, measure_);
        } else if (value.isStream() && value.streamGetDict()->lookup("Subtype").isName("Image")) {
            Dict *dict = value.streamGetDict();
            memory = ColorSpaceMemory(dict->lookup("ColorSpace"), measure_);
            const Object mask = dict->lookup("SMask");
            if (mask.isStream())
                memory.Add(ColorSpaceMemory(mask.streamGetDict()->lookup("ColorSpace"), measure_));
        }
        std::string description = memory.Exceeds() ? memory.Describe() : std::string();
        if (indirect)
            oversized_[Key(entry.getRef())] = description;
        return description;
    };
    for (const char *category : {"ColorSpace", "XObject"}) {
        const bool images = category[0] == 'X';
        const Object entries = resources->lookup(category);
        for (int i = 0; entries.isDict() && i < entries.dictGetLength(); ++i) {
            const std::string description = declared(entries.dictGetValNF(i), images);
            if (!description.empty())
                return std::string(images ? "its image " : "its colour space ") + entries.dictGetKey(i) + ": " +
                       description;
        }
    }
    return {};
}

std::string ScanView::ReferenceRefusal(Ref ref)
{
    if (const auto known = referenced_.find(Key(ref)); known != referenced_.end())
        return known->second;
    // Only an object the table holds is looked at: asking the library for any other makes it
    // rebuild the table, which a number in a string must not do.
    const XRefEntry *entry =
        ref.num > 0 && ref.num < xref_->getNumObjects() ? xref_->getEntry(ref.num, false) : nullptr;
    const bool held = entry && ((entry->type == xrefEntryUncompressed && entry->gen == ref.gen) ||
                                entry->type == xrefEntryCompressed);
    page_->Charge(kObjectWork);
    const Object value = held ? xref_->fetch(ref) : Object(objNull);
    Dict *dict = value.isStream() ? value.streamGetDict() : value.isDict() ? value.getDict() : nullptr;
    DeclaredMemory memory;
    if (value.isArray())
        memory = ColorSpaceMemory(value, measure_);
    else if (dict && dict->lookup("FunctionType").isInt())
        memory = FunctionMemory(value, ref.num, measure_);
    else if (value.isStream() && dict->lookup("N").isInt())
        memory = WholeStreamMemory(value, ref.num, WholeStream::IccProfile, measure_);
    std::string refusal;
    if (memory.Exceeds())
        refusal = "the reference " + std::to_string(ref.num) + " " + std::to_string(ref.gen) +
                  " R in its content: " + memory.Describe();
    referenced_[Key(ref)] = refusal;
    return refusal;
}

Object ScanView::ViewOf(Dict *resources)
{
    Object view(resources->copy(xref_));
    view.dictRemove("Font");
    view.dictRemove("Shading");
    const Object xObjects = resources->lookup("XObject");
    if (xObjects.isDict())
        view.dictSet("XObject", XObjectsView(xObjects.getDict()));
    const Object patterns = resources->lookup("Pattern");
    if (patterns.isDict())
        view.dictSet("Pattern", PatternsView(patterns.getDict()));
    const Object states = resources->lookup("ExtGState");
    if (states.isDict())
        view.dictSet("ExtGState", StatesView(states.getDict()));
    return view;
}

Object ScanView::XObjectsView(Dict *xObjects)
{
    Object view(xObjects->copy(xref_));
    for (int i = 0; i < xObjects->getLength(); ++i) {
        const Object &entry = xObjects->getValNF(i);
        if (!entry.isRef())
            continue;
        page_->Charge(kObjectWork);
        Object image = xref_->fetch(entry.getRef());
        if (image.isStream() && image.getStream()->getKind() == strJPX &&
            image.streamGetDict()->lookup("Subtype").isName("Image"))
            view.dictSet(xObjects->getKey(i),
                         Object(static_cast<Stream *>(new ImageStandIn(std::move(image), entry.getRef(), stop_))));
    }
    return view;
}

Object ScanView::PatternsView(Dict *patterns)
{
    Object view(patterns->copy(xref_));
    for (int i = 0; i < patterns->getLength(); ++i) {
        page_->Charge(kObjectWork);
        const Object pattern = patterns->getVal(i);
        Dict *dict = pattern.isDict() ? pattern.getDict() : pattern.isStream() ? pattern.streamGetDict() : nullptr;
        const Object type = dict ? dict->lookup("PatternType") : Object(objNull);
        if (type.isInt() && type.getInt() == 2)
            view.dictSet(patterns->getKey(i), inertPattern_.copy());
    }
    return view;
}

Object ScanView::StatesView(Dict *states)
{
    Object view(states->copy(xref_));
    for (int i = 0; i < states->getLength(); ++i) {
        page_->Charge(kObjectWork);
        const Object state = states->getVal(i);
        if (!state.isDict())
            continue;
        const Object mask = state.dictLookup("SMask");
        // Transfer functions change no measurement, nor does a font (the device draws no text);
        // the library would build them, reading their streams.
        const bool built = !state.dictLookupNF("TR").isNull() || !state.dictLookupNF("TR2").isNull() ||
                           !state.dictLookupNF("Font").isNull();
        if (!mask.isDict() && !built)
            continue;
        Object copy(state.getDict()->copy(xref_));
        copy.dictRemove("TR");
        copy.dictRemove("TR2");
        copy.dictRemove("Font");
        if (mask.isDict()) {
            const Object &group = mask.dictLookupNF("G");
            const Reach reach = group.isRef() ? ContentReach(group) : Reach{};
            if (!reach.images && !reach.markedContent) {
                copy.dictRemove("SMask");
            } else {
                Object maskView(mask.getDict()->copy(xref_));
                maskView.dictRemove("TR");
                Object source = xref_->fetch(group.getRef());
                if (source.isStream()) {
                    const DeclaredMemory declared = Declared(source.getStream(), group.getRef());
                    maskView.dictSet("G", Object(static_cast<Stream *>(new GroupStream(
                                              std::move(source), declared, group.getRef(), this, page_, stop_))));
                }
                copy.dictSet("SMask", std::move(maskView));
            }
        }
        view.dictSet(states->getKey(i), std::move(copy));
    }
    return view;
}

const std::string &ScanView::OutputIntentRefusal()
{
    if (outputIntent_)
        return *outputIntent_;
    outputIntent_.emplace();
    // The library reads the profile of the only output intent the catalog names; every one is
    // measured.
    const Object catalog = xref_->getCatalog();
    const Object intents = catalog.isDict() ? catalog.dictLookup("OutputIntents") : Object(objNull);
    for (int i = 0; intents.isArray() && i < intents.arrayGetLength() && outputIntent_->empty(); ++i) {
        const Object intent = intents.arrayGet(i);
        if (!intent.isDict())
            continue;
        const Object &entry = intent.dictLookupNF("DestOutputProfile");
        const DeclaredMemory memory =
            WholeStreamMemory(intent.dictLookup("DestOutputProfile"), entry.isRef() ? entry.getRefNum() : 0,
                              WholeStream::IccProfile, measure_);
        if (memory.Exceeds())
            *outputIntent_ = "the document's output intent: " + memory.Describe();
    }
    return *outputIntent_;
}

Object ScanView::GroupDict(const Object &group, Ref ref, std::string *refusal)
{
    if (!group.isDict())
        return Object(objNull);
    Object dict(group.getDict()->copy(xref_));
    dict.dictSet("Resources", Resources(group.dictLookupNF("Resources"), ref, refusal));
    const Object transparency = group.dictLookup("Group");
    if (transparency.isDict()) {
        Object copy(transparency.getDict()->copy(xref_));
        copy.dictRemove("CS");
        dict.dictSet("Group", std::move(copy));
    }
    return dict;
}

DeclaredMemory ScanView::Declared(Stream *str, Ref ref)
{
    if (!Jbig2Layer(str))
        return {};
    // Remembered by where the data starts in the file, which tells every stream apart.
    BaseStream *base = str->getBaseStream();
    DeclaredMemory memory;
    if (const auto known = declared_.find(base ? base->getStart() : -1); base && known != declared_.end()) {
        memory = known->second;
    } else {
        memory = Jbig2Memory(str, stop_);
        if (base)
            declared_[base->getStart()] = memory;
    }
    memory.object = ref.num > 0 ? ref.num : 0;
    return memory;
}

DecodedData ScanView::Decoded(Stream *str)
{
    BaseStream *base = str->getBaseStream();
    if (!base)
        return ReadDecoded(str, stop_);
    const auto known = decoded_.find(base->getStart());
    if (known != decoded_.end())
        return known->second;
    DecodedData data = ReadDecoded(str, stop_);
    decoded_[base->getStart()] = data;
    return data;
}

std::unique_ptr<DecodingReservation> ScanView::Hold(Stream *stream, Ref ref)
{
    return HoldDecoding(Declared(stream, ref), page_);
}

Object ScanView::Content(const Object &stream, Ref ref)
{
    return Content(stream, ref, std::make_shared<ReferenceFinder>());
}

Object ScanView::Content(const Object &stream, Ref ref, std::shared_ptr<ReferenceFinder> references)
{
    if (!stream.isStream())
        return stream.copy();
    const DeclaredMemory declared = Declared(stream.getStream(), ref);
    return Object(
        static_cast<Stream *>(new CountedStream(stream.copy(), declared, this, std::move(references), page_, stop_)));
}

Object ScanView::PageContents(Object contents, const Object &refs)
{
    const auto refOf = [](const Object &entry) { return entry.isRef() ? entry.getRef() : Ref::INVALID(); };
    if (!contents.isArray())
        return Content(contents, refOf(refs));
    // The interpreter draws nothing of an array that holds anything but streams.
    // The library reads the streams as one: a reference may begin in one and end in the next.
    const auto references = std::make_shared<ReferenceFinder>();
    Object counted(new Array(xref_));
    for (int i = 0; i < contents.arrayGetLength(); ++i) {
        Object stream = contents.arrayGet(i);
        if (!stream.isStream())
            return contents;
        const bool listed = refs.isArray() && i < refs.arrayGetLength();
        counted.arrayAdd(Content(stream, listed ? refOf(refs.arrayGetNF(i)) : Ref::INVALID(), references));
    }
    return counted;
}

std::set<int> ScanView::ImagesOfPage(Page *page)
{
    std::set<int> images;
    std::set<std::tuple<int, int, Kind>> seen;
    std::vector<std::pair<Object, Kind>> todo;
    if (Object *resources = page->getResourceDictObject(); resources && resources->isDict())
        todo.emplace_back(resources->copy(), Kind::Resources);
    const Object annotations = page->getAnnotsObject();
    for (int i = 0; annotations.isArray() && i < annotations.arrayGetLength(); ++i) {
        const Object annotation = annotations.arrayGet(i);
        const Object appearances = annotation.isDict() ? annotation.dictLookup("AP") : Object(objNull);
        for (int j = 0; appearances.isDict() && j < appearances.dictGetLength(); ++j) {
            // An appearance stream, or a dictionary of them by state.
            const Object appearance = appearances.dictGetVal(j);
            if (appearance.isStream())
                todo.emplace_back(appearances.dictGetValNF(j).copy(), Kind::Content);
            for (int k = 0; appearance.isDict() && k < appearance.dictGetLength(); ++k)
                todo.emplace_back(appearance.dictGetValNF(k).copy(), Kind::Content);
        }
    }
    while (!todo.empty()) {
        auto [entry, kind] = std::move(todo.back());
        todo.pop_back();
        const bool indirect = entry.isRef();
        if (indirect && !seen.insert(std::make_tuple(entry.getRefNum(), entry.getRefGen(), kind)).second)
            continue;
        const Object obj = indirect ? xref_->fetch(entry.getRef()) : std::move(entry);
        Dict *dict = obj.isStream() ? obj.streamGetDict() : obj.isDict() ? obj.getDict() : nullptr;
        if (!dict)
            continue;
        switch (kind) {
        case Kind::Content:
            if (!obj.isStream())
                break;
            if (dict->lookup("Subtype").isName("Image")) {
                if (indirect)
                    images.insert(entry.getRefNum());
                for (const char *mask : {"SMask", "Mask"})
                    todo.emplace_back(dict->lookupNF(mask).copy(), Kind::Content);
            } else {
                todo.emplace_back(dict->lookupNF("Resources").copy(), Kind::Resources);
            }
            break;
        case Kind::Resources:
            for (const auto &[name, entryKind] :
                 {std::make_pair("XObject", Kind::Content), std::make_pair("Pattern", Kind::Content),
                  std::make_pair("ExtGState", Kind::GraphicsState), std::make_pair("Font", Kind::Font)}) {
                const Object entries = dict->lookup(name);
                for (int i = 0; entries.isDict() && i < entries.dictGetLength(); ++i)
                    todo.emplace_back(entries.dictGetValNF(i).copy(), entryKind);
            }
            break;
        case Kind::GraphicsState: {
            const Object mask = dict->lookup("SMask");
            if (mask.isDict())
                todo.emplace_back(mask.dictLookupNF("G").copy(), Kind::Content);
            break;
        }
        case Kind::Font:
            if (dict->lookup("Subtype").isName("Type3"))
                todo.emplace_back(dict->lookupNF("Resources").copy(), Kind::Resources);
            break;
        }
    }
    return images;
}
