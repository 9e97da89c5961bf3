// Helpers for tests of the application's windows: a clean settings folder and the visible sheets.
#pragma once

#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/SimpleSavePanel.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Folders.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

// The first visible widget of the class (an alert or a panel shown as a sheet).
template <class T>
T* visibleWidget()
{
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

// Presses the button with the title in the visible alert; false when there is none.
inline bool answerAlert(const QString& title)
{
    CAlert* alert = visibleWidget<CAlert>();
    if (!alert)
        return false;
    for (QPushButton* button : alert->buttons())
        if (QString(button->text()).remove(QLatin1Char('&')) == title) {
            button->click();
            QApplication::processEvents();
            return true;
        }
    return false;
}

// An empty settings folder.
inline QString cleanSettingsFolder()
{
    const QString folder = CFolders::settingsFolder();
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    return folder;
}

// A shipped default settings document copied to path.
inline bool copyDefaultSettings(const QString& name, const QString& path)
{
    const QString source = CBundle::mainBundle().resourcesPath() + QStringLiteral("/Default Settings/") + name +
                           QStringLiteral(".vantrim4");
    QFile::remove(path);
    return QFile::copy(source, path) && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
