#include "Application/Source/DocumentListController.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>

#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/UserDefaults.h"

CDocumentListController& CDocumentListController::instance()
{
    static CDocumentListController* shared = new CDocumentListController(QCoreApplication::instance());
    return *shared;
}

CDocumentListController::CDocumentListController(QObject* parent) : QObject(parent) {}

const QList<CDocumentListController::Ref>& CDocumentListController::documents()
{
    if (!m_documents) {
        m_documents = buildDocuments();
        emit documentsChanged();
    }
    return *m_documents;
}

// Walks the settings folder: settings files (CDocumentRef::isSettingsFile) whose path below the folder does not
// begin with a dot. The default is the last recorded one found, else the last "Email", else the
// first document.
QList<CDocumentListController::Ref> CDocumentListController::buildDocuments()
{
    const QString folder = CFolders::settingsFolder();
    QList<Ref> list;
    Ref recorded, fallback;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString relative = path.mid(folder.size() + 1);
        if (!CDocumentRef::isSettingsFile(path) || relative.startsWith(QLatin1Char('.')))
            continue;
        Ref ref = CDocumentRef::documentRefWithURL(QUrl::fromLocalFile(path));
        list.append(ref);
        if (ref->isDefaultDocument())
            recorded = ref;
        if (!fallback || ref->displayName() == QLatin1String("Email"))
            fallback = ref;
    }
    m_documents = list;
    if (Ref chosen = recorded ? recorded : fallback)
        chosen->setDefaultDocument(true);
    return list;
}

void CDocumentListController::setDocuments(std::optional<QList<Ref>> documents)
{
    m_documents = std::move(documents);
    emit documentsChanged();
}

void CDocumentListController::insertObjectInDocumentsAtIndex(const Ref& ref, qsizetype index)
{
    documents();
    m_documents->insert(index, ref);
    emit documentsChanged();
    updateDefaults();
}

void CDocumentListController::removeObjectFromDocumentsAtIndex(qsizetype index)
{
    documents();
    m_documents->removeAt(index);
    emit documentsChanged();
    updateDefaults();
}

void CDocumentListController::replaceObjectInDocumentsAtIndex(qsizetype index, const Ref& ref)
{
    documents();
    m_documents->replace(index, ref);
    emit documentsChanged();
    updateDefaults();
}

CDocumentListController::Ref CDocumentListController::defaultDocument()
{
    const QList<Ref>& list = documents();
    if (list.isEmpty())
        return nullptr;
    const QUrl recorded(CUserDefaults::standard().stringValue(QStringLiteral("defaultDocument")));
    for (auto it = list.crbegin(); it != list.crend(); ++it)
        if ((*it)->url() == recorded)
            return *it;
    list.first()->setDefaultDocument(true);
    return list.first();
}

void CDocumentListController::setDefaultDocument(const Ref& ref)
{
    if (ref)
        ref->setDefaultDocument(true);
}

void CDocumentListController::addDocumentURL(const QUrl& url)
{
    for (const Ref& ref : documents())
        if (ref->url() == url)
            return;
    insertObjectInDocumentsAtIndex(CDocumentRef::documentRefWithURL(url), 0);
}
