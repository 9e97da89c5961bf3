/*
 * Builds report-safe strings by walking UTF-16 units: well-formed surrogate pairs are copied
 * together, and every other unit outside the XML 1.0 character ranges becomes U+FFFD.
 */
#include "crashreporter/Source/Toolkit/ReportText.h"

#include <QStringDecoder>

namespace {

bool isXmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace

QString reportText(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A high surrogate counts only with a low one right after it; the pair is copied and i
        // skips the low half.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            clean += c;
            clean += text.at(++i);
        } else if (c.isSurrogate() || !isXmlCharacter(c.unicode())) {
            clean += QChar::ReplacementCharacter;
        } else {
            clean += c;
        }
    }
    return clean;
}

QString reportTextFromUtf8(QByteArrayView bytes)
{
    // The decoder turns malformed UTF-8 into U+FFFD before the XML check runs.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return reportText(decoder(bytes));
}

bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}
