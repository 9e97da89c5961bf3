/*
 * Builds and takes apart URL queries kept as ordered key/value lists: queryDictionary splits a
 * URL's query, URLWithRootQueryItems merges new items into it, queryStringForItems joins items
 * back into text and URLWithRootQuery attaches that text to the root.
 */
#include "Application/Source/Foundation/URLUtilities.h"

#include <QStringList>
#include <algorithm>

QUrl escapedURL(const QString& text) { return QUrl::fromUserInput(text); }

QUrl URLWithRootQuery(const QUrl& root, const QString& query)
{
    if (query.isEmpty())
        return root;
    // The query text is appended as it is, so it must already be escaped.
    return QUrl(QStringLiteral("%1?%2").arg(root.toString(QUrl::FullyEncoded), query));
}

QUrl URLWithRootQueryItems(const QUrl& root, const CQueryItems& items)
{
    if (!root.hasQuery())
        return URLWithRootQuery(root, queryStringForItems(items));
    // Root "?a=1&b=2" with items b=3 and c=4 gives "?a=1&b=3&c=4": existing keys keep their place,
    // and new keys go at the end.
    CQueryItems merged = queryDictionary(root).value_or(CQueryItems());
    for (const auto& item : items) {
        auto same =
            std::find_if(merged.begin(), merged.end(), [&](const auto& old) { return old.first == item.first; });
        if (same != merged.end())
            same->second = item.second;
        else
            merged.append(item);
    }
    // If queryDictionary gives nothing for the root, only the given items remain.
    return URLWithRootQuery(QUrl(root.toString(QUrl::RemoveQuery | QUrl::FullyEncoded)), queryStringForItems(merged));
}

QString queryStringForItems(const CQueryItems& items)
{
    QStringList pairs;
    const auto pair = [&](const QString& key, const QVariant& value) {
        pairs.append(key + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value.toString())));
    };
    for (const auto& [key, value] : items) {
        // A list value gives one pair per element: key k with ["x", "y"] becomes "k=x&k=y".
        if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
            for (const QVariant& element : value.toList())
                pair(key, element);
        } else {
            pair(key, value);
        }
    }
    return pairs.join(QLatin1Char('&'));
}

std::optional<CQueryItems> queryDictionary(const QUrl& url)
{
    CQueryItems items;
    if (!url.hasQuery())
        return items;
    // Parts are split in their encoded form, so an escaped "&" or "=" inside a value does not
    // split it.
    for (const QString& part : url.query(QUrl::FullyEncoded).split(QLatin1Char('&'))) {
        const QStringList halves = part.split(QLatin1Char('='));
        if (halves.size() > 2)
            return std::nullopt;
        items.append({halves.first(), halves.size() == 2 ? QVariant(halves.last()) : QVariant()});
    }
    return items;
}

QUrl querylessURL(const QUrl& url)
{
    // The URL is rebuilt from its parts as text, so port, password, query and fragment never reach
    // the result.
    QString text;
    if (!url.scheme().isEmpty())
        text += url.scheme() + QStringLiteral("://");
    if (!url.userName().isEmpty())
        text += url.userName(QUrl::FullyEncoded) + QLatin1Char('@');
    text += url.host(QUrl::FullyEncoded) + url.path(QUrl::FullyEncoded);
    return QUrl(text);
}
