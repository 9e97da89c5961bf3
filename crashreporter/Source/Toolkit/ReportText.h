#pragma once
// Texts that go into the report document: bad UTF-8 and characters XML 1.0 forbids (control
// characters but tab, line feed and carriage return; U+FFFE, U+FFFF; lone surrogates) become
// U+FFFD, so the document can always be written.

#include <QByteArray>
#include <QString>

QString reportText(const QString &text);
QString reportTextFromUtf8(QByteArrayView bytes);

// A name that can stand as one file name: not empty, not "." or "..", no "/" and no NUL.
bool isPlainFileName(const QString &name);
