#pragma once

#include <QMetaType>
#include <QString>

#include <array>
#include <optional>

class QColor;

// A colour of a settings document: calibrated white (white, alpha) or calibrated RGB
// (red, green, blue, alpha). Components are single-precision and always finite.
class CColor {
public:
    enum class Space { CalibratedWhite, CalibratedRGB };

    // The colour-space names that the XML value format stores in "colorSpace".
    static const QString kCalibratedWhiteName; // "NSCalibratedWhiteColorSpace"
    static const QString kCalibratedRGBName;   // "NSCalibratedRGBColorSpace"

    CColor() = default;
    // Nothing when a component is not finite.
    static std::optional<CColor> white(float white, float alpha);
    static std::optional<CColor> rgb(float red, float green, float blue, float alpha);
    // Any other colour model is converted to RGB.
    static CColor fromQColor(const QColor& color);

    Space space() const { return space_; }
    // White: {white, alpha}; RGB: {red, green, blue, alpha}.
    const std::array<float, 4>& components() const { return components_; }
    int componentCount() const { return space_ == Space::CalibratedWhite ? 2 : 4; }
    QColor toQColor() const;

    bool operator==(const CColor& other) const;
    bool operator!=(const CColor& other) const { return !(*this == other); }

private:
    Space space_ = Space::CalibratedWhite;
    std::array<float, 4> components_{0.0f, 1.0f, 0.0f, 0.0f};
};

Q_DECLARE_METATYPE(CColor)
