/*
 * Implements the handle on one settings file, known only by its URL. The file is read with POSIX
 * calls so that odd byte names, FIFOs, devices and oversized files are dealt with. The bytes are
 * then parsed into a CZederoDocumentModel, which is cached until any model posts the did-save
 * notification. Renaming goes through a single rename(2) after the user confirms any replacement,
 * and an open window's document is then pointed at the new URL. The default document lives in user
 * defaults, and a change to it is signalled to every other ref in the list.
 */
#include "Application/Source/DocumentRef.h"

#include <QDir>
#include <QFileIconProvider>
#include <QPainter>
#include <QScopeGuard>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Application/Source/AttributedString.h"
#include "Application/Source/Color.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/NotificationCenter.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/ZederoDocumentModel.h"

namespace {

// isDefaultDocument parses this string back into a QUrl and compares it with m_url, so the stored
// text must round-trip to the same URL.
const QString kDefaultDocumentKey = QStringLiteral("defaultDocument");

// Two paths are the same file when their device and inode match, so hard links and differently
// spelled paths count as one. If either stat fails, for example because a file is missing, the
// answer is false.
bool sameFile(const QString& a, const QString& b)
{
    struct stat sa {
    }, sb{};
    return ::stat(CFileNaming::encodeName(a).constData(), &sa) == 0 &&
           ::stat(CFileNaming::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// lstat is used so that a dangling symlink still counts as existing, and setUrl then asks before
// replacing it.
bool pathExists(const QString& path)
{
    struct stat st {};
    return ::lstat(CFileNaming::encodeName(path).constData(), &st) == 0;
}

// The whole settings file at path, its name taken byte for byte (a name that is no UTF-8 is found
// again); at most maxBytes. Only a regular file is read, and opening never waits: a FIFO or a
// device is refused at once.
bool readSettingsFile(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* reason)
{
    // O_NONBLOCK makes opening a FIFO that has no writer return at once instead of blocking.
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(CFileNaming::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The descriptor is closed on every return path below.
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    struct stat status {};
    // The check runs on the opened descriptor rather than the path, so the file that was checked
    // is the one that gets read.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *reason = QStringLiteral("it is not a regular file");
        return false;
    }
    QByteArray read;
    char buffer[65536];
    for (;;) {
        // Reads in 64 KiB chunks. A read interrupted by a signal (EINTR) is retried, and a count
        // of 0 marks end of file.
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            *reason = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        if (count == 0)
            break;
        // The size is tested before appending, so no more than maxBytes is ever held. With a limit
        // of 64 MiB, a file of exactly 64 MiB passes because the sum equals the limit, while one
        // byte more fails on the last chunk.
        if (read.size() + count > maxBytes) {
            *reason = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
            return false;
        }
        read.append(buffer, count);
    }
    *bytes = std::move(read);
    return true;
}

// Asks whether the file at path may be replaced.
bool userAgreesToReplace(const QString& path)
{
    CQuestion question;
    question.messageText =
        QStringLiteral("\"%1\" already exists. Do you want to replace it?").arg(QFileInfo(path).fileName());
    question.informativeText =
        QStringLiteral("An item with the same name already exists. Replacing it will overwrite its current contents.");
    question.buttons = {QStringLiteral("Replace"), QStringLiteral("Cancel")};
    // Only the first button, "Replace", counts as agreement; Cancel or any other answer means no.
    return CInteraction::asker().ask(question) == CAsker::kFirstButton;
}

} // namespace

std::shared_ptr<CDocumentRef> CDocumentRef::documentRefWithURL(const QUrl& url)
{
    return std::make_shared<CDocumentRef>(url);
}

CDocumentRef::CDocumentRef(const QUrl& url, QObject* parent) : QObject(parent), m_url(url)
{
    // The observer names no sender, so a save by any model drops this ref's cache, not just a save
    // of its own file. modelChanged fires only when something was actually cached.
    CNotificationCenter::defaultCenter().addObserver(this, CZederoDocumentModel::kDidSaveNotification, nullptr,
                                                     [this](const CNotification&) {
                                                         if (!m_model)
                                                             return;
                                                         m_model.reset();
                                                         emit modelChanged();
                                                     });
}

// Removed here so the lambda, which captures this, can never run after destruction.
CDocumentRef::~CDocumentRef() { CNotificationCenter::defaultCenter().removeObserver(this); }

std::shared_ptr<CDocumentRef> CDocumentRef::copy() const { return documentRefWithURL(m_url); }

bool CDocumentRef::isSettingsFile(const QString& path)
{
    return CFileNaming::hasExtension(QFileInfo(path).fileName(), kExtension);
}

QString CDocumentRef::path() const { return CFileNaming::pathForUrl(m_url); }

QString CDocumentRef::filename() const { return QFileInfo(path()).fileName(); }

QString CDocumentRef::displayName() const { return QFileInfo(path()).completeBaseName(); }

// Calls model(), which may read the file. When the file cannot be read, only the name is returned.
QString CDocumentRef::displayNameAndDescription()
{
    QString text = displayName();
    CZederoDocumentModel* settings = model();
    if (!settings)
        return text;
    const QVariant description = settings->settings().value(QStringLiteral("description"));
    // The description may be stored either as an attributed string or as a plain value; both
    // become plain text here.
    const QString plain = description.canConvert<CAttributedString>() ? description.value<CAttributedString>().string()
                                                                      : description.toString();
    if (!plain.isEmpty())
        text += QLatin1Char('\r') + plain;
    return text;
}

QIcon CDocumentRef::icon() const { return QFileIconProvider().icon(QFileInfo(path())); }

QImage CDocumentRef::tintedIcon()
{
    CZederoDocumentModel* settings = model();
    if (!settings)
        return QImage();
    const QImage icon = settings->settings().value(QStringLiteral("icon")).value<QImage>();
    if (icon.isNull())
        return icon;
    // The colour is converted to RGB so that redF, greenF and blueF are RGB components whatever
    // spec it was stored in.
    const QColor color = settings->settings().value(QStringLiteral("color")).value<CColor>().toQColor().toRgb();
    QImage tinted(icon.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawImage(0, 0, icon);
    // SourceAtop paints only where the icon already has alpha, so transparent pixels stay
    // transparent and the colour lies at 30 % over the rest.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(tinted.rect(), QColor::fromRgbF(color.redF(), color.greenF(), color.blueF(), 0.3f));
    return tinted;
}

void CDocumentRef::setUrl(const QUrl& url)
{
    // An unchanged URL moves nothing and emits no signal.
    if (url == m_url)
        return;
    const QUrl old = m_url;
    // An empty URL on either side means there is no file to move; only the URL is set.
    if (!url.isEmpty() && !old.isEmpty()) {
        const QString from = path();
        const QString to = CFileNaming::pathForUrl(url);
        // The user is asked only when the target exists and is a different file; a target that is
        // the same inode is moved without a question. Refusing returns with the URL and the file
        // unchanged.
        if (pathExists(to) && !sameFile(from, to) && !userAgreesToReplace(to))
            return;
        // moveFile throws before m_url is assigned, so a failed move leaves the ref at its old
        // URL.
        moveFile(from, to);
    }
    m_url = url;
    emit urlChanged();
    // A document open in a window follows its file: its next save writes the new name.
    if (old.isEmpty() || url.isEmpty())
        return;
    // The open document is looked up by the old URL, since it has not yet been told of the move.
    if (auto* documents = CBetterDocumentController::sharedDocumentController())
        if (CZederoOptionsDocument* open = documents->documentForURL(old))
            open->setFileURL(url);
}

// One rename(2): a file at the target is replaced in the same step, so the document exists
// under one of the two names at every moment. A target that is another name of the same file
// (a hard link) is left by rename(2) as it is, so the old name is removed afterwards.
void CDocumentRef::moveFile(const QString& from, const QString& to)
{
    const QByteArray source = CFileNaming::encodeName(from);
    const QByteArray target = CFileNaming::encodeName(to);
    if (::rename(source.constData(), target.constData()) != 0)
        throw CException(CException::kGeneric, QStringLiteral("Could not rename %1 to %2").arg(from, to));
    // Example: when a and b are hard links, rename(a, b) returns 0 but changes nothing, so a still
    // exists with b's inode and is unlinked here.
    if (pathExists(from) && sameFile(from, to) && ::unlink(source.constData()) != 0)
        throw CException(CException::kGeneric, QStringLiteral("Could not remove file %1").arg(from));
}

void CDocumentRef::setPath(const QString& path) { setUrl(CFileNaming::urlForPath(path)); }

void CDocumentRef::setFilename(const QString& name) { setPath(QFileInfo(path()).dir().filePath(name)); }

void CDocumentRef::setDisplayName(const QString& name)
{
    // suffix() is the last extension only. "Print.vantrim4" renamed to "Scan" becomes
    // "Scan.vantrim4"; a file with no extension takes the name exactly as given.
    const QString extension = QFileInfo(path()).suffix();
    setFilename(extension.isEmpty() ? name : QStringLiteral("%1.%2").arg(name, extension));
}

CZederoDocumentModel* CDocumentRef::model(CError* error)
{
    // A cached model is returned without rechecking the file, and error is left untouched.
    if (m_model)
        return m_model.get();
    QByteArray data;
    QString reason;
    if (!readSettingsFile(path(), kMaxFileSize, &data, &reason)) {
        CError::set(error, kApplicationErrorDomain, -1,
                    QStringLiteral("Could not read settings file %1: %2").arg(path(), reason));
        return nullptr;
    }
    auto model = std::make_unique<CZederoDocumentModel>();
    // Neither a read failure nor a parse failure caches anything, so the next call tries the file
    // again.
    if (!model->readFromData(data, QString(), error))
        return nullptr;
    m_model = std::move(model);
    return m_model.get();
}

void CDocumentRef::setModel(std::unique_ptr<CZederoDocumentModel> model)
{
    // Replaces the cache and always emits modelChanged, even when the new model is null.
    m_model = std::move(model);
    emit modelChanged();
}

bool CDocumentRef::isDefaultDocument() const
{
    return QUrl(CUserDefaults::standard().stringValue(kDefaultDocumentKey)) == m_url;
}

// The flag is not read: each call records this URL as the default.
void CDocumentRef::setDefaultDocument(bool)
{
    CUserDefaults::standard().setValue(kDefaultDocumentKey, m_url.toString());
    // The other refs signal first, and this one emits its own change last.
    for (const auto& other : CDocumentListController::instance().documentsIfBuilt())
        if (other.get() != this)
            other->announceDefaultDocumentChange();
    emit defaultDocumentChanged();
}

QString CDocumentRef::description() const { return QStringLiteral("CDocumentRef (%1)").arg(m_url.toString()); }

// Hashes the URL alone, matching operator==, which compares only URLs.
size_t qHash(const CDocumentRef& ref, size_t seed) { return qHash(ref.url(), seed); }
