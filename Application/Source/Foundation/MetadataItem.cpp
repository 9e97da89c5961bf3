/*
 * Derives a found file's title from its name, and reads the file's image anew on every icon()
 * call.
 */
#include "Application/Source/Foundation/MetadataItem.h"

#include "Application/Source/Foundation/FileNaming.h"

#include <QFileInfo>
#include <QImageReader>

QString CMetadataItem::title() const { return CFileNaming::nameWithoutExtension(QFileInfo(m_path).fileName()); }

QImage CMetadataItem::icon() const
{
    QImageReader reader(m_path);
    return reader.read();
}
