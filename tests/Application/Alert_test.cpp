/*
 * Tests of CAlert and CHyperAlert covering several behaviors: which keys press which buttons in
 * modal runs and in sheets, the default message and the badged icon, how CHyperAlert turns plain
 * text or hypertext into its text browser's page, which link activations reach the URL opener,
 * that no image named in the text is loaded, and how the text sets the alert's height. Modal runs
 * are driven through whenModalShows, whose callback presses a key on the modal window. Link
 * opening is observed through a CRecordingUrlOpener installed with CInteraction and removed again
 * with reset.
 */
#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/HyperAlert.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "tests/Application/ModalRun.h"

#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace {

// The hrefs of the links in the document, in order.
QStringList linksOf(const QTextDocument* document)
{
    QStringList links;
    // Every fragment of every block is visited, and a fragment carries a single char format.
    // Anchors without an href are skipped, so only clickable links are counted.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor() && !format.anchorHref().isEmpty())
                links.append(format.anchorHref());
        }
    }
    return links;
}

// The button order matters: the tests expect codes 1000, 1001 and 1002 for the first, second and
// third button. So Return and Enter end with OK, Escape with Cancel and Ctrl+D with Don't Save.
void addSaveButtons(CAlert& alert)
{
    alert.addButtonWithTitle(QStringLiteral("OK"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    alert.addButtonWithTitle(QStringLiteral("Don't Save"));
}

// Each key is tried three ways: a modal run of a plain CAlert, a modal run of a CHyperAlert, and a
// window-modal sheet whose completion handler receives the code. Keypad Enter carries
// KeypadModifier, as real keypad events do.
TEST(Alert, KeysPressTheirButtonsInModalRunsAndSheets)
{
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int code;
    } cases[] = {
        {Qt::Key_Return, Qt::NoModifier, 1000},
        {Qt::Key_Enter, Qt::KeypadModifier, 1000},
        {Qt::Key_Escape, Qt::NoModifier, 1001},
        {Qt::Key_D, Qt::ControlModifier, 1002},
    };
    for (const auto& c : cases) {
        // The trace names the key sequence, such as Ctrl+D, so a failure shows which case broke.
        SCOPED_TRACE(qPrintable(QKeySequence(c.key | c.modifiers).toString()));
        for (bool hyper : {false, true}) {
            std::unique_ptr<CAlert> alert = hyper ? std::make_unique<CHyperAlert>() : std::make_unique<CAlert>();
            addSaveButtons(*alert);
            // The callback is registered before runModal because runModal does not return until a
            // button ends the run, and here the key press is what ends it.
            whenModalShows([&](QWidget* modal) { pressKey(modal, c.key, c.modifiers); });
            EXPECT_EQ(alert->runModal(), c.code);
            EXPECT_FALSE(alert->isVisible());
        }

        // The sheet gets a shown parent window for window modality. The test expects the handler
        // to have set ended by the time pressKey returns, with no waiting.
        QWidget window;
        window.show();
        CAlert sheet;
        addSaveButtons(sheet);
        int ended = -1;
        sheet.beginSheetModalForWindow(&window, [&](int code) { ended = code; });
        ASSERT_TRUE(sheet.isVisible());
        EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
        pressKey(&sheet, c.key, c.modifiers);
        EXPECT_EQ(ended, c.code);
    }
}

// With only OK and Later there is neither a Cancel nor a Don't Save button, so Escape and Ctrl+D
// must leave the sheet open and the handler uncalled. Clicking the second button still ends it,
// with 1001.
TEST(Alert, EscapeAndCtrlDWithoutTheirButtonsDoNothing)
{
    CAlert alert;
    alert.addButtonWithTitle(QStringLiteral("OK"));
    alert.addButtonWithTitle(QStringLiteral("Later"));
    int ended = -1;
    alert.beginSheetModalForWindow(nullptr, [&](int code) { ended = code; });
    pressKey(&alert, Qt::Key_Escape);
    pressKey(&alert, Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(alert.isVisible());
    EXPECT_EQ(ended, -1);
    alert.buttons().at(1)->click();
    EXPECT_EQ(ended, 1001);
}

TEST(Alert, DefaultsAndTheBadgedIcon)
{
    CAlert alert;
    EXPECT_EQ(alert.messageText(), QStringLiteral("Alert"));
    QPixmap appIcon(32, 32);
    appIcon.fill(Qt::red);
    // The alert's icon comes from the application window icon, which is process-wide, so it is
    // cleared again at the end.
    QGuiApplication::setWindowIcon(QIcon(appIcon));
    EXPECT_EQ(alert.icon().pixmap(32, 32).toImage().pixelColor(5, 5), QColor(Qt::red));

    // The spy is made before the style change, so it counts exactly the one emission that
    // CriticalStyle causes.
    QSignalSpy badgeChanged(&alert, &CAlert::badgedIconChanged);
    EXPECT_EQ(alert.badgedIcon().toImage().pixelColor(10, 10), QColor(Qt::red)); // the plain icon
    alert.setAlertStyle(CAlert::CriticalStyle);
    EXPECT_EQ(badgeChanged.count(), 1);
    const QImage badged = alert.badgedIcon().toImage();
    // The badged image must match the style's warning icon at 64 by 64, so the badge is drawn on a
    // canvas of that size.
    const QImage caution = alert.style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(64, 64).toImage();
    EXPECT_EQ(badged.size(), caution.size());
    // The icon covers the lower right quarter; the upper left is the caution sign's.
    EXPECT_EQ(badged.pixelColor(badged.width() * 3 / 4, badged.height() * 3 / 4), QColor(Qt::red));
    EXPECT_EQ(badged.pixelColor(2, 2), caution.pixelColor(2, 2));
    QGuiApplication::setWindowIcon(QIcon());
}

TEST(HyperAlert, PlainTextIsEscapedAndItsAddressesLinked)
{
    const struct {
        const char* text;
        const char* shown;
        QStringList links;
    } cases[] = {
        {"1 < 2 & 3\nSee http://example.com/a?b=1&c=<2> now",
         "1 < 2 & 3\nSee http://example.com/a?b=1&c=<2> now",
         {"http://example.com/a?b=1&c=<2>"}},
        {"Visit www.example.com or www.test.com\r\nbye",
         "Visit www.example.com or www.test.com\nbye",
         {"http://www.example.com", "http://www.test.com"}},
        {"<b>not bold</b> \"quoted\"", "<b>not bold</b> \"quoted\"", {}},
        {"www.example.org and then foo.com", "www.example.org and then foo.com", {}},
        {"javascript:alert(1) file:///etc/passwd", "javascript:alert(1) file:///etc/passwd", {}},
    };
    // The last field lists the hrefs the page must hold, in order; an empty list means nothing in
    // that text may become a link. A www address gains an http prefix, and CRLF shows as one
    // newline.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CHyperAlert alert;
        alert.setInformativeText(QString::fromUtf8(c.text));
        QTextDocument* document = alert.textBrowser()->document();
        EXPECT_EQ(document->toPlainText().trimmed(), QString::fromUtf8(c.shown));
        EXPECT_EQ(linksOf(document), c.links);
        // No tag from the text may survive into the generated HTML, since that would mean the text
        // was parsed as markup.
        EXPECT_FALSE(document->toHtml().contains(QStringLiteral("<b>")));
    }
}

TEST(HyperAlert, HypertextThatIsNoBodyElementGivesAnEmptyPage)
{
    // Input that is not one well-formed body element leaves the page empty rather than showing
    // part of it. Examples are a bare ampersand, another root element, an unclosed tag and plain
    // text.
    for (const char* xhtml : {"<body>a & b</body>", "<div>x</div>", "<body><p>open</body>", "plain"}) {
        SCOPED_TRACE(xhtml);
        CHyperAlert alert;
        alert.setInformativeHypertext(QString::fromUtf8(xhtml));
        EXPECT_TRUE(alert.textBrowser()->document()->toPlainText().trimmed().isEmpty());
    }
    CHyperAlert alert;
    alert.setInformativeHypertext(QStringLiteral("<body><i>fine</i></body>"));
    EXPECT_EQ(alert.textBrowser()->document()->toPlainText().trimmed(), QStringLiteral("fine"));
}

TEST(HyperAlert, OnlyHttpLinksReachTheOpenerAndTheKeyboardGetsThere)
{
    auto opener = std::make_shared<CRecordingUrlOpener>();
    CInteraction::setUrlOpener(opener);
    QList<QUrl>& opened = opener->opened;
    CHyperAlert alert;
    alert.setInformativeText(QStringLiteral("Two lines\nRead http://example.com/help please"));
    alert.addButtonWithTitle(QStringLiteral("OK"));

    // Clicks are simulated by emitting anchorClicked directly. Five non-web schemes must not reach
    // the opener, while the https address does.
    for (const char* refused : {"file:///etc/passwd", "about:blank", "mailto:a@b.c", "javascript:x", "smb://h/s"})
        emit alert.textBrowser()->anchorClicked(QUrl(QString::fromUtf8(refused)));
    EXPECT_TRUE(opened.isEmpty());
    emit alert.textBrowser()->anchorClicked(QUrl(QStringLiteral("https://example.com/")));
    ASSERT_EQ(opened.size(), 1);
    // Cleared so that the next count comes from the key presses alone.
    opened.clear();

    // The alert must be exposed and active so the key clicks reach the browser. Tab moves focus to
    // the one link and Return activates it.
    alert.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert));
    alert.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&alert));
    alert.textBrowser()->setFocus();
    QTest::keyClick(alert.textBrowser(), Qt::Key_Tab);
    QTest::keyClick(alert.textBrowser(), Qt::Key_Return);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(QStringLiteral("http://example.com/help")));
    EXPECT_TRUE(alert.isVisible()); // a link leaves the alert as it is
    // Removes the recording opener installed above so later tests do not see it.
    CInteraction::reset();
}

TEST(HyperAlert, LoadsNoResourceOfItsText)
{
    // The image is written to disk and named both as a file URL and as a bare path. After layout
    // and showing, the document's resource for either name must not be the 8 by 8 image, so the
    // file was never read.
    QTemporaryDir folder;
    const QString image = folder.filePath(QStringLiteral("secret.png"));
    QImage pixels(8, 8, QImage::Format_RGB32);
    pixels.fill(Qt::blue);
    ASSERT_TRUE(pixels.save(image));
    const QUrl url = QUrl::fromLocalFile(image);

    CHyperAlert alert;
    alert.setInformativeHypertext(
        QStringLiteral("<body><img src=\"%1\"/><img src=\"%2\"/></body>").arg(url.toString(), image));
    QTextDocument* document = alert.textBrowser()->document();
    document->size(); // lays the page out
    alert.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert));
    for (const QUrl& name : {url, QUrl(image)}) {
        const QImage loaded = document->resource(QTextDocument::ImageResource, name).value<QImage>();
        EXPECT_NE(loaded.size(), pixels.size()) << qPrintable(name.toString());
    }
}

TEST(HyperAlert, TheTextSetsTheHeightUpToTheScreen)
{
    // Two thousand lines must make the tall browser taller than the one-line one. The whole alert
    // must still fit the primary screen's available height.
    CHyperAlert small;
    small.setInformativeText(QStringLiteral("One line"));
    CHyperAlert tall;
    tall.setInformativeText(QStringLiteral("A line of text\n").repeated(2000));
    const int screen = QGuiApplication::primaryScreen()->availableGeometry().height();
    EXPECT_LT(small.textBrowser()->height(), tall.textBrowser()->height());
    tall.addButtonWithTitle(QStringLiteral("OK"));
    tall.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tall));
    EXPECT_LE(tall.height(), screen);
}

} // namespace
