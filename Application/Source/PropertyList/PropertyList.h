// Property lists: reading XML and binary ("bplist00") lists, writing XML lists.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

// Values of a property list map to QVariant as follows (reading and writing):
//
//   dict     QVariantMap (keys are texts)      array    QVariantList
//   string   QString                           integer  qint64 (qulonglong above 2^63 - 1)
//   real     double                            true, false  bool
//   date     QDateTime in UTC                  data     QByteArray
//
// Writing also takes QVariantHash, QStringList, the other integer types, float and QDate.
// Binary lists read sets as arrays and keyed-archive UIDs as {"CF$UID": number}.
//
// Reading is bounded for untrusted input: the size of the bytes, the nesting depth and the
// number of elements are capped, and a binary list's references are checked (cycles and
// offsets outside the data are refused).
//
//   QString error;
//   std::optional<QVariant> info = CPropertyList::readFile(path, &error);
//   if (info && info->typeId() == QMetaType::QVariantMap) ...
//   if (!CPropertyList::writeFile(path, map, &error)) ...
struct CPropertyListLimits {
    qint64 maxBytes = 32 * 1024 * 1024;
    int maxDepth = 128;           // nesting of dictionaries and arrays
    qint64 maxElements = 1000000; // XML elements, or binary objects
};

class CPropertyList {
public:
    using Limits = CPropertyListLimits;

    // The value of an XML or binary property list; nothing (and a reason) when the bytes
    // are neither, are damaged or exceed the limits.
    static std::optional<QVariant> read(const QByteArray& bytes, QString* error = nullptr,
                                        const Limits& limits = Limits());
    static std::optional<QVariant> readFile(const QString& path, QString* error = nullptr,
                                            const Limits& limits = Limits());

    // The XML document of the value (UTF-8, "<plist version=\"1.0\">" root, tab-indented);
    // empty with a reason when the value holds something a property list cannot.
    static QByteArray toXML(const QVariant& value, QString* error = nullptr);
    // Writes the XML document through a temporary file beside the path and a rename.
    static bool writeFile(const QString& path, const QVariant& value, QString* error = nullptr);
};
