// Settings documents written by tests: the template's settings with some values changed.
#pragma once

#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/Foundation/Error.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/ZederoDocumentModel.h"

#include <QFile>
#include <QString>
#include <QVariantMap>

#include <gtest/gtest.h>

// Settings from the template with the given values (dotted key paths) written to path.
inline void writeSettings(const QString& path, const QVariantMap& values)
{
    CKeyValueTree tree(CZederoDocumentModel::templateSettings());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        tree.setValue(it.key(), it.value());
    CZederoDocumentModel model;
    model.setSettings(tree.values());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(model.dataOfType(QString(), nullptr));
}

// The document at from, switched to advanced mode with a colour JPEG quality the engine refuses,
// written to to (as an older version could save it).
inline void writeWithRefusedQuality(const QString& from, const QString& to)
{
    QFile source(from);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    CZederoDocumentModel model;
    CError error;
    ASSERT_TRUE(model.readFromData(source.readAll(), CZederoOptionsDocument::kType, &error));
    model.convertBasicToAdvanced();
    model.settings().setValue(QStringLiteral("mode"), QStringLiteral("advanced"));
    model.settings().setValue(QStringLiteral("advanced.color.imageJPEGQuality"), 3);
    QFile file(to);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(model.dataOfType(CZederoOptionsDocument::kType, &error));
}
