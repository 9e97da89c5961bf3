#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// Rich text as settings documents keep it: plain text with runs of bold, italic and underline.
// The runs cover the text without gaps; neighbouring runs always differ in their traits.
class CAttributedString {
public:
    enum Trait { Bold = 1, Italic = 2, Underline = 4 };

    struct Run {
        qsizetype length = 0;
        int traits = 0;
        bool operator==(const Run& other) const = default;
    };

    CAttributedString() = default;
    explicit CAttributedString(const QString& text, int traits = 0);

    void append(const QString& text, int traits);

    const QString& string() const { return text_; }
    const QList<Run>& runs() const { return runs_; }
    // The traits of the character at index, 0 outside the text.
    int traitsAt(qsizetype index) const;

    // The whole string as RTF text (ASCII only: other characters as \uN escapes).
    QByteArray toRTF() const;
    // Reads RTF as word processors write it: font and colour tables, \'hh in code page 1252,
    // \uN with \ucN fallbacks, "\" line breaks. Nothing, with the reason in error, for text that
    // is no RTF or nests groups deeper than kMaxRTFDepth.
    static std::optional<CAttributedString> fromRTF(const QByteArray& rtf, QString* error = nullptr);

    static constexpr int kMaxRTFDepth = 128;

    bool operator==(const CAttributedString& other) const = default;

private:
    QString text_;
    QList<Run> runs_;
};

Q_DECLARE_METATYPE(CAttributedString)
