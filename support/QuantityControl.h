// The model side of an edit field for one measured value.
#pragma once

#include "support/Dimension.h"
#include "support/PDFDimBox.h"
#include "support/Quantity.h"

#include <string>

namespace Mirrat {

// Display attributes carried for a presentation of a quantity control: a unit
// pair, an integer and a flag.  Nothing here reads them.  Copying copies the
// three values only; changing them notifies the watchers.
class QuantityControlAttributes : public Watched<QuantityControlAttributes> {
public:
    // Inches, 4, false.
    QuantityControlAttributes();
    QuantityControlAttributes(UnitPair units, int integer, bool flag);
    QuantityControlAttributes(const QuantityControlAttributes& other);
    QuantityControlAttributes& operator=(const QuantityControlAttributes& other);
    ~QuantityControlAttributes() override;

    UnitPair Units() const { return units_; }
    int Integer() const { return integer_; }
    bool Flag() const { return flag_; }

    // Stores the three values; notifies when any of them changed.
    void Set(UnitPair units, int integer, bool flag);

    // The process-wide defaults every new control copies, (7, 0), 4, false.
    static QuantityControlAttributes& Defaults();

private:
    UnitPair units_{kUnitInch, 0};
    int integer_ = 4;
    bool flag_ = false;
};

// A control is bound to at most one target: a Quantity, a component or the
// whole of a Dimension, or one member of a PDFDimBox.  It watches the target,
// checks new values against an optional minimum and maximum, and writes
// accepted values into the target.  A limit whose units are (0, 0) is inactive.
//
// The control draws nothing: ShowQuantity and ShowDimension are the display
// hooks a presentation fills in; here they do nothing.  When a target it watches
// goes away, the control drops the binding (the hooks are shown null), so it is
// never left pointing at freed memory.
//
// A control is used from one thread at a time, the thread that changes its
// targets.
class QuantityControl : public Watcher<Quantity>, public Watcher<Dimension>, public Watcher<QuantityControlAttributes> {
public:
    // Dimension selectors.
    enum { kHorizontal = 0, kVertical = 1, kWholeDimension = 2 };
    // Box selectors: the member each one binds (kWidthFromLeft binds what
    // kWidth binds; kHeightFromTop writes through SetHeightFromTop).
    enum {
        kLeft = 0,
        kRight = 1,
        kTop = 2,
        kBottom = 3,
        kWidth = 4,
        kHeightFromBottom = 5,
        kHeightFromTop = 6,
        kWidthFromLeft = 7,
        kRightInset = 8,
        kTopInset = 9,
        kLowerLeft = 10,
        kUpperRight = 11,
        kSize = 12,
        kUpperRightInset = 13,
    };

    QuantityControl();
    explicit QuantityControl(Quantity* quantity);
    QuantityControl(Dimension* dimension, int selector);
    QuantityControl(PDFDimBox* box, int selector);
    // A copy would hold targets it does not watch.
    QuantityControl(const QuantityControl&) = delete;
    QuantityControl& operator=(const QuantityControl&) = delete;
    ~QuantityControl() override;

    // Binding.  Each does nothing when the object given is the one already
    // bound (whatever the selector); otherwise it detaches the previous target,
    // stores the flag and binds the new one.  A Dimension selector other than
    // 0, 1, 2 binds the Dimension with no component; a box selector outside
    // 0 to 13 binds nothing.
    void SetQuantity(Quantity* quantity, bool flag = false);
    void SetDimension(Dimension* dimension, int selector, bool flag = false);
    void SetBox(PDFDimBox* box, int selector, bool flag = false);
    // Forgets the target: stops watching it when unlink is true, then shows
    // null for it.
    virtual void Detach(bool unlink);

    // The bound Quantity, the bound Dimension's component or the box's Quantity
    // member; null when the target is none of these.
    const Quantity* GetQuantity() const;
    Dimension* GetDimension() const { return dimension_; }
    // Shows the current target again.
    virtual void Refresh();
    // Stores the flag and returns its previous value; refreshes when it changed.
    virtual bool SetFlag(bool flag);
    bool GetFlag() const { return flag_; }

    // Checks the value against the active limits and writes it into the target.
    // A value beyond a limit is rejected with false (with report, the message
    // says which limit); so is a value that cannot be related to an active limit
    // (300 dpi against 1 in).  False also when nothing suitable is bound.
    bool SetValue(const Quantity& value, bool report);
    // Assigns the bound Dimension (no limit applies) and answers the value's
    // valid; false without a bound Dimension.
    bool SetDimensionValue(const Dimension& value);
    // Store a limit and move the target inside it.  False, and nothing stored,
    // without a current Quantity or for a limit that is not valid.
    bool SetMinimum(const Quantity& limit);
    bool SetMaximum(const Quantity& limit);

    const Quantity& GetMinimum() const { return minimum_; }
    const Quantity& GetMaximum() const { return maximum_; }
    // The text of the last rejected value.
    const std::string& GetMessage() const { return message_; }
    QuantityControlAttributes& Attributes() { return attributes_; }
    const QuantityControlAttributes& Attributes() const { return attributes_; }

    void Changed(Watched<Quantity>* quantity, bool goingAway) final;
    void Changed(Watched<Dimension>* dimension, bool goingAway) final;
    void Changed(Watched<QuantityControlAttributes>* attributes, bool goingAway) final;

protected:
    // Display hooks: show this Quantity or Dimension, or nothing for null.
    virtual void ShowQuantity(const Quantity* quantity);
    virtual void ShowDimension(const Dimension* dimension);

private:
    using DimensionGetter = const Quantity& (Dimension::*)() const;
    using DimensionSetter = bool (Dimension::*)(const Quantity&);
    using BoxQuantityGetter = const Quantity& (PDFDimBox::*)() const;
    using BoxQuantitySetter = bool (PDFDimBox::*)(const Quantity&);
    using BoxDimensionGetter = const Dimension& (PDFDimBox::*)() const;
    using BoxDimensionSetter = bool (PDFDimBox::*)(const Dimension&);
    struct BoxMember;
    static const BoxMember kBoxMembers[14];

    // How a value stands against a limit.
    enum class Verdict { Inside, Beyond, Unrelated };
    Verdict AgainstMinimum(const Quantity& value) const;
    Verdict AgainstMaximum(const Quantity& value) const;
    bool Apply(const Quantity& value);
    // Writes the message of a rejected value.
    void Report(const char* format, const Quantity& value, const Quantity& limit);
    // The Dimension the Dimension hook shows: a box's Dimension member, or a
    // bound Dimension without a component.
    const Dimension* ShownDimension() const;
    // Stops watching every target (the attributes stay watched).
    void Unlink();

    Quantity* quantity_ = nullptr;
    Dimension* dimension_ = nullptr;
    DimensionGetter dimensionGetter_ = nullptr;
    DimensionSetter dimensionSetter_ = nullptr;
    PDFDimBox* box_ = nullptr;
    BoxQuantityGetter boxQuantityGetter_ = nullptr;
    BoxQuantitySetter boxQuantitySetter_ = nullptr;
    BoxDimensionGetter boxDimensionGetter_ = nullptr;
    BoxDimensionSetter boxDimensionSetter_ = nullptr;
    bool flag_ = false;
    Quantity minimum_;
    Quantity maximum_;
    std::string message_;
    QuantityControlAttributes attributes_;
};

} // namespace Mirrat
