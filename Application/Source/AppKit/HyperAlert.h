// An alert whose informative text is shown as HTML, with web addresses as links.
#pragma once

#include "Application/Source/AppKit/Alert.h"

class QTextBrowser;

// The informative text sits in a text browser inside the page of the bundle resource
// "HyperAlertTemplate.html".  A plain text is escaped and its "http://..." and
// "www.....com" addresses become links (a www address gets an "http://" target); Tab
// moves between the links and Return opens the focused one.  Only http and https links
// are opened, through CInteraction::urlOpener(); the browser loads no resource at all (no images,
// no style sheets) except the template, which is read when the page is made.  The
// browser is as high as its text, but no higher than the screen leaves room for.
class CHyperAlert : public CAlert {
    Q_OBJECT
public:
    explicit CHyperAlert(QWidget* parent = nullptr);
    ~CHyperAlert() override;

    // Plain text: escaped, with links.
    void setInformativeText(const QString& text) override;
    // A "body" element with XHTML content; text that is no such element gives an empty page.
    void setInformativeHypertext(const QString& xhtml);
    // The content of a body element, as XHTML, put into the template's body.
    void setInformativeXHTMLBody(const QString& bodyContent);

    // The HTML (a body with its content) made from a plain text.
    static QString hypertextFromPlainText(const QString& text);

    QTextBrowser* textBrowser() const { return m_browser; }

protected:
    void prepareToShow() override;

private:
    void linkActivated(const QUrl& url);
    void fitBrowserHeight();

    QTextBrowser* m_browser = nullptr;
};
