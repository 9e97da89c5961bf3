// The user's preferences: registered defaults in memory over values kept in a file.
#pragma once

#include <QObject>
#include <QVariant>
#include <QVariantMap>

#include <mutex>

// Values set by the user are kept in an INI file (standard(): $XDG_CONFIG_HOME/
// com.mirrat.Vantrim.conf); registered defaults live in memory only and answer for keys
// the file does not hold.  Every function may be called from any thread; valueChanged is
// emitted on the thread that changed the value.
//
//   CUserDefaults& defaults = CUserDefaults::standard();
//   defaults.registerDefaults({{"AlwaysSkipEncryptedPDFFiles", false}});
//   if (defaults.boolValue("AlwaysSkipEncryptedPDFFiles")) ...
//   defaults.setValue("defaultDocument", url.toString());
//
// Keys are used as they are (no groups); the file stores texts, numbers and booleans as
// text, so boolValue() and the other typed readers convert.
class CUserDefaults : public QObject {
    Q_OBJECT
public:
    // The defaults of $XDG_CONFIG_HOME/com.mirrat.Vantrim.conf (a new object when that
    // path changes).
    static CUserDefaults& standard();
    static QString standardPath();

    explicit CUserDefaults(const QString& iniPath, QObject* parent = nullptr);

    // Adds to (and replaces entries of) the registered defaults.
    void registerDefaults(const QVariantMap& defaults);

    QVariant value(const QString& key) const;
    bool boolValue(const QString& key) const;
    qint64 integerValue(const QString& key) const;
    double doubleValue(const QString& key) const;
    QString stringValue(const QString& key) const;
    // Whether the user's file holds the key (registered defaults do not count).
    bool contains(const QString& key) const;

    void setValue(const QString& key, const QVariant& value);
    void removeValue(const QString& key);
    // Every change is written to the file at once; answers false when the last write failed.
    bool synchronize();

signals:
    void valueChanged(const QString& key);

private:
    // Writes one change through a QSettings made for it: a long-lived QSettings would
    // sync itself from the event loop of its thread, outside m_mutex.
    bool store(const QString& key, const QVariant& value);

    mutable std::mutex m_mutex;
    QString m_path;
    QVariantMap m_registered;
    QVariantMap m_values; // the file's values
    bool m_writeFailed = false;
};
