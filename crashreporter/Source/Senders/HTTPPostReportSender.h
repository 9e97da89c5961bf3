#pragma once
// Uploads the report as a multipart/form-data POST to the address in defaults["url"].
//
// Only https addresses, or http on the loopback host, are used. Redirects are followed for at most
// five hops and only to addresses that pass the same rule (a loopback address only from a
// loopback address). A 2xx final answer is success; any other status fails with its code, and
// 401/407 fail at once without credentials. A request goes out once: when the server closes the
// connection without an answer, the upload fails and says so; it is never sent again by itself. The upload times out after a stretch without
// progress or after a total time; at most 64 KiB of the answer are read, for the log only.

#include "crashreporter/Source/Senders/ReportSender.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>

class QNetworkReply;

class CHTTPPostReportSender : public CReportSender {
    Q_OBJECT

public:
    static constexpr int kMaxRedirects = 5;
    static constexpr qsizetype kMaxAnswer = 64 * 1024;
    static constexpr std::chrono::milliseconds kIdleTimeout{30'000};
    static constexpr std::chrono::milliseconds kTotalTimeout{120'000};
    static inline const QString kErrorDomain = QStringLiteral("com.quorvel.CrashCatcher");

    CHTTPPostReportSender(const QString &name, QObject *parent = nullptr);
    ~CHTTPPostReportSender() override;

    void sendReport(const QString &report) override;
    // The address in defaults["url"] when it passes isAllowedUploadUrl.
    bool isAvailable() const override;
    QString destination() const override;
    // The address in defaults["url"], read strictly.
    QUrl url() const;

    // Stretch without progress and total time after which an upload fails as timed out.
    void setTimeouts(std::chrono::milliseconds idle, std::chrono::milliseconds total);
    // What was kept of the last answer (at most kMaxAnswer bytes).
    QByteArray answer() const { return m_answer; }

    static bool isLoopbackHost(const QString &host);
    // https, or http on the loopback host; a host and no user information.
    static bool isAllowedUploadUrl(const QUrl &url);
    // The target passes the rule above, and a loopback target is reached only from loopback.
    static bool isAllowedRedirect(const QUrl &from, const QUrl &to);
    // Our own text for an HTTP status code.
    static QString localizedStringForStatusCode(int code);

private:
    bool prepareBody(const QString &report);
    void startRequest(const QUrl &url, bool post);
    void replyReadyRead();
    void replyFinished();
    bool followRedirect(int status);
    void finishWithStatus(int status);
    void succeed();
    void fail(const CReporterError &error);
    void failLocally(const QString &text);
    void endUpload();
    void dropReply();

    QNetworkAccessManager m_manager;
    QPointer<QNetworkReply> m_reply;
    QUrl m_url;
    QByteArray m_body;
    QString m_contentType;
    QByteArray m_answer;
    int m_hops = 0;
    QTimer m_idleTimer;
    QTimer m_totalTimer;
};
