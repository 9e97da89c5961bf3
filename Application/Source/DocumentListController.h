// The list of settings documents: the core of the document list window.
#pragma once
#include <QList>
#include <QObject>
#include <QUrl>
#include <memory>
#include <optional>

#include "Application/Source/DocumentRef.h"

// Every settings document of the settings folder (subfolders too), as CDocumentRefs in the order
// of their names (as the folder is listed), and which of them is the default: the settings of files that come without settings of their
// own. While the list is not empty there is always a default. Main thread only.
//
//   auto settings = CDocumentListController::instance().defaultDocument();
class CDocumentListController : public QObject {
    Q_OBJECT
public:
    using Ref = std::shared_ptr<CDocumentRef>;
    static CDocumentListController& instance();
    explicit CDocumentListController(QObject* parent = nullptr);

    // The list, built from the settings folder on first use.
    const QList<Ref>& documents();
    // The list as it is now, without building it.
    const QList<Ref>& documentsIfBuilt() const { return m_documents ? *m_documents : m_none; }
    // Replaces the list; nothing means it is built again on its next use.
    void setDocuments(std::optional<QList<Ref>> documents);

    qsizetype countOfDocuments() { return documents().size(); }
    Ref objectInDocumentsAtIndex(qsizetype index) { return documents().at(index); }
    void insertObjectInDocumentsAtIndex(const Ref& ref, qsizetype index);
    void removeObjectFromDocumentsAtIndex(qsizetype index);
    void replaceObjectInDocumentsAtIndex(qsizetype index, const Ref& ref);

    // The default document: the last ref whose URL the user default names, else the first
    // ref (which then becomes the default); null for an empty list.
    Ref defaultDocument();
    void setDefaultDocument(const Ref& ref);
    // Adds a ref for the URL at the top, unless the list holds it already.
    void addDocumentURL(const QUrl& url);
    void updateDefaults() { defaultDocument(); }
    // Why the settings folder gives no document to use: it cannot be read (its path and the
    // reason), or it holds none.
    static QString whyNoDocuments();

    // The order in which documents are shown: by display name, case-insensitive, numbers in
    // names by their value ("Web 2" before "Web 10"); equal names by path.
    static bool isShownBefore(const Ref& a, const Ref& b);
    static void sortForDisplay(QList<Ref>& refs);

signals:
    void documentsChanged();

private:
    QList<Ref> buildDocuments();
    std::optional<QList<Ref>> m_documents;
    const QList<Ref> m_none;
};
