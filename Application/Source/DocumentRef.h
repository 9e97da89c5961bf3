// A light handle on one settings document file.
#pragma once
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include "Application/Source/Foundation/Error.h"

class CZederoDocumentModel;

// A settings file known by its URL: what the document list shows of it (names, description,
// the default flag), renaming and moving the file, and the file's settings read on demand.
// The settings read are cached until any settings model saves (the did-save notification).
// Two refs are equal when their URLs are; copy() is a new ref for the same URL, without the
// cached settings. Main thread only.
//
//   auto ref = CDocumentRef::documentRefWithURL(QUrl::fromLocalFile(path));
//   CError error;
//   if (CZederoDocumentModel* model = ref->model(&error)) ...
class CDocumentRef : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url NOTIFY urlChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY urlChanged)
    Q_PROPERTY(bool defaultDocument READ isDefaultDocument NOTIFY defaultDocumentChanged)
public:
    static std::shared_ptr<CDocumentRef> documentRefWithURL(const QUrl& url);
    explicit CDocumentRef(const QUrl& url, QObject* parent = nullptr);
    ~CDocumentRef() override;
    std::shared_ptr<CDocumentRef> copy() const;

    const QUrl& url() const { return m_url; }
    QString path() const;
    QString filename() const;
    QString displayName() const;
    // The display name; when the settings have a description, "\r" and its plain text.
    QString displayNameAndDescription();

    // The file's icon as the desktop shows it.
    QIcon icon() const;
    // The settings' icon with the settings' colour laid over its painted pixels at 30 % (a null
    // image when the settings cannot be read or have no icon). Changes with url and model.
    QImage tintedIcon();

    // Renames or moves the file (raises CException "Could not rename %1 to %2" or "Could not
    // remove file %1"). A file at the new path is replaced only when the user agrees; the move
    // is one atomic rename, so a failure leaves the document where it was. A document open in
    // a window for the old file takes the new one.
    void setUrl(const QUrl& url);
    void setPath(const QString& path);
    void setFilename(const QString& name);
    void setDisplayName(const QString& name);

    // The file's settings, read on first use; null (and *error) when the file cannot be read
    // or holds no readable settings document.
    CZederoDocumentModel* model(CError* error = nullptr);
    void setModel(std::unique_ptr<CZederoDocumentModel> model);

    // Whether the user default "defaultDocument" names this URL.
    bool isDefaultDocument() const;
    // Records this URL as the default; every ref of the document list then announces a change.
    void setDefaultDocument(bool flag = true);
    void announceDefaultDocumentChange() { emit defaultDocumentChanged(); }

    bool operator==(const CDocumentRef& other) const { return m_url == other.m_url; }
    QString description() const;

    // The extension of settings files ("vantrim4").
    static inline const QString kExtension = QStringLiteral("vantrim4");
    // Whether the path names a settings file by its extension, in any case of letters: the one
    // rule of every place that tells settings files from other files.
    static bool isSettingsFile(const QString& path);

    // Files larger than this are no settings documents.
    static constexpr qint64 kMaxFileSize = 64 * 1024 * 1024;

signals:
    void urlChanged();
    void modelChanged();
    void defaultDocumentChanged();

private:
    void moveFile(const QString& from, const QString& to);
    QUrl m_url;
    std::unique_ptr<CZederoDocumentModel> m_model;
};

size_t qHash(const CDocumentRef& ref, size_t seed = 0);
