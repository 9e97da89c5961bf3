// The rules of the save panel for the names users type.
#pragma once

#include "Application/Source/Interaction/Interaction.h"

#include <QString>

// A file name typed into a save panel is taken as it is, except that "/" (which a Linux
// file name cannot hold) becomes "-" as it is typed.  A name is refused when it is empty,
// "." or "..", starts with "." (the file would be hidden from the list) or is longer than
// 255 bytes in UTF-8.
class CSaveNameRules {
public:
    static QString typedText(const QString& text);
    // Whether the name may be saved under; otherwise *reason says why.
    static bool isAcceptable(const QString& name, QString* reason = nullptr);

    // The name shown for a path: its file name without extension.
    static QString displayName(const QString& path);
    // The path with its name replaced by the display name, keeping the extension.
    static QString pathWithDisplayName(const QString& path, const QString& displayName);

    // The question asked before an existing file is replaced.
    static CQuestion replaceQuestion(const QString& displayName);
    // Whether saving to the path may go on: a path that exists needs the first button of
    // replaceQuestion(), unless dontPromptForReplace is set.
    static bool confirmReplace(const QString& path, bool dontPromptForReplace, CAsker& asker);
};
