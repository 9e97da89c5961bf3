/*
 * Exercises the option-set library from end to end: the value checker for each option type,
 * building sets from tables and nodes, putting values, alias expansion, list items, copy, merge,
 * delete, reset and reading set-up lines. Each test makes a fresh set through the Set smart
 * pointer, so etsopt_free runs when the set leaves scope. Every table ends with an all-null row. A
 * result of 0 means success, the checker refuses a value with 3, and structural refusals such as
 * bad nodes or unknown tags give 1. A refusal writes its reason into the set's error buffer and
 * leaves the option as it was.
 */
#include "tests/engine/options/EtsoptTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using etsopt_test::Set;
using etsopt_test::Str;
using etsopt_test::Take;

namespace {

// ---------------------------------------------------------------------------------------
// The value checker: type x choices x value -> result and message.

struct CheckCase {
    // An etsopt type constant; 0 and 11 lie outside the known types and reach the invalid-type
    // message.
    int type;
    // Null means any value of the type is allowed; otherwise it is a comma-separated list whose
    // entries may be single values, ranges such as 1-10, or open ranges such as 5-.
    const char *choices;
    const char *value;
    // 0 when the checker accepts the value, 3 when it refuses it.
    int result;
    const char *message; // exact error text, or null when the put succeeds
};

// The rows mark the checker's edges. Integers and doubles accept surrounding spaces, but booleans
// do not ("true "). Integers take hex, but not a bare "0x" or an overflowing number. Doubles
// refuse NaN, infinities and overflow. Ranges compare numerically, so 7.5 fits 1-10. A
// multi-choice value is checked item by item, and the first bad item is named. A string with
// choices accepts the empty string.
const CheckCase kCheckCases[] = {
    {etsopt_boolean, nullptr, "TRUE", 0, nullptr},
    {etsopt_boolean, nullptr, "0", 0, nullptr},
    {etsopt_boolean, nullptr, "yes", 3, "tag 't' is a boolean and must be 'true', 'false', '1', or '0'"},
    {etsopt_boolean, nullptr, "true ", 3, "tag 't' is a boolean and must be 'true', 'false', '1', or '0'"},
    {etsopt_int, nullptr, "0x1F", 0, nullptr},
    {etsopt_int, nullptr, " 42 ", 0, nullptr},
    {etsopt_int, nullptr, "-7", 0, nullptr},
    {etsopt_int, nullptr, "12abc", 3, "tag 't' is an integer; '12abc' is not a valid value"},
    {etsopt_int, nullptr, "3.5", 3, "tag 't' is an integer; '3.5' is not a valid value"},
    {etsopt_int, nullptr, "0x", 3, "tag 't' is an integer; '0x' is not a valid value"},
    {etsopt_int, nullptr, "", 3, "tag 't' is an integer; '' is not a valid value"},
    {etsopt_int, nullptr, "99999999999999999999", 3,
     "tag 't' is an integer; '99999999999999999999' is not a valid value"},
    {etsopt_float, nullptr, "1.5e3", 0, nullptr},
    {etsopt_float, nullptr, " 72 ", 0, nullptr},
    {etsopt_float, nullptr, "1,5", 3, "tag 't' is a double; '1,5' is not a valid value"},
    {etsopt_float, nullptr, "abc", 3, "tag 't' is a double; 'abc' is not a valid value"},
    {etsopt_float, nullptr, "nan", 3, "tag 't' is a double; 'nan' is not a valid value"},
    {etsopt_float, nullptr, "-inf", 3, "tag 't' is a double; '-inf' is not a valid value"},
    {etsopt_float, nullptr, "1e999", 3, "tag 't' is a double; '1e999' is not a valid value"},
    {etsopt_single_choice, "40,128", "128", 0, nullptr},
    {etsopt_single_choice, "40,128", "56", 3,
     "The value '56' for tag 't' is not valid.\nThe set of valid values is '40,128'."},
    {etsopt_single_choice, "a,b", "a,b", 3, "tag 't' is a single-choice tag and cannot contain a comma"},
    {etsopt_single_choice, "1-10", "7.5", 0, nullptr},
    {etsopt_multi_choice, "red,green,1-10", "red,5", 0, nullptr},
    {etsopt_multi_choice, "red,green,1-10", "green,11", 3,
     "The value '11' for tag 't' is not valid.\nThe set of valid values is 'red,green,1-10'."},
    {etsopt_multi_choice, "5-", "1000", 0, nullptr},
    {etsopt_multi_choice, "5-", "4", 3, "The value '4' for tag 't' is not valid.\nThe set of valid values is '5-'."},
    {etsopt_alias, nullptr, "", 0, nullptr},
    {etsopt_alias, nullptr, "False", 3, "tag 't' is an alias and must be 'true', '1', or ''"},
    {etsopt_int, "40,128", "0x80", 0, nullptr},
    {etsopt_int, "1-100", " 50 ", 0, nullptr},
    {etsopt_int, "1-100", "101", 3, "The value '101' for tag 't' is not valid.\nThe set of valid values is '1-100'."},
    {etsopt_int, "-5,5", "-5", 0, nullptr},
    {etsopt_float, "0.5,1.0", "1", 0, nullptr},
    {etsopt_string, "x,y", "", 0, nullptr},
    {etsopt_string, "x,y", " y ", 0, nullptr},
    {etsopt_string, "x,y", "z", 3, "The value 'z' for tag 't' is not valid.\nThe set of valid values is 'x,y'."},
    {etsopt_quantity, nullptr, "12 mm", 0, nullptr},
    {11, nullptr, "1", 3, "Invalid type (11) for tag \"t\"."},
    {0, nullptr, "1", 3, "Invalid type (0) for tag \"t\"."},
};

TEST(EtsoptCheck, TypeChoicesAndValueGiveResultAndMessage)
{
    // Each case runs on its own empty set, so an earlier accepted value cannot affect the next
    // check.
    for (const CheckCase &c : kCheckCases) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " value '" + c.value + "'");
        Set set(etsopt_initialize(nullptr, 0));
        ASSERT_TRUE(set);
        // Filling the buffer first means that, on failure, an exact match proves this put wrote
        // the message rather than leaving old text.
        std::strcpy(set->error, "untouched");
        // Every node gets the expansion "-x 1", because an alias node without one is refused
        // before its value is checked. The final argument 1 to putnode allows the new tag "t" to
        // be added.
        ETSopt_node node{"t", c.value, nullptr, "-x 1", 0, c.type, 0, nullptr, nullptr, c.choices, nullptr};
        EXPECT_EQ(etsopt_putnode(set.get(), &node, 1), c.result);
        if (c.message) {
            EXPECT_STREQ(set->error, c.message);
            // A refused value must not create the tag.
            EXPECT_FALSE(etsopt_exists(set.get(), "t"));
        } else {
            // putnode stores accepted text as given, so "TRUE" and " 42 " come back unchanged;
            // etsopt_put is the call that rewrites booleans.
            EXPECT_STREQ(etsopt_getstr(set.get(), "t"), c.value);
        }
    }
}

// After a refused put the option keeps its previous text, and a later valid put still works.
TEST(EtsoptCheck, FailedPutKeepsOldValue)
{
    Set set(etsopt_initialize(nullptr, 0));
    ETSopt_node node{"q", "80", nullptr, nullptr, 0, etsopt_int, 0, nullptr, nullptr, "5-100", nullptr};
    ASSERT_EQ(etsopt_putnode(set.get(), &node, 1), 0);
    // 2 lies below the range 5-100, so the put is refused with 3 and "80" stays.
    EXPECT_EQ(etsopt_put(set.get(), "q", "2"), 3);
    EXPECT_EQ(Str(set.get(), "q"), "80");
    EXPECT_EQ(etsopt_put(set.get(), "q", "0x10"), 3); // ranges compare numbers read as decimals
    EXPECT_EQ(etsopt_put(set.get(), "q", "16"), 0);
    // 16 lies inside 5-100, and getint returns it as a number.
    EXPECT_EQ(etsopt_getint(set.get(), "q"), 16);
}

// Checks two length limits: the one on values compared with choices, and ETSOPT_ERRLEN on the
// error text.
TEST(EtsoptCheck, LongTextsAreRefusedAndNeverOverrunTheErrorText)
{
    Set set(etsopt_initialize(nullptr, 0));
    ETSopt_node node{"c", "a", nullptr, nullptr, 0, etsopt_string, 0, nullptr, nullptr, "a,b", nullptr};
    ASSERT_EQ(etsopt_putnode(set.get(), &node, 1), 0);

    // A value compared with the choices may be at most 127 characters; longer is refused, not cut.
    std::string longValue(128, 'a');
    EXPECT_EQ(etsopt_put(set.get(), "c", longValue.c_str()), 3);
    EXPECT_NE(std::strstr(set->error, "longer than 127 characters"), nullptr) << set->error;
    // The refused 128-character value leaves the earlier "a" in place.
    EXPECT_EQ(Str(set.get(), "c"), "a");

    // A message built from a huge value is cut to the buffer and stays terminated.
    ETSopt_node number{"n", "1", nullptr, nullptr, 0, etsopt_int, 0, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(etsopt_putnode(set.get(), &number, 1), 0);
    // A 5000-character value is far longer than the error buffer, so the integer message that
    // quotes it has to be cut.
    std::string huge(5000, 'z');
    EXPECT_EQ(etsopt_put(set.get(), "n", huge.c_str()), 3);
    // A length of ETSOPT_ERRLEN - 1 means the message used every byte but the last.
    EXPECT_EQ(std::strlen(set->error), size_t(ETSOPT_ERRLEN - 1));
    // The message still starts with its usual prefix; only the tail of the quoted value is lost.
    EXPECT_EQ(std::string(set->error).rfind("tag 'n' is an integer; 'zzz", 0), 0u);
}

// ---------------------------------------------------------------------------------------
// Building sets and putting values

const ETSopt_entry kTable[] = {
    {"flag", "false", nullptr, 0, etsopt_boolean, 0, "A flag", nullptr, nullptr, nullptr},
    {"level", "9", nullptr, 0, etsopt_int, 1, "A level", nullptr, nullptr, nullptr},
    {"ratio", "1.1", nullptr, 0, etsopt_float, 1, nullptr, nullptr, nullptr, nullptr},
    {"mode", "fast", nullptr, 0, etsopt_single_choice, 2, nullptr, nullptr, "fast,slow,best", nullptr},
    {"items", "", nullptr, 0, etsopt_list, 2, nullptr, nullptr, nullptr, nullptr},
    {"name", "x", nullptr, ETSOPT_HIDDEN, etsopt_string, 3, nullptr, nullptr, nullptr, "spare"},
    {"callback", "0", nullptr, 0, etsopt_pointer, 3, nullptr, nullptr, nullptr, nullptr},
    {"quick", "", "-mode best -level 3 -flag true", 0, etsopt_alias, 4, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// kTable has eight rows plus the null terminator, so count is 8. Each default text is checked and
// can be read through the getter for its type.
TEST(EtsoptSet, TableGivesTypedDefaults)
{
    Set set(etsopt_initialize(kTable, 0));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->count, 8);
    EXPECT_EQ(etsopt_getbool(set.get(), "flag"), 0);
    EXPECT_EQ(etsopt_getint(set.get(), "level"), 9);
    EXPECT_DOUBLE_EQ(etsopt_getfloat(set.get(), "ratio"), 1.1);
    // getchoice gives the index of the current value within the choices list: "fast" is entry 0 of
    // "fast,slow,best".
    EXPECT_EQ(etsopt_getchoice(set.get(), "mode"), 0);
    EXPECT_EQ(etsopt_gettype(set.get(), "mode"), etsopt_single_choice);
    EXPECT_STREQ(etsopt_getchoices(set.get(), "mode"), "fast,slow,best");
    // A pointer option whose default text is "0" holds a null address, which getstr returns as
    // null.
    EXPECT_EQ(etsopt_getstr(set.get(), "callback"), nullptr);
    // findnode gives the stored node, so members such as spare can be read directly.
    EXPECT_STREQ(etsopt_findnode(set.get(), "name")->spare, "spare");

    // Absent options and null arguments answer like absent, never fail.
    EXPECT_EQ(etsopt_getstr(set.get(), "nope"), nullptr);
    EXPECT_EQ(etsopt_getint(set.get(), "nope"), 0);
    EXPECT_EQ(etsopt_gettype(set.get(), "nope"), 0);
    // "level" is an integer option, not a choice, so there is no index to give and -1 comes back.
    EXPECT_EQ(etsopt_getchoice(set.get(), "level"), -1);
    EXPECT_EQ(etsopt_exists(nullptr, "flag"), 0);
    EXPECT_EQ(etsopt_exists(set.get(), nullptr), 0);
    EXPECT_EQ(etsopt_findnode(nullptr, nullptr), nullptr);

    // etsopt_tags returns a null-terminated array that the caller releases with etsopt_freestr.
    const char **tags = etsopt_tags(set.get());
    ASSERT_NE(tags, nullptr);
    std::vector<std::string> order;
    for (const char **t = tags; *t; ++t)
        order.push_back(*t);
    etsopt_freestr(tags);
    // Tags come back sorted by name, not in table order: "callback", the seventh row, comes first.
    EXPECT_EQ(order,
              (std::vector<std::string>{"callback", "flag", "items", "level", "mode", "name", "quick", "ratio"}));
}

// etsopt_put checks each value and stores it in a normal form for its type.
TEST(EtsoptSet, PutStoresNormalisedValues)
{
    Set set(etsopt_initialize(kTable, 0));
    // Booleans are rewritten to the words true and false, whatever spelling was given.
    EXPECT_EQ(etsopt_put(set.get(), "flag", "TRUE"), 0);
    EXPECT_EQ(Str(set.get(), "flag"), "true");
    EXPECT_EQ(etsopt_getbool(set.get(), "flag"), 1);
    EXPECT_EQ(etsopt_put(set.get(), "flag", "0"), 0);
    EXPECT_EQ(Str(set.get(), "flag"), "false");
    // An integer option holds the full unsigned 64-bit range: this hex text is accepted, and
    // getulong returns 2^64 - 1.
    EXPECT_EQ(etsopt_put(set.get(), "level", "0xFFFFFFFFFFFFFFFF"), 0);
    EXPECT_EQ(etsopt_getulong(set.get(), "level"), 0xFFFFFFFFFFFFFFFFull);
    // Negative values are accepted as well; getint reads back -3.
    EXPECT_EQ(etsopt_put(set.get(), "level", "-3"), 0);
    EXPECT_EQ(etsopt_getint(set.get(), "level"), -3);
    EXPECT_EQ(etsopt_put(set.get(), "ratio", "2.5"), 0);
    EXPECT_DOUBLE_EQ(etsopt_getfloat(set.get(), "ratio"), 2.5);
    EXPECT_EQ(etsopt_getint(set.get(), "ratio"), 0); // text after the number
    EXPECT_EQ(etsopt_put(set.get(), "mode", "best"), 0);
    EXPECT_EQ(etsopt_getchoice(set.get(), "mode"), 2);
    // "worst" is not in "fast,slow,best", so the put is refused and the index stays at 2.
    EXPECT_EQ(etsopt_put(set.get(), "mode", "worst"), 3);
    EXPECT_EQ(etsopt_getchoice(set.get(), "mode"), 2);
}

// Whether an unknown tag is added or refused depends on the set's flags, not on the call.
TEST(EtsoptSet, UnknownTagsAddedOrRefusedByTheSetFlag)
{
    Set open(etsopt_initialize(kTable, 0));
    // In an open set an unknown tag becomes a string option holding the text as given, spaces
    // included.
    EXPECT_EQ(etsopt_put(open.get(), "Misspelt", "x y"), 0);
    EXPECT_EQ(etsopt_gettype(open.get(), "Misspelt"), etsopt_string);
    EXPECT_EQ(Str(open.get(), "Misspelt"), "x y");

    Set closed(etsopt_initialize(kTable, ETSOPT_REFUSE_UNKNOWN));
    ASSERT_TRUE(closed); // the table itself may define every tag of a closed set
    std::strcpy(closed->error, "before");
    // A closed set refuses the unknown tag with 1 and writes nothing into the error buffer, as the
    // unchanged "before" shows.
    EXPECT_EQ(etsopt_put(closed.get(), "Misspelt", "x"), 1);
    EXPECT_STREQ(closed->error, "before");
    EXPECT_FALSE(etsopt_exists(closed.get(), "Misspelt"));
    EXPECT_EQ(etsopt_put(closed.get(), "level", "4"), 0); // known tags still take values
    EXPECT_EQ(etsopt_putentry(closed.get(), &kTable[0]), 1);
}

// For a pointer option, etsopt_put stores the given pointer itself rather than the text it points
// at.
TEST(EtsoptSet, PointerOptionsHoldTheCallersAddress)
{
    Set set(etsopt_initialize(kTable, 0));
    int target = 0;
    const char *address = reinterpret_cast<const char *>(&target);
    EXPECT_EQ(etsopt_put(set.get(), "callback", address), 0);
    // getstr hands back the very address that was put.
    EXPECT_EQ(etsopt_getstr(set.get(), "callback"), address);
    // getint does not read a pointer option as a number and gives 0.
    EXPECT_EQ(etsopt_getint(set.get(), "callback"), 0);
    // Reset returns the option to its default text "0", that is, to a null address.
    EXPECT_EQ(etsopt_reset(set.get()), 0);
    EXPECT_EQ(etsopt_getstr(set.get(), "callback"), nullptr);

    // A table row may give a program address as its default.
    ETSopt_entry rows[] = {{"p", "0x1000", nullptr, 0, etsopt_pointer, 0, nullptr, nullptr, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr}};
    Set withDefault(etsopt_initialize(rows, 0));
    // A default in a table row is read as an address: "0x1000" becomes the pointer value 0x1000.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(etsopt_getstr(withDefault.get(), "p")), 0x1000u);
}

// None of the text routes can put a nonzero address into a pointer option; only a direct put can.
TEST(EtsoptSet, PointerOptionsCannotBeChosenByText)
{
    int target = 0;
    const char *address = reinterpret_cast<const char *>(&target);
    struct Route {
        const char *name;
        // Each route returns 0 on success and nonzero on refusal, so the loop can check them all
        // the same way.
        int (*apply)(ETSopt_handle);
    };
    const Route routes[] = {
        {"command string", [](ETSopt_handle s) { return etsopt_rdcmd(s, "-callback 0x7fff1234", 0); }},
        {"argument vector",
         [](ETSopt_handle s) {
             char a0[] = "prog", a1[] = "-callback", a2[] = "4096";
             char *argv[] = {a0, a1, a2, nullptr};
             // etsopt_rdargv reports failure with a negative number, which is mapped here to 1.
             return etsopt_rdargv(s, 3, argv, 0) < 0 ? 1 : 0;
         }},
        {"set-up line", [](ETSopt_handle s) { return etsopt_parse(s, "callback = 12345"); }},
        {"merge of a text option",
         [](ETSopt_handle s) {
             // etsopt_init builds a set from set-up text, so the "callback" in it is a string
             // option.
             Set other(etsopt_init("callback = 99", 0));
             return etsopt_merge(s, other.get());
         }},
    };
    for (const Route &route : routes) {
        SCOPED_TRACE(route.name);
        Set set(etsopt_initialize(kTable, 0));
        // Every route starts with a real address in place, so the check can show that the address
        // survives.
        ASSERT_EQ(etsopt_put(set.get(), "callback", address), 0);
        int result = route.apply(set.get());
        const char *now = etsopt_getstr(set.get(), "callback");
        // The merge route is picked out by name because it is expected to succeed.
        if (std::strcmp(route.name, "merge of a text option") == 0) {
            // A merge replaces the pointer option by the text option; it never becomes an address.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(etsopt_gettype(set.get(), "callback"), etsopt_string);
        } else {
            EXPECT_NE(result, 0);
            EXPECT_EQ(now, address);
            // The other three routes refuse the nonzero text with this message and keep the stored
            // address.
            EXPECT_NE(std::strstr(set->error, "can only be set to 0 from text"), nullptr) << set->error;
        }
    }

    // Zero is the one address text may give: it clears the option.
    Set set(etsopt_initialize(kTable, 0));
    ASSERT_EQ(etsopt_put(set.get(), "callback", address), 0);
    EXPECT_EQ(etsopt_rdcmd(set.get(), "-callback 0", 0), 0);
    EXPECT_EQ(etsopt_getstr(set.get(), "callback"), nullptr);
    ASSERT_EQ(etsopt_put(set.get(), "callback", address), 0);
    // In a set-up line, the POINTER keyword counts as zero as well.
    EXPECT_EQ(etsopt_parse(set.get(), "callback = POINTER"), 0);
    EXPECT_EQ(etsopt_getstr(set.get(), "callback"), nullptr);
}

// An alias's expansion runs as a command string each time the alias's stored value changes.
TEST(EtsoptSet, AliasAppliesItsExpansionWhenTheValueChanges)
{
    Set set(etsopt_initialize(kTable, 0));
    // Putting "true" on "quick" runs "-mode best -level 3 -flag true" against the same set.
    EXPECT_EQ(etsopt_put(set.get(), "quick", "true"), 0);
    EXPECT_EQ(Str(set.get(), "mode"), "best");
    EXPECT_EQ(Str(set.get(), "level"), "3");
    EXPECT_EQ(Str(set.get(), "flag"), "true");
    EXPECT_EQ(Str(set.get(), "quick"), "true");

    // A second "true" finds the value unchanged and applies nothing.
    ASSERT_EQ(etsopt_put(set.get(), "level", "7"), 0);
    EXPECT_EQ(etsopt_put(set.get(), "quick", "true"), 0);
    EXPECT_EQ(Str(set.get(), "level"), "7");
    // "1" differs from the stored "true" as text, so it applies the expansion again.
    EXPECT_EQ(etsopt_put(set.get(), "quick", "1"), 0);
    EXPECT_EQ(Str(set.get(), "level"), "3");

    // Resetting returns values to their defaults; the alias's effects are not undone by it alone.
    EXPECT_EQ(etsopt_reset(set.get()), 0);
    // The alias itself is back at its default empty text.
    EXPECT_EQ(Str(set.get(), "quick"), "");
    EXPECT_EQ(Str(set.get(), "mode"), "fast");
}

// When a step of an expansion fails, the put returns 1, and the error names the alias, the
// position and the expansion text.
TEST(EtsoptSet, AliasExpansionThatFailsReportsWhere)
{
    Set set(etsopt_initialize(kTable, 0));
    // "-level 4" is valid, but "worst" is not one of the modes, so the expansion fails at its
    // second option.
    ETSopt_node bad{"bad", "", nullptr, "-level 4 -mode worst", 0, etsopt_alias, 0, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(etsopt_putnode(set.get(), &bad, 1), 0);
    EXPECT_EQ(etsopt_put(set.get(), "bad", "1"), 1);
    // The message begins with the alias name and the position of the failure within the expansion.
    EXPECT_EQ(std::string(set->error).rfind("error occured parsing alias for 'bad' at position ", 0), 0u) << set->error;
    EXPECT_NE(std::strstr(set->error, ":\n\t-level 4 -mode worst\n"), nullptr);
    EXPECT_EQ(Str(set.get(), "level"), "4"); // options set before the failure keep their values
    // The alias keeps its old empty value because its expansion did not complete.
    EXPECT_EQ(Str(set.get(), "bad"), "");
}

// Expansions that lead back to an alias already being expanded, or that nest too deep, are refused
// instead of recursing.
TEST(EtsoptSet, AliasesNamingThemselvesOrEachOtherAreRefused)
{
    struct Case {
        const char *name;
        std::vector<ETSopt_node> aliases;
        const char *start;
        const char *message;
    };
    auto alias = [](const char *tag, const char *expansion) {
        return ETSopt_node{tag, "", nullptr, expansion, 0, etsopt_alias, 0, nullptr, nullptr, nullptr, nullptr};
    };
    std::vector<ETSopt_node> chain;
    std::vector<std::string> names, expansions;
    // All strings are built before any c_str pointer is taken, because the nodes keep those
    // pointers and growing the vectors afterwards could move them.
    for (int i = 0; i < 20; ++i) {
        names.push_back("a" + std::to_string(i));
        // a0 through a18 each expand to the next alias, and a19 finally sets level to 5, giving a
        // chain of 20.
        expansions.push_back(i < 19 ? "-a" + std::to_string(i + 1) : std::string("-level 5"));
    }
    for (int i = 0; i < 20; ++i)
        chain.push_back(alias(names[i].c_str(), expansions[i].c_str()));
    // "ping" expands to "-pong", whose expansion names ping again, so the report names ping.
    // Starting at a0, the chain needs 20 nested expansions, more than the 16 allowed.
    const Case cases[] = {
        {"self", {alias("loop", "-level 2 -loop")}, "loop", "alias 'loop' names itself"},
        {"mutual", {alias("ping", "-pong"), alias("pong", "-ping")}, "ping", "alias 'ping' names itself"},
        {"too deep", chain, "a0", "nested more than 16 aliases deep"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Set set(etsopt_initialize(kTable, 0));
        for (const ETSopt_node &node : c.aliases)
            ASSERT_EQ(etsopt_putnode(set.get(), &node, 1), 0);
        // Each start is refused with 1 and its own message.
        EXPECT_EQ(etsopt_put(set.get(), c.start, "true"), 1);
        EXPECT_NE(std::strstr(set->error, c.message), nullptr) << set->error;
        // The starting alias keeps its empty value.
        EXPECT_EQ(Str(set.get(), c.start), "");
        // The set stays usable.
        EXPECT_EQ(etsopt_put(set.get(), "quick", "true"), 0);
        EXPECT_EQ(Str(set.get(), "mode"), "best");
    }

    // A chain within the limit is applied completely.
    Set set(etsopt_initialize(kTable, 0));
    // Starting at a10 uses only a10 to a19, ten nested expansions, which the limit of 16 allows.
    for (int i = 10; i < 20; ++i)
        ASSERT_EQ(etsopt_putnode(set.get(), &chain[i], 1), 0);
    EXPECT_EQ(etsopt_put(set.get(), "a10", "true"), 0);
    EXPECT_EQ(Str(set.get(), "level"), "5");
}

// etsopt_putnode checks a node's required members before it changes the set.
TEST(EtsoptSet, PutnodeRefusesIncompleteNodes)
{
    struct Case {
        ETSopt_node node;
        bool nullNode;
        const char *message;
    };
    const Case cases[] = {
        {{}, true, "node passed to etsopt_putnode was NULL"},
        {{nullptr, "1", nullptr, nullptr, 0, etsopt_int, 0, nullptr, nullptr, nullptr, nullptr},
         false,
         "node passed to etsopt_putnode had NULL in key"},
        {{"k", nullptr, nullptr, nullptr, 0, etsopt_int, 0, nullptr, nullptr, nullptr, nullptr},
         false,
         "node passed to etsopt_putnode had NULL in value"},
        {{"k", "", nullptr, nullptr, 0, etsopt_alias, 0, nullptr, nullptr, nullptr, nullptr},
         false,
         "tag 'k' is an alias but does not have an alias"},
        {{"k", "a", nullptr, nullptr, 0, etsopt_multi_choice, 0, nullptr, nullptr, "", nullptr},
         false,
         "tag 'k' is a single- or multi-choice and must have a set of valid values"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Set set(etsopt_initialize(nullptr, 0));
        // nullNode chooses a null pointer instead of the case's node.
        EXPECT_EQ(etsopt_putnode(set.get(), c.nullNode ? nullptr : &c.node, 1), 1);
        EXPECT_STREQ(set->error, c.message);
        // A refused node leaves the empty set empty.
        EXPECT_EQ(set->count, 0);
    }
    Set set(etsopt_initialize(nullptr, 0));
    ETSopt_node node{"k", "1", nullptr, nullptr, 0, etsopt_int, 0, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(etsopt_putnode(set.get(), &node, 0), 1); // without the add flag only replaces
    // With the add flag 1, the new tag "k" is created.
    EXPECT_EQ(etsopt_putnode(set.get(), &node, 1), 0);
    node.value = "2";
    // Once "k" exists, flag 0 replaces its value.
    EXPECT_EQ(etsopt_putnode(set.get(), &node, 0), 0);
    EXPECT_EQ(etsopt_getint(set.get(), "k"), 2);
    // A null set is refused with 1.
    EXPECT_EQ(etsopt_putnode(nullptr, &node, 1), 1);

    // A table with a bad row gives no set.
    ETSopt_entry rows[] = {{"c", "x", nullptr, 0, etsopt_single_choice, 0, nullptr, nullptr, "a,b", nullptr},
                           {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr}};
    // etsopt_initialize has no set in which to hold an error, so a bad row is reported on stderr
    // and the call returns null.
    testing::internal::CaptureStderr();
    EXPECT_EQ(etsopt_initialize(rows, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error adding tag c in etsopt_initialize:\n   The value 'x' for tag 'c' is not valid.\n"
              "The set of valid values is 'a,b'.\n");
}

// List options store their items joined by commas, and a comma inside an item is escaped with a
// backslash.
TEST(EtsoptSet, ListItemsSplitAtUnescapedCommas)
{
    Set set(etsopt_initialize(kTable, 0));
    // The empty default "" holds no items.
    EXPECT_EQ(etsopt_countitems(set.get(), "items"), 0);
    EXPECT_EQ(etsopt_getitem(set.get(), "items", 0), nullptr);
    // The comma inside "a,b" is escaped, so it stays one item.
    EXPECT_EQ(etsopt_additem(set.get(), "items", "a,b"), 0);
    EXPECT_EQ(etsopt_additem(set.get(), "items", "c"), 0);
    EXPECT_EQ(Str(set.get(), "items"), "a\\,b,c");
    EXPECT_EQ(etsopt_countitems(set.get(), "items"), 2);
    // getitem returns a newly allocated, unescaped copy, which Take frees.
    EXPECT_EQ(Take(etsopt_getitem(set.get(), "items", 0)), "a,b");
    EXPECT_EQ(Take(etsopt_getlastitem(set.get(), "items")), "c");
    // Indices run from 0 to count - 1; 2 and -1 fall outside that range and give null.
    EXPECT_EQ(etsopt_getitem(set.get(), "items", 2), nullptr);
    EXPECT_EQ(etsopt_getitem(set.get(), "items", -1), nullptr);

    // Strings split the same way; a leading comma gives an empty first item.
    ASSERT_EQ(etsopt_put(set.get(), "s", ",x,y"), 0);
    EXPECT_EQ(etsopt_countitems(set.get(), "s"), 3);
    EXPECT_EQ(Take(etsopt_getitem(set.get(), "s", 0)), "");
    // Options that are neither lists nor strings, and absent options, give -1.
    EXPECT_EQ(etsopt_countitems(set.get(), "level"), -1);
    EXPECT_EQ(etsopt_countitems(set.get(), "absent"), -1);

    // An item for an option of another type makes it a list.
    EXPECT_EQ(etsopt_additem(set.get(), "level", "x,y"), 0);
    EXPECT_EQ(etsopt_gettype(set.get(), "level"), etsopt_list);
    EXPECT_EQ(Str(set.get(), "level"), "x\\,y");
}

// A copy is independent of its source but keeps the set flags, node flags and defaults.
TEST(EtsoptSet, CopyMergeDeleteAndReset)
{
    Set source(etsopt_initialize(kTable, ETSOPT_REFUSE_UNKNOWN));
    ASSERT_EQ(etsopt_put(source.get(), "level", "5"), 0);
    int target = 0;
    ASSERT_EQ(etsopt_put(source.get(), "callback", reinterpret_cast<const char *>(&target)), 0);

    // The source is closed and holds a pointer value, so the copy must carry both over.
    Set copy(etsopt_copy(source.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->flags, source->flags);
    EXPECT_EQ(copy->count, source->count);
    EXPECT_EQ(Str(copy.get(), "level"), "5");
    EXPECT_EQ(etsopt_getstr(copy.get(), "callback"), reinterpret_cast<const char *>(&target));
    EXPECT_EQ(etsopt_findnode(copy.get(), "name")->flags, ETSOPT_HIDDEN);
    // Changing the copy leaves the source at "5".
    ASSERT_EQ(etsopt_put(copy.get(), "level", "6"), 0);
    EXPECT_EQ(Str(source.get(), "level"), "5");
    // The copy keeps the defaults of the source.
    EXPECT_EQ(etsopt_reset(copy.get()), 0);
    // Reset brings "level" back to the table default 9, not to the source's 5.
    EXPECT_EQ(Str(copy.get(), "level"), "9");
    EXPECT_EQ(etsopt_getstr(copy.get(), "callback"), nullptr);

    // Merging puts values into options of the same kind and adds the others.
    Set destination(etsopt_initialize(kTable, 0));
    // Tags in a set built by etsopt_init are strings. Merge puts each one into the destination's
    // option of the same name, or adds it.
    Set extra(etsopt_init("level = 4\nnewtag = hello\nquick = true", 0));
    ASSERT_TRUE(extra);
    EXPECT_EQ(etsopt_merge(destination.get(), extra.get()), 0);
    EXPECT_EQ(Str(destination.get(), "newtag"), "hello");
    // "quick = true" became a put on the destination's alias, which ran its expansion.
    EXPECT_EQ(Str(destination.get(), "mode"), "best"); // the alias was applied in the destination
    EXPECT_EQ(Str(destination.get(), "level"), "3");   // "quick" comes after "level" in tag order

    Set wrong(etsopt_init("level = many", 0));
    // "many" fails the integer check on "level", so the merge returns 3.
    EXPECT_EQ(etsopt_merge(destination.get(), wrong.get()), 3);

    EXPECT_EQ(etsopt_delete(destination.get(), "newtag"), 0);
    // A second delete finds no tag and returns 1.
    EXPECT_EQ(etsopt_delete(destination.get(), "newtag"), 1);
    // With "newtag" deleted, the eight table options remain.
    EXPECT_EQ(destination->count, 8);
}

// ---------------------------------------------------------------------------------------
// Set-up lines

TEST(EtsoptParse, SetupLinesWithQuotesAndEscapes)
{
    struct Case {
        const char *line;
        int result;
        const char *tag;   // option to look at afterwards, or null
        const char *value; // its value
        int type;
    };
    // The rows show the rules for set-up lines. Either '=' or ':' separates tag from value, and
    // spaces around both are trimmed. A double-quoted value keeps its spaces, understands C
    // escapes and ignores text after the closing quote, while an unclosed quote runs to the end. A
    // missing value gives 2 and adds nothing. '#' marks a comment only in the first column. The
    // BOOLEAN: and POINTER prefixes set the type. An escaped NUL is refused. A known option checks
    // its value, keeping "9" when "twelve" fails.
    const Case cases[] = {
        {"plain = value", 0, "plain", "value", etsopt_string},
        {"  spaced :  two words \t ", 0, "spaced", "two words", etsopt_string},
        {"quoted = \"  kept  \" trailing ignored", 0, "quoted", "  kept  ", etsopt_string},
        {"escapes = \"a\\tb\\nc\\101\\\"d\\\\e\"", 0, "escapes", "a\tb\ncA\"d\\e", etsopt_string},
        {"open = \"runs to the end", 0, "open", "runs to the end", etsopt_string},
        {"empty = \"\"", 0, "empty", "", etsopt_string},
        {"novalue =", 2, "novalue", nullptr, 0},
        {"novalue2 =   ", 2, "novalue2", nullptr, 0},
        {"on = BOOLEAN:TRUE", 0, "on", "true", etsopt_boolean},
        {"off = BOOLEAN:yes", 0, "off", "false", etsopt_boolean},
        {"where = POINTER", 0, "where", nullptr, etsopt_pointer},
        {"# a comment", 0, nullptr, nullptr, 0},
        {"   # not a comment", 1, nullptr, nullptr, 0},
        {"", 0, nullptr, nullptr, 0},
        {" \t ", 0, nullptr, nullptr, 0},
        {"noseparator", 1, nullptr, nullptr, 0},
        {" = value", 1, nullptr, nullptr, 0},
        {"nul = \"a\\000b\"", 1, "nul", nullptr, 0},
        {"level = 12", 0, "level", "12", etsopt_int},
        {"level = twelve", 3, "level", "9", etsopt_int},
        {"items = one", 0, "items", "one", etsopt_list},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Each line is parsed into a fresh set from kTable, so known tags such as level keep their
        // types.
        Set set(etsopt_initialize(kTable, 0));
        EXPECT_EQ(etsopt_parse(set.get(), c.line), c.result);
        if (c.tag) {
            EXPECT_EQ(etsopt_gettype(set.get(), c.tag), c.type);
            if (c.value) {
                EXPECT_EQ(Str(set.get(), c.tag), c.value);
            } else if (c.type == 0) {
                EXPECT_FALSE(etsopt_exists(set.get(), c.tag));
            }
        }
    }

    // Lines for a list option append items.
    Set set(etsopt_initialize(kTable, 0));
    // Each set-up line for a list option adds one item, so "b,c" stays a single item.
    EXPECT_EQ(etsopt_parse(set.get(), "items = a"), 0);
    EXPECT_EQ(etsopt_parse(set.get(), "items = b,c"), 0);
    EXPECT_EQ(etsopt_countitems(set.get(), "items"), 2);
    EXPECT_EQ(Take(etsopt_getlastitem(set.get(), "items")), "b,c");
}

// A closed set skips unknown tags with a warning on stderr and still returns 0.
// ETSOPT_KEEP_COMMENTS keeps comment lines so they can be printed.
TEST(EtsoptParse, ClosedSetsSkipUnknownTagsAndCommentsCanBeKept)
{
    Set closed(etsopt_initialize(kTable, ETSOPT_REFUSE_UNKNOWN));
    testing::internal::CaptureStderr();
    EXPECT_EQ(etsopt_parse(closed.get(), "bogus = 1"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\"bogus\" not a valid option.  Please correct your setup file.\n");
    EXPECT_FALSE(etsopt_exists(closed.get(), "bogus"));

    // Both separators and a CRLF line end are accepted here.
    Set set(etsopt_init("# first\nlevel = 3\n# second\r\nname: y", ETSOPT_KEEP_COMMENTS));
    ASSERT_TRUE(set);
    EXPECT_EQ(Str(set.get(), "level"), "3");
    EXPECT_EQ(Str(set.get(), "name"), "y");
    char *buffer = nullptr;
    size_t size = 0;
    // open_memstream, from POSIX, collects the printed text; buffer and size are valid only after
    // fclose.
    FILE *memory = open_memstream(&buffer, &size);
    ASSERT_EQ(etsopt_print(set.get(), memory, 0), 0);
    std::fclose(memory);
    // Kept comments are printed first, in their order, before the options, and the CR of the
    // second comment is gone.
    EXPECT_EQ(std::string(buffer, size), "# first\n# second\nlevel = 3\nname = y\n");
    std::free(buffer);
}

// etsopt_init refuses the whole text when one line is malformed, and reports both the parse
// message and the line on stderr.
TEST(EtsoptParse, InitRefusesBadLinesAndOverlongText)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(etsopt_init("a = 1\nbroken line\nb = 2", 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error parsing line in etsopt_init:\n   malformed line in etsopt_parse (expected 'tag = value'): "
              "'broken line'\nline: 'broken line'\n");

    // "a = " plus 2043 characters makes 2047, the longest text init accepts.
    std::string text = "a = " + std::string(2043, 'x'); // 2047 characters: read completely
    Set set(etsopt_init(text.c_str(), ETSOPT_REFUSE_UNKNOWN));
    ASSERT_TRUE(set);
    EXPECT_EQ(std::strlen(etsopt_getstr(set.get(), "a")), 2043u);
    // The set keeps the flags given to init.
    EXPECT_EQ(set->flags, ETSOPT_REFUSE_UNKNOWN);

    // One more character makes the text 2048 long, and init returns null.
    text += "x";
    testing::internal::CaptureStderr();
    EXPECT_EQ(etsopt_init(text.c_str(), 0), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than 2047 characters"), std::string::npos);
}

} // namespace
