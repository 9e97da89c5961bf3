// The settings window's wizard: the basic and the advanced page groups and their pages.
#pragma once

#include "Application/Source/AppKit/AutoUndoObjectController.h"
#include "Application/Source/AvatarController.h"
#include "Application/Source/Wizard/WizardController.h"
#include "Application/Source/Wizard/WizardPageController.h"
#include "Application/Source/Wizard/WizardPageGroupController.h"

#include <QComboBox>
#include <QColor>
#include <QImage>
#include <QPushButton>
#include <QSpinBox>
#include <QPointer>

class CZederoOptionsDocument;

// Switching from the basic to the advanced group converts the basic values into advanced ones;
// every switch records the shown group's identifier as the settings' "mode". A switch made by
// the user is one undo step (switchGroup()), undone with the values it changed.
class CZederoWizardController : public CWizardController {
    Q_OBJECT
public:
    using CWizardController::CWizardController;
    void setCurrentPageGroup(CWizardPageGroupController* group);
    // Shows the group with the values the settings hold now (after a revert, or an undone or
    // redone switch): nothing is converted and "mode" is left as it is.
    void showPageGroup(CWizardPageGroupController* group) { CWizardController::setCurrentPageGroup(group); }
    // The user's switch: one step of the document's undo stack.
    void switchGroup(CWizardPageGroupController* group);
};

// A group of settings pages, read from the bundle's "Wizard.plist" under "groups.<identifier>".
class CVantrimPageGroupController : public CWizardPageGroupController {
    Q_OBJECT
public:
    CZederoOptionsDocument* document() const { return m_document; }
    void setDocument(CZederoOptionsDocument* document) { m_document = document; }
    CVantrimPageGroupController* alternatePageGroup() const { return m_alternate; }
    void setAlternatePageGroup(CVantrimPageGroupController* group) { m_alternate = group; }

    // Continue on the last page: a clean document closes; an edited one is saved and closes
    // once it is.
    void didFinish() override;

    // The template of the group in the resource; empty when it cannot be read.
    static QVariantMap wizardTemplate(const QString& identifier);

protected:
    explicit CVantrimPageGroupController(const QString& identifier, QObject* parent);

private:
    QPointer<CZederoOptionsDocument> m_document;
    QPointer<CVantrimPageGroupController> m_alternate;
};

class CVantrimBasicPageGroupController : public CVantrimPageGroupController {
    Q_OBJECT
public:
    explicit CVantrimBasicPageGroupController(QObject* parent = nullptr)
        : CVantrimPageGroupController(QStringLiteral("basic"), parent)
    {}
};

class CVantrimAdvancedPageGroupController : public CVantrimPageGroupController {
    Q_OBJECT
public:
    explicit CVantrimAdvancedPageGroupController(QObject* parent = nullptr)
        : CVantrimPageGroupController(QStringLiteral("advanced"), parent)
    {}
};

// A page whose controls edit the document's settings: every edit goes through controller(), so
// it is one undo step, and undo or redo first shows this page.
class CVantrimPageController : public CWizardPageController {
    Q_OBJECT
public:
    CVantrimPageController(const QString& title, const QString& nibName);
    CZederoOptionsDocument* document() const;
    CKeyValueTree* parameters() const;
    CAutoUndoObjectController* controller();

    // The page classes and the page window resources.
    static void registerClasses();

private:
    class UndoDelegate;
    CAutoUndoObjectController* m_controller = nullptr;
};

// The output page: the folder method needs a folder before the page may be left.
class CFileOutputPageController : public CVantrimPageController {
    Q_OBJECT
public:
    using CVantrimPageController::CVantrimPageController;
    bool canResignCurrentPage() override;
    // Asks for a folder and stores it as "common.output.savingURL".
    void actionChooseOutputDirectory();
    static inline const QString kNoFolderMessage = QStringLiteral("Please choose a directory to save the output.");
};

// The page with the settings' description and icon. A document without icon shows the
// "Placeholder" image; only an image the user changes is stored.
class CSavingPageController : public CVantrimPageController {
    Q_OBJECT
public:
    using CVantrimPageController::CVantrimPageController;
    CAvatarController* avatarController() const { return m_avatar; }
    // Called by the page resource once the avatar controller is made.
    void setAvatarController(CAvatarController* avatar);

private:
    void avatarImageChanged();
    QPointer<CAvatarController> m_avatar;
    bool m_showing = false;
};

// A combo box whose items carry values: "currentValue" is the value of the chosen item, so it
// can be bound to a settings key that holds a number.
class CValueComboBox : public QComboBox {
    Q_OBJECT
    Q_PROPERTY(QVariant currentValue READ currentValue WRITE setCurrentValue NOTIFY currentValueChanged USER true)
public:
    explicit CValueComboBox(const QList<QPair<QString, QVariant>>& items, QWidget* parent = nullptr);
    QVariant currentValue() const { return currentData(); }
    void setCurrentValue(const QVariant& value);

signals:
    void currentValueChanged();
};

// A number box limited to the values the engine accepts for a setting (SettingsMapping::
// engineRange): typed values outside them are not taken and the arrows skip them ("Keep" stands
// for 0 where 0 turns downsampling off). A stored value outside the range is shown as it is, so
// that the box never pretends to hold another value than the document; Save then says why it
// refuses the document. "settingValue" is the property to bind.
class CEngineRangeSpinBox : public QSpinBox {
    Q_OBJECT
    Q_PROPERTY(int settingValue READ value WRITE setSettingValue NOTIFY settingValueChanged USER true)
public:
    CEngineRangeSpinBox(int minimum, int maximum, bool zeroKeeps, QWidget* parent = nullptr);
    void setSettingValue(int value);
    // Whether the engine takes the value.
    bool accepts(int value) const;
    static inline const QString kKeepText = QStringLiteral("Keep");

signals:
    void settingValueChanged();

protected:
    QValidator::State validate(QString& text, int& position) const override;
    void fixup(QString& text) const override;
    int valueFromText(const QString& text) const override;
    QString textFromValue(int value) const override;
    void stepBy(int steps) override;
    StepEnabled stepEnabled() const override;

private:
    void showEngineRange();
    int m_minimum, m_maximum;
    bool m_zeroKeeps;
};

// What each usage level of the basic form produces, in the words of the usage page: the
// resolution and quality it sets and what it keeps, read from the mapping itself, after the use
// the shipped document of that level is named for ("E-mail: 72 ppi, quality 60").
QList<QPair<QString, QVariant>> usageLevelTitles();

// A button that shows a colour and lets the user pick another ("color" can be bound). The
// button paints the colour itself, so nothing of it reaches the windows it opens: the chooser is
// a window of the button's window with the application's colours. A chosen colour is opaque.
class CColorButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged USER true)
public:
    explicit CColorButton(QWidget* parent = nullptr);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    // Opens the colour chooser; a colour chosen there becomes the button's colour.
    void chooseColor();

signals:
    void colorChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};
