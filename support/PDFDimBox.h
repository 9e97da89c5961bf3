// A rectangle described the way a PDF rectangle is, by its lower-left and
// upper-right corners, kept consistent with its size and its inset from the
// upper-right corner of an optional parent box.
#pragma once

#include "support/Dimension.h"

namespace Mirrat {

// Whichever of the corners, the size or the inset is edited, the box recomputes
// the others, so left, right, top, bottom, width, height and the insets can be
// offered as independent fields:
//   upper-right corner = lower-left corner + size
//   upper-right inset  = parent's size - upper-right corner   (while a parent is set)
// All consistency work happens in Changed(), which the box receives from its own
// four Dimensions and from the parent's size.  The box is valid when the two
// corners and the size are valid.
class PDFDimBox : public Watcher<Dimension>, public Watched<PDFDimBox> {
public:
    // The box's Lock holds the shared Locks of its four Dimensions as well, so
    // edits made under it are recomputed when it goes and reach the box's
    // watchers as one notification.
    class MyLock : public Watched<PDFDimBox>::Lock {
    public:
        explicit MyLock(PDFDimBox& owner);
        ~MyLock() override;

    private:
        // Released in reverse order: inset, size, upper-right, lower-left.
        boost::shared_ptr<Watched<Dimension>::Lock> lowerLeftLock_;
        boost::shared_ptr<Watched<Dimension>::Lock> upperRightLock_;
        boost::shared_ptr<Watched<Dimension>::Lock> sizeLock_;
        boost::shared_ptr<Watched<Dimension>::Lock> insetLock_;
    };

    // A box from its lower-left corner and its size.  The parent (not owned, may
    // be null) is watched until it goes away.  With keepSize, moving one corner
    // moves the other with it; without, moving a corner changes the size.
    PDFDimBox(const Dimension& lowerLeft, const Dimension& size, PDFDimBox* parent = nullptr, bool keepSize = false);
    // A copy would not watch its own Dimensions.
    PDFDimBox(const PDFDimBox&) = delete;
    PDFDimBox& operator=(const PDFDimBox&) = delete;
    ~PDFDimBox() override;

    const Quantity& GetLeft() const { return lowerLeft_.GetHoriz(); }
    const Quantity& GetBottom() const { return lowerLeft_.GetVert(); }
    const Quantity& GetRight() const { return upperRight_.GetHoriz(); }
    const Quantity& GetTop() const { return upperRight_.GetVert(); }
    const Quantity& GetWidth() const { return size_.GetHoriz(); }
    const Quantity& GetHeight() const { return size_.GetVert(); }
    const Quantity& GetRightInset() const { return inset_.GetHoriz(); }
    const Quantity& GetTopInset() const { return inset_.GetVert(); }
    const Dimension& GetLL() const { return lowerLeft_; }
    const Dimension& GetUR() const { return upperRight_; }
    const Dimension& GetSize() const { return size_; }
    const Dimension& GetURInset() const { return inset_; }

    // Each assigns one edge or extent when the argument is valid with
    // well-formed units; the box then recomputes the rest.  They answer true
    // when the argument was usable and the box is valid afterwards.  The inset
    // setters change nothing without a parent or when the parent's matching
    // extent is 0.
    bool SetLeft(const Quantity& q);
    bool SetBottom(const Quantity& q);
    bool SetRight(const Quantity& q);
    bool SetTop(const Quantity& q);
    bool SetWidthFromLeft(const Quantity& q);
    bool SetHeightFromBottom(const Quantity& q);
    bool SetRightInset(const Quantity& q);
    bool SetTopInset(const Quantity& q);
    // Keeps the top edge and moves the bottom, whatever the keep-size flag.
    bool SetHeightFromTop(const Quantity& q);

    // Assign a whole Dimension (as Dimension::operator= does, so the box hears
    // of it once) and answer its valid; nothing is checked.
    bool SetLL(const Dimension& d);
    bool SetUR(const Dimension& d);
    bool SetSize(const Dimension& d);
    bool SetURInset(const Dimension& d);

    void Changed(Watched<Dimension>* source, bool goingAway) override;
    Lock* NewLock() override;

private:
    bool IsValid() const;
    // Assigns one component of the target when the argument is usable and the
    // precondition holds; answers as the Quantity setters do.
    bool SetComponent(Dimension& target, bool horizontal, const Quantity& q, bool allowed = true);
    // Re-establishes the relations after a change of source; false when the
    // source is none of the Dimensions the box keeps consistent.
    bool Recompute(const Watched<Dimension>* source);
    // The corner or size that follows a moved upper-right corner.
    void FollowUpperRight();
    void UpdateInset();

    bool keepSize_;
    PDFDimBox* parent_;
    Dimension lowerLeft_;
    Dimension upperRight_;
    Dimension size_;
    Dimension inset_;
};

} // namespace Mirrat
