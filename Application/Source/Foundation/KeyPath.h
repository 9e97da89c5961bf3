// Reading values by dotted key paths from maps and from objects' Qt properties.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

// The value at a key path such as "settings.description".  Each step reads a key of a
// QVariantMap or a property of a QObject (a property holding a QObject pointer, or a
// QVariantMap, leads on); a missing step gives an invalid QVariant.
QVariant valueForKeyPath(const QVariant& root, const QString& keyPath);
QVariant valueForKeyPath(QObject* root, const QString& keyPath);

// The QObject a QVariant holds (a pointer to any QObject subclass), or null.
QObject* objectInVariant(const QVariant& value);
