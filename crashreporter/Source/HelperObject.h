#pragma once
// The configurable base of the information gatherers and the report senders: a name (the key of
// its configuration entry), the whole entry as parameters, and the entry's "defaults" dictionary,
// the settings read and written while the reporter runs.

#include <QDebug>
#include <QMap>
#include <QObject>
#include <QVariantMap>

#include <functional>

class CHelperObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY settingsChanged)

public:
    explicit CHelperObject(const QString &name, QObject *parent = nullptr);

    QString name() const { return m_name; }
    QVariantMap parameters() const { return m_parameters; }
    void setParameters(const QVariantMap &parameters);
    QVariantMap defaults() const { return m_defaults; }
    void setDefaults(const QVariantMap &defaults);
    // One setting of the defaults; setting it tells observers.
    QVariant defaultValue(const QString &key) const { return m_defaults.value(key); }
    void setDefaultValue(const QString &key, const QVariant &value);

    // The bool value of defaults["enabled"]; absent reads as false.
    bool enabled() const;
    void setEnabled(bool enabled);

signals:
    // The parameters or a setting changed.
    void settingsChanged();

private:
    QString m_name;
    QVariantMap m_parameters;
    QVariantMap m_defaults;
};

// Makes the helpers that a configuration dictionary (name -> entry) lists, by the class name of
// each entry's "class", in name order: parameters := the entry, defaults := its "defaults". An
// entry whose class the table does not know is logged and left out.
template <class Helper>
QMap<QString, Helper *> makeHelpers(const QVariantMap &entries,
                                    const QMap<QString, std::function<Helper *(const QString &)>> &classes)
{
    QMap<QString, Helper *> helpers;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QVariantMap entry = it.value().toMap();
        const QString className = entry.value(QStringLiteral("class")).toString();
        const auto make = classes.constFind(className);
        if (make == classes.cend()) {
            qWarning().noquote() << QStringLiteral("Could not find class '%1'").arg(className);
            continue;
        }
        Helper *helper = (*make)(it.key());
        helper->setParameters(entry);
        helper->setDefaults(entry.value(QStringLiteral("defaults")).toMap());
        helpers.insert(it.key(), helper);
    }
    return helpers;
}
