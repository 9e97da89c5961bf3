/*
 * Builds the settings wizard of a document: page groups, page controllers that edit the document's
 * key-value settings through an undo-aware controller, the custom controls the pages use, and the
 * builders that lay out each page's form. Switching from the basic to the advanced group converts
 * the basic form into the advanced one and records the new mode. switchGroup wraps the switch in
 * an undo command that keeps the settings from before and after it. Controls are bound to key
 * paths through CBinding and the page's controller, so every edit goes through that controller.
 * registerClasses installs the value transformers the bindings name and registers each page
 * builder under its name.
 */
#include "Application/Source/SettingsPages.h"

#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/Binding.h"
#include "Application/Source/AppKit/ValueTransformers.h"
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/AttributedString.h"
#include "Application/Source/AvatarController.h"
#include "Application/Source/Color.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/PropertyList/PropertyList.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/SettingsMapping.h"
#include "Application/Source/ZederoDocumentModel.h"

#include <QCheckBox>
#include <QApplication>
#include <QColorDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QUndoCommand>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

// ---- CZederoWizardController ----

void CZederoWizardController::setCurrentPageGroup(CWizardPageGroupController* group)
{
    CWizardPageGroupController* current = currentPageGroup();
    // Choosing the shown group again converts nothing and leaves the mode as it is.
    if (group == current)
        return;
    // Groups of another type have no document, so for them only the base switch happens.
    auto* next = qobject_cast<CVantrimPageGroupController*>(group);
    CZederoOptionsDocument* document = next ? next->document() : nullptr;
    const QString from = current ? current->identifier() : QString();
    const QString to = group ? group->identifier() : QString();
    // Only basic to advanced converts; advanced to basic keeps the advanced values and changes
    // just the mode.
    if (document && from == QLatin1String("basic") && to == QLatin1String("advanced"))
        document->model().convertBasicToAdvanced();
    if (document && from != to)
        document->settings().setValue(QStringLiteral("mode"), to);
    // Called last, so the converted values and the new mode are already in the settings when the
    // base class switches.
    CWizardController::setCurrentPageGroup(group);
}

namespace {

// A switch of page groups with every value it changed: undo puts the settings back and shows
// the group that was shown before.
class SwitchGroupCommand : public QUndoCommand {
public:
    SwitchGroupCommand(CZederoWizardController* wizard, CVantrimPageGroupController* from,
                       CVantrimPageGroupController* to)
        : m_wizard(wizard), m_from(from), m_to(to)
    {
        // to must not be null; switchGroup checks that before building the command.
        setText(QStringLiteral("Switch to %1").arg(to->title()));
    }
    void redo() override { apply(m_to, m_after); }
    void undo() override { apply(m_from, m_before); }

private:
    void apply(CVantrimPageGroupController* group, QVariantMap& settings)
    {
        if (!m_wizard || !group || !group->document())
            return;
        CZederoOptionsDocument* document = group->document();
        // QUndoStack::push calls redo at once, so the first apply makes the real switch (with its
        // conversion) and records the settings before and after it. Every later undo or redo only
        // restores one of those records.
        if (!m_recorded) {
            m_before = document->settings().values();
            m_wizard->setCurrentPageGroup(group);
            m_after = document->settings().values();
            m_recorded = true;
            return;
        }
        // The values come back exactly as they were: showing the group converts nothing.
        document->model().setSettings(settings);
        m_wizard->showPageGroup(group);
    }
    // Guarded pointers: if the wizard or a group is destroyed, apply does nothing.
    QPointer<CZederoWizardController> m_wizard;
    QPointer<CVantrimPageGroupController> m_from, m_to;
    QVariantMap m_before, m_after;
    bool m_recorded = false;
};

} // namespace

void CZederoWizardController::switchGroup(CWizardPageGroupController* group)
{
    auto* from = qobject_cast<CVantrimPageGroupController*>(currentPageGroup());
    auto* to = qobject_cast<CVantrimPageGroupController*>(group);
    // Nothing is pushed for the group already shown, for a group of another type, or for a group
    // without a document.
    if (!to || to == from || !to->document())
        return;
    // The push runs redo at once, so the switch happens here.
    to->document()->undoStack()->push(new SwitchGroupCommand(this, from, to));
}

// ---- page groups ----

CVantrimPageGroupController::CVantrimPageGroupController(const QString& identifier, QObject* parent)
    : CWizardPageGroupController(parent)
{
    setIdentifier(identifier);
    loadFromTemplate(wizardTemplate(identifier));
}

QVariantMap CVantrimPageGroupController::wizardTemplate(const QString& identifier)
{
    // A missing Wizard.plist, or one that cannot be read, gives an empty template.
    const QString path = CBundle::mainBundle().pathForResource(QStringLiteral("Wizard"), QStringLiteral("plist"));
    const std::optional<QVariant> wizard = path.isEmpty() ? std::nullopt : CPropertyList::readFile(path);
    if (!wizard)
        return {};
    // Follows "groups" and then the identifier; a missing level yields an empty map.
    return wizard->toMap().value(QStringLiteral("groups")).toMap().value(identifier).toMap();
}

void CVantrimPageGroupController::didFinish()
{
    CWizardPageGroupController::didFinish();
    // Guarded, because the save's completion may run after the document is gone.
    QPointer<CZederoOptionsDocument> document = m_document;
    if (!document)
        return;
    // A document with no edits is closed without saving.
    if (!document->isDocumentEdited())
        return document->close();
    document->saveDocument([document](bool saved) {
        // It closes only if the save succeeded and nothing was edited while the save was under
        // way.
        if (saved && document && !document->isDocumentEdited())
            document->close();
    });
}

// ---- pages ----

class CVantrimPageController::UndoDelegate : public CAutoUndoDelegate {
public:
    explicit UndoDelegate(CVantrimPageController* page) : CAutoUndoDelegate(page), m_page(page) {}
    // Undo and redo bring this page into view before the value changes.
    void willUndoValueForKeyPath(const QString&) override { show(); }
    void willRedoValueForKeyPath(const QString&) override { show(); }

private:
    // The wizard's own setCurrentPage: the page shows even where the group would refuse to
    // leave its current page, so the user sees the value that changes.
    void show()
    {
        if (CWizardPageGroupController* group = m_page->group()) {
            if (CWizardController* wizard = group->wizard()) {
                group->setCurrentPage(m_page);
                wizard->setCurrentPage(m_page);
            }
        }
    }
    CVantrimPageController* m_page;
};

CVantrimPageController::CVantrimPageController(const QString& title, const QString& nibName)
    : CWizardPageController(title, nibName)
{}

CZederoOptionsDocument* CVantrimPageController::document() const
{
    // Null when the page is not in a vantrim page group.
    auto* group = qobject_cast<CVantrimPageGroupController*>(this->group());
    return group ? group->document() : nullptr;
}

CKeyValueTree* CVantrimPageController::parameters() const
{
    CZederoOptionsDocument* document = this->document();
    return document ? &document->settings() : nullptr;
}

CAutoUndoObjectController* CVantrimPageController::controller()
{
    // Created on first use and kept. It works on the document's settings tree, and its delegate
    // brings this page into view on undo and redo.
    if (!m_controller) {
        m_controller = new CAutoUndoObjectController(parameters(), this);
        m_controller->setDocument(document());
        m_controller->setDelegate(new UndoDelegate(this));
    }
    return m_controller;
}

bool CFileOutputPageController::canResignCurrentPage()
{
    CKeyValueTree* settings = parameters();
    // Only saving into a chosen folder (method 2) needs a folder; with any other method the page
    // may always be left.
    if (!settings || settings->value(QStringLiteral("common.output.savingMethod")).toInt() != 2)
        return true;
    const QVariant url = settings->value(QStringLiteral("common.output.savingURL"));
    // The URL must be present and its text non-empty.
    if (url.isValid() && !url.toUrl().toString().isEmpty())
        return true;
    // Otherwise the user is told and the wizard stays on this page.
    CInteraction::asker().ask({kNoFolderMessage, QString(), {tr("OK")}});
    return false;
}

void CFileOutputPageController::actionChooseOutputDirectory()
{
    CFileChoice choice;
    choice.mode = CFileChoice::Mode::OpenFolder;
    choice.title = tr("Choose the directory to save shrunk PDFs.");
    const QStringList chosen = CInteraction::fileChooser().choose(choice);
    // A cancelled choice leaves the setting alone; setting it through the controller makes the
    // change undoable.
    if (!chosen.isEmpty())
        controller()->setValue(QStringLiteral("common.output.savingURL"), QUrl::fromLocalFile(chosen.first()));
}

void CSavingPageController::setAvatarController(CAvatarController* avatar)
{
    m_avatar = avatar;
    CKeyValueTree* settings = parameters();
    // Without settings, the avatar is kept but never filled or listened to.
    if (!settings)
        return;
    const auto show = [this, settings] {
        // value<QImage> decodes a stored CSettingsImage through the conversion that CSettingsImage
        // registers; a missing or undecodable icon shows the placeholder.
        QImage image = settings->value(QStringLiteral("icon")).value<QImage>();
        if (image.isNull())
            image = QImage(CBundle::mainBundle().pathForResource(QStringLiteral("Placeholder"), QStringLiteral("png")));
        // m_showing marks the image as shown rather than chosen, so avatarImageChanged does not
        // store it back.
        m_showing = true;
        m_avatar->setImage(image);
        m_showing = false;
    };
    show();
    // The avatar is the context object, so the connection ends when the avatar is destroyed.
    connect(settings, &CKeyValueTree::valueChanged, avatar, [show](const QString& keyPath) {
        if (CKeyValueTree::affects(keyPath, QStringLiteral("icon")))
            show();
    });
    connect(avatar, &CAvatarController::imageChanged, this, &CSavingPageController::avatarImageChanged);
}

void CSavingPageController::avatarImageChanged()
{
    // Only the user's choice is stored: showing the stored icon (or the placeholder) is no edit.
    if (m_showing || !m_avatar || m_avatar->image().isNull())
        return;
    // The stored icon is decoded and compared, so an image equal to the stored one does not become
    // a new undo step.
    if (m_avatar->image() == parameters()->value(QStringLiteral("icon")).value<QImage>())
        return;
    controller()->setValue(QStringLiteral("icon"), m_avatar->image());
}

// ---- CValueComboBox ----

CValueComboBox::CValueComboBox(const QList<QPair<QString, QVariant>>& items, QWidget* parent) : QComboBox(parent)
{
    for (const auto& [title, value] : items)
        addItem(title, value);
    // Emitted for every index change, including the ones setCurrentValue makes.
    connect(this, &QComboBox::currentIndexChanged, this, &CValueComboBox::currentValueChanged);
}

void CValueComboBox::setCurrentValue(const QVariant& value)
{
    for (int i = 0; i < count(); ++i) {
        // Compared as integers, so a stored 2.0 selects the item 2; a value that matches no item
        // leaves the box blank (index -1).
        if (itemData(i).toInt() == value.toInt()) {
            setCurrentIndex(i);
            return;
        }
    }
    setCurrentIndex(-1);
}

// ---- CEngineRangeSpinBox ----

CEngineRangeSpinBox::CEngineRangeSpinBox(int minimum, int maximum, bool zeroKeeps, QWidget* parent)
    : QSpinBox(parent), m_minimum(minimum), m_maximum(maximum), m_zeroKeeps(zeroKeeps)
{
    // A value is taken when the typing is done (Return, leaving the box): "101" passes through
    // "10" on its way, which must not become the setting.
    setKeyboardTracking(false);
    showEngineRange();
    // INT32_MAX stands for "no upper bound"; it is what engineRange gives for an infinite maximum
    // and what the box gets without a range. For example, "at least 72".
    const QString range =
        maximum == INT32_MAX ? tr("at least %1").arg(minimum) : tr("%1 to %2").arg(minimum).arg(maximum);
    setToolTip(zeroKeeps ? tr("%1 ppi, or Keep").arg(range) : range);
    // Every value is passed on as the setting; once the value is back inside the engine's range,
    // any widened range is dropped.
    connect(this, &QSpinBox::valueChanged, this, [this](int value) {
        if (accepts(value))
            showEngineRange();
        emit settingValueChanged();
    });
}

bool CEngineRangeSpinBox::accepts(int value) const
{
    // For example, with 9–2400 and Keep: 0 and 300 are accepted, 5 is not.
    return (m_zeroKeeps && value == 0) || (value >= m_minimum && value <= m_maximum);
}

// With Keep the lower bound is 0 so that Keep can be reached; the numbers from 1 up to minimum − 1
// stay refused, by validate and stepBy.
void CEngineRangeSpinBox::showEngineRange() { setRange(m_zeroKeeps ? 0 : m_minimum, m_maximum); }

void CEngineRangeSpinBox::setSettingValue(int value)
{
    if (accepts(value))
        showEngineRange();
    else
        setRange(std::min(value, minimum()), std::max(value, maximum()));
    setValue(value);
}

QValidator::State CEngineRangeSpinBox::validate(QString& text, int& position) const
{
    const QString trimmed = text.trimmed();
    // "Keep" is accepted in any case; a prefix such as "ke" is still being typed and counts as
    // Intermediate.
    if (m_zeroKeeps && trimmed.compare(kKeepText, Qt::CaseInsensitive) == 0)
        return QValidator::Acceptable;
    if (m_zeroKeeps && !trimmed.isEmpty() && kKeepText.startsWith(trimmed, Qt::CaseInsensitive))
        return QValidator::Intermediate;
    const QValidator::State state = QSpinBox::validate(text, position);
    // A number QSpinBox would take but the engine refuses, such as 5 when the minimum is 9, stays
    // Intermediate and is never committed.
    if (state == QValidator::Acceptable && !accepts(valueFromText(text)))
        return QValidator::Intermediate;
    return state;
}

// A number the engine does not take goes back to the value shown before.
void CEngineRangeSpinBox::fixup(QString& text) const { text = textFromValue(value()); }

int CEngineRangeSpinBox::valueFromText(const QString& text) const
{
    // Typed "Keep" stands for 0, the value that turns downsampling off.
    if (m_zeroKeeps && text.trimmed().compare(kKeepText, Qt::CaseInsensitive) == 0)
        return 0;
    return QSpinBox::valueFromText(text);
}

QString CEngineRangeSpinBox::textFromValue(int value) const
{
    // 0 is shown as Keep only where the setting allows it.
    return m_zeroKeeps && value == 0 ? kKeepText : QSpinBox::textFromValue(value);
}

// The arrows move within the engine's values: from "Keep" up to the least resolution, from the
// least resolution down to "Keep"; a value outside the range steps to the nearest end.
void CEngineRangeSpinBox::stepBy(int steps)
{
    // Kept in qint64 so that current + steps cannot overflow next to INT32_MAX.
    const qint64 current = value();
    qint64 next;
    if (m_zeroKeeps && current == 0)
        next = steps > 0 ? qint64(m_minimum) + steps - 1 : 0;
    else if (!accepts(int(current)))
        next = current < m_minimum ? m_minimum : m_maximum;
    else
        next = current + steps;
    // Stepping below the minimum goes to Keep. For example, with minimum 9, stepping down twice
    // from 10 gives 8, which becomes 0.
    if (m_zeroKeeps && next < m_minimum)
        next = 0;
    next = std::clamp<qint64>(next, m_zeroKeeps ? 0 : m_minimum, m_maximum);
    // Drops any range that setSettingValue widened, before the new value is set.
    showEngineRange();
    setValue(int(next));
    selectAll();
}

// From a value outside the range both arrows lead into it.
QAbstractSpinBox::StepEnabled CEngineRangeSpinBox::stepEnabled() const
{
    if (!accepts(value()))
        return StepUpEnabled | StepDownEnabled;
    return QSpinBox::stepEnabled();
}

// ---- usage levels ----

QList<QPair<QString, QVariant>> usageLevelTitles()
{
    // The use each shipped document of a level is named for; levels without one are named by
    // what they produce alone.
    static const char* const kUses[] = {"E-mail", "Screen", "Web", nullptr, "Print", nullptr};
    // Each removal that is off names something the level keeps.
    static const std::pair<const char*, const char*> kKept[] = {
        {"misc.removePrivateApplicationData", "private application data"},
        {"misc.removeMetadata", "metadata"},
        {"misc.removeTagging", "tagging"},
        {"misc.removeBase14Fonts", "standard fonts"},
    };
    QVariantMap templateSettings;
    try {
        // If the template cannot be read, the titles are built from an empty one.
        templateSettings = CZederoDocumentModel::templateSettings();
    } catch (const CException&) {}
    const QVariantMap templateAdvanced = templateSettings.value(QStringLiteral("advanced")).toMap();
    QList<QPair<QString, QVariant>> levels;
    // One title per entry of kUses: six levels, as many rows as kUsagePresets has.
    for (int usage = 0; usage < int(std::size(kUses)); ++usage) {
        CKeyValueTree settings(templateSettings);
        settings.setValue(QStringLiteral("basic.usage"), usage);
        // The same mapping that etsOptions uses, so each title describes the values the level
        // really produces.
        const QVariantMap a = SettingsMapping::basicAsAdvanced(settings.values(), templateAdvanced);
        const auto number = [&a](const char* keyPath) { return CKeyValueTree::valueAtPath(a, keyPath).toInt(); };
        const auto resolution = [](int ppi) {
            // 0 ppi means no downsampling.
            return ppi ? QObject::tr("%1 ppi").arg(ppi) : QObject::tr("full resolution");
        };
        QString title = resolution(number("color.imageResolution"));
        // Black-and-white images are mentioned only when their resolution differs from colour's.
        if (number("monochrome.imageResolution") != number("color.imageResolution"))
            title += QObject::tr(" (black-and-white %1)").arg(resolution(number("monochrome.imageResolution")));
        // Traced: level 4 gives "Print: 150 ppi, quality 100, keeps standard fonts". Level 5 gives
        // "Full resolution, quality Q, keeps metadata and standard fonts", where Q is the
        // template's quality, since its preset keeps it.
        title += QObject::tr(", quality %1").arg(number("color.imageJPEGQuality"));
        QStringList kept;
        for (const auto& [keyPath, what] : kKept) {
            if (!CKeyValueTree::valueAtPath(a, QLatin1String(keyPath)).toBool())
                kept.append(QObject::tr(what));
        }
        if (!kept.isEmpty()) {
            // Joins as "a, b and c"; a single item stands alone.
            const QString last = kept.takeLast();
            title += QObject::tr(", keeps %1")
                         .arg(kept.isEmpty() ? last : kept.join(QStringLiteral(", ")) + QObject::tr(" and ") + last);
        }
        if (kUses[usage])
            title = QObject::tr(kUses[usage]) + QStringLiteral(": ") + title;
        else
            title[0] = title[0].toUpper();
        // The item's data is the usage index that basic.usage stores.
        levels.append({title, usage});
    }
    return levels;
}

// ---- CColorButton ----

CColorButton::CColorButton(QWidget* parent) : QPushButton(parent)
{
    setFixedWidth(60);
    connect(this, &QPushButton::clicked, this, &CColorButton::chooseColor);
}

void CColorButton::chooseColor()
{
    // With no colour set, the dialog starts at white.
    QColor start = m_color.isValid() ? m_color : QColor(Qt::white);
    start.setAlpha(255);
    // A child of the window, not of the button: it has the window's look, never the swatch's.
    QColorDialog chooser(start, window());
    chooser.setPalette(QApplication::palette());
    chooser.setWindowModality(Qt::WindowModal);
    // A cancelled or invalid choice leaves the colour unchanged.
    if (chooser.exec() != QDialog::Accepted)
        return;
    QColor chosen = chooser.selectedColor();
    if (!chosen.isValid())
        return;
    // The tint is a colour, not a transparency: the list draws it over the icon at its own
    // opacity.
    chosen.setAlpha(255);
    setColor(chosen);
}

void CColorButton::setColor(const QColor& color)
{
    // An equal colour emits nothing, so writing a bound value back does not signal again.
    if (color == m_color)
        return;
    m_color = color;
    update();
    emit colorChanged();
}

void CColorButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    // Without a colour the button is drawn plain.
    if (!m_color.isValid())
        return;
    QStyleOptionButton option;
    initStyleOption(&option);
    // The swatch sits 2 px inside the button's content area.
    const QRect swatch = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).adjusted(2, 2, -2, -2);
    QPainter painter(this);
    painter.fillRect(swatch, m_color);
    painter.setPen(palette().color(QPalette::Mid));
    // The outline is one pixel smaller so that it lies inside the swatch.
    painter.drawRect(swatch.adjusted(0, 0, -1, -1));
}

// ---- the page window resources ----

namespace {

// Converts values of the settings for the controls.
class FunctionTransformer : public CValueTransformer {
public:
    using Function = std::function<QVariant(const QVariant&)>;
    FunctionTransformer(Function forward, Function reverse)
        : m_forward(std::move(forward)), m_reverse(std::move(reverse))
    {}
    QVariant transformedValue(const QVariant& value) const override { return m_forward(value); }
    // Only transformers with a reverse function write back; the folder one passes nullptr, so its
    // field only shows the URL.
    bool allowsReverseTransformation() const override { return bool(m_reverse); }
    QVariant reverseTransformedValue(const QVariant& value) const override { return m_reverse(value); }

private:
    Function m_forward, m_reverse;
};

void installPageTransformers()
{
    // The description field edits plain text; an edit stores a CAttributedString rebuilt from that
    // text.
    CValueTransformer::setValueTransformer(
        QStringLiteral("SettingsRichTextToText"),
        std::make_shared<FunctionTransformer>(
            [](const QVariant& value) { return QVariant(value.value<CAttributedString>().string()); },
            [](const QVariant& value) { return QVariant::fromValue(CAttributedString(value.toString())); }));
    CValueTransformer::setValueTransformer(
        QStringLiteral("SettingsColorToQColor"),
        std::make_shared<FunctionTransformer>(
            [](const QVariant& value) { return QVariant(value.value<CColor>().toQColor()); },
            [](const QVariant& value) { return QVariant::fromValue(CColor::fromQColor(value.value<QColor>())); }));
    CValueTransformer::setValueTransformer(QStringLiteral("SettingsFolderURLToPath"),
                                           std::make_shared<FunctionTransformer>(
                                               [](const QVariant& value) {
                                                   const QUrl url = value.toUrl();
                                                   // A local file is shown as its path, anything else
                                                   // as the URL text.
                                                   return QVariant(url.isLocalFile() ? url.toLocalFile()
                                                                                     : url.toString());
                                               },
                                               nullptr));
}

// Builds one page: a form whose rows bind their controls to settings keys.
class PageBuilder {
public:
    // If the owner is not a vantrim page, m_page is null, and binding and enabling are skipped.
    explicit PageBuilder(QObject* owner) : m_page(qobject_cast<CVantrimPageController*>(owner))
    {
        m_view = new QWidget;
        m_layout = new QFormLayout(m_view);
    }
    QWidget* view() const { return m_view; }
    CVantrimPageController* page() const { return m_page; }

    void heading(const QString& text)
    {
        auto* label = new QLabel(text);
        label->setWordWrap(true);
        m_layout->addRow(label);
    }
    QCheckBox* check(const QString& title, const QString& keyPath)
    {
        auto* box = new QCheckBox(title);
        // The control is named by its key path.
        box->setObjectName(keyPath);
        bind(box, "checked", keyPath);
        m_layout->addRow(box);
        return box;
    }
    CValueComboBox* choice(const QString& label, const QString& keyPath, const QList<QPair<QString, QVariant>>& items)
    {
        auto* box = new CValueComboBox(items);
        box->setObjectName(keyPath);
        bind(box, "currentValue", keyPath);
        m_layout->addRow(label, box);
        return box;
    }
    // A number of the advanced block, limited to what the engine takes for it.
    CEngineRangeSpinBox* number(const QString& label, const QString& keyPath)
    {
        const std::optional<SettingsMapping::SettingRange> range =
            SettingsMapping::engineRange(keyPath.section(QLatin1Char('.'), 1));
        auto* box = range ? new CEngineRangeSpinBox(range->minimum, range->maximum, range->zeroKeeps)
                          : new CEngineRangeSpinBox(0, INT32_MAX, false);
        box->setObjectName(keyPath);
        // Bound through settingValue, so a stored value outside the range widens the box rather
        // than being clamped.
        bind(box, "settingValue", keyPath);
        m_layout->addRow(label, box);
        return box;
    }
    QLineEdit* text(const QString& label, const QString& keyPath, bool password = false,
                    const QString& transformer = QString())
    {
        auto* field = new QLineEdit;
        field->setObjectName(keyPath);
        if (password)
            field->setEchoMode(QLineEdit::Password);
        bind(field, "text", keyPath, transformer);
        m_layout->addRow(label, field);
        return field;
    }
    void row(const QString& label, QWidget* widget) { m_layout->addRow(label, widget); }
    // The widget (and its row's label) is enabled only while the settings' values say so.
    void enableWhile(QWidget* widget, const QStringList& keyPaths, std::function<bool(CKeyValueTree&)> condition)
    {
        CKeyValueTree* settings = m_page ? m_page->parameters() : nullptr;
        if (!settings)
            return;
        // Null for a row without a label.
        QWidget* label = m_layout->labelForField(widget);
        const auto update = [widget, label, settings, condition] {
            const bool enabled = condition(*settings);
            widget->setEnabled(enabled);
            if (label)
                label->setEnabled(enabled);
        };
        update();
        // The widget is the context object, so the connection ends with it; only changes that
        // affect a listed key path recompute the state.
        QObject::connect(settings, &CKeyValueTree::valueChanged, widget, [update, keyPaths](const QString& changed) {
            for (const QString& keyPath : keyPaths) {
                if (CKeyValueTree::affects(changed, keyPath))
                    return update();
            }
        });
    }
    void bind(QObject* widget, const char* property, const QString& keyPath, const QString& transformer = QString())
    {
        // Without settings no binding is made, and the control stays unbound.
        if (m_page && m_page->parameters())
            new CBinding(widget, property, m_page->controller(), keyPath, transformer);
    }

private:
    CVantrimPageController* m_page;
    QWidget* m_view;
    QFormLayout* m_layout;
};

QList<QObject*> outputPage(QObject* owner)
{
    PageBuilder b(owner);
    b.heading(QObject::tr("Where should the shrunk PDF files go?"));
    // The item values are the savingMethod numbers; 2 is the method that canResignCurrentPage and
    // the enabling below test for.
    b.choice(QObject::tr("Save output:"), QStringLiteral("common.output.savingMethod"),
             {{QObject::tr("Beside the original file"), 1},
              {QObject::tr("Into a chosen folder"), 2},
              {QObject::tr("In place of the original file"), 3}});
    auto* folder = b.text(QObject::tr("Folder:"), QStringLiteral("common.output.savingURL"), false,
                          QStringLiteral("SettingsFolderURLToPath"));
    // Read-only: the folder is set only through Choose.
    folder->setReadOnly(true);
    auto* choose = new QPushButton(QObject::tr("Choose…"));
    choose->setObjectName(QStringLiteral("outletChooseButton"));
    // Choose is wired only when the owner is the file-output page.
    if (auto* page = qobject_cast<CFileOutputPageController*>(owner))
        QObject::connect(choose, &QPushButton::clicked, page, &CFileOutputPageController::actionChooseOutputDirectory);
    b.row(QString(), choose);
    // Folder and Choose matter only while the output goes into a chosen folder.
    const QString method = QStringLiteral("common.output.savingMethod");
    const auto intoFolder = [method](CKeyValueTree& settings) { return settings.value(method).toInt() == 2; };
    b.enableWhile(folder, {method}, intoFolder);
    b.enableWhile(choose, {method}, intoFolder);
    b.check(QObject::tr("Add a suffix to the file name"), QStringLiteral("common.output.addSuffix"));
    auto* suffix = b.text(QObject::tr("Suffix:"), QStringLiteral("common.output.suffix"));
    // The suffix goes into a file name: settings with a "/" in it are refused.
    suffix->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^/]*")), suffix));
    return {b.view()};
}

QList<QObject*> basicUsagePage(QObject* owner)
{
    PageBuilder b(owner);
    b.heading(QObject::tr("How will the PDF files be used?"));
    // The titles are computed from the template each time the page is built.
    b.choice(QObject::tr("Usage:"), QStringLiteral("basic.usage"), usageLevelTitles());
    b.heading(QObject::tr("Images are re-encoded as JPEG or JPEG 2000, as the viewers chosen allow; "
                          "black-and-white images as CCITT."));
    return {b.view()};
}

QList<QObject*> basicViewersPage(QObject* owner)
{
    PageBuilder b(owner);
    b.heading(QObject::tr("Which viewers must be able to show the shrunk files?"));
    // The key names match the ones applyViewers reads under basic.viewer.
    const char* viewers[][2] = {{"tiger", "Preview (current systems)"},  {"acrobatSeven", "Reader 7 and later"},
                                {"iPhone", "Phones and tablets"},        {"acrobatSix", "Reader 6"},
                                {"acrobatFive", "Reader 5 and earlier"}, {"panther", "Preview (older systems)"}};
    for (const auto& viewer : viewers)
        b.check(QObject::tr(viewer[1]), QStringLiteral("basic.viewer.") + QLatin1String(viewer[0]));
    return {b.view()};
}

// The rows under "Encrypt the output" matter only while it is on; the open password only while
// one is required. In the basic form the viewers decide the key length, so it is not offered.
void securityRows(PageBuilder& b, const QString& block, bool offerKeyLength)
{
    const QString protectedKey = block + QStringLiteral(".protected");
    const QString requireKey = block + QStringLiteral(".requireDocumentOpenPassword");
    const auto isProtected = [protectedKey](CKeyValueTree& settings) { return settings.value(protectedKey).toBool(); };
    b.check(QObject::tr("Encrypt the output"), protectedKey);
    QList<QWidget*> dependent;
    if (offerKeyLength)
        dependent.append(b.choice(QObject::tr("Encryption:"), block + QStringLiteral(".compatibility"),
                                  {{QObject::tr("40-bit keys (older viewers)"), 0}, {QObject::tr("128-bit keys"), 1}}));
    else
        b.heading(QObject::tr("The key length follows the viewers: 40-bit keys when Reader 5 or the older Preview "
                              "must open the files, else 128-bit keys."));
    dependent.append(b.check(QObject::tr("Require a password to open the document"), requireKey));
    // Not in the list below, because it has its own condition that tests both keys.
    QLineEdit* openPassword =
        b.text(QObject::tr("Open password:"), block + QStringLiteral(".documentOpenPassword"), true);
    dependent.append(b.check(QObject::tr("Do not allow changes"), block + QStringLiteral(".doNotAllowChanges")));
    dependent.append(b.check(QObject::tr("Do not allow copying of text and images"),
                             block + QStringLiteral(".doNotAllowExtraction")));
    dependent.append(b.check(QObject::tr("Do not allow printing"), block + QStringLiteral(".doNotAllowPrinting")));
    dependent.append(b.text(QObject::tr("Permissions password:"), block + QStringLiteral(".password"), true));
    for (QWidget* widget : dependent)
        b.enableWhile(widget, {protectedKey}, isProtected);
    b.enableWhile(openPassword, {protectedKey, requireKey}, [protectedKey, requireKey](CKeyValueTree& settings) {
        return settings.value(protectedKey).toBool() && settings.value(requireKey).toBool();
    });
}

QList<QObject*> basicSecurityPage(QObject* owner)
{
    PageBuilder b(owner);
    securityRows(b, QStringLiteral("basic.security"), false);
    return {b.view()};
}

QList<QObject*> advancedSecurityPage(QObject* owner)
{
    PageBuilder b(owner);
    securityRows(b, QStringLiteral("advanced.security"), true);
    return {b.view()};
}

QList<QObject*> colorImagesPage(QObject* owner)
{
    PageBuilder b(owner);
    b.heading(QObject::tr("Color and gray images"));
    b.choice(QObject::tr("Compression:"), QStringLiteral("advanced.color.imageCompression"),
             {{QObject::tr("Lossless (Flate)"), 0}, {QObject::tr("JPEG"), 1}, {QObject::tr("JPEG 2000"), 2}});
    auto* quality =
        b.number(QObject::tr("Quality (JPEG, JPEG 2000):"), QStringLiteral("advanced.color.imageJPEGQuality"));
    // Flate images have no quality.
    const QString compression = QStringLiteral("advanced.color.imageCompression");
    // Disabled only for compression 0 (Flate); JPEG and JPEG 2000 both use the quality.
    b.enableWhile(quality, {compression},
                  [compression](CKeyValueTree& settings) { return settings.value(compression).toInt() != 0; });
    b.number(QObject::tr("Resolution (ppi):"), QStringLiteral("advanced.color.imageResolution"));
    return {b.view()};
}

QList<QObject*> monochromeImagesPage(QObject* owner)
{
    PageBuilder b(owner);
    b.heading(QObject::tr("Black-and-white images"));
    b.choice(QObject::tr("Compression:"), QStringLiteral("advanced.monochrome.imageCompression"),
             {{QObject::tr("Lossless (Flate)"), 0}, {QObject::tr("CCITT Group 4"), 1}});
    b.number(QObject::tr("Resolution (ppi):"), QStringLiteral("advanced.monochrome.imageResolution"));
    return {b.view()};
}

QList<QObject*> cleanUpPage(QObject* owner)
{
    PageBuilder b(owner);
    b.check(QObject::tr("Remove private application data"),
            QStringLiteral("advanced.misc.removePrivateApplicationData"));
    b.check(QObject::tr("Remove metadata"), QStringLiteral("advanced.misc.removeMetadata"));
    b.check(QObject::tr("Remove the tagging structure"), QStringLiteral("advanced.misc.removeTagging"));
    b.check(QObject::tr("Remove embedded standard fonts"), QStringLiteral("advanced.misc.removeBase14Fonts"));
    b.check(QObject::tr("Write a cross-reference stream"), QStringLiteral("advanced.misc.writeXRefStream"));
    return {b.view()};
}

QList<QObject*> savingPage(QObject* owner)
{
    PageBuilder b(owner);
    b.text(QObject::tr("Description:"), QStringLiteral("description"), false, QStringLiteral("SettingsRichTextToText"));
    auto* color = new CColorButton;
    color->setObjectName(QStringLiteral("color"));
    // The colour is bound through its transformer, so the button works with a QColor while the
    // settings keep a CColor.
    b.bind(color, "color", QStringLiteral("color"), QStringLiteral("SettingsColorToQColor"));
    b.row(QObject::tr("Tint:"), color);
    auto* avatar = new CAvatarController;
    avatar->setObjectName(QStringLiteral("outletAvatarController"));
    b.row(QObject::tr("Icon:"), avatar);
    // The avatar is wired to the page only when the owner is the saving page.
    if (auto* page = qobject_cast<CSavingPageController*>(owner))
        page->setAvatarController(avatar);
    return {b.view()};
}

} // namespace

void CVantrimPageController::registerClasses()
{
    static bool registered = false;
    // A second call does nothing, so transformers and builders are installed only once.
    if (registered)
        return;
    registered = true;
    // The transformers are installed first, so the bindings the builders make can find them by
    // name.
    installPageTransformers();
    registerClass<CVantrimPageController>(QStringLiteral("CVantrimPageController"));
    registerClass<CFileOutputPageController>(QStringLiteral("CFileOutputPageController"));
    registerClass<CSavingPageController>(QStringLiteral("CSavingPageController"));
    const QList<QPair<QString, CWindowResources::Builder>> pages = {
        {QStringLiteral("OutputPage"), outputPage},
        {QStringLiteral("BasicUsagePage"), basicUsagePage},
        {QStringLiteral("BasicViewersPage"), basicViewersPage},
        {QStringLiteral("BasicSecurityPage"), basicSecurityPage},
        {QStringLiteral("ColorImagesPage"), colorImagesPage},
        {QStringLiteral("MonochromeImagesPage"), monochromeImagesPage},
        {QStringLiteral("CleanUpPage"), cleanUpPage},
        {QStringLiteral("AdvancedSecurityPage"), advancedSecurityPage},
        {QStringLiteral("SavingPage"), savingPage},
    };
    // Each builder is registered under the name by which the page is asked for.
    for (const auto& [name, builder] : pages)
        CWindowResources::registerBuilder(name, builder);
}
