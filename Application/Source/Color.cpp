/*
 * Builds calibrated white and RGB colours, refusing non-finite components, and converts them to
 * and from QColor. A white colour stores {white, alpha, 0, 0}, so the unused slots are always zero
 * and equality can compare the whole array.
 */
#include "Application/Source/Color.h"

#include <QColor>

#include <cmath>

const QString CColor::kCalibratedWhiteName = QStringLiteral("NSCalibratedWhiteColorSpace");
const QString CColor::kCalibratedRGBName = QStringLiteral("NSCalibratedRGBColorSpace");

namespace {

// NaN or an infinity fails the check.
bool allFinite(std::initializer_list<float> values)
{
    for (float v : values) {
        if (!std::isfinite(v))
            return false;
    }
    return true;
}

} // namespace

std::optional<CColor> CColor::white(float white, float alpha)
{
    if (!allFinite({white, alpha}))
        return std::nullopt;
    CColor c;
    c.space_ = Space::CalibratedWhite;
    c.components_ = {white, alpha, 0.0f, 0.0f};
    return c;
}

std::optional<CColor> CColor::rgb(float red, float green, float blue, float alpha)
{
    if (!allFinite({red, green, blue, alpha}))
        return std::nullopt;
    CColor c;
    c.space_ = Space::CalibratedRGB;
    c.components_ = {red, green, blue, alpha};
    return c;
}

CColor CColor::fromQColor(const QColor& color)
{
    const QColor c = color.toRgb();
    // QColor's float components lie between 0 and 1, so rgb always returns a colour here.
    return *rgb(float(c.redF()), float(c.greenF()), float(c.blueF()), float(c.alphaF()));
}

QColor CColor::toQColor() const
{
    const auto& k = components_;
    // White becomes a grey, e.g. {0.5, 1} gives red, green and blue of 0.5 with alpha 1.
    if (space_ == Space::CalibratedWhite)
        return QColor::fromRgbF(k[0], k[0], k[0], k[1]);
    return QColor::fromRgbF(k[0], k[1], k[2], k[3]);
}

bool CColor::operator==(const CColor& other) const
{
    // The space is compared too, so white 1 and RGB 1, 1, 1 are unequal even though they look the
    // same.
    return space_ == other.space_ && components_ == other.components_;
}
