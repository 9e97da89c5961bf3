#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include "Application/Source/AppKit/Document.h"
#include "Application/Source/Foundation/Error.h"

// The contents of a document, apart from the document: the document reads and writes its file
// through its model. A model made without a document (by a job or the document list) has none.
class CDocumentModel : public QObject {
    Q_OBJECT
public:
    explicit CDocumentModel(CDocument* document = nullptr, QObject* parent = nullptr);

    // The document the model belongs to; not owned.
    CDocument* document() const { return m_document; }

    // The subclass reads and writes; the base reads nothing and writes nothing.
    virtual bool readFromData(const QByteArray& data, const QString& type, CError* error);
    virtual QByteArray dataOfType(const QString& type, CError* error);

private:
    QPointer<CDocument> m_document;
};
