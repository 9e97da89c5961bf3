#include "Application/Source/Foundation/UserDefaults.h"

#include "Application/Source/Foundation/Folders.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QSettings>

#include <cerrno>
#include <map>
#include <sys/stat.h>

namespace {

// QSettings writes booleans as the texts "true" and "false" and reads them back as texts.
bool toBool(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        return text == QLatin1String("true") || text == QLatin1String("yes") || text.toLongLong() != 0;
    }
    return value.toBool();
}

// QSettings opens its file with a plain open, which waits for ever on a FIFO: it gets the file only
// when there is none yet or it is a regular file (through a symbolic link or not).
bool isRegularOrAbsent(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return errno == ENOENT;
    return S_ISREG(status.st_mode);
}

} // namespace

CUserDefaults& CUserDefaults::standard()
{
    // The defaults of the configuration folder in use: a process that moves its home (a test
    // that starts the application afresh) gets that folder's defaults; earlier ones stay valid.
    static std::mutex mutex;
    static std::map<QString, CUserDefaults*> byPath;
    const QString path = standardPath();
    std::lock_guard lock(mutex);
    CUserDefaults*& defaults = byPath[path];
    if (!defaults)
        defaults = new CUserDefaults(path, QCoreApplication::instance());
    return *defaults;
}

QString CUserDefaults::standardPath() { return CFolders::configHome() + QStringLiteral("/com.mirrat.Vantrim.conf"); }

CUserDefaults::CUserDefaults(const QString& iniPath, QObject* parent) : QObject(parent), m_path(iniPath)
{
    if (!isRegularOrAbsent(m_path)) {
        qWarning().noquote() << "The preferences file" << m_path << "is not a regular file; it is left alone.";
        return;
    }
    const QSettings file(m_path, QSettings::IniFormat);
    for (const QString& key : file.allKeys())
        m_values.insert(key, file.value(key));
}

bool CUserDefaults::store(const QString& key, const QVariant& value)
{
    if (!isRegularOrAbsent(m_path)) {
        m_writeFailed = true;
        return false;
    }
    QSettings file(m_path, QSettings::IniFormat);
    if (value.isValid())
        file.setValue(key, value);
    else
        file.remove(key);
    file.sync();
    m_writeFailed = file.status() != QSettings::NoError;
    return !m_writeFailed;
}

void CUserDefaults::registerDefaults(const QVariantMap& defaults)
{
    std::lock_guard lock(m_mutex);
    m_registered.insert(defaults);
}

QVariant CUserDefaults::value(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    return it != m_values.end() ? it.value() : m_registered.value(key);
}

bool CUserDefaults::boolValue(const QString& key) const { return toBool(value(key)); }

qint64 CUserDefaults::integerValue(const QString& key) const { return value(key).toLongLong(); }

double CUserDefaults::doubleValue(const QString& key) const { return value(key).toDouble(); }

QString CUserDefaults::stringValue(const QString& key) const { return value(key).toString(); }

bool CUserDefaults::contains(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

void CUserDefaults::setValue(const QString& key, const QVariant& value)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(key);
        if (it != m_values.end() && it.value() == value)
            return;
        m_values.insert(key, value);
        store(key, value);
    }
    emit valueChanged(key);
}

void CUserDefaults::removeValue(const QString& key)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_values.remove(key) == 0)
            return;
        store(key, QVariant());
    }
    emit valueChanged(key);
}

bool CUserDefaults::synchronize()
{
    std::lock_guard lock(m_mutex);
    return !m_writeFailed;
}
