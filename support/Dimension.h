// A pair of measured values observed as one: a page size, an offset, a pair of
// resolutions.
#pragma once

#include "support/Quantity.h"

#include <string>

namespace Mirrat {

// A Dimension watches its two components and is watched in turn, so a change of
// either component reaches the Dimension's watchers.  It is valid when both
// components are valid, neither is a length per length, and either both or
// neither are resolutions.
class Dimension : public Watcher<Quantity>, public Watched<Dimension> {
public:
    // The Dimension's Lock holds the components' shared Locks too, so changes
    // made under it reach the Dimension's watchers as one notification.
    class MyLock : public Watched<Dimension>::Lock {
    public:
        explicit MyLock(Dimension& owner);
        ~MyLock() override;

    private:
        boost::shared_ptr<Watched<Quantity>::Lock> horizLock_;
        boost::shared_ptr<Watched<Quantity>::Lock> vertLock_;
    };

    Dimension();
    Dimension(const Quantity& h, const Quantity& v);
    explicit Dimension(const Quantity& q);
    Dimension(UnitPair hu, UnitPair vu, double h, double v);
    Dimension(UnitPair u, double h, double v);
    Dimension(int unit, int perUnit, double h, double v);
    Dimension(UnitPair hu, UnitPair vu, double x);
    Dimension(UnitPair u, double x);
    Dimension(int unit, int perUnit, double x);
    // Each text is read with Quantity::Parse and the default pair; a part that
    // cannot be read (or a null text) leaves that component not valid.
    Dimension(const char* h, const char* v, UnitPair defaults = UnitPair());
    Dimension(const std::string& h, const std::string& v, UnitPair defaults = UnitPair());
    Dimension(const wchar_t* h, const wchar_t* v, UnitPair defaults = UnitPair());
    // Both components of d converted to (unit, perUnit).
    Dimension(const Dimension& d, int unit, int perUnit);
    Dimension(const Dimension& d);
    ~Dimension() override;

    const Quantity& GetHoriz() const { return horiz_; }
    const Quantity& GetVert() const { return vert_; }
    bool IsValid() const { return valid_; }

    // Copies the argument into the component when its value or units differ
    // (and notifies); returns the recomputed valid.
    bool SetHoriz(const Quantity& q);
    bool SetVert(const Quantity& q);

    // Assigns both components under one Lock: one notification when anything
    // changed, none otherwise.
    Dimension& operator=(const Dimension& source);
    friend Dimension operator-(const Dimension& a, const Dimension& b);

    // "<horizontal><separator><vertical>", abbreviations, local names, own
    // units, default precision.  The vertical shows its unit when showUnits;
    // the horizontal only when also its units differ from the vertical's.  A
    // null separator answers false with an empty text.
    bool ToText(std::string& out, const char* separator, bool showUnits) const;
    std::string AsText(const char* separator, bool showUnits) const;
    // Both converted to the target and written with that precision; the
    // horizontal never shows its unit.
    bool ToText(std::string& out, UnitPair target, int precision, const char* separator, bool showUnits) const;
    std::string AsText(UnitPair target, const char* separator, int precision, bool showUnits) const;
    // As AsText, with table names.
    std::string AsPlainText(const char* separator, bool showUnits) const;
    std::string AsPlainText(UnitPair target, const char* separator, int precision, bool showUnits) const;
    bool ToText(std::wstring& out, const wchar_t* separator, bool showUnits) const;
    bool ToText(std::wstring& out, UnitPair target, int precision, const wchar_t* separator, bool showUnits) const;

    // Reads "<horizontal><separator><vertical>".  A horizontal without units
    // takes the vertical's.  False (and no change) when the text or separator
    // is null or empty, the separator is missing or ends the text, or a part
    // cannot be read.
    bool FromText(const char* text, UnitPair defaultUnits, const char* separator);
    bool FromText(const char* text, const char* separator);
    bool FromText(const wchar_t* text, UnitPair defaultUnits, const wchar_t* separator);
    bool FromText(const wchar_t* text, const wchar_t* separator);

    void Changed(Watched<Quantity>* component, bool goingAway) override;
    Lock* NewLock() override;

private:
    void Link();
    bool UpdateValid();
    static bool AssignComponent(Quantity& component, const Quantity& q);
    bool AssignBoth(const Quantity& h, const Quantity& v);

    Quantity horiz_;
    Quantity vert_;
    bool valid_ = true;
};

} // namespace Mirrat
