#pragma once

#include <QVariantMap>

#include "Application/Source/DocumentModel.h"
#include "Application/Source/Foundation/KeyValueTree.h"

// The settings of one settings document (a ".vantrim4" file): read and written in the XML value
// format, kept in a CKeyValueTree whose every change marks the document edited. Keys are given by
// key paths from the settings' root ("mode", "common.output.savingMethod", "advanced.color.
// imageCompression", "basic.viewer.tiger", ...).
class CZederoDocumentModel : public CDocumentModel {
    Q_OBJECT
public:
    static inline const QString kDidSaveNotification = QStringLiteral("CDocumentModelDidSaveNotification");
    static constexpr int kCurrentVersion = 2;

    explicit CZederoDocumentModel(CDocument* document = nullptr, QObject* parent = nullptr);

    // The settings; a model that has none yet takes the template's. Raises CException when the
    // template cannot be read.
    CKeyValueTree& settings();
    // Replaces the settings; the replacement itself does not mark the document edited.
    void setSettings(const QVariantMap& settings);

    // Answers false with a CError for bytes that are no readable settings document (damaged,
    // truncated, too large or too deep, numbers or booleans that do not read, a root that is no
    // dictionary); the settings are then unchanged.
    bool readFromData(const QByteArray& data, const QString& type, CError* error) override;
    // The settings in the XML value format; posts kDidSaveNotification with the model. Empty, with
    // a CError naming the key, when a value cannot be written.
    QByteArray dataOfType(const QString& type, CError* error) override;

    bool needsUpdate();
    // Version 1 numbered the saving methods from 0; version 2 from 1.
    bool update();
    void convertBasicToAdvanced();
    QVariantMap basicAsAdvanced();
    // Engine option name -> value (raises CException, see SettingsMapping::etsOptions).
    QVariantMap asETSOptionsDictionary();

    // Writes a droplet at path: a copy of the bundle's SharedSupport/DropletShell/ with these
    // settings in Contents/SharedSupport/Droplet.vantrim4 and a "<name>.desktop" entry to drop
    // PDF files on. It is built beside path and swapped in whole: on failure (answered false with
    // a CError) whatever was at path stays.
    bool saveAsDropletToPath(const QString& path, CError* error);
    bool saveAsDropletToPath(const QString& path, const QString& shellFolder, CError* error);

    // Imports a settings file of the previous major version into these (template) settings.
    void setWithLegacySettings(const QVariantMap& legacy);

    // The settings of the bundle's resource "Template.vantrim4", read afresh; raises CException.
    static QVariantMap templateSettings();

private:
    void settingsChanged();

    CKeyValueTree m_settings;
    bool m_hasSettings = false;
    bool m_replacing = false;
};

// The options of a job: the bundle's "PDFToolDefaults.vlist" with the model's
// asETSOptionsDictionary laid over it. Raises CException.
QVariantMap engineOptionsForModel(CZederoDocumentModel& model);
