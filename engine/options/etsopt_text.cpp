// Text forms of option sets: command strings, argument vectors, list items, usage and help
// listings, printed set-up lines, dumps of the option table and set-up files.

#include "engine/options/EtsoptInternal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>

using namespace etsopt_detail;

namespace {

// Largest dump file etsopt_undump reads into memory.
constexpr size_t kMaxDumpFile = 64u << 20;

void AppendFormat(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Appends printf-style text to out without a fixed buffer. The first vsnprintf only measures, on a
// copied va_list because a va_list can be walked once. The second writes into the grown string. A
// length of zero or less (empty output or a formatting error) appends nothing.
void AppendFormat(std::string &out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        size_t old = out.size();
        // The extra byte gives vsnprintf room for its terminating NUL, which the next resize trims
        // off. For example, out "ab" with "%d" and 42: length 2, resized to 5, "42\0" written,
        // trimmed to "ab42".
        out.resize(old + static_cast<size_t>(length) + 1);
        std::vsnprintf(&out[old], static_cast<size_t>(length) + 1, format, args);
        out.resize(old + static_cast<size_t>(length));
    }
    va_end(args);
}

// Hidden and secret options are both kept out of the text writers that call this.
bool Visible(const ETSopt_node *node) { return !(node->flags & (ETSOPT_HIDDEN | ETSOPT_SECRET)); }

bool HasText(const char *text) { return text && *text; }

// Pointer options keep the caller's address in value itself, so the address is read back from the
// pointer as an integer for hexadecimal output.
unsigned long AddressOf(const ETSopt_node *node)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(node->value));
}

// Reads one value word of a command string; quotes group blanks and are dropped.
enum class WordResult { ok, end, openQuote };

// Skips leading blanks, then collects characters up to the next blank. A quoted stretch may hold
// blanks and may start mid-word, and its quote marks are dropped, so a"b c"d reads as ab cd. The
// word is appended to, not cleared, so callers pass an empty string. i is left just past the word.
// The result is end when only blanks remain, and openQuote when a quote has no partner.
WordResult ReadWord(const char *command, size_t &i, std::string &word)
{
    while (IsSpace(command[i]))
        ++i;
    if (!command[i])
        return WordResult::end;
    while (command[i] && !IsSpace(command[i])) {
        char c = command[i];
        if (c == '"' || c == '\'') {
            ++i;
            while (command[i] && command[i] != c)
                word += command[i++];
            if (!command[i])
                return WordResult::openQuote;
            ++i;
        } else {
            word += c;
            ++i;
        }
    }
    return WordResult::ok;
}

// Accepts 1, 0, and true or false in any letter case; etsopt_rdargv uses it to decide whether the
// word after a boolean belongs to it.
bool IsBooleanWord(const char *word)
{
    return std::strcmp(word, "1") == 0 || std::strcmp(word, "0") == 0 || EqualsNoCase(word, "true") ||
           EqualsNoCase(word, "false");
}

// Puts a backslash before each comma so the text stays one item inside a comma-separated list
// value, for example a,b becomes a\,b. Backslashes already in the item are not doubled.
std::string EscapeItem(const char *item)
{
    std::string escaped;
    for (const char *p = item; *p; ++p) {
        if (*p == ',')
            escaped += '\\';
        escaped += *p;
    }
    return escaped;
}

// A value as one word of a command string.
void AppendCommandValue(std::string &out, const std::string &value)
{
    // Writes a leading space, then the value as a single word that ReadWord can read back. An
    // empty value becomes "" so the option still has its argument. Values with no blank or quote
    // are written bare. Otherwise they are wrapped in double quotes, or in single quotes when a
    // double quote is inside.
    out += ' ';
    if (value.empty()) {
        out += "\"\"";
        return;
    }
    bool needsQuotes = false;
    for (char c : value)
        if (IsSpace(c) || c == '"' || c == '\'')
            needsQuotes = true;
    if (!needsQuotes)
        out += value;
    else if (value.find('"') == std::string::npos)
        out += '"' + value + '"';
    else
        out += '\'' + value + '\'';
}

// Gives the type hint shown after the tag in usage lines. Alias, list and quantity options get no
// hint.
const char *TypeSuffix(int type)
{
    switch (type) {
    case etsopt_boolean:
        return " <0|1>";
    case etsopt_int:
        return " <int>";
    case etsopt_float:
        return " <float>";
    case etsopt_string:
        return " <string>";
    case etsopt_single_choice:
        return " <single>";
    case etsopt_multi_choice:
        return " <multi>";
    case etsopt_pointer:
        return "<pointer>";
    default:
        return "";
    }
}

// Indexed by type minus one, so the order must follow the type numbers 1 to 10. Both the dump
// writer and the dump reader depend on this order.
const char *const kTypeNames[] = {"etsopt_boolean",       "etsopt_int",          "etsopt_float", "etsopt_string",
                                  "etsopt_single_choice", "etsopt_multi_choice", "etsopt_alias", "etsopt_list",
                                  "etsopt_quantity",      "etsopt_pointer"};

// A text as a C string literal, or NULL.
void AppendLiteral(std::string &out, const char *text)
{
    // A null text is written as the bare word NULL, which DumpFields turns back into an absent
    // field.
    if (!text) {
        out += "NULL";
        return;
    }
    static const char kEscapes[] = "abtnvfr";
    out += '"';
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Bytes 7 to 13 map onto kEscapes by c - 7. For example, newline (10) gives index 3, 'n',
        // so it is written as \n. Other control bytes are copied raw.
        if (c >= 7 && c <= 13) {
            out += '\\';
            out += kEscapes[c - 7];
        } else if (c == '"' || c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Only the STATIC, HIDDEN and SECRET bits get names, joined with '|', and any other bit is
// dropped. No named bit yields "0". For example, 8|16 gives ETSOPT_STATIC|ETSOPT_SECRET.
std::string FlagsText(int flags)
{
    std::string text;
    auto add = [&text](const char *name) {
        if (!text.empty())
            text += '|';
        text += name;
    };
    if (flags & ETSOPT_STATIC)
        add("ETSOPT_STATIC");
    if (flags & ETSOPT_HIDDEN)
        add("ETSOPT_HIDDEN");
    if (flags & ETSOPT_SECRET)
        add("ETSOPT_SECRET");
    return text.empty() ? "0" : text;
}

// Builds one initializer row in ETSopt_entry field order: tag, value, alias, flags, type, group,
// shorthelp, longhelp, choices, spare. defvalue is not written. The address of a pointer option is
// written as hexadecimal, and the value of a secret option as an empty literal.
std::string DumpRow(const ETSopt_node *node)
{
    std::string row = "{ ";
    AppendLiteral(row, node->tag);
    row += ", ";
    if (node->type == etsopt_pointer)
        AppendFormat(row, "0x%08lx", AddressOf(node));
    else if (node->flags & ETSOPT_SECRET)
        row += "\"\""; // secrets never leave the set as text
    else
        AppendLiteral(row, node->value);
    row += ", ";
    AppendLiteral(row, node->alias);
    row += ", " + FlagsText(node->flags) + ", ";
    // Relies on type lying between 1 and 10.
    row += kTypeNames[node->type - 1];
    AppendFormat(row, ", %d, ", node->group);
    AppendLiteral(row, node->shorthelp);
    row += ", ";
    AppendLiteral(row, node->longhelp);
    row += ", ";
    AppendLiteral(row, node->choices);
    row += ", ";
    AppendLiteral(row, node->spare);
    row += " },\n";
    return row;
}

enum class DumpFailure { none, header, row, closing };

// Writes the header line, one row per node in the tree's order, then the NULL-tag terminator row
// and the closing brace. The result names the stage that failed so callers can word their
// messages. The flush belongs to the closing stage so buffered write errors are caught before
// success is reported.
DumpFailure WriteDump(ETSopt_handle set, FILE *file)
{
    if (std::fputs("ETSopt_entry optdata[]={\n", file) < 0)
        return DumpFailure::header;
    for (auto &entry : Tree(set)) {
        std::string row = DumpRow(entry.second.get());
        if (std::fwrite(row.data(), 1, row.size(), file) != row.size())
            return DumpFailure::row;
    }
    if (std::fputs("{ NULL, NULL, NULL, 0, 0, 0, NULL, NULL, NULL, NULL }\n};\n", file) < 0 || std::fflush(file) != 0)
        return DumpFailure::closing;
    return DumpFailure::none;
}

// A value that reads back unchanged from a set-up line without quotes.
bool PlainSetupValue(const char *value)
{
    // Rejects empty values, a leading quote, a blank at either end and any control byte or DEL.
    // Print sends such values through QuotedSetupValue instead.
    if (!*value || *value == '"' || IsBlank(*value))
        return false;
    size_t length = std::strlen(value);
    if (IsBlank(value[length - 1]))
        return false;
    for (const char *p = value; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// Wraps the value in double quotes. Newline and tab become \n and \t, a quote or backslash gets a
// backslash, and other control bytes and DEL become three octal digits: byte 1 gives \001, 0x7f
// gives \177. Bytes from 0x80 up are copied unchanged.
std::string QuotedSetupValue(const char *value)
{
    std::string out = "\"";
    for (const char *p = value; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c == 0x7f)
            AppendFormat(out, "\\%03o", c);
        else
            out += static_cast<char>(c);
    }
    out += '"';
    return out;
}

// Splits one dump row into its fields; nullopt stands for NULL. False on an open quote.
bool DumpFields(const std::string &line, std::vector<std::optional<std::string>> &fields)
{
    // Blanks, braces and commas all separate fields, so a row such as { "a", NULL, ... }, splits
    // into its values.
    auto separator = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '}' || c == ',';
    };
    size_t i = 0, n = line.size();
    // At most ten fields are read and any later text is ignored. A row with fewer fields still
    // returns true, so the caller checks the count.
    while (fields.size() < 10) {
        while (i < n && separator(line[i]))
            ++i;
        if (i >= n)
            break;
        if (line[i] == '"') {
            std::string text;
            for (++i; i < n && line[i] != '"'; ++i) {
                // A character that is not a backslash, or a backslash that is the line's last
                // character, is kept as it is.
                if (line[i] != '\\' || i + 1 >= n) {
                    text += line[i];
                    continue;
                }
                char c = line[++i];
                const char *escapes = "abtnvfr";
                // The check for c is needed because strchr also finds the terminating NUL. Without
                // it a NUL after a backslash would become byte 14. A backslash with one of abtnvfr
                // undoes AppendLiteral (for example, n gives 7 + 3 = 10, newline). Any other
                // escaped character is kept alone, so \" gives ".
                const char *found = c ? std::strchr(escapes, c) : nullptr;
                text += found ? static_cast<char>(7 + (found - escapes)) : c;
            }
            // The line ended inside a quoted field.
            if (i >= n)
                return false;
            ++i;
            fields.emplace_back(std::move(text));
        } else {
            // Unquoted words such as 0x00000000, 0 or ETSOPT_STATIC|ETSOPT_HIDDEN are kept as
            // text, and only NULL means an absent field.
            size_t start = i;
            while (i < n && !separator(line[i]))
                ++i;
            std::string word = line.substr(start, i - start);
            if (word == "NULL")
                fields.emplace_back(std::nullopt);
            else
                fields.emplace_back(std::move(word));
        }
    }
    return true;
}

int CountOccurrences(const std::string &text, const char *word)
{
    int count = 0;
    // Each search restarts one byte after the last match, so every occurrence is counted.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

} // namespace

extern "C" {

// Reads -tag value pairs from one string and stops at the first failure. Options set before the
// failure stay set. Success gives 0, a null set 1, and a null command 0 with nothing changed. A
// failure gives the current offset minus the dashes seen, at least 1 and capped at INT32_MAX. For
// example, "-a 1 -b" with b needing a value fails at offset 7 with 2 dashes, giving 5.
int etsopt_rdcmd(ETSopt_handle set, const char *command, int flags)
{
    if (!set)
        return 1;
    if (!command)
        return 0;
    return Guard(set, 1, "etsopt_rdcmd", [&]() -> int {
        size_t i = 0;
        size_t dashes = 0;
        auto position = [&]() -> int {
            size_t p = i - dashes;
            // The result is clamped to the range of int; an offset of 0 maps to 1 so a failure is
            // never reported as 0.
            return p == 0 ? 1 : (p > INT32_MAX ? INT32_MAX : static_cast<int>(p));
        };
        for (;;) {
            while (IsSpace(command[i]))
                ++i;
            if (!command[i])
                return 0;
            if (command[i] != '-') {
                SetError(set, "unexpected word in etsopt_rdcmd: '%s' (options begin with '-')", command + i);
                return position();
            }
            ++i;
            ++dashes;
            size_t start = i;
            while (command[i] && !IsSpace(command[i]))
                ++i;
            std::string tag(command + start, i - start);
            if (tag.empty()) {
                SetError(set, "missing tag after '-' in etsopt_rdcmd");
                return position();
            }
            ETSopt_node *node = Find(set, tag.c_str());
            std::string value;
            // Aliases, and booleans when the caller passes ETSOPT_BOOL_NOARG, consume no word and
            // are set to "1". Unknown tags still read a value word and leave acceptance to
            // PutFromText.
            if (node && (node->type == etsopt_alias || (node->type == etsopt_boolean && (flags & ETSOPT_BOOL_NOARG)))) {
                value = "1";
            } else {
                WordResult word = ReadWord(command, i, value);
                if (word == WordResult::end) {
                    SetError(set, "missing argument for tag '%s' in etsopt_rdcmd", tag.c_str());
                    return position();
                }
                if (word == WordResult::openQuote) {
                    SetError(set, "missing close quote");
                    return position();
                }
            }
            if (PutFromText(set, tag.c_str(), value.c_str()))
                return position();
        }
    });
}

// Sets known options from argv[1..] and reorders argv in place. Words not used come first:
// argv[0], unknown words, null entries and everything after a lone "-". The consumed words follow,
// and the result is the count of the first group. For example, prog -n 5 file with n an int
// becomes prog file -n 5 and returns 2. A failure returns minus the index of the offending tag
// word and leaves argv unchanged, since reordering happens only at the end.
int etsopt_rdargv(ETSopt_handle set, int argc, char **argv, int flags)
{
    if (!set || !argv || argc < 1)
        return 0;
    return Guard(set, -1, "etsopt_rdargv", [&]() -> int {
        std::vector<char *> kept{argv[0]};
        std::vector<char *> used;
        for (int i = 1; i < argc; ++i) {
            char *argument = argv[i];
            // A lone "-" ends option scanning. It counts as consumed, and every later word is kept
            // in order.
            if (argument && std::strcmp(argument, "-") == 0) {
                used.push_back(argument);
                for (int j = i + 1; j < argc; ++j)
                    kept.push_back(argv[j]);
                break;
            }
            // Only a word starting with '-' whose remainder names a known tag is treated as an
            // option.
            ETSopt_node *node = (argument && argument[0] == '-') ? Find(set, argument + 1) : nullptr;
            if (!node) {
                kept.push_back(argument);
                continue;
            }
            const int index = i;
            const std::string tag = argument + 1;
            // Static options are refused before any word is consumed.
            if (node->flags & ETSOPT_STATIC) {
                SetError(set, "tag '%s' cannot be set from the command line", tag.c_str());
                return -index;
            }
            used.push_back(argument);
            int result;
            // Booleans and aliases default to true and take the next word only when it is a
            // boolean word. So -v 0 sets false, while in -v file the word file is kept. With
            // ETSOPT_BOOL_NOARG booleans never take a word, but aliases still may.
            if (node->type == etsopt_boolean || node->type == etsopt_alias) {
                const char *value = "true";
                bool takesWord = !(node->type == etsopt_boolean && (flags & ETSOPT_BOOL_NOARG));
                if (takesWord && i + 1 < argc && argv[i + 1] && IsBooleanWord(argv[i + 1])) {
                    value = argv[++i];
                    used.push_back(argv[i]);
                }
                result = PutFromText(set, tag.c_str(), value);
            } else {
                if (i + 1 >= argc || !argv[i + 1]) {
                    SetError(set, "missing value for tag '%s'", tag.c_str());
                    return -index;
                }
                const char *value = argv[++i];
                used.push_back(argv[i]);
                // A list that already has text gets the word appended as one escaped item, so -I a
                // -I b gives a,b. A list that is still empty is set directly.
                if (node->type == etsopt_list && HasText(node->value))
                    result = etsopt_additem(set, tag.c_str(), value);
                else
                    result = PutFromText(set, tag.c_str(), value);
            }
            if (result)
                return -index;
        }
        // Each argv[i] went into exactly one of kept and used, and kept holds argv[0], so the two
        // together fill exactly argc slots.
        size_t at = 0;
        for (char *argument : kept)
            argv[at++] = argument;
        for (char *argument : used)
            argv[at++] = argument;
        return static_cast<int>(kept.size());
    });
}

// For an existing list option the item is checked against its choices, then appended escaped after
// a comma. For example, adding a,b to x gives x,a\,b. Any other tag is refused with 1 under
// ETSOPT_REFUSE_UNKNOWN. Otherwise a list option is added or replaced by putnode holding only this
// item. A former non-list option passes on its flags, group, help texts and spare, but not its
// alias or choices.
int etsopt_additem(ETSopt_handle set, const char *tag, const char *item)
{
    if (!set)
        return 1;
    if (!tag || !item) {
        SetError(set, "etsopt_additem needs a tag and an item");
        return 1;
    }
    return Guard(set, 1, "etsopt_additem", [&]() -> int {
        std::string escaped = EscapeItem(item);
        ETSopt_node *node = Find(set, tag);
        if (node && node->type == etsopt_list) {
            if (int checked = CheckValue(set, tag, etsopt_list, node->choices, item))
                return checked;
            std::string value = node->value ? node->value : "";
            if (!value.empty())
                value += ',';
            value += escaped;
            // The new value is copied before the old one is freed, so an allocation failure leaves
            // the option unchanged.
            char *copy = CopyToMalloc(value);
            if (!copy) {
                SetError(set, "error allocating memory in etsopt_additem: '%s'", SystemError());
                return 1;
            }
            std::free(const_cast<char *>(node->value));
            node->value = copy;
            return 0;
        }
        if (set->flags & ETSOPT_REFUSE_UNKNOWN)
            return 1;
        ETSopt_node description{};
        description.tag = tag;
        description.value = escaped.c_str();
        description.type = etsopt_list;
        if (node) {
            description.flags = node->flags;
            description.group = node->group;
            description.shorthelp = node->shorthelp;
            description.longhelp = node->longhelp;
            description.spare = node->spare;
        }
        return etsopt_putnode(set, &description, 1);
    });
}

// Builds " -tag value" for each visible, non-alias option in tree order, so the text starts with a
// space. A list yields one pair per item from SplitItems. A boolean counts as on only for exact
// "true" or "1". With ETSOPT_OUT_BOOL_WORD only the tags of true booleans appear, and with
// ETSOPT_OUT_BOOL_NUMERIC booleans get 1 or 0. Pointers are written as 0x plus at least eight hex
// digits. The caller releases the text with etsopt_freestr.
char *etsopt_mkcmd(ETSopt_handle set, int options)
{
    if (!set)
        return nullptr;
    return Guard(set, static_cast<char *>(nullptr), "etsopt_mkcmd", [&]() -> char * {
        std::string command;
        for (auto &entry : Tree(set)) {
            const ETSopt_node *node = entry.second.get();
            if (!Visible(node) || node->type == etsopt_alias)
                continue;
            const std::string word = std::string(" -") + node->tag;
            if (node->type == etsopt_list) {
                for (const std::string &item : SplitItems(node->value)) {
                    command += word;
                    AppendCommandValue(command, item);
                }
            } else if (node->type == etsopt_boolean) {
                bool on = node->value && (std::strcmp(node->value, "true") == 0 || std::strcmp(node->value, "1") == 0);
                if (options & ETSOPT_OUT_BOOL_WORD) {
                    if (on)
                        command += word;
                } else if (options & ETSOPT_OUT_BOOL_NUMERIC) {
                    command += word + (on ? " 1" : " 0");
                } else {
                    command += word;
                    AppendCommandValue(command, node->value ? node->value : "");
                }
            } else if (node->type == etsopt_pointer) {
                command += word;
                AppendFormat(command, " 0x%08lx", AddressOf(node));
            } else {
                command += word;
                AppendCommandValue(command, node->value ? node->value : "");
            }
        }
        char *text = CopyToMalloc(command);
        if (!text)
            SetError(set, "error allocating in etsopt_mkcmd: '%s'", SystemError());
        return text;
    });
}

// *vector is cleared first so every early return leaves the caller a null vector, and an empty set
// returns 0.
int etsopt_mkargv(ETSopt_handle set, char ***vector)
{
    if (!vector)
        return -1;
    *vector = nullptr;
    if (!set)
        return -1;
    if (Tree(set).empty())
        return 0;
    return Guard(set, -1, "etsopt_mkargv", [&]() -> int {
        // Word 0 stands in for the program name, so the vector can be handed to etsopt_rdargv,
        // which skips argv[0]. Each shown option then adds its tag word and its value word.
        std::vector<std::string> words{"mkargv"};
        for (auto &entry : Tree(set)) {
            const ETSopt_node *node = entry.second.get();
            // Options without a value are left out: a null address for pointers, and null or empty
            // text for the rest.
            bool hasValue = node->type == etsopt_pointer ? node->value != nullptr : HasText(node->value);
            if (!Visible(node) || !hasValue)
                continue;
            words.push_back(std::string("-") + node->tag);
            if (node->type == etsopt_pointer) {
                std::string address;
                AppendFormat(address, "0x%08lx", AddressOf(node));
                words.push_back(address);
            } else {
                words.emplace_back(node->value);
            }
        }
        // One extra zeroed slot ends the vector for etsopt_freeargv. Because calloc zeroes every
        // slot, freeing after a failed copy stops at the first slot not yet filled.
        char **argv = static_cast<char **>(std::calloc(words.size() + 1, sizeof(char *)));
        if (!argv) {
            SetError(set, "error allocating in etsopt_mkargv: '%s'", SystemError());
            return -1;
        }
        for (size_t i = 0; i < words.size(); ++i) {
            argv[i] = CopyToMalloc(words[i]);
            if (!argv[i]) {
                etsopt_freeargv(argv);
                SetError(set, "error allocating in etsopt_mkargv: '%s'", SystemError());
                return -1;
            }
        }
        *vector = argv;
        return static_cast<int>(words.size());
    });
}

void etsopt_freeargv(char **vector)
{
    if (!vector)
        return;
    // Frees entries up to the first null slot, then the vector itself.
    for (char **entry = vector; *entry; ++entry)
        std::free(*entry);
    std::free(vector);
}

char *etsopt_usage(ETSopt_handle set, int options)
{
    if (!set)
        return nullptr;
    // Makes two passes: the first collects "-tag <type>" heads of options that are not hidden
    // (secret ones are listed) and finds the longest. The second pads every head to that width.
    // For example, heads -n <int> (8) and -verbose <0|1> (14) give width 14. If the longest head
    // without its dash reaches 30 characters, each option is written as the head on one line and
    // its text on the next.
    return Guard(set, static_cast<char *>(nullptr), "etsopt_usage", [&]() -> char * {
        struct Line {
            const ETSopt_node *node;
            std::string head;
        };
        std::vector<Line> lines;
        size_t longest = 0;
        for (auto &entry : Tree(set)) {
            const ETSopt_node *node = entry.second.get();
            if (node->flags & ETSOPT_HIDDEN)
                continue;
            std::string head = std::string("-") + node->tag;
            // With ETSOPT_OUT_BOOL_WORD booleans are shown without a type hint, matching command
            // strings in which they take no value.
            if (!(node->type == etsopt_boolean && (options & ETSOPT_OUT_BOOL_WORD)))
                head += TypeSuffix(node->type);
            longest = std::max(longest, head.size() - 1);
            lines.push_back({node, std::move(head)});
        }
        const int width = static_cast<int>(longest + 1);
        std::string usage;
        for (const Line &line : lines) {
            const ETSopt_node *node = line.node;
            const char *head = line.head.c_str();
            bool help = HasText(node->shorthelp), alias = HasText(node->alias), choices = HasText(node->choices);
            // Short help is preferred over the alias expansion, and the choice list is appended to
            // either. An option with none of these shows only its head.
            if (longest < 30) {
                if (help && choices)
                    AppendFormat(usage, "%-*s %s (%s)", width, head, node->shorthelp, node->choices);
                else if (alias && !help && choices)
                    AppendFormat(usage, "%-*s Equivalent to '%s' (%s)", width, head, node->alias, node->choices);
                else if (help)
                    AppendFormat(usage, "%-*s %s", width, head, node->shorthelp);
                else if (alias)
                    AppendFormat(usage, "%-*s Equivalent to '%s'", width, head, node->alias);
                else if (choices)
                    AppendFormat(usage, "%-*s can be (%s)", width, head, node->choices);
                else
                    AppendFormat(usage, "%s", head);
                usage += '\n';
            } else {
                AppendFormat(usage, "%s\n", head);
                std::string second;
                if (help)
                    second = node->shorthelp;
                else if (alias)
                    second = std::string("Equivalent to '") + node->alias + "'";
                if (choices)
                    second += std::string(" (") + node->choices + ")";
                if (!second.empty())
                    usage += second + '\n';
            }
        }
        char *text = CopyToMalloc(usage);
        if (!text)
            SetError(set, "error allocating in etsopt_usage: '%s'", SystemError());
        return text;
    });
}

// Returns "-tag - text", using the long help, else the short help, else a fixed notice. An unknown
// tag returns null without setting a new message. The caller releases the text with
// etsopt_freestr.
char *etsopt_help(ETSopt_handle set, const char *tag)
{
    if (!set)
        return nullptr;
    if (!tag) {
        SetError(set, "etsopt_help with key == NULL not yet implemented");
        return nullptr;
    }
    return Guard(set, static_cast<char *>(nullptr), "etsopt_help", [&]() -> char * {
        const ETSopt_node *node = Find(set, tag);
        if (!node)
            return nullptr;
        const char *help = HasText(node->longhelp)    ? node->longhelp
                           : HasText(node->shorthelp) ? node->shorthelp
                                                      : "No help available";
        std::string text;
        AppendFormat(text, "-%s - %s", node->tag, help);
        char *copy = CopyToMalloc(text);
        if (!copy)
            SetError(set, "error allocating space for string: '%s'", SystemError());
        return copy;
    });
}

// Writes kept set-up comment lines, then one "tag = value" line per visible non-alias option.
// Pointers appear as bare hexadecimal without 0x. Booleans appear as 1 or 0 under
// ETSOPT_OUT_BOOL_NUMERIC. Empty values appear as "", and other values bare or quoted as
// PlainSetupValue decides: a value with a trailing space is quoted. Everything is built first and
// written with a single fwrite followed by a flush.
int etsopt_print(ETSopt_handle set, FILE *file, int options)
{
    if (!set)
        return 1;
    if (!file) {
        SetError(set, "error NULL FILE pointer in etsopt_print");
        return 1;
    }
    return Guard(set, 1, "etsopt_print", [&]() -> int {
        std::string text;
        for (const std::string &line : KeptLines(set))
            text += line + '\n';
        for (auto &entry : Tree(set)) {
            const ETSopt_node *node = entry.second.get();
            if (!Visible(node) || node->type == etsopt_alias)
                continue;
            const char *value = node->value ? node->value : "";
            if (node->type == etsopt_pointer)
                AppendFormat(text, "%s = %lx\n", node->tag, AddressOf(node));
            else if (node->type == etsopt_boolean && (options & ETSOPT_OUT_BOOL_NUMERIC))
                AppendFormat(text, "%s = %d\n", node->tag,
                             std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
            else if (!*value)
                AppendFormat(text, "%s = \"\"\n", node->tag);
            else if (PlainSetupValue(value))
                AppendFormat(text, "%s = %s\n", node->tag, value);
            else
                AppendFormat(text, "%s = %s\n", node->tag, QuotedSetupValue(value).c_str());
        }
        if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0) {
            SetError(set, "error writing in etsopt_print: '%s'", SystemError());
            return 1;
        }
        return 0;
    });
}

int etsopt_dumpfp(ETSopt_handle set, FILE *file, int options)
{
    if (!set)
        return 1;
    if (!file) {
        SetError(set, "error NULL FILE pointer in etsopt_dumpfp\n");
        return 1;
    }
    return Guard(set, 1, "etsopt_dumpfp", [&]() -> int {
        // Each failing stage gets its own message; every case returns, so the final return is
        // reached only for a value outside the enumeration.
        switch (WriteDump(set, file)) {
        case DumpFailure::none:
            return 0;
        case DumpFailure::header:
            SetError(set, "error writing to specified file in etsopt_dumpfp:\n   %s", SystemError());
            return 1;
        case DumpFailure::row:
            SetError(set, "error while writing to file in etsopt_dumpfp:\n   %s", SystemError());
            return 1;
        case DumpFailure::closing:
            SetError(set, "error writing to file in etsopt_dumpfp:\n   %s", SystemError());
            return 1;
        }
        return 1;
    });
}

int etsopt_dump(ETSopt_handle set, const char *path, int options)
{
    if (!set)
        return 1;
    if (!path) {
        SetError(set, "error opening file '(null)' in etsopt_dump:\n   %s", std::strerror(EINVAL));
        return 1;
    }
    // Opening with "w" empties an existing file before the dump is written.
    FILE *file = std::fopen(path, "w");
    if (!file) {
        SetError(set, "error opening file '%s' in etsopt_dump:\n   %s", path, SystemError());
        return 1;
    }
    // The fallback DumpFailure::row is the result if Guard does not return the body's value.
    DumpFailure failure = Guard(set, DumpFailure::row, "etsopt_dump", [&] { return WriteDump(set, file); });
    // errno is saved before fclose, which may overwrite it. The message then names the write error
    // when writing failed, and the close error only when writing succeeded.
    int savedErrno = errno;
    bool closed = std::fclose(file) == 0;
    if (failure == DumpFailure::row) {
        SetError(set, "error while writing to file '%s' in etsopt_dump:\n   %s", path, std::strerror(savedErrno));
        return 1;
    }
    if (failure != DumpFailure::none || !closed) {
        SetError(set, "error writing to file '%s' in etsopt_dump:\n   %s", path,
                 std::strerror(failure != DumpFailure::none ? savedErrno : errno));
        return 1;
    }
    return 0;
}

// Fills the given set, or a new empty one, from dump text and returns the set in every case but a
// failed allocation. Callers learn of failure only from its error text. Rows start on the line
// after the one holding "ETSopt_entry". Each non-empty line is one row, numbered from 1, and a row
// whose tag is NULL ends the reading. Rows added before a failure stay in the set.
ETSopt_handle etsopt_undumpstring(ETSopt_handle set, const char *dump)
{
    if (!set)
        set = NewEmptySet();
    if (!set)
        return nullptr;
    const char *start = dump ? std::strstr(dump, "ETSopt_entry") : nullptr;
    if (!start) {
        SetError(set, "error parsing string etsopt_undumpstring:\n   \"ETSopt_entry\" not found\n");
        return set;
    }
    Guard(set, 0, "etsopt_undumpstring", [&]() -> int {
        const char *p = start + std::strcspn(start, "\r\n"); // the header line
        int row = 0;
        while (*p) {
            p += std::strspn(p, "\r\n");
            if (!*p)
                break;
            size_t length = std::strcspn(p, "\r\n");
            std::string line(p, length);
            p += length;
            ++row;
            std::vector<std::optional<std::string>> fields;
            // Every row must give all ten fields.
            if (!DumpFields(line, fields) || fields.size() < 10) {
                SetError(set, "error while parsing dump string at line number %d", row);
                return 1;
            }
            if (!fields[0])
                return 0;
            const std::string &tag = *fields[0];
            const std::string flagText = fields[3].value_or("");
            // Flags are rebuilt from the names FlagsText writes, and each occurrence of a name
            // adds that flag's value once.
            int flags = ETSOPT_HIDDEN * CountOccurrences(flagText, "ETSOPT_HIDDEN") +
                        ETSOPT_STATIC * CountOccurrences(flagText, "ETSOPT_STATIC") +
                        ETSOPT_SECRET * CountOccurrences(flagText, "ETSOPT_SECRET");
            int type = 0;
            for (int t = 0; t < 10; ++t)
                if (fields[4] && *fields[4] == kTypeNames[t])
                    type = t + 1;
            if (!type) {
                SetError(set, "error while parsing dump string at line #%d", row);
                return 1;
            }
            int64_t group = 0;
            // A group that is absent, unreadable or outside int range becomes 0.
            if (!fields[5] || !ReadInt64(fields[5]->c_str(), &group) || group < INT32_MIN || group > INT32_MAX)
                group = 0;
            auto text = [&fields](int i) { return fields[i] ? fields[i]->c_str() : nullptr; };
            ETSopt_node node{tag.c_str(), text(1), nullptr, text(2), flags, type, static_cast<int>(group),
                             text(6),     text(7), text(8), text(9)};
            if (type == etsopt_pointer) {
                uint64_t address = 0;
                // A pointer row may hold only the address 0 or NULL, and the option is always
                // added with a null address.
                if (fields[1] && (!ReadAddress(fields[1]->c_str(), &address) || address != 0)) {
                    SetError(set, "error adding entry for '%s':\n   a pointer option can only be set to 0 from text",
                             tag.c_str());
                    return 1;
                }
                node.value = nullptr;
            }
            if (etsopt_putnode(set, &node, 1)) {
                // The inner message is copied out because SetError writes over set->error, which
                // is also one of its own arguments.
                std::string inner = set->error;
                SetError(set, "error adding entry for '%s':\n   %s", tag.c_str(), inner.c_str());
                return 1;
            }
        }
        return 0;
    });
    return set;
}

// Always returns a set when one can be allocated, and a failure is left in its error text. The
// whole file is read in 64 KiB pieces up to kMaxDumpFile (64 MiB). A file holding a NUL byte is
// refused, because etsopt_undumpstring reads a C string that would end at that byte.
ETSopt_handle etsopt_undump(const char *path)
{
    ETSopt_handle set = NewEmptySet();
    if (!set)
        return nullptr;
    FILE *file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        SetError(set, "error opening file '%s' in etsopt_undump:\n   %s", path ? path : "(null)",
                 path ? SystemError() : std::strerror(EINVAL));
        return set;
    }
    struct stat info;
    if (fstat(fileno(file), &info) != 0) {
        SetError(set, "error stat'ing file '%s' in etsopt_undump:\n   %s", path, SystemError());
        std::fclose(file);
        return set;
    }
    std::string text;
    bool ok = Guard(set, false, "etsopt_undump", [&] {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            if (text.size() + got > kMaxDumpFile) {
                SetError(set, "error allocating buffer in etsopt_undump:\n   %s", std::strerror(EFBIG));
                return false;
            }
            text.append(buffer, got);
        }
        if (std::ferror(file)) {
            SetError(set, "error reading from file '%s' in etsopt_undump:\n   %s", path, SystemError());
            return false;
        }
        return true;
    });
    std::fclose(file);
    if (!ok)
        return set;
    if (text.find('\0') != std::string::npos) {
        SetError(set, "error reading from file '%s' in etsopt_undump:\n   %s", path, "the file holds a NUL byte");
        return set;
    }
    return etsopt_undumpstring(set, text.c_str());
}

// Parses every line through etsopt_parse, including lines after a failing one. The result is the
// 1-based number of the first failing line, or 0 if none failed. A read error with no earlier
// failure reports the line after the last one read. A final line without a newline is still
// parsed, and an empty file returns 0.
int etsopt_readfp(ETSopt_handle set, FILE *file)
{
    if (!set)
        return 1;
    if (!file) {
        SetError(set, "error NULL FILE pointer in etsopt_readfp");
        return 1;
    }
    return Guard(set, 1, "etsopt_readfp", [&]() -> int {
        int lineNumber = 0;
        int firstFailure = 0;
        std::string line;
        for (;;) {
            line.clear();
            bool tooLong = false, sawAny = false;
            int c;
            while ((c = std::getc(file)) != EOF) {
                sawAny = true;
                if (c == '\n')
                    break;
                // The buffer stops growing at kMaxSetupLine + 2 characters, which keeps memory
                // bounded. It is still enough to judge the length once a trailing carriage return
                // is removed. For example, kMaxSetupLine characters plus \r pass, while one more
                // character fails.
                if (line.size() <= kMaxSetupLine + 1)
                    line += static_cast<char>(c);
                else
                    tooLong = true;
            }
            // Nothing read means end of file, so a file ending in a newline gets no extra empty
            // line.
            if (!sawAny)
                break;
            ++lineNumber;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            int result;
            if (tooLong || line.size() > kMaxSetupLine) {
                SetError(set, "line %d is longer than %zu characters in etsopt_readfp", lineNumber, kMaxSetupLine);
                result = 1;
            } else if (line.find('\0') != std::string::npos) {
                SetError(set, "line %d holds a NUL byte in etsopt_readfp", lineNumber);
                result = 1;
            } else {
                result = etsopt_parse(set, line.c_str());
            }
            if (result && !firstFailure)
                firstFailure = lineNumber;
            // EOF here means the last line had no newline.
            if (c == EOF)
                break;
        }
        if (std::ferror(file)) {
            SetError(set, "error reading in etsopt_readfp: '%s'", SystemError());
            if (!firstFailure)
                firstFailure = lineNumber + 1;
        }
        return firstFailure;
    });
}

// Returns 2 when the file cannot be opened, and otherwise etsopt_readfp's result.
int etsopt_read(ETSopt_handle set, const char *path)
{
    if (!set)
        return 1;
    FILE *file = path ? std::fopen(path, "r") : nullptr;
    if (!file) {
        SetError(set, "error opening file '%s' in etsopt_read:\n   %s", path ? path : "(null)",
                 path ? SystemError() : std::strerror(EINVAL));
        return 2;
    }
    int result = etsopt_readfp(set, file);
    std::fclose(file);
    return result;
}

} // extern "C"
