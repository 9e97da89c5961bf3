/*
 * Builds the alert's informative area as a text browser showing a bundle template page whose body
 * is swapped for the content. Plain text goes through hypertextFromPlainText and then, like any
 * hypertext, through bodyContentOf, so only the content of a well-formed body element reaches
 * pageWithBody. After each change the browser's height is refitted to the laid-out text, and
 * clicked links go to linkActivated instead of being followed.
 */
#include "Application/Source/AppKit/HyperAlert.h"

#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Interaction/Interaction.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLayout>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBrowser>
#include <QXmlStreamReader>

namespace {

// Fixed browser width, also used to lay out text before the viewport has a width.
constexpr int kTextWidth = 360;
constexpr qint64 kMaxTemplateBytes = 64 * 1024;
constexpr qsizetype kMaxHypertextLength = 1024 * 1024;

// A text browser that loads nothing: no images, no style sheets, no other pages.  Every
// resource gets a harmless stand-in; answering nothing would make the document read a
// local file itself.
class CResourcelessBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    // Images become a transparent 1x1 pixel and any other resource a single space.
    QVariant loadResource(int type, const QUrl&) override
    {
        if (type == QTextDocument::ImageResource) {
            QImage blank(1, 1, QImage::Format_ARGB32);
            blank.fill(Qt::transparent);
            return blank;
        }
        return QString(QLatin1Char(' '));
    }
};

QString templatePage()
{
    const QString path =
        CBundle::mainBundle().pathForResource(QStringLiteral("HyperAlertTemplate"), QStringLiteral("html"));
    QFile file(path);
    // A missing, unreadable or oversized template gives an empty page instead.
    if (!path.isEmpty() && file.open(QIODevice::ReadOnly) && file.size() <= kMaxTemplateBytes)
        return QString::fromUtf8(file.read(kMaxTemplateBytes));
    return QStringLiteral("<html><body></body></html>");
}

// The template with its body's content replaced.
QString pageWithBody(const QString& page, const QString& bodyContent)
{
    // The last "<body" and the next '>' end the opening tag: for "<html><body
    // class=x>T</body></html>" the result keeps "<html><body class=x>" and "</body></html>" around
    // the content.
    const qsizetype open = page.lastIndexOf(QStringLiteral("<body"));
    const qsizetype openEnd = open < 0 ? -1 : page.indexOf(QLatin1Char('>'), open);
    const qsizetype close = page.lastIndexOf(QStringLiteral("</body>"));
    if (openEnd < 0 || close < openEnd)
        return QStringLiteral("<html><body>") + bodyContent + QStringLiteral("</body></html>");
    return page.left(openEnd + 1) + bodyContent + page.mid(close);
}

// The content of a well-formed "body" element, or nothing.
std::optional<QString> bodyContentOf(const QString& xhtml)
{
    // Text longer than kMaxHypertextLength is refused without parsing.
    if (xhtml.size() > kMaxHypertextLength)
        return std::nullopt;
    QXmlStreamReader reader(xhtml);
    int depth = 0;
    bool sawRoot = false;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // The first start element must be body; any other root refuses the text.
            if (!sawRoot && reader.name() != QLatin1String("body"))
                return std::nullopt;
            sawRoot = true;
            if (++depth > 64)
                return std::nullopt;
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        } else if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
            return std::nullopt;
        }
    }
    if (reader.hasError() || !sawRoot)
        return std::nullopt;
    // The content lies between the first body tag's '>' and the last "</body>"; for "<body/>"
    // start is 7 and end is -1, so the result is empty.
    const qsizetype start = xhtml.indexOf(QLatin1Char('>'), xhtml.indexOf(QStringLiteral("<body"))) + 1;
    const qsizetype end = xhtml.lastIndexOf(QStringLiteral("</body>"));
    if (start <= 0 || end < start) // "<body/>"
        return QString();
    return xhtml.mid(start, end - start);
}

QString link(const QString& address)
{
    const QString target =
        address.startsWith(QStringLiteral("http://")) ? address : QStringLiteral("http://") + address;
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(target.toHtmlEscaped(), address.toHtmlEscaped());
}

} // namespace

CHyperAlert::CHyperAlert(QWidget* parent) : CAlert(QStringLiteral("HyperAlert"), parent)
{
    auto* browser = new CResourcelessBrowser(this);
    browser->setObjectName(QStringLiteral("outletWebView"));
    // Clicks only emit anchorClicked, handled by linkActivated; the browser follows nothing
    // itself.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    // Lets Tab move between links and Return activate the focused one.
    browser->setTextInteractionFlags(Qt::TextBrowserInteraction);
    browser->setFrameShape(QFrame::NoFrame);
    browser->viewport()->setAutoFillBackground(false);
    browser->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    browser->setFixedWidth(kTextWidth);
    browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(browser, &QTextBrowser::anchorClicked, this, &CHyperAlert::linkActivated);
    m_browser = browser;
    // Without this slot in the window resources the browser stays an unplaced child.
    if (QWidget* slot = CWindowResources::outlet<QWidget>(topLevelObjects(), QStringLiteral("outletWebViewSlot")))
        slot->layout()->addWidget(browser);
    // Starts with the empty template page and fits the height to it.
    setInformativeXHTMLBody(QString());
}

CHyperAlert::~CHyperAlert() = default;

QString CHyperAlert::hypertextFromPlainText(const QString& text)
{
    QString normalized = text;
    // CRLF first, so each pair makes one line break and not two.
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    normalized.replace(QLatin1Char('\n'), QLatin1Char('\r'));

    // Addresses end at a space or a line end: "www.example.org and foo.com" links nothing.
    static const QRegularExpression address(QStringLiteral("http://[^\\r ]+|www\\.[^\\s]+?\\.com"));
    QString body;
    const QStringList lines = normalized.split(QLatin1Char('\r'));
    for (const QString& line : lines) {
        qsizetype done = 0;
        for (QRegularExpressionMatchIterator it = address.globalMatch(line); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            body += line.mid(done, match.capturedStart() - done).toHtmlEscaped();
            body += link(match.captured());
            done = match.capturedEnd();
        }
        body += line.mid(done).toHtmlEscaped() + QStringLiteral("<br/>");
    }
    // Wrapped in a body element so setInformativeHypertext can parse it.
    return QStringLiteral("<body>") + body + QStringLiteral("</body>");
}

void CHyperAlert::setInformativeText(const QString& text)
{
    // The base alert keeps the plain text; the browser shows the linked version.
    CAlert::setInformativeText(text);
    setInformativeHypertext(hypertextFromPlainText(text));
}

void CHyperAlert::setInformativeHypertext(const QString& xhtml)
{
    // Anything bodyContentOf refuses shows as an empty page.
    setInformativeXHTMLBody(bodyContentOf(xhtml).value_or(QString()));
}

void CHyperAlert::setInformativeXHTMLBody(const QString& bodyContent)
{
    m_browser->setHtml(pageWithBody(templatePage(), bodyContent));
    fitBrowserHeight();
}

// Qt lays the text out at once; the browser takes the text's height, capped so that the
// alert stays on the screen.
void CHyperAlert::fitBrowserHeight()
{
    QTextDocument* document = m_browser->document();
    // The viewport's width, or kTextWidth while it has none yet.
    document->setTextWidth(m_browser->viewport()->width() > 0 ? m_browser->viewport()->width() : kTextWidth);
    const int wanted = static_cast<int>(std::ceil(document->size().height())) + 2 * m_browser->frameWidth();
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // Three quarters of the screen's available height, or 600 without any screen.
    const int room = screen ? screen->availableGeometry().height() * 3 / 4 : 600;
    // At least one pixel; text taller than the room scrolls.
    m_browser->setFixedHeight(std::clamp(wanted, 1, std::max(room, 1)));
    m_browser->setVerticalScrollBarPolicy(wanted > room ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void CHyperAlert::prepareToShow()
{
    // Fitted again, since the screen or viewport width may have changed since the text was set.
    fitBrowserHeight();
    CAlert::prepareToShow();
}

void CHyperAlert::linkActivated(const QUrl& url)
{
    // Only URLs that CUrlOpener::isOpenable accepts are opened; others are ignored.
    if (CUrlOpener::isOpenable(url))
        CInteraction::urlOpener().open(url);
}
