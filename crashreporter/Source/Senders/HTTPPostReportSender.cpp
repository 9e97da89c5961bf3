/*
 * Uploads the report as a multipart/form-data POST to the configured "url" and reports the outcome
 * once, through sendReportDidSucceed or sendReportDidFailWithError. sendReport builds the whole
 * body up front and startRequest sends it. replyReadyRead keeps at most kMaxAnswer bytes of the
 * answer, and replyFinished either follows an allowed redirect through followRedirect, which
 * starts a fresh request, or ends with finishWithStatus. Only https, or http to a loopback host,
 * is accepted for the first address and for every redirect target. An idle timer, restarted on any
 * progress, and a total timer, started once per send, both end the upload with a timeout;
 * endUpload stops them and drops the reply.
 */
#include "crashreporter/Source/Senders/HTTPPostReportSender.h"

#include "crashreporter/Source/Senders/MultipartFormDataInputStream.h"
#include "crashreporter/Source/Toolkit/DataExtensions.h"
#include "crashreporter/Source/Toolkit/Progress.h"

#include <QBuffer>
#include <QDebug>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstring>

namespace {

// Printable ASCII as it is, every other byte as \xNN, so an answer cannot forge log lines.
QString escapedForLog(const QByteArray &bytes)
{
    // Escapes make the text longer than reserved; byte 0x0a becomes "\x0a", and the backslash
    // itself becomes "\x5c" so a received escape cannot pass for a real one.
    QString text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\')
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return text;
}

bool isRedirectStatus(int status)
{
    // 304 is not in the list; only these statuses are followed, and only when a Location header is
    // present.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body of one POST, readable once. Qt's HTTP layer sends a request again by itself when the
// connection closes before an answer came; it can only do that when it can rewind the body, which
// this device refuses. That resend fails instead, so one request never reaches a server twice.
class COneShotBody : public QIODevice {
public:
    COneShotBody(const QByteArray &data, QObject *parent) : QIODevice(parent), m_data(data)
    {
        // The device is opened at construction, so Qt can read from it at once.
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_data.size() - m_position + QIODevice::bytesAvailable(); }
    bool atEnd() const override { return m_position >= m_data.size() && QIODevice::bytesAvailable() == 0; }
    // Refusing to rewind is what makes Qt's own resend fail.
    bool reset() override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, qint64(m_data.size()) - m_position);
        if (count <= 0)
            return m_position >= m_data.size() ? -1 : 0;
        std::memcpy(data, m_data.constData() + m_position, size_t(count));
        m_position += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_data;
    qint64 m_position = 0;
};

} // namespace

CHTTPPostReportSender::CHTTPPostReportSender(const QString &name, QObject *parent) : CReportSender(name, parent)
{
    // Manual redirects here and on each request mean every redirect goes through followRedirect's
    // checks.
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_idleTimer.setSingleShot(true);
    m_totalTimer.setSingleShot(true);
    setTimeouts(kIdleTimeout, kTotalTimeout);
    // Both timers end the upload the same way, with the TimeoutError code.
    const auto timedOut = [this] {
        fail({QStringLiteral("QNetworkReply"), QNetworkReply::TimeoutError, QStringLiteral("The upload timed out.")});
    };
    connect(&m_idleTimer, &QTimer::timeout, this, timedOut);
    connect(&m_totalTimer, &QTimer::timeout, this, timedOut);
}

// Dropping the reply disconnects it first, so none of its signals reach a sender that is being
// destroyed.
CHTTPPostReportSender::~CHTTPPostReportSender() { dropReply(); }

void CHTTPPostReportSender::setTimeouts(std::chrono::milliseconds idle, std::chrono::milliseconds total)
{
    m_idleTimer.setInterval(idle);
    m_totalTimer.setInterval(total);
}

bool CHTTPPostReportSender::isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool CHTTPPostReportSender::isAllowedUploadUrl(const QUrl &url)
{
    // URLs that are invalid, have no host or carry user info are refused.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

bool CHTTPPostReportSender::isAllowedRedirect(const QUrl &from, const QUrl &to)
{
    return isAllowedUploadUrl(to) && (!isLoopbackHost(to.host()) || isLoopbackHost(from.host()));
}

QString CHTTPPostReportSender::localizedStringForStatusCode(int code)
{
    static const QMap<int, QString> texts{
        {400, QStringLiteral("bad request")},
        {401, QStringLiteral("unauthorized")},
        {402, QStringLiteral("payment required")},
        {403, QStringLiteral("forbidden")},
        {404, QStringLiteral("not found")},
        {405, QStringLiteral("method not allowed")},
        {406, QStringLiteral("unacceptable")},
        {407, QStringLiteral("proxy authentication required")},
        {408, QStringLiteral("request timed out")},
        {409, QStringLiteral("conflict")},
        {410, QStringLiteral("no longer exists")},
        {411, QStringLiteral("length required")},
        {412, QStringLiteral("precondition failed")},
        {413, QStringLiteral("request too large")},
        {414, QStringLiteral("requested URL too long")},
        {415, QStringLiteral("unsupported media type")},
        {429, QStringLiteral("too many requests")},
        {500, QStringLiteral("internal server error")},
        {501, QStringLiteral("unimplemented")},
        {502, QStringLiteral("bad gateway")},
        {503, QStringLiteral("service unavailable")},
        {504, QStringLiteral("gateway timed out")},
        {505, QStringLiteral("unsupported version")},
    };
    // Unlisted codes fall back to their class: 418 gives "client error" and 302 gives
    // "redirected".
    if (const auto it = texts.constFind(code); it != texts.cend())
        return *it;
    if (code >= 500)
        return QStringLiteral("server error");
    if (code >= 400)
        return QStringLiteral("client error");
    if (code >= 300)
        return QStringLiteral("redirected");
    if (code >= 200)
        return QStringLiteral("success");
    return QStringLiteral("informational");
}

QUrl CHTTPPostReportSender::url() const
{
    // StrictMode leaves a malformed address invalid instead of repairing it, so isAvailable is
    // false for it.
    return QUrl(defaultValue(QStringLiteral("url")).toString(), QUrl::StrictMode);
}

bool CHTTPPostReportSender::isAvailable() const { return isAllowedUploadUrl(url()); }

QString CHTTPPostReportSender::destination() const { return isAvailable() ? url().toDisplayString() : QString(); }

void CHTTPPostReportSender::sendReport(const QString &report)
{
    // When beginSending refuses, nothing else happens here and no outcome is reported.
    if (!beginSending())
        return;
    if (progress())
        progress()->setStatus(QStringLiteral("Uploading"));
    // The address is read again at send time, since the defaults may have changed after
    // isAvailable was checked.
    m_url = url();
    if (!isAllowedUploadUrl(m_url)) {
        failLocally(QStringLiteral("The address to upload the report to is missing or not allowed."));
        return;
    }
    if (!prepareBody(report)) {
        failLocally(QStringLiteral("The report could not be prepared for the upload."));
        return;
    }
    // The hop count and the answer start over for each send; the total timer covers every redirect
    // of that send.
    m_hops = 0;
    m_answer.clear();
    m_totalTimer.start();
    startRequest(m_url, true);
}

bool CHTTPPostReportSender::prepareBody(const QString &report)
{
    CMultipartFormDataInputStream stream;
    stream.setControlName(QStringLiteral("sf_upload"));
    stream.setFilename(QStringLiteral("Vantrim4"));
    stream.setBodyStream(std::make_unique<QBuffer>());
    // The report is sent as UTF-8.
    static_cast<QBuffer *>(stream.bodyStream())->setData(report.toUtf8());
    // The Content-Type must carry the same boundary the stream writes into the body.
    m_contentType = QStringLiteral("multipart/form-data; boundary=") + stream.boundary();
    if (!stream.open(QIODevice::ReadOnly))
        return false;
    // The whole body is held in memory, so the Content-Length is known and a 307 or 308 can post
    // the same bytes again.
    const std::optional<QByteArray> body = readAllData(stream);
    if (!body)
        return false;
    m_body = *body;
    return true;
}

void CHTTPPostReportSender::startRequest(const QUrl &url, bool post)
{
    m_url = url;
    // Loopback hosts are reached without a proxy; every other host uses the application's default
    // proxy.
    m_manager.setProxy(isLoopbackHost(url.host()) ? QNetworkProxy(QNetworkProxy::NoProxy)
                                                  : QNetworkProxy(QNetworkProxy::DefaultProxy));
    QNetworkRequest request(url);
    // The cache is neither read nor written, and credentials are not reused on their own.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (post) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, m_contentType);
        request.setHeader(QNetworkRequest::ContentLengthHeader, m_body.size());
        // Streamed from the one-shot body, not copied into a buffer Qt could send again.
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    }
    if (post) {
        // Each request gets a new one-shot body over m_body, so a repeated POST after 307 or 308
        // starts from the first byte; parenting it to the reply deletes it along with the reply.
        auto *body = new COneShotBody(m_body, this);
        m_reply = m_manager.post(request, body);
        body->setParent(m_reply); // goes with the reply
    } else {
        m_reply = m_manager.get(request);
    }

    // Qt then buffers at most kMaxAnswer bytes of answer.
    m_reply->setReadBufferSize(kMaxAnswer);
    // Any progress restarts the idle timer; the fraction is shown only when the total is known,
    // for example 512 of 2048 gives 0.25.
    const auto madeProgress = [this](qint64 done, qint64 total) {
        m_idleTimer.start();
        if (progress() && total > 0)
            progress()->setDoubleValue(double(done) / double(total));
    };
    connect(m_reply, &QNetworkReply::uploadProgress, this, madeProgress);
    connect(m_reply, &QNetworkReply::downloadProgress, this, [this] { m_idleTimer.start(); });
    connect(m_reply, &QNetworkReply::readyRead, this, &CHTTPPostReportSender::replyReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &CHTTPPostReportSender::replyFinished);
    m_idleTimer.start();
}

void CHTTPPostReportSender::replyReadyRead()
{
    m_idleTimer.start();
    // Reads only as much as still fits under kMaxAnswer.
    m_answer += m_reply->read(kMaxAnswer - m_answer.size());
    // Stops early only once the limit is reached and more bytes are waiting; an answer of exactly
    // kMaxAnswer bytes waits for finished instead.
    if (m_answer.size() < kMaxAnswer || m_reply->bytesAvailable() == 0)
        return;
    // More answer than we read: the status decides, the rest is never read.
    qInfo().noquote() << "The answer is longer than" << kMaxAnswer << "bytes; the rest is not read.";
    finishWithStatus(m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
}

void CHTTPPostReportSender::replyFinished()
{
    // Collects whatever answer is still unread, within the limit.
    m_answer += m_reply->read(kMaxAnswer - m_answer.size());
    const QVariant statusAttribute = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Proxy authentication is reported as 407 before the status check.
    if (m_reply->error() == QNetworkReply::ProxyAuthenticationRequiredError) {
        finishWithStatus(407);
        return;
    }
    // Without an HTTP status no answer arrived; a closed connection and a refused resend get a
    // text saying the report was not sent again.
    if (!statusAttribute.isValid()) {
        qInfo().noquote() << "DID FAIL WITH ERROR:" << m_reply->errorString();
        const QNetworkReply::NetworkError error = m_reply->error();
        const bool closed =
            error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::ContentReSendError;
        fail({QStringLiteral("QNetworkReply"), int(error),
              closed ? QStringLiteral("The server closed the connection without answering. The report was not "
                                      "sent again; it may not have arrived.")
                     : m_reply->errorString()});
        return;
    }
    const int status = statusAttribute.toInt();
    // A redirect status without Location goes on to finishWithStatus and fails there as a non-2xx
    // status.
    if (isRedirectStatus(status) && m_reply->hasRawHeader("Location")) {
        if (followRedirect(status))
            return;
        failLocally(QStringLiteral("The upload was redirected to an address that is not allowed."));
        return;
    }
    finishWithStatus(status);
}

bool CHTTPPostReportSender::followRedirect(int status)
{
    const QUrl target = m_url.resolved(QUrl::fromEncoded(m_reply->rawHeader("Location"), QUrl::StrictMode));
    qInfo().noquote() << QStringLiteral("connection:%1 willSendRequest:%2 redirectResponse: %3")
                             .arg(m_url.toString(), target.toString())
                             .arg(status);
    // The hop is counted before the checks, so with kMaxRedirects set to n the (n+1)th redirect
    // fails.
    if (++m_hops > kMaxRedirects) {
        qWarning("The upload was redirected more than %d times.", kMaxRedirects);
        return false;
    }
    if (!isAllowedRedirect(m_url, target))
        return false;
    // The old reply is disconnected and aborted first, so its finished signal cannot end the
    // upload that continues.
    dropReply();
    // 307 and 308 repeat the POST with its body; the others continue with a GET.
    startRequest(target, status == 307 || status == 308);
    return true;
}

void CHTTPPostReportSender::finishWithStatus(int status)
{
    qInfo().noquote() << "DID RECEIVE RESPONSE:" << m_url.toString();
    qInfo("%ld", long(status));
    // Only the first 1024 bytes of the answer are logged, escaped.
    constexpr qsizetype kLoggedAnswer = 1024;
    qInfo().noquote() << QStringLiteral("Answer (%1 bytes read):").arg(m_answer.size())
                      << escapedForLog(m_answer.left(kLoggedAnswer));
    // Only 2xx statuses succeed; any other status fails with kErrorDomain, the status as the code
    // and the status text.
    if (status >= 200 && status < 300) {
        qInfo("DID FINISH LOADING");
        succeed();
        return;
    }
    fail({kErrorDomain, status, localizedStringForStatusCode(status)});
}

void CHTTPPostReportSender::succeed()
{
    // Cleanup comes before the notification, so the reply, the timers and the body are already
    // released when observers hear the outcome.
    endUpload();
    sendReportDidSucceed();
}

void CHTTPPostReportSender::fail(const CReporterError &error)
{
    endUpload();
    sendReportDidFailWithError(error);
}

void CHTTPPostReportSender::endUpload()
{
    dropReply();
    m_totalTimer.stop();
    m_body.clear();
}

void CHTTPPostReportSender::failLocally(const QString &text)
{
    // The code -1 in this domain marks a failure decided by the sender itself rather than by a
    // server.
    fail({QStringLiteral("QuorvelCrashReporter"), -1, text});
}

void CHTTPPostReportSender::dropReply()
{
    // The idle timer stops even when there is no reply.
    m_idleTimer.stop();
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    // Disconnecting before abort keeps the finished signal that abort causes away from
    // replyFinished, so no second outcome is reported; deleteLater allows this to run from within
    // one of the reply's own signals.
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}
