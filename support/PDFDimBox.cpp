#include "support/PDFDimBox.h"

namespace Mirrat {

namespace {

// a + b component by component (the components convert units).
Dimension Sum(const Dimension& a, const Dimension& b)
{
    Quantity h(a.GetHoriz());
    h += b.GetHoriz();
    Quantity v(a.GetVert());
    v += b.GetVert();
    return Dimension(h, v);
}

// Clears the watcher's suppress flag again when the scope ends.
class SuppressScope {
public:
    explicit SuppressScope(Watcher<Dimension>& watcher) : watcher_(watcher) {}
    SuppressScope(const SuppressScope&) = delete;
    SuppressScope& operator=(const SuppressScope&) = delete;
    ~SuppressScope() { watcher_.SetSuppress(false); }

private:
    Watcher<Dimension>& watcher_;
};

} // namespace

// ------------------------------------------------------------ lock

PDFDimBox::MyLock::MyLock(PDFDimBox& owner) : Watched<PDFDimBox>::Lock(&owner)
{
    owner.RaiseLockCount();
    lowerLeftLock_ = owner.lowerLeft_.GetLock();
    upperRightLock_ = owner.upperRight_.GetLock();
    sizeLock_ = owner.size_.GetLock();
    insetLock_ = owner.inset_.GetLock();
}

// The members release the inset's, the size's, the upper-right and then the
// lower-left corner's Lock; each Dimension that changed tells the box, which
// recomputes and (still locked) only marks itself pending.  The base then sends
// the box's one notification.
PDFDimBox::MyLock::~MyLock() = default;

Watched<PDFDimBox>::Lock* PDFDimBox::NewLock() { return new MyLock(*this); }

// ------------------------------------------------------------ construction

PDFDimBox::PDFDimBox(const Dimension& lowerLeft, const Dimension& size, PDFDimBox* parent, bool keepSize)
    : keepSize_(keepSize), parent_(parent), lowerLeft_(lowerLeft), upperRight_(Sum(lowerLeft, size)), size_(size),
      inset_(parent ? parent->size_ - upperRight_ : Dimension())
{
    lowerLeft_.AddWatcher(this);
    upperRight_.AddWatcher(this);
    size_.AddWatcher(this);
    inset_.AddWatcher(this);
    if (parent_)
        parent_->size_.AddWatcher(this);
}

PDFDimBox::~PDFDimBox()
{
    // Stop watching first: the Dimensions are destroyed next.
    Watcher<Dimension>::Detach();
}

bool PDFDimBox::IsValid() const { return lowerLeft_.IsValid() && upperRight_.IsValid() && size_.IsValid(); }

// ------------------------------------------------------------ setters

bool PDFDimBox::SetComponent(Dimension& target, bool horizontal, const Quantity& q, bool allowed)
{
    if (!q.IsUsable())
        return false;
    if (allowed) {
        // The component tells the Dimension, which tells the box: the relations
        // hold again when the setter returns.
        if (horizontal)
            target.SetHoriz(q);
        else
            target.SetVert(q);
    }
    return IsValid();
}

bool PDFDimBox::SetLeft(const Quantity& q) { return SetComponent(lowerLeft_, true, q); }

bool PDFDimBox::SetBottom(const Quantity& q) { return SetComponent(lowerLeft_, false, q); }

bool PDFDimBox::SetRight(const Quantity& q) { return SetComponent(upperRight_, true, q); }

bool PDFDimBox::SetTop(const Quantity& q) { return SetComponent(upperRight_, false, q); }

bool PDFDimBox::SetWidthFromLeft(const Quantity& q) { return SetComponent(size_, true, q); }

bool PDFDimBox::SetHeightFromBottom(const Quantity& q) { return SetComponent(size_, false, q); }

bool PDFDimBox::SetRightInset(const Quantity& q)
{
    return SetComponent(inset_, true, q, parent_ && parent_->GetWidth().Value() != 0.0);
}

bool PDFDimBox::SetTopInset(const Quantity& q)
{
    return SetComponent(inset_, false, q, parent_ && parent_->GetHeight().Value() != 0.0);
}

bool PDFDimBox::SetHeightFromTop(const Quantity& q)
{
    if (!q.IsUsable())
        return false;
    Quantity bottom(GetTop());
    bottom -= q;
    // Without keep-size, moving the bottom edge recomputes the size from the
    // corners, so the height becomes q and the top stays.
    const bool keepSize = keepSize_;
    keepSize_ = false;
    lowerLeft_.SetVert(bottom);
    keepSize_ = keepSize;
    return IsValid();
}

bool PDFDimBox::SetLL(const Dimension& d)
{
    lowerLeft_ = d;
    return lowerLeft_.IsValid();
}

bool PDFDimBox::SetUR(const Dimension& d)
{
    upperRight_ = d;
    return upperRight_.IsValid();
}

bool PDFDimBox::SetSize(const Dimension& d)
{
    size_ = d;
    return size_.IsValid();
}

bool PDFDimBox::SetURInset(const Dimension& d)
{
    inset_ = d;
    return inset_.IsValid();
}

// ------------------------------------------------------------ consistency

void PDFDimBox::Changed(Watched<Dimension>* source, bool goingAway)
{
    if (goingAway) {
        if (parent_ && source == &parent_->size_)
            parent_ = nullptr;
        return;
    }
    // The assignments below notify the box again; the set flag turns those
    // nested calls away, so the recomputation never recurses.
    if (SetSuppress(true))
        return;
    SuppressScope restore(*this);
    if (Recompute(source))
        Notify();
}

bool PDFDimBox::Recompute(const Watched<Dimension>* source)
{
    if (!source)
        return false;
    if (source == &lowerLeft_) {
        if (keepSize_)
            upperRight_ = Sum(lowerLeft_, size_);
        else
            size_ = upperRight_ - lowerLeft_;
    } else if (source == &upperRight_) {
        FollowUpperRight();
    } else if (source == &size_) {
        upperRight_ = Sum(lowerLeft_, size_);
    } else if (source == &inset_) {
        if (parent_) {
            upperRight_ = parent_->size_ - inset_;
            FollowUpperRight();
        }
        return true;
    } else if (!(parent_ && source == &parent_->size_)) {
        return false;
    }
    UpdateInset();
    return true;
}

void PDFDimBox::FollowUpperRight()
{
    if (keepSize_)
        lowerLeft_ = upperRight_ - size_;
    else
        size_ = upperRight_ - lowerLeft_;
}

void PDFDimBox::UpdateInset()
{
    if (parent_)
        inset_ = parent_->size_ - upperRight_;
}

} // namespace Mirrat
