// Reading one HTML character reference ("&amp;", "&#233;") from a text.
#pragma once

#include <QString>

// At position in text: "&", then a name or "#" and decimal digits, then ";".  Known are
// the references of HTML 4.01's Latin-1 set (nbsp to yuml) and its special set (quot, amp,
// lt, gt, OElig, ..., euro); a decimal reference must be one of their characters and
// hexadecimal references are not read.  On success the character is stored in *result,
// the position moves past the ";" and the answer is true; otherwise nothing moves.
bool scanHTMLEntity(const QString& text, qsizetype& position, QString* result);
