/*
 * Recognises one HTML 4.01 character reference at a position in a text. A table of names and code
 * points is turned once into two hashes: one from name to character, and one used as the set of
 * accepted code points. reference reads the name or decimal number after "&" against them.
 * scanHTMLEntity checks the leading "&" and the trailing ";" before it stores the character and
 * moves the position.
 */
#include "Application/Source/Foundation/HTMLEntity.h"

#include <QHash>

namespace {

// One table row: the reference name without "&" and ";", and the code point it stands for.
struct Entity {
    const char* name;
    char32_t character;
};

// HTML 4.01: the Latin-1 set, then the special set.
constexpr Entity kEntities[] = {
    {"nbsp", 160},    {"iexcl", 161},   {"cent", 162},    {"pound", 163},   {"curren", 164},  {"yen", 165},
    {"brvbar", 166},  {"sect", 167},    {"uml", 168},     {"copy", 169},    {"ordf", 170},    {"laquo", 171},
    {"not", 172},     {"shy", 173},     {"reg", 174},     {"macr", 175},    {"deg", 176},     {"plusmn", 177},
    {"sup2", 178},    {"sup3", 179},    {"acute", 180},   {"micro", 181},   {"para", 182},    {"middot", 183},
    {"cedil", 184},   {"sup1", 185},    {"ordm", 186},    {"raquo", 187},   {"frac14", 188},  {"frac12", 189},
    {"frac34", 190},  {"iquest", 191},  {"Agrave", 192},  {"Aacute", 193},  {"Acirc", 194},   {"Atilde", 195},
    {"Auml", 196},    {"Aring", 197},   {"AElig", 198},   {"Ccedil", 199},  {"Egrave", 200},  {"Eacute", 201},
    {"Ecirc", 202},   {"Euml", 203},    {"Igrave", 204},  {"Iacute", 205},  {"Icirc", 206},   {"Iuml", 207},
    {"ETH", 208},     {"Ntilde", 209},  {"Ograve", 210},  {"Oacute", 211},  {"Ocirc", 212},   {"Otilde", 213},
    {"Ouml", 214},    {"times", 215},   {"Oslash", 216},  {"Ugrave", 217},  {"Uacute", 218},  {"Ucirc", 219},
    {"Uuml", 220},    {"Yacute", 221},  {"THORN", 222},   {"szlig", 223},   {"agrave", 224},  {"aacute", 225},
    {"acirc", 226},   {"atilde", 227},  {"auml", 228},    {"aring", 229},   {"aelig", 230},   {"ccedil", 231},
    {"egrave", 232},  {"eacute", 233},  {"ecirc", 234},   {"euml", 235},    {"igrave", 236},  {"iacute", 237},
    {"icirc", 238},   {"iuml", 239},    {"eth", 240},     {"ntilde", 241},  {"ograve", 242},  {"oacute", 243},
    {"ocirc", 244},   {"otilde", 245},  {"ouml", 246},    {"divide", 247},  {"oslash", 248},  {"ugrave", 249},
    {"uacute", 250},  {"ucirc", 251},   {"uuml", 252},    {"yacute", 253},  {"thorn", 254},   {"yuml", 255},
    {"quot", 34},     {"amp", 38},      {"lt", 60},       {"gt", 62},       {"OElig", 338},   {"oelig", 339},
    {"Scaron", 352},  {"scaron", 353},  {"Yuml", 376},    {"circ", 710},    {"tilde", 732},   {"ensp", 8194},
    {"emsp", 8195},   {"thinsp", 8201}, {"zwnj", 8204},   {"zwj", 8205},    {"lrm", 8206},    {"rlm", 8207},
    {"ndash", 8211},  {"mdash", 8212},  {"lsquo", 8216},  {"rsquo", 8217},  {"sbquo", 8218},  {"ldquo", 8220},
    {"rdquo", 8221},  {"bdquo", 8222},  {"dagger", 8224}, {"Dagger", 8225}, {"permil", 8240}, {"lsaquo", 8249},
    {"rsaquo", 8250}, {"euro", 8364},
};

struct Tables {
    QHash<QString, char32_t> byName;
    // Maps each listed code point to itself, so a decimal reference is accepted only when its
    // character also has a named entity.
    QHash<char32_t, char32_t> byNumber;

    Tables()
    {
        for (const Entity& e : kEntities) {
            byName.insert(QString::fromLatin1(e.name), e.character);
            byNumber.insert(e.character, e.character);
        }
    }
};

const Tables& tables()
{
    // A function-local static is constructed on the first call; later calls reuse the same hashes.
    static const Tables built; // built once, thread-safe
    return built;
}

// The character of the reference that starts at position (after "&"), and where it ends
// (at its ";"); nothing when it is not a known reference.
bool reference(const QString& text, qsizetype position, char32_t& character, qsizetype& end)
{
    const Tables& t = tables();
    if (position < text.size() && text.at(position) == QLatin1Char('#')) {
        qsizetype i = position + 1;
        char32_t number = 0;
        // Reads at most seven ASCII digits, since other Unicode digits stop the loop, so the
        // number stays far below the range of char32_t. Example: "&#38;" yields 38.
        while (i < text.size() && text.at(i).isDigit() && text.at(i).unicode() < 128 && i - position <= 7)
            number = number * 10 + char32_t(text.at(i++).unicode() - '0');
        // A reference with no digit at all, as in "&#;", or a number not in the table, is
        // rejected.
        if (i == position + 1 || !t.byNumber.contains(number))
            return false;
        character = number;
        // end points at the first non-digit, and the caller requires that character to be ";".
        end = i;
        return true;
    }
    // A name runs up to the next ";" after the position and must match a table name exactly, case
    // included: "&Eacute;" and "&eacute;" are different characters.
    const qsizetype semicolon = text.indexOf(QLatin1Char(';'), position);
    if (semicolon < 0)
        return false;
    auto it = t.byName.find(text.mid(position, semicolon - position));
    if (it == t.byName.end())
        return false;
    character = it.value();
    end = semicolon;
    return true;
}

} // namespace

bool scanHTMLEntity(const QString& text, qsizetype& position, QString* result)
{
    if (position < 0 || position >= text.size() || text.at(position) != QLatin1Char('&'))
        return false;
    char32_t character = 0;
    qsizetype end = 0;
    // Every failure path leaves the position untouched; only success advances it.
    if (!reference(text, position + 1, character, end) || end >= text.size() || text.at(end) != QLatin1Char(';'))
        return false;
    // result may be null when only the new position is needed.
    if (result)
        *result = QString::fromUcs4(&character, 1);
    // Example: for "a&amp;b" at position 1, the name is "amp", end is 5 and the position becomes
    // 6.
    position = end + 1;
    return true;
}
