// A file found by a search, as the icon chooser shows it.
#pragma once

#include <QImage>
#include <QString>

// path: the file; title: its name without extension; icon: the image read from the file
// (a null image when it is not one, or is larger than the image reader's allocation limit).
class CMetadataItem {
public:
    explicit CMetadataItem(const QString& path) : m_path(path) {}

    const QString& path() const { return m_path; }
    QString title() const;
    QImage icon() const;

private:
    QString m_path;
};
