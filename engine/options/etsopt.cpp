// Option sets: construction, checked values, typed getters, copying, merging and freeing.

#include "engine/options/EtsoptInternal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// The private part of a set, reached only through set->priv. The tree owns each node through
// NodePtr, so erasing or replacing an entry frees the node and every text it owns; the key is a
// std::string copy of the tag, separate from the node's own tag text. activeAliases is non-empty
// only while ApplyAlias runs, and serves to catch an alias whose expansion reaches itself.
struct ETSopt_private {
    std::map<std::string, etsopt_detail::NodePtr> tree; // std::string orders bytes as strcmp does
    std::vector<std::string> lines;                     // kept set-up comment lines
    std::vector<std::string> activeAliases;             // aliases being expanded, outermost first
};

namespace etsopt_detail {

// Frees a node built by PutNode, whose storage comes from calloc and whose texts come from strdup.
// The value and defvalue of a pointer option hold program addresses rather than owned texts, so
// they are left alone; this is why PutNode sets type before anything else.
void NodeDeleter::operator()(ETSopt_node *node) const noexcept
{
    if (!node)
        return;
    std::free(const_cast<char *>(node->tag));
    if (node->type != etsopt_pointer) {
        std::free(const_cast<char *>(node->value));
        std::free(const_cast<char *>(node->defvalue));
    }
    std::free(const_cast<char *>(node->alias));
    std::free(const_cast<char *>(node->shorthelp));
    std::free(const_cast<char *>(node->longhelp));
    std::free(const_cast<char *>(node->choices));
    std::free(const_cast<char *>(node->spare));
    std::free(node);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Lowering for ASCII only, independent of the C locale; bytes outside A-Z pass through unchanged.
static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (Lower(*a) != Lower(*b))
            return false;
    // The texts are equal only when both end together: "true" and "TRUE" match, but "true" and
    // "truer" do not.
    return *a == *b;
}

bool IsTrueWord(const char *value) { return value && (std::strcmp(value, "1") == 0 || EqualsNoCase(value, "true")); }

static const char *SkipSpace(const char *p)
{
    while (IsSpace(*p))
        ++p;
    return p;
}

static bool OnlySpaceLeft(const char *p) { return *SkipSpace(p) == '\0'; }

// Reads unsigned digits of one base; false when there are none or they overflow.
static bool ReadDigits(const char *&p, int base, uint64_t *value)
{
    const char *end = p + std::strlen(p);
    // std::from_chars takes neither a sign nor a "0x" prefix, and it ignores the locale. On
    // overflow it reports result_out_of_range, which fails here, so "99999999999999999999" is
    // refused rather than wrapped.
    auto [next, ec] = std::from_chars(p, end, *value, base);
    if (next == p || ec != std::errc())
        return false;
    p = next;
    return true;
}

bool ReadInteger(const char *text, bool *negative, uint64_t *magnitude)
{
    if (!text)
        return false;
    const char *start = SkipSpace(text);
    const char *p = start;
    *negative = false;
    // At most one sign is allowed, and the digits must follow it at once, since from_chars refuses
    // a blank or a second sign.
    if (*p == '+' || *p == '-')
        *negative = (*p++ == '-');
    if (!ReadDigits(p, 10, magnitude))
        return false;
    // Reading "0x1F" as decimal stops after the "0" at the "x", which triggers the hexadecimal
    // reading below and gives 31. For "12x5", the hexadecimal reading of "12" also stops at the
    // "x", so the final check for white space refuses it.
    if (*p == 'x' || *p == 'X') {
        // Written with "0x": read the whole text again as hexadecimal.
        p = start;
        if (*p == '+' || *p == '-')
            ++p;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            p += 2;
        if (!ReadDigits(p, 16, magnitude))
            return false;
    }
    // A negative magnitude may reach 2^63, so "-9223372036854775808" (INT64_MIN) is accepted. A
    // positive magnitude may use the whole uint64 range, which ReadInt64 narrows.
    if (*negative && *magnitude > (uint64_t(1) << 63))
        return false;
    return OnlySpaceLeft(p);
}

bool ReadInt64(const char *text, int64_t *value)
{
    bool negative;
    uint64_t magnitude;
    if (!ReadInteger(text, &negative, &magnitude))
        return false;
    if (negative)
        *value = static_cast<int64_t>(0 - magnitude);
    else if (magnitude > static_cast<uint64_t>(INT64_MAX))
        return false;
    else
        *value = static_cast<int64_t>(magnitude);
    return true;
}

bool ReadDouble(const char *text, double *value)
{
    if (!text)
        return false;
    const char *p = SkipSpace(text);
    // from_chars accepts a leading '-' but not a '+', so one '+' is skipped here. "+-1" must then
    // be refused, because from_chars would go on to read "-1".
    if (*p == '+') {
        ++p;
        if (*p == '-' || *p == '+')
            return false;
    }
    const char *end = p + std::strlen(p);
    // The general format reads fixed and exponent forms in the "C" form whatever the locale, but
    // not hexadecimal floats. A value outside the range of double, such as "1e400", fails with
    // result_out_of_range.
    auto [next, ec] = std::from_chars(p, end, *value, std::chars_format::general);
    if (next == p || ec != std::errc() || !std::isfinite(*value)) // "inf" and "nan" are no decimal numbers
        return false;
    return OnlySpaceLeft(next);
}

bool ReadAddress(const char *text, uint64_t *value)
{
    if (!text)
        return false;
    const char *p = SkipSpace(text);
    if (*p == '+')
        ++p;
    int base = 10;
    // The base comes from the prefix, as in C: "0x1000" is hexadecimal, "0755" is octal with the
    // leading zero skipped, and a lone "0" followed by the end or a space is decimal zero. "08"
    // takes the octal path and fails on the digit 8. No minus sign is accepted.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0' && p[1] != '\0' && !IsSpace(p[1])) {
        base = 8;
        ++p;
    }
    if (!ReadDigits(p, base, value))
        return false;
    return OnlySpaceLeft(p);
}

void SetError(ETSopt_handle set, const char *format, ...)
{
    if (!set)
        return;
    // Formatting into a local buffer first lets an argument point into set->error itself without
    // the output overlapping its input. vsnprintf always ends the message with a NUL.
    char message[ETSOPT_ERRLEN];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args); // longer messages are cut
    va_end(args);
    std::memcpy(set->error, message, sizeof message);
}

// Every caller reports a failed allocation, so an errno of 0 falls back to the text for ENOMEM.
const char *SystemError() { return std::strerror(errno ? errno : ENOMEM); }

ETSopt_node *Find(ETSopt_handle set, const char *tag)
{
    // A null tag, or a set without priv, finds nothing. The lookup builds a std::string from the
    // tag, which may throw std::bad_alloc; the public callers wrap it in Guard.
    if (!set || !tag || !set->priv)
        return nullptr;
    auto &tree = set->priv->tree;
    auto it = tree.find(tag);
    return it == tree.end() ? nullptr : it->second.get();
}

// Neither accessor checks for a null set or priv, so callers must pass a set made by NewSet.
std::map<std::string, NodePtr> &Tree(ETSopt_handle set) { return set->priv->tree; }
std::vector<std::string> &KeptLines(ETSopt_handle set) { return set->priv->lines; }

// The copy comes from malloc so that the caller can free it with etsopt_freestr.
char *CopyToMalloc(const std::string &text)
{
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// ---------------------------------------------------------------------------------------
// The value checker

static std::vector<std::string> SplitPlain(const char *text)
{
    // Splits at every comma, with no escapes, and keeps empty items: "a,,b" gives "a", "" and "b",
    // and "" gives one empty item. Choice lists use this form, unlike list values, which go
    // through SplitItems.
    std::vector<std::string> items;
    const char *p = text;
    for (;;) {
        const char *comma = std::strchr(p, ',');
        if (!comma) {
            items.emplace_back(p);
            return items;
        }
        items.emplace_back(p, comma);
        p = comma + 1;
    }
}

// A choice item with a hyphen after its first character is a range "low-high" or "low-".
static bool ParseRange(const std::string &item, double *low, double *high, bool *open)
{
    // Starting at index 1 lets a leading minus act as a sign: "-5-10" tries the hyphen at index 2
    // and yields -5 to 10. A hyphen whose left part is not a number is skipped, so "Average" and
    // "a-b" are not ranges and are compared as words. "1-" is a range open upward from 1.
    for (size_t i = 1; i < item.size(); ++i) {
        if (item[i] != '-')
            continue;
        std::string left = item.substr(0, i), right = item.substr(i + 1);
        if (!ReadDouble(left.c_str(), low))
            continue;
        if (OnlySpaceLeft(right.c_str())) {
            *open = true;
            return true;
        }
        if (ReadDouble(right.c_str(), high)) {
            *open = false;
            return true;
        }
    }
    return false;
}

static bool InRange(const std::string &item, const char *value, bool *isRange)
{
    double low, high, number;
    // isRange is reported whether or not the value reads as a number, so a value that is not a
    // number fails against a range item without being compared as a word. Both bounds are
    // inclusive: "5-100" takes 5 and 100.
    bool open;
    *isRange = ParseRange(item, &low, &high, &open);
    if (!*isRange || !ReadDouble(value, &number))
        return false;
    return number >= low && (open || number <= high);
}

static const char *const kInvalidChoice = "The value '%s' for tag '%s' is not valid.\nThe set of valid values is '%s'.";

int CheckValue(ETSopt_handle set, const char *tag, int type, const char *choices, const char *value)
{
    if (type < etsopt_boolean || type > etsopt_pointer) {
        SetError(set, "Invalid type (%d) for tag \"%s\".", type, tag);
        return 3;
    }
    // Pointer values are addresses rather than texts, so nothing about them is checked.
    if (type == etsopt_pointer)
        return 0;
    // A null value fails with 3 but leaves set->error as it was.
    if (!value)
        return 3;
    switch (type) {
    case etsopt_boolean:
        // A boolean accepts "0" and "1" exactly, and "true" or "false" in any case; Put then
        // stores the canonical "true" or "false".
        if (std::strcmp(value, "0") && std::strcmp(value, "1") && !EqualsNoCase(value, "true") &&
            !EqualsNoCase(value, "false")) {
            SetError(set, "tag '%s' is a boolean and must be 'true', 'false', '1', or '0'", tag);
            return 3;
        }
        break;
    case etsopt_int: {
        bool negative;
        uint64_t magnitude;
        // Any integer that ReadInteger takes passes here, including hexadecimal such as "0x40" and
        // magnitudes up to 2^64-1, which etsopt_getint clamps to INT64_MAX.
        if (!ReadInteger(value, &negative, &magnitude)) {
            SetError(set, "tag '%s' is an integer; '%s' is not a valid value", tag, value);
            return 3;
        }
        break;
    }
    case etsopt_float: {
        double number;
        if (!ReadDouble(value, &number)) {
            SetError(set, "tag '%s' is a double; '%s' is not a valid value", tag, value);
            return 3;
        }
        break;
    }
    case etsopt_single_choice:
        // A single-choice value may not hold a comma. It then gets the same item check as a
        // multi-choice value, so the whole value must equal one choice exactly or fall within a
        // range item.
        if (std::strchr(value, ',')) {
            SetError(set, "tag '%s' is a single-choice tag and cannot contain a comma", tag);
            return 3;
        }
        [[fallthrough]];
    case etsopt_multi_choice: {
        std::vector<std::string> valid = SplitPlain(choices ? choices : "");
        // Each item is matched as written, case-sensitively and without trimming: "Bicubic" passes
        // against "Average,Bicubic,Subsample", while "bicubic" and " Bicubic" fail.
        for (const std::string &item : SplitPlain(value)) {
            bool found = false;
            for (const std::string &choice : valid) {
                bool isRange;
                if (InRange(choice, item.c_str(), &isRange) || (!isRange && choice == item)) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                SetError(set, kInvalidChoice, item.c_str(), tag, choices ? choices : "");
                return 3;
            }
        }
        break;
    }
    case etsopt_alias:
        // An alias takes only "", "1" or "true" in any case. A true word triggers its expansion in
        // Put, while "" sets the alias without expanding it.
        if (*value && !IsTrueWord(value)) {
            SetError(set, "tag '%s' is an alias and must be 'true', '1', or ''", tag);
            return 3;
        }
        break;
    default:
        break;
    }

    // In the second stage, a value of any type other than multi-choice that has choices must equal
    // one of them, compared by what the type means, after trimming. Multi-choice values were fully
    // checked above, and an empty string always passes the choices of a string option.
    if (type == etsopt_multi_choice || !choices || !*choices)
        return 0;
    if (type == etsopt_string && !*value)
        return 0;
    const char *begin = SkipSpace(value);
    const char *end = begin + std::strlen(begin);
    while (end > begin && IsSpace(end[-1]))
        --end;
    // A value longer than kMaxChoiceValue characters after trimming is refused before any
    // comparison.
    if (static_cast<size_t>(end - begin) > kMaxChoiceValue) {
        SetError(set, "The value for tag '%s' is longer than %zu characters.\nThe set of valid values is '%s'.", tag,
                 kMaxChoiceValue, choices);
        return 3;
    }
    std::string trimmed(begin, end);
    for (const std::string &choice : SplitPlain(choices)) {
        bool isRange;
        if (InRange(choice, trimmed.c_str(), &isRange))
            return 0;
        if (isRange)
            continue;
        // Integers compare by value, so "0x10" matches the choice "16" and "-0" matches "0".
        // Values beyond int64 fall back to comparing sign and magnitude, so "18446744073709551615"
        // matches "0xFFFFFFFFFFFFFFFF".
        if (type == etsopt_int) {
            int64_t a, b;
            bool negA, negB;
            uint64_t magA, magB;
            if (ReadInt64(trimmed.c_str(), &a) && ReadInt64(choice.c_str(), &b)) {
                if (a == b)
                    return 0;
            } else if (ReadInteger(trimmed.c_str(), &negA, &magA) && ReadInteger(choice.c_str(), &negB, &magB) &&
                       negA == negB && magA == magB) {
                return 0;
            }
        } else if (type == etsopt_float) {
            double a, b;
            if (ReadDouble(trimmed.c_str(), &a) && ReadDouble(choice.c_str(), &b) && a == b)
                return 0;
        } else if (choice == trimmed) {
            return 0;
        }
    }
    SetError(set, kInvalidChoice, value, tag, choices);
    return 3;
}

// ---------------------------------------------------------------------------------------
// Nodes

static ETSopt_handle NewSet(int flags)
{
    // ETSopt_set{} value-initializes the public fields, so count and error start zeroed. If either
    // allocation fails, the function returns null and leaves nothing allocated.
    ETSopt_set *set = new (std::nothrow) ETSopt_set{};
    if (!set)
        return nullptr;
    set->priv = new (std::nothrow) ETSopt_private;
    if (!set->priv) {
        delete set;
        return nullptr;
    }
    // Callers leave ETSOPT_REFUSE_UNKNOWN out while they fill a set and add it afterwards, because
    // PutNode refuses every node once that flag is set.
    set->flags = flags;
    return set;
}

static void FreeSet(ETSopt_handle set)
{
    if (!set)
        return;
    // Deleting priv destroys the tree, whose deleter frees every node and text.
    delete set->priv;
    delete set;
}

// Adds or replaces an option. Without `keepDefault` the option's value is also its default;
// with it the node's own default is kept (copies of sets).
static int PutNode(ETSopt_handle set, const ETSopt_node *node, int add, bool keepDefault = false)
{
    if (!set)
        return 1;
    if (!node) {
        SetError(set, "node passed to etsopt_putnode was NULL");
        return 1;
    }
    if (!node->tag) {
        SetError(set, "node passed to etsopt_putnode had NULL in key");
        return 1;
    }
    const char *tag = node->tag;
    if (node->type != etsopt_pointer && !node->value) {
        SetError(set, "node passed to etsopt_putnode had NULL in value");
        return 1;
    }
    if (node->type == etsopt_alias && (!node->alias || !*node->alias)) {
        SetError(set, "tag '%s' is an alias but does not have an alias", tag);
        return 1;
    }
    if ((node->type == etsopt_single_choice || node->type == etsopt_multi_choice) &&
        (!node->choices || !*node->choices)) {
        SetError(set, "tag '%s' is a single- or multi-choice and must have a set of valid values", tag);
        return 1;
    }
    // The value is checked before the closed-set and existence checks, so a bad value reports 3
    // even where the node could not have been stored at all.
    if (CheckValue(set, tag, node->type, node->choices, node->value))
        return 3;
    auto &tree = set->priv->tree;
    auto it = tree.find(tag);
    // A closed set takes no node at all, not even a replacement for an existing tag; only Put can
    // change its values.
    if (set->flags & ETSOPT_REFUSE_UNKNOWN) {
        SetError(set, "tag '%s' cannot be added or replaced: the option set is closed", tag);
        return 1;
    }
    // With add at 0, only an existing tag may be replaced.
    if (!add && it == tree.end()) {
        SetError(set, "tag '%s' is not an option of this set", tag);
        return 1;
    }

    ETSopt_node *fresh = static_cast<ETSopt_node *>(std::calloc(1, sizeof(ETSopt_node)));
    if (!fresh) {
        SetError(set, "error allocating new node: '%s'", SystemError());
        return 1;
    }
    // From here on the NodePtr owns the partial node, so every early return frees whatever has
    // been copied into it.
    NodePtr owned(fresh);
    fresh->type = node->type; // set first so that the deleter knows what it owns
    fresh->flags = node->flags;
    fresh->group = node->group;
    bool ok = true;
    // Copies each text and records any strdup failure in ok instead of stopping, so every field is
    // tried and the check below reports the failure once.
    auto dup = [&ok](const char *text) -> const char * {
        if (!text)
            return nullptr;
        char *copy = strdup(text);
        if (!copy)
            ok = false;
        return copy;
    };
    fresh->tag = dup(node->tag);
    // A plain put makes the given value the new default. Copies pass keepDefault so that an option
    // changed from its default keeps both values. A non-pointer node without a default then takes
    // its value as the default.
    const char *defvalue = keepDefault ? node->defvalue : node->value;
    if (node->type == etsopt_pointer) {
        // A pointer option stores the address in value as given; it is neither copied nor owned.
        fresh->value = node->value;
        fresh->defvalue = defvalue;
    } else {
        fresh->value = dup(node->value);
        fresh->defvalue = dup(defvalue ? defvalue : node->value);
    }
    fresh->alias = dup(node->alias);
    fresh->shorthelp = dup(node->shorthelp);
    fresh->longhelp = dup(node->longhelp);
    fresh->choices = dup(node->choices);
    fresh->spare = dup(node->spare);
    if (!ok) {
        SetError(set, "error calling strdup in etsopt_putnode: '%s'", SystemError());
        return 1;
    }
    // Replacing assigns into the existing map entry, which frees the old node and keeps the key.
    // If node is that old node, its texts have already been copied above.
    if (it != tree.end()) {
        it->second = std::move(owned);
    } else {
        try {
            tree.emplace(fresh->tag, std::move(owned));
        } catch (...) {
            SetError(set, "error adding node for tag '%s' to tree", tag);
            return 1;
        }
    }
    // count tracks the size of the tree after every change, as it does in etsopt_delete.
    set->count = static_cast<int>(tree.size());
    return 0;
}

// Removes an alias from the chain of expansions on every way out.
struct AliasScope {
    std::vector<std::string> &active;
    // Pops even when etsopt_rdcmd throws, so a failed expansion never leaves its tag in
    // activeAliases, where a later expansion would take it for a loop.
    ~AliasScope() { active.pop_back(); }
};

static int ApplyAlias(ETSopt_handle set, const char *tag, const std::string &expansion)
{
    auto &active = set->priv->activeAliases;
    // An alias already on the chain means its expansion has led back to it, either directly or
    // through other aliases, so the expansion is refused instead of being run again.
    if (std::find(active.begin(), active.end(), tag) != active.end()) {
        SetError(set, "alias '%s' names itself through its expansion; aliases may not name themselves or each other",
                 tag);
        return 1;
    }
    // The depth limit caps chains of expansion that never repeat a name: 16 aliases may be active
    // at once, and the 17th nested alias fails.
    if (active.size() >= static_cast<size_t>(kMaxAliasDepth)) {
        SetError(set, "alias '%s' is nested more than %d aliases deep", tag, kMaxAliasDepth);
        return 1;
    }
    active.emplace_back(tag);
    int position;
    {
        AliasScope scope{active};
        // The expansion is parsed as command text under this set's ETSOPT_BOOL_NOARG setting; the
        // code treats a nonzero result as the position where parsing failed.
        position = etsopt_rdcmd(set, expansion.c_str(), set->flags & ETSOPT_BOOL_NOARG);
    }
    if (position) {
        // The inner message is copied first, because SetError overwrites set->error.
        std::string inner = set->error;
        SetError(set, "error occured parsing alias for '%s' at position %d:\n\t%s\n%s", tag, position,
                 expansion.c_str(), inner.c_str());
        return 1;
    }
    return 0;
}

static int Put(ETSopt_handle set, const char *tag, const char *value, bool fromText)
{
    if (!set)
        return 1;
    if (!tag) {
        SetError(set, "etsopt_put was called with a NULL tag");
        return 1;
    }
    ETSopt_node *node = Find(set, tag);
    // On a closed set, an unknown tag is refused with 1 and no message. Otherwise it becomes a new
    // string option whose value is also its default; a null value then fails in PutNode.
    if (!node) {
        if (set->flags & ETSOPT_REFUSE_UNKNOWN)
            return 1;
        ETSopt_node description{};
        description.tag = tag;
        description.value = value;
        description.type = etsopt_string;
        return PutNode(set, &description, 1);
    }
    if (node->type == etsopt_pointer) {
        // From text, a pointer option takes only an address of 0 written in a ReadAddress form
        // ("0", "0x0", "00"), which stores null. From code, the value pointer itself is stored
        // unchecked.
        if (fromText) {
            uint64_t address = 0;
            if (value && (!ReadAddress(value, &address) || address != 0)) {
                SetError(set, "tag '%s' holds a program address and can only be set to 0 from text", tag);
                return 3;
            }
            value = nullptr;
        }
        node->value = value;
        return 0;
    }
    // Setting the same text again returns at once and skips both the check and any alias
    // expansion. An alias already at "true" is therefore not expanded by another "true", although
    // "1" would expand it.
    if (value && node->value && std::strcmp(value, node->value) == 0)
        return 0;
    if (CheckValue(set, tag, node->type, node->choices, value))
        return 3;
    const char *stored = value;
    // Booleans are stored in canonical form: "1" and "TRUE" become "true", and "0" becomes
    // "false".
    if (node->type == etsopt_boolean) {
        stored = IsTrueWord(value) ? "true" : "false";
    } else if (node->type == etsopt_alias && IsTrueWord(value)) {
        // The expansion is copied out because the puts it runs may replace or free this node,
        // which is also why the node is looked up again afterwards. If the node is gone by then,
        // the put fails with 1.
        std::string expansion = node->alias ? node->alias : "";
        if (ApplyAlias(set, tag, expansion))
            return 1;
        node = Find(set, tag);
        if (!node)
            return 1;
        stored = "true";
    }
    // The new text is copied before the old one is freed, so a failed allocation leaves the option
    // as it was.
    char *copy = strdup(stored);
    if (!copy) {
        SetError(set, "error calling strdup in etsopt_put: '%s'", SystemError());
        return 1;
    }
    std::free(const_cast<char *>(node->value));
    node->value = copy;
    return 0;
}

int PutFromText(ETSopt_handle set, const char *tag, const char *value) { return Put(set, tag, value, true); }

std::vector<std::string> SplitItems(const char *value)
{
    std::vector<std::string> items;
    // A null or empty value has no items, where SplitPlain would give one empty item. "a," gives
    // "a" and "", and "a\,b,c" gives "a,b" and "c". A backslash before anything other than a comma
    // stays as written.
    if (!value || !*value)
        return items;
    std::string current;
    for (const char *p = value; *p; ++p) {
        if (p[0] == '\\' && p[1] == ',') {
            current += ',';
            ++p;
        } else if (*p == ',') {
            items.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    items.push_back(current);
    return items;
}

static ETSopt_node *ItemNode(ETSopt_handle set, const char *tag)
{
    ETSopt_node *node = Find(set, tag);
    // Items are read only from list and string options; every other type counts as not found.
    if (!node || (node->type != etsopt_list && node->type != etsopt_string))
        return nullptr;
    return node;
}

} // namespace etsopt_detail

using namespace etsopt_detail;

// ---------------------------------------------------------------------------------------
// Interface

extern "C" {

ETSopt_handle etsopt_initialize(const ETSopt_entry *table, int flags)
{
    // Only ETSOPT_KEEP_COMMENTS applies while the table loads; the closed flag is added after the
    // last row so that PutNode accepts the rows.
    ETSopt_handle set = NewSet(flags & ETSOPT_KEEP_COMMENTS);
    if (!set) {
        std::perror("etsopt_initialize");
        return nullptr;
    }
    for (const ETSopt_entry *row = table; row && row->tag; ++row) {
        // defvalue is null, so each row's value becomes its default.
        ETSopt_node description{row->tag,   row->value,     nullptr,       row->alias,   row->flags, row->type,
                                row->group, row->shorthelp, row->longhelp, row->choices, row->spare};
        int result = 1;
        if (row->type == etsopt_pointer) {
            uint64_t address = 0;
            // The value text of a pointer row is read as a number, and that number itself is
            // stored as the address; "0" or a null text gives a null default.
            if (row->value && !ReadAddress(row->value, &address)) {
                SetError(set, "tag '%s' has a pointer default that is not a number", row->tag);
            } else {
                description.value = reinterpret_cast<const char *>(static_cast<uintptr_t>(address));
                result = Guard(set, 1, "etsopt_initialize", [&] { return PutNode(set, &description, 1); });
            }
        } else {
            result = Guard(set, 1, "etsopt_initialize", [&] { return PutNode(set, &description, 1); });
        }
        // A row that fails prints its message to stderr and discards the whole set, so callers get
        // either every row or null.
        if (result) {
            std::fprintf(stderr, "Error adding tag %s in etsopt_initialize:\n   %s\n", row->tag, set->error);
            FreeSet(set);
            return nullptr;
        }
    }
    set->flags |= flags & ETSOPT_REFUSE_UNKNOWN;
    return set;
}

ETSopt_handle etsopt_init(const char *setup, int flags)
{
    // The whole text is limited to kMaxSetupText characters before any line is read.
    if (setup && std::strlen(setup) > kMaxSetupText) {
        std::fprintf(stderr, "Error in etsopt_init: the set-up text is longer than %zu characters\n", kMaxSetupText);
        return nullptr;
    }
    ETSopt_handle set = NewSet(flags & ETSOPT_KEEP_COMMENTS);
    if (!set) {
        std::perror("etsopt_init");
        return nullptr;
    }
    const char *p = setup ? setup : "";
    while (*p) {
        const char *newline = std::strchr(p, '\n');
        const char *end = newline ? newline : p + std::strlen(p);
        int result = Guard(set, 1, "etsopt_init", [&] {
            std::string line(p, end);
            // One trailing carriage return is dropped from each line, so CRLF text reads the same
            // as LF text.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            int r = etsopt_parse(set, line.c_str());
            if (r)
                std::fprintf(stderr, "Error parsing line in etsopt_init:\n   %s\nline: '%s'\n", set->error,
                             line.c_str());
            return r;
        });
        // Any line that etsopt_parse does not accept with 0 frees the set, and the function
        // returns null.
        if (result) {
            FreeSet(set);
            return nullptr;
        }
        // A closing newline adds no empty line, because the loop ends at the terminator.
        p = newline ? newline + 1 : end;
    }
    set->flags |= flags & ETSOPT_REFUSE_UNKNOWN;
    return set;
}

int etsopt_parse(ETSopt_handle set, const char *line)
{
    if (!set)
        return 1;
    if (!line)
        return 0;
    return Guard(set, 1, "etsopt_parse", [&]() -> int {
        // Only a '#' in the first column marks a comment; after leading blanks it is read as an
        // ordinary line.
        if (line[0] == '#') {
            if (set->flags & ETSOPT_KEEP_COMMENTS)
                set->priv->lines.emplace_back(line);
            return 0;
        }
        const char *p = line;
        while (IsBlank(*p))
            ++p;
        if (!*p)
            return 0;
        // The first '=' or ':' ends the tag, so "a:b=c" sets the tag "a" to "b=c". Blanks before
        // the separator and after it are dropped.
        const char *separator = std::strpbrk(p, "=:");
        const char *tagEnd = separator;
        while (separator && tagEnd > p && IsBlank(tagEnd[-1]))
            --tagEnd;
        if (!separator || tagEnd == p) {
            SetError(set, "malformed line in etsopt_parse (expected 'tag = value'): '%s'", line);
            return 1;
        }
        std::string tag(p, tagEnd);
        const char *v = separator + 1;
        while (IsBlank(*v))
            ++v;
        std::string value;
        // A quoted value ends at the next unescaped quote or at the end of the line, and anything
        // after the closing quote is ignored. "" gives an empty value, which an unquoted line
        // would refuse with 2.
        if (*v == '"') {
            for (++v; *v && *v != '"'; ++v) {
                if (*v != '\\') {
                    value += *v;
                    continue;
                }
                ++v;
                if (*v == '\0')
                    break;
                if (*v == 't') {
                    value += '\t';
                } else if (*v == 'n') {
                    value += '\n';
                } else if (*v >= '0' && *v <= '7') {
                    int byte = 0;
                    for (int digits = 0; digits < 3 && *v >= '0' && *v <= '7'; ++digits, ++v)
                        byte = byte * 8 + (*v - '0');
                    --v;
                    // Values are C strings, so a zero byte would cut them short; "\0" and "\400"
                    // are therefore refused.
                    if ((byte & 0xff) == 0) {
                        SetError(set, "the value of tag '%s' may not contain a NUL byte", tag.c_str());
                        return 1;
                    }
                    value += static_cast<char>(byte & 0xff);
                } else {
                    // Any other escape keeps its character: "\"" gives a quote and "\\" a
                    // backslash.
                    value += *v;
                }
                if (*v == '\0')
                    break;
            }
        } else {
            const char *end = v + std::strlen(v);
            while (end > v && IsBlank(end[-1]))
                --end;
            value.assign(v, end);
            if (value.empty()) {
                SetError(set, "tag '%s' has an empty value in etsopt_parse", tag.c_str());
                return 2;
            }
        }
        int lineType = 0;
        // Type words are matched as prefixes, even inside quotes. "BOOLEAN:true", with any case
        // after the colon, gives "true", while "BOOLEAN", "BOOLEAN:yes" and "BOOLEANX" give
        // "false". A value starting with "POINTER" sets a null address.
        if (value.compare(0, 7, "BOOLEAN") == 0) {
            lineType = etsopt_boolean;
            value =
                (value.compare(0, 8, "BOOLEAN:") == 0 && EqualsNoCase(value.c_str() + 8, "true")) ? "true" : "false";
        } else if (value.compare(0, 7, "POINTER") == 0) {
            lineType = etsopt_pointer;
        }
        const char *valueText = lineType == etsopt_pointer ? nullptr : value.c_str();
        if (ETSopt_node *node = Find(set, tag.c_str())) {
            // A list option gains the value as one more item through etsopt_additem instead of
            // being replaced.
            if (node->type == etsopt_list) {
                if (!valueText) {
                    SetError(set, "tag '%s' is a list and cannot take a pointer", tag.c_str());
                    return 3;
                }
                return etsopt_additem(set, tag.c_str(), valueText);
            }
            // A POINTER line fits only a pointer option. A BOOLEAN line on an existing option
            // simply passes the text "true" or "false" to it.
            if (!valueText && node->type != etsopt_pointer) {
                SetError(set, "tag '%s' is not a pointer option", tag.c_str());
                return 3;
            }
            return PutFromText(set, tag.c_str(), valueText);
        }
        // On a closed set, an unknown tag is reported on stderr and skipped with 0, so such a line
        // does not make etsopt_init fail.
        if (set->flags & ETSOPT_REFUSE_UNKNOWN) {
            std::fprintf(stderr, "\"%s\" not a valid option.  Please correct your setup file.\n", tag.c_str());
            return 0;
        }
        // A new tag given by BOOLEAN or POINTER gets a node of that type; any other new tag
        // becomes a string option through Put.
        if (lineType) {
            ETSopt_node description{};
            description.tag = tag.c_str();
            description.value = valueText;
            description.type = lineType;
            return PutNode(set, &description, 1);
        }
        return PutFromText(set, tag.c_str(), valueText);
    });
}

int etsopt_put(ETSopt_handle set, const char *tag, const char *value)
{
    // Values from code are stored as given, so a pointer option takes the value pointer itself as
    // its address.
    return Guard(set, 1, "etsopt_put", [&] { return Put(set, tag, value, false); });
}

int etsopt_putnode(ETSopt_handle set, const ETSopt_node *node, int add)
{
    return Guard(set, 1, "etsopt_putnode", [&] { return PutNode(set, node, add); });
}

int etsopt_putentry(ETSopt_handle set, const ETSopt_entry *entry)
{
    // A null entry still goes through etsopt_putnode so that the set receives its error message.
    if (!entry)
        return etsopt_putnode(set, nullptr, 1);
    ETSopt_node description{entry->tag,   entry->value,     nullptr,         entry->alias,   entry->flags, entry->type,
                            entry->group, entry->shorthelp, entry->longhelp, entry->choices, entry->spare};
    return etsopt_putnode(set, &description, 1);
}

int etsopt_delete(ETSopt_handle set, const char *tag)
{
    // Deleting ignores the closed flag. Erasing frees the node, so pointers for that tag obtained
    // from etsopt_getstr, etsopt_findnode or etsopt_tags are no longer valid.
    if (!Find(set, tag))
        return 1;
    set->priv->tree.erase(tag);
    set->count = static_cast<int>(set->priv->tree.size());
    return 0;
}

ETSopt_node *etsopt_findnode(ETSopt_handle set, const char *tag)
{
    // Guard catches the std::bad_alloc that building the lookup key may throw; each getter below
    // finds its node through this function.
    return Guard(set, static_cast<ETSopt_node *>(nullptr), "etsopt_findnode", [&] { return Find(set, tag); });
}

int etsopt_exists(ETSopt_handle set, const char *tag) { return etsopt_findnode(set, tag) ? 1 : 0; }

const char *etsopt_getstr(ETSopt_handle set, const char *tag)
{
    ETSopt_node *node = etsopt_findnode(set, tag);
    // Returns the set's own text, which stays valid until the option is set, replaced or deleted;
    // for a pointer option it is the stored address.
    return node ? node->value : nullptr;
}

int etsopt_getbool(ETSopt_handle set, const char *tag)
{
    ETSopt_node *node = etsopt_findnode(set, tag);
    if (!node || node->type == etsopt_pointer || !node->value)
        return 0;
    // Only "1" or lowercase "true" count as true. Put stores booleans that way, but a value stored
    // through etsopt_putnode as "TRUE" reads as 0.
    return std::strcmp(node->value, "1") == 0 || std::strcmp(node->value, "true") == 0;
}

int64_t etsopt_getint(ETSopt_handle set, const char *tag)
{
    ETSopt_node *node = etsopt_findnode(set, tag);
    bool negative;
    uint64_t magnitude;
    // A missing, pointer or unreadable value gives 0, the same result as a stored 0.
    if (!node || node->type == etsopt_pointer || !ReadInteger(node->value, &negative, &magnitude))
        return 0;
    if (negative)
        return static_cast<int64_t>(0 - magnitude);
    // Positive magnitudes past INT64_MAX clamp to it, and negatives wrap as in ReadInt64, so
    // "-0x8000000000000000" gives INT64_MIN.
    return magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(magnitude);
}

uint64_t etsopt_getulong(ETSopt_handle set, const char *tag)
{
    ETSopt_node *node = etsopt_findnode(set, tag);
    bool negative;
    uint64_t magnitude;
    if (!node || node->type == etsopt_pointer || !ReadInteger(node->value, &negative, &magnitude))
        return 0;
    // Negative texts wrap modulo 2^64, so "-1" gives 18446744073709551615.
    return negative ? 0 - magnitude : magnitude;
}

double etsopt_getfloat(ETSopt_handle set, const char *tag)
{
    ETSopt_node *node = etsopt_findnode(set, tag);
    double value;
    // Hexadecimal integers are not decimal numbers, so "0x10" gives 0.0 here.
    if (!node || node->type == etsopt_pointer || !ReadDouble(node->value, &value))
        return 0.0;
    return value;
}

int etsopt_gettype(ETSopt_handle set, const char *tag)
{
    ETSopt_node *node = etsopt_findnode(set, tag);
    // A result of 0 stands for a missing tag.
    return node ? node->type : 0;
}

const char *etsopt_getchoices(ETSopt_handle set, const char *tag)
{
    ETSopt_node *node = etsopt_findnode(set, tag);
    return node ? node->choices : nullptr;
}

int etsopt_getchoice(ETSopt_handle set, const char *tag)
{
    return Guard(set, -1, "etsopt_getchoice", [&] {
        ETSopt_node *node = Find(set, tag);
        // Compares the stored value exactly with each choice, so "Bicubic" against
        // "Average,Bicubic,Subsample" gives 1. A value accepted only through a range item gives
        // -1.
        if (!node || node->type != etsopt_single_choice || !node->choices || !node->value)
            return -1;
        std::vector<std::string> items = SplitPlain(node->choices);
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i] == node->value)
                return static_cast<int>(i);
        return -1;
    });
}

char *etsopt_getitem(ETSopt_handle set, const char *tag, int n)
{
    return Guard(set, static_cast<char *>(nullptr), "etsopt_getitem", [&]() -> char * {
        ETSopt_node *node = ItemNode(set, tag);
        if (!node || n < 0)
            return nullptr;
        std::vector<std::string> items = SplitItems(node->value);
        if (static_cast<size_t>(n) >= items.size())
            return nullptr;
        // The item comes back as a malloc copy that the caller frees with etsopt_freestr; an n
        // past the last item gives null.
        return CopyToMalloc(items[n]);
    });
}

char *etsopt_getlastitem(ETSopt_handle set, const char *tag)
{
    return Guard(set, static_cast<char *>(nullptr), "etsopt_getlastitem", [&]() -> char * {
        ETSopt_node *node = ItemNode(set, tag);
        if (!node)
            return nullptr;
        std::vector<std::string> items = SplitItems(node->value);
        // For "a," the last item is ""; an empty value has no items and gives null.
        return items.empty() ? nullptr : CopyToMalloc(items.back());
    });
}

int etsopt_countitems(ETSopt_handle set, const char *tag)
{
    return Guard(set, -1, "etsopt_countitems", [&] {
        ETSopt_node *node = ItemNode(set, tag);
        // Gives -1 for a missing tag or a wrong type, and 0 for an empty value.
        return node ? static_cast<int>(SplitItems(node->value).size()) : -1;
    });
}

const char **etsopt_tags(ETSopt_handle set)
{
    if (!set)
        return nullptr;
    auto &tree = set->priv->tree;
    // The array has one slot more than the tree size, for the closing null.
    const char **tags = static_cast<const char **>(std::malloc((tree.size() + 1) * sizeof(const char *)));
    if (!tags) {
        SetError(set, "Error growing tags list in etsopt_tags (realloc)");
        return nullptr;
    }
    size_t i = 0;
    // Tags come in strcmp order and point into the nodes. The caller frees only the array, and the
    // texts stay valid until their options are replaced or deleted.
    for (auto &entry : tree)
        tags[i++] = entry.second->tag;
    tags[i] = nullptr;
    return tags;
}

int etsopt_reset(ETSopt_handle set)
{
    if (!set)
        return 1;
    int result = 0;
    for (auto &entry : set->priv->tree) {
        ETSopt_node *node = entry.second.get();
        // A pointer option returns to its default address without any copy.
        if (node->type == etsopt_pointer) {
            node->value = node->defvalue;
            continue;
        }
        if (node->value && node->defvalue && std::strcmp(node->value, node->defvalue) == 0)
            continue;
        // A failed copy keeps the current value; the loop moves on to the next option and the
        // result becomes 1.
        char *copy = strdup(node->defvalue ? node->defvalue : "");
        if (!copy) {
            SetError(set, "error allocating in etsopt_parse: '%s'", SystemError());
            result = 1;
            continue;
        }
        std::free(const_cast<char *>(node->value));
        node->value = copy;
    }
    return result;
}

int etsopt_merge(ETSopt_handle destination, ETSopt_handle source)
{
    if (!destination || !source)
        return 1;
    // Merging a set into itself changes nothing.
    if (destination == source)
        return 0;
    return Guard(destination, 1, "etsopt_merge", [&] {
        for (auto &entry : source->priv->tree) {
            const ETSopt_node *node = entry.second.get();
            ETSopt_node *target = Find(destination, node->tag);
            int result;
            // An option present on both sides, with both or neither being pointers, is set through
            // Put, checked against the destination's type and choices; a source alias value of
            // "true" expands in the destination. Any other option, whether new or of the other
            // kind, replaces the whole node, and the source value becomes its default. The first
            // failure stops the merge, leaving earlier options already merged.
            if (target && (target->type == etsopt_pointer) == (node->type == etsopt_pointer))
                result = Put(destination, node->tag, node->value, false);
            else
                result = PutNode(destination, node, 1);
            if (result)
                return result;
        }
        return 0;
    });
}

ETSopt_handle etsopt_copy(ETSopt_handle source)
{
    if (!source)
        return nullptr;
    // The copy starts open so that PutNode can add every node, and it takes the closed flag only
    // after the last node.
    ETSopt_handle copy = NewSet(source->flags & ~ETSOPT_REFUSE_UNKNOWN);
    if (!copy) {
        SetError(source, "error allocating in etsopt_copy: '%s'", SystemError());
        return nullptr;
    }
    int result = Guard(copy, 1, "etsopt_copy", [&] {
        copy->priv->lines = source->priv->lines;
        for (auto &entry : source->priv->tree) {
            const ETSopt_node *node = entry.second.get();
            // keepDefault keeps each option's own default instead of making its current value the
            // default. Pointer options in the copy hold the same addresses as in the source.
            if (int r = PutNode(copy, node, 1, true))
                return r;
        }
        return 0;
    });
    if (result) {
        // The copy's message moves to the source, because the copy is about to be freed.
        SetError(source, "%s", copy->error);
        FreeSet(copy);
        return nullptr;
    }
    copy->flags |= source->flags & ETSOPT_REFUSE_UNKNOWN;
    return copy;
}

// A null set is ignored.
void etsopt_free(ETSopt_handle set) { FreeSet(set); }

void etsopt_freestr(void *text) { std::free(text); }

} // extern "C"

namespace etsopt_detail {

// Makes an open set with no flags, so unknown tags are added and comments are not kept.
ETSopt_handle NewEmptySet() { return NewSet(0); }

} // namespace etsopt_detail
