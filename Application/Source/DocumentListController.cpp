/*
 * Holds the settings-document refs in a list that is built on first use by walking the settings
 * folder, sorted in natural name order, with one ref marked as default. Each editing method builds
 * the list if needed, changes it, emits documentsChanged and then runs updateDefaults.
 * updateDefaults goes through defaultDocument, so a non-empty list always keeps a default.
 * setDocuments(std::nullopt) drops the list, and the next read walks the folder again.
 */
#include "Application/Source/DocumentListController.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>

#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/UserDefaults.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

CDocumentListController& CDocumentListController::instance()
{
    // Made once and parented to the application object, so the application must exist at the first
    // call, and the controller is deleted along with it.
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

namespace {

// Text is compared by the user's collation, ignoring case (in the "C" locale by code points).
const QCollator& nameCollator()
{
    static const QCollator collator = [] {
        QCollator made;
        made.setCaseSensitivity(Qt::CaseInsensitive);
        return made;
    }();
    return collator;
}

bool isDecimalDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The run of text from start on that is made of digits (or of no digits, as the first is).
QStringView runAt(QStringView text, qsizetype start)
{
    const bool digits = isDecimalDigit(text[start]);
    qsizetype end = start;
    while (end < text.size() && isDecimalDigit(text[end]) == digits)
        ++end;
    return text.mid(start, end - start);
}

// Names in natural order: runs of digits by their value ("2" before "10"), the text between
// them by the collation.
int compareNames(QStringView a, QStringView b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        QStringView left = runAt(a, i), right = runAt(b, j);
        i += left.size();
        j += right.size();
        int order = 0;
        // Two digit runs are compared without converting them to numbers, so any length works.
        // Leading zeros are dropped (one digit is kept), a longer run is larger, and runs of equal
        // length compare character by character: "007" against "10" becomes "7" against "10",
        // giving -1.
        if (isDecimalDigit(left[0]) && isDecimalDigit(right[0])) {
            while (left.size() > 1 && left[0] == u'0')
                left = left.mid(1);
            while (right.size() > 1 && right[0] == u'0')
                right = right.mid(1);
            order = left.size() != right.size() ? (left.size() < right.size() ? -1 : 1) : left.compare(right);
        } else {
            order = nameCollator().compare(left, right);
        }
        if (order != 0)
            return order;
    }
    // When one name runs out first, it sorts first: "Web" against "Web 2" gives 0 - 1 = -1.
    return (i < a.size()) - (j < b.size());
}

} // namespace

bool CDocumentListController::isShownBefore(const Ref& a, const Ref& b)
{
    const int order = compareNames(a->displayName(), b->displayName());
    // Names that compare equal, such as "a" and "A" or "x01" and "x1", are ordered by path, so the
    // result does not depend on the input order.
    return order != 0 ? order < 0 : a->path() < b->path();
}

void CDocumentListController::sortForDisplay(QList<Ref>& refs)
{
    std::stable_sort(refs.begin(), refs.end(), &CDocumentListController::isShownBefore);
}

// Walks the settings folder: settings files (CDocumentRef::isSettingsFile) whose path below the folder does not
// begin with a dot, in the order of their names (the walk itself follows the file system's
// order). The default is the last recorded one, else the last "Email", else the first document.
QList<CDocumentListController::Ref> CDocumentListController::buildDocuments()
{
    const QString folder = CFolders::settingsFolder();
    QList<Ref> list;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        // Drops the folder and its separator: folder "/s" and path "/s/.a/b" give ".a/b", which is
        // skipped, while "sub/.b" is not skipped.
        const QString relative = path.mid(folder.size() + 1);
        if (!CDocumentRef::isSettingsFile(path) || relative.startsWith(QLatin1Char('.')))
            continue;
        list.append(CDocumentRef::documentRefWithURL(QUrl::fromLocalFile(path)));
    }
    sortForDisplay(list);
    Ref recorded, fallback;
    // recorded ends as the last ref already marked default, in sorted order. fallback starts at
    // the first ref and moves to each ref named "Email".
    for (const Ref& ref : std::as_const(list)) {
        if (ref->isDefaultDocument())
            recorded = ref;
        if (!fallback || ref->displayName() == QLatin1String("Email"))
            fallback = ref;
    }
    // The list is stored before a default is set, so a documents() call reached from
    // setDefaultDocument finds it and does not walk the folder again.
    m_documents = list;
    if (Ref chosen = recorded ? recorded : fallback)
        chosen->setDefaultDocument(true);
    return list;
}

void CDocumentListController::setDocuments(std::optional<QList<Ref>> documents)
{
    // The signal is sent for nullopt too; a listener that then reads documents() rebuilds the
    // list.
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
    // Searching from the end means the last ref with the recorded URL wins when the list holds it
    // twice.
    for (auto it = list.crbegin(); it != list.crend(); ++it)
        if ((*it)->url() == recorded)
            return *it;
    // With no match, the first ref in the list as it stands becomes the default; after
    // addDocumentURL, that is the ref just added.
    list.first()->setDefaultDocument(true);
    return list.first();
}

QString CDocumentListController::whyNoDocuments()
{
    const QString folder = CFolders::settingsFolder();
    // Whether the folder can be opened for listing tells "holds none" apart from "cannot be read";
    // a failed opendir leaves its reason in errno.
    if (DIR* listing = ::opendir(CFileNaming::encodeName(folder).constData())) {
        ::closedir(listing);
        return tr("There is no settings document to use: the settings folder %1 holds none.").arg(folder);
    }
    return tr("There is no settings document to use: the settings folder %1 cannot be read: %2.")
        .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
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
