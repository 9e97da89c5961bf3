// Small helpers for texts, URLs and their queries, and sets.
#pragma once
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <optional>
#include <utility>

// Removes every element of the list from the set.
template <typename T>
void removeObjectsFromArray(QSet<T>& set, const QList<T>& list)
{
    for (const T& element : list)
        set.remove(element);
}

// The text with only the characters that the predicate keeps, in order.
template <typename Keep>
QString stringByStrippingCharactersNotInSet(const QString& text, Keep keep)
{
    QString result;
    for (const QChar c : text)
        if (keep(c))
            result.append(c);
    return result;
}

// The URL a browser's address field makes of free text ("example.com" -> http://example.com).
QUrl escapedURL(const QString& text);

// A query as an ordered list of pairs: a value that is a list gives one pair per element.
using CQueryItems = QList<std::pair<QString, QVariant>>;

// The root itself when the query is empty, else the URL of "<root>?<query>".
QUrl URLWithRootQuery(const QUrl& root, const QString& query);
// The root's own query items with the given ones added (given ones win), as the new query.
QUrl URLWithRootQueryItems(const QUrl& root, const CQueryItems& items);
// "key=value" pairs joined by "&": keys as they are, values percent-escaped as UTF-8.
QString queryStringForItems(const CQueryItems& items);
// The query split at "&": a part without "=" maps to a null value, "a=b" maps a to "b" (nothing
// unescaped), a part with more than one "=" makes the whole result nothing. No query: empty.
std::optional<CQueryItems> queryDictionary(const QUrl& url);
// scheme://user@host/path, without port, password, query and fragment.
QUrl querylessURL(const QUrl& url);
