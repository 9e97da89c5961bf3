/*
 * Gives the base document model: it keeps a guarded pointer to its document, reports an
 * application-domain error (code -1) for every read, and returns empty data for every write.
 */
#include "Application/Source/DocumentModel.h"

CDocumentModel::CDocumentModel(CDocument* document, QObject* parent) : QObject(parent), m_document(document) {}

bool CDocumentModel::readFromData(const QByteArray&, const QString&, CError* error)
{
    return CError::set(error, kApplicationErrorDomain, -1, QStringLiteral("This document has no contents to read."));
}

QByteArray CDocumentModel::dataOfType(const QString&, CError* error)
{
    CError::set(error, kApplicationErrorDomain, -1, QStringLiteral("This document has no contents to write."));
    return {};
}
