/*
 * Exercises the text forms of an option set: reading and making command strings and argument
 * vectors, usage listings and help, printing and reading set-up files, and C-table dumps read back
 * through undump. Most checks are round trips: text made from one set is read into a fresh set
 * built from the same kTable, and the values are compared. Captured turns anything written to a
 * FILE into a string through an in-memory stream. TempDir gives a test a private directory under
 * /tmp, removed when it goes out of scope, into which File writes test input.
 */
#include "tests/engine/options/EtsoptTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using etsopt_test::Set;
using etsopt_test::Str;
using etsopt_test::Take;

namespace {

// The rows cover each type and the ETSOPT_SECRET, ETSOPT_HIDDEN and ETSOPT_STATIC flags; "n" has
// both a short and a long help and the range 1-10.
const ETSopt_entry kTable[] = {
    {"v", "false", nullptr, 0, etsopt_boolean, 0, "Verbose", nullptr, nullptr, nullptr},
    {"n", "3", nullptr, 0, etsopt_int, 0, "Count", "How many times", "1-10", nullptr},
    {"o", "out.pdf", nullptr, 0, etsopt_string, 0, "Output", nullptr, nullptr, nullptr},
    {"k", "40", nullptr, 0, etsopt_single_choice, 0, nullptr, nullptr, "40,128", nullptr},
    {"all", "", "-v true -n 5", 0, etsopt_alias, 0, nullptr, nullptr, nullptr, nullptr},
    {"s", "", nullptr, 0, etsopt_quantity, 0, nullptr, nullptr, nullptr, nullptr},
    {"p", "0", nullptr, 0, etsopt_pointer, 0, "Callbacks", nullptr, nullptr, nullptr},
    {"secret", "", nullptr, ETSOPT_SECRET, etsopt_string, 0, "Secret", nullptr, nullptr, nullptr},
    {"hid", "x", nullptr, ETSOPT_HIDDEN, etsopt_string, 0, nullptr, nullptr, nullptr, nullptr},
    {"fixed", "1", nullptr, ETSOPT_STATIC, etsopt_int, 0, nullptr, nullptr, nullptr, nullptr},
    {"list", "", nullptr, 0, etsopt_list, 0, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// Captures what a function writes to a FILE.
template <class Write>
std::string Captured(Write write, int *result = nullptr)
{
    char *buffer = nullptr;
    size_t size = 0;
    // open_memstream is POSIX. The buffer and size it fills are complete only once the stream is
    // closed, which is why fclose comes before the copy.
    FILE *memory = open_memstream(&buffer, &size);
    int r = write(memory);
    std::fclose(memory);
    if (result)
        *result = r;
    // size does not count the stream's terminating NUL, and building from buffer and size keeps
    // embedded bytes exactly.
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
        // literal.
        char pattern[] = "/tmp/etsopt-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string File(const char *name, const std::string &content) const
    {
        std::string file = (path / name).string();
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when its path is returned. Binary mode keeps CR and NUL bytes as given.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
};

// ---------------------------------------------------------------------------------------
// Command strings

TEST(EtsoptCommand, ReadingCommandStrings)
{
    struct Case {
        const char *command;
        int flags;
        bool ok;
        const char *message; // error text when it fails, or null
        std::vector<std::pair<const char *, const char *>> values;
    };
    // The rows show how command strings are split. Single and double quotes both group words, and
    // quoted parts join with neighbouring text. A word starting with '-' is still taken as a value
    // when one is due. Unknown tags are added. ETSOPT_BOOL_NOARG lets a boolean stand without a
    // value. Options set before a failure keep their new values.
    const Case cases[] = {
        {"", 0, true, nullptr, {}},
        {"  -n 5   -o 'a b' ", 0, true, nullptr, {{"n", "5"}, {"o", "a b"}}},
        {"-o \"it's\"", 0, true, nullptr, {{"o", "it's"}}},
        {"-o a\"b c\"d", 0, true, nullptr, {{"o", "ab cd"}}},
        {"-o -n", 0, true, nullptr, {{"o", "-n"}, {"n", "3"}}},
        {"-all", 0, true, nullptr, {{"v", "true"}, {"n", "5"}, {"all", "true"}}},
        {"-v -n 2", ETSOPT_BOOL_NOARG, true, nullptr, {{"v", "true"}, {"n", "2"}}},
        {"-unknown x", 0, true, nullptr, {{"unknown", "x"}}},
        {"-n", 0, false, "missing argument for tag 'n' in etsopt_rdcmd", {}},
        {"-n 4 -o 'abc", 0, false, "missing close quote", {{"n", "4"}}},
        {"-n 5 stray", 0, false, "unexpected word in etsopt_rdcmd: 'stray' (options begin with '-')", {{"n", "5"}}},
        {"stray", 0, false, "unexpected word in etsopt_rdcmd: 'stray' (options begin with '-')", {}},
        {"-v -n 2", 0, false, "tag 'v' is a boolean and must be 'true', 'false', '1', or '0'", {{"n", "3"}}},
        {"-k 64", 0, false, "The value '64' for tag 'k' is not valid.\nThe set of valid values is '40,128'.", {}},
        {"- 1", 0, false, "missing tag after '-' in etsopt_rdcmd", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        Set set(etsopt_initialize(kTable, 0));
        // etsopt_rdcmd returns 0 on success and a positive position on failure.
        int position = etsopt_rdcmd(set.get(), c.command, c.flags);
        if (c.ok) {
            EXPECT_EQ(position, 0) << set->error;
        } else {
            // Without ETSOPT_BOOL_NOARG, "-v -n 2" makes "-n" the value of v, which fails the
            // boolean check before n is reached, so n stays 3.
            EXPECT_GT(position, 0);
            EXPECT_STREQ(set->error, c.message);
        }
        for (auto &[tag, value] : c.values)
            EXPECT_EQ(Str(set.get(), tag), value) << tag;
    }
}

// etsopt_mkcmd writes the options in tag order, each preceded by a space, and leaves out the
// secret, hidden and alias options and an empty list.
TEST(EtsoptCommand, MakingCommandStrings)
{
    Set set(etsopt_initialize(kTable, 0));
    ASSERT_EQ(etsopt_put(set.get(), "secret", "hunter2"), 0);
    // A null pointer is written as 0x00000000 and the empty quantity as "".
    EXPECT_EQ(Take(etsopt_mkcmd(set.get(), 0)), " -fixed 1 -k 40 -n 3 -o out.pdf -p 0x00000000 -s \"\" -v false");
    // ETSOPT_OUT_BOOL_NUMERIC writes booleans as 0 or 1.
    EXPECT_EQ(Take(etsopt_mkcmd(set.get(), ETSOPT_OUT_BOOL_NUMERIC)),
              " -fixed 1 -k 40 -n 3 -o out.pdf -p 0x00000000 -s \"\" -v 0");
    // ETSOPT_OUT_BOOL_WORD writes a true boolean as the bare tag and leaves out a false one, so
    // "-v false" disappears.
    EXPECT_EQ(Take(etsopt_mkcmd(set.get(), ETSOPT_OUT_BOOL_WORD)),
              " -fixed 1 -k 40 -n 3 -o out.pdf -p 0x00000000 -s \"\"");

    ASSERT_EQ(etsopt_put(set.get(), "v", "1"), 0);
    ASSERT_EQ(etsopt_put(set.get(), "o", "my file.pdf"), 0);
    ASSERT_EQ(etsopt_put(set.get(), "s", "say \"hi\""), 0);
    ASSERT_EQ(etsopt_additem(set.get(), "list", "a b"), 0);
    ASSERT_EQ(etsopt_additem(set.get(), "list", "c"), 0);
    // Values with spaces are double-quoted, a value containing double quotes is single-quoted, and
    // each list item becomes its own "-list" option.
    std::string command = Take(etsopt_mkcmd(set.get(), ETSOPT_OUT_BOOL_WORD));
    EXPECT_EQ(command,
              " -fixed 1 -k 40 -list \"a b\" -list c -n 3 -o \"my file.pdf\" -p 0x00000000 -s 'say \"hi\"' -v");

    // The command string reads back into the same values (list items arrive one by one).
    Set back(etsopt_initialize(kTable, 0));
    // The bare "-v" reads back only with ETSOPT_BOOL_NOARG.
    EXPECT_EQ(etsopt_rdcmd(back.get(), command.c_str(), ETSOPT_BOOL_NOARG), 0) << back->error;
    for (const char *tag : {"fixed", "k", "n", "o", "s", "v"})
        EXPECT_EQ(Str(back.get(), tag), Str(set.get(), tag)) << tag;
}

// ---------------------------------------------------------------------------------------
// Argument vectors

TEST(EtsoptArgv, ReadingArgumentVectors)
{
    struct Case {
        std::vector<std::string> args;
        int flags;
        int result;
        std::vector<std::string> front; // the arguments moved to the front, when it succeeds
        std::vector<std::pair<const char *, const char *>> values;
        const char *message;
    };
    // On success the result is how many arguments remain, moved to the front with the program name
    // first. On failure it is minus the index of the offending argument: -3 for "-all" at index 3.
    // A lone "-" ends option reading and is dropped. Unknown options stay, with their values, as
    // plain arguments. Static options cannot be set from a vector.
    const Case cases[] = {
        {{"prog", "a.pdf", "-v", "-n", "7", "b.pdf"},
         0,
         3,
         {"prog", "a.pdf", "b.pdf"},
         {{"v", "true"}, {"n", "7"}},
         nullptr},
        {{"prog", "-v", "0", "-all", "FALSE"},
         0,
         -3,
         {},
         {{"v", "false"}},
         "tag 'all' is an alias and must be 'true', '1', or ''"},
        {{"prog", "-v", "1", "x"}, ETSOPT_BOOL_NOARG, 3, {"prog", "1", "x"}, {{"v", "true"}}, nullptr},
        {{"prog", "-n", "2", "-", "-v", "-o"}, 0, 3, {"prog", "-v", "-o"}, {{"n", "2"}, {"v", "false"}}, nullptr},
        {{"prog", "-nope", "5", "-o", "x y"}, 0, 3, {"prog", "-nope", "5"}, {{"o", "x y"}}, nullptr},
        {{"prog", "-n"}, 0, -1, {}, {}, "missing value for tag 'n'"},
        {{"prog", "-o", "x", "-fixed", "2"},
         0,
         -3,
         {},
         {{"o", "x"}, {"fixed", "1"}},
         "tag 'fixed' cannot be set from the command line"},
        {{"prog", "-n", "11"},
         0,
         -1,
         {},
         {},
         "The value '11' for tag 'n' is not valid.\nThe set of valid values is '1-10'."},
        {{"prog", "-list", "a", "-list", "b,c"}, 0, 1, {"prog"}, {{"list", "a,b\\,c"}}, nullptr},
    };
    for (const Case &c : cases) {
        // Each trace uses the first argument after the program name.
        SCOPED_TRACE(c.args[1]);
        Set set(etsopt_initialize(kTable, 0));
        std::vector<std::string> storage = c.args;
        // The vector points into storage, a copy, so etsopt_rdargv can reorder it without changing
        // the case.
        std::vector<char *> argv;
        for (std::string &arg : storage)
            argv.push_back(arg.data());
        // The vector ends with a null, as argv does; the null is not counted in the size passed
        // in.
        argv.push_back(nullptr);
        int result = etsopt_rdargv(set.get(), static_cast<int>(c.args.size()), argv.data(), c.flags);
        EXPECT_EQ(result, c.result);
        if (c.message) {
            EXPECT_STREQ(set->error, c.message);
        }
        for (size_t i = 0; i < c.front.size(); ++i)
            EXPECT_STREQ(argv[i], c.front[i].c_str()) << i;
        if (result > 0) {
            // Every argument is still in the vector, only reordered.
            std::vector<std::string> all(argv.begin(), argv.end() - 1), sortedIn = c.args;
            std::sort(all.begin(), all.end());
            std::sort(sortedIn.begin(), sortedIn.end());
            EXPECT_EQ(all, sortedIn);
        }
        for (auto &[tag, value] : c.values)
            EXPECT_EQ(Str(set.get(), tag), value) << tag;
    }
}

// etsopt_mkargv builds a null-terminated vector, with the program name "mkargv" first, that
// etsopt_rdargv can read back.
TEST(EtsoptArgv, MadeVectorReadsBack)
{
    Set set(etsopt_initialize(kTable, 0));
    ASSERT_EQ(etsopt_put(set.get(), "secret", "hunter2"), 0);
    ASSERT_EQ(etsopt_put(set.get(), "o", "my file.pdf"), 0);
    char **vector = nullptr;
    int count = etsopt_mkargv(set.get(), &vector);
    // 11 words: the program name and five tag-value pairs. The secret, hidden and alias options,
    // the null pointer, the empty quantity and the empty list are left out.
    ASSERT_EQ(count, 11);
    std::vector<std::string> words(vector, vector + count);
    EXPECT_EQ(vector[count], nullptr);
    EXPECT_EQ(words, (std::vector<std::string>{"mkargv", "-fixed", "1", "-k", "40", "-n", "3", "-o", "my file.pdf",
                                               "-v", "false"}));

    Set back(etsopt_initialize(kTable, 0));
    ASSERT_EQ(etsopt_put(back.get(), "v", "true"), 0);
    std::vector<char *> argv(vector, vector + count);
    argv.erase(argv.begin() + 1, argv.begin() + 3); // "-fixed" may not come from a vector
    // Only the program name remains, so 1 comes back.
    EXPECT_EQ(etsopt_rdargv(back.get(), static_cast<int>(argv.size()), argv.data(), 0), 1);
    EXPECT_EQ(Str(back.get(), "o"), "my file.pdf");
    // The vector's "-v false" replaces the true that was put before.
    EXPECT_EQ(Str(back.get(), "v"), "false");
    etsopt_freeargv(vector);

    Set empty(etsopt_initialize(nullptr, 0));
    // vector starts out non-null, so the check shows mkargv writing null for an empty set.
    vector = reinterpret_cast<char **>(&count);
    EXPECT_EQ(etsopt_mkargv(empty.get(), &vector), 0);
    EXPECT_EQ(vector, nullptr);

    // A pointer option with an address is written as text, so the vector frees cleanly.
    int target = 0;
    ASSERT_EQ(etsopt_put(set.get(), "p", reinterpret_cast<const char *>(&target)), 0);
    count = etsopt_mkargv(set.get(), &vector);
    // The address adds two words, "-p" and its hex text, giving 13; they come after "-o" and its
    // value in tag order.
    ASSERT_EQ(count, 13);
    EXPECT_EQ(std::string(vector[9]), "-p");
    // The text is the address written in hex.
    EXPECT_EQ(std::strtoull(vector[10], nullptr, 16), reinterpret_cast<uintptr_t>(&target));
    etsopt_freeargv(vector);
}

// ---------------------------------------------------------------------------------------
// Usage listing and help

TEST(EtsoptUsage, OneLineListing)
{
    // Usage lists each option on one line in tag order. The tag and its type are padded to a
    // 17-character column, followed by the short help and any choices in parentheses. Aliases show
    // their expansion, and only the hidden option is left out.
    Set set(etsopt_initialize(kTable, 0));
    EXPECT_EQ(Take(etsopt_usage(set.get(), 0)), "-all             Equivalent to '-v true -n 5'\n"
                                                "-fixed <int>\n"
                                                "-k <single>      can be (40,128)\n"
                                                "-list\n"
                                                "-n <int>         Count (1-10)\n"
                                                "-o <string>      Output\n"
                                                "-p<pointer>      Callbacks\n"
                                                "-s\n"
                                                "-secret <string> Secret\n"
                                                "-v <0|1>         Verbose\n");
    std::string words = Take(etsopt_usage(set.get(), ETSOPT_OUT_BOOL_WORD));
    // With ETSOPT_OUT_BOOL_WORD, a boolean is listed without a type.
    EXPECT_NE(words.find("\n-v               Verbose\n"), std::string::npos) << words;
}

TEST(EtsoptUsage, TwoLineListingForLongTags)
{
    const ETSopt_entry rows[] = {
        {"AVeryLongOptionNameIndeed", "1.0", nullptr, 0, etsopt_float, 0, "Short", nullptr, "0-5", nullptr},
        {"go", "", "-z x", 0, etsopt_alias, 0, nullptr, nullptr, nullptr, nullptr},
        {"pick", "a", nullptr, 0, etsopt_single_choice, 0, nullptr, nullptr, "a,b", nullptr},
        {"z", "", nullptr, 0, etsopt_string, 0, nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
    };
    Set set(etsopt_initialize(rows, 0));
    // A tag too long for the column is printed with its help on a second line. "-pick" has no
    // short help, so its second line holds only the choices.
    EXPECT_EQ(Take(etsopt_usage(set.get(), 0)), "-AVeryLongOptionNameIndeed <float>\n"
                                                "Short (0-5)\n"
                                                "-go\n"
                                                "Equivalent to '-z x'\n"
                                                "-pick <single>\n"
                                                " (a,b)\n"
                                                "-z <string>\n");
}

// etsopt_help prefers the long help, falls back to the short help and then to a fixed text, and
// gives null for an absent tag or a null key.
TEST(EtsoptUsage, HelpForOneTag)
{
    Set set(etsopt_initialize(kTable, 0));
    EXPECT_EQ(Take(etsopt_help(set.get(), "n")), "-n - How many times");
    EXPECT_EQ(Take(etsopt_help(set.get(), "v")), "-v - Verbose");
    EXPECT_EQ(Take(etsopt_help(set.get(), "k")), "-k - No help available");
    EXPECT_EQ(etsopt_help(set.get(), "absent"), nullptr);
    EXPECT_EQ(etsopt_help(set.get(), nullptr), nullptr);
    EXPECT_STREQ(set->error, "etsopt_help with key == NULL not yet implemented");
}

// ---------------------------------------------------------------------------------------
// Printing and set-up files

TEST(EtsoptPrint, ListingReadsBackAsSetupLines)
{
    // etsopt_print writes one "tag = value" line per option in tag order, leaving out the secret,
    // hidden and alias options.
    Set set(etsopt_initialize(kTable, 0));
    ASSERT_EQ(etsopt_put(set.get(), "secret", "hunter2"), 0);
    // The embedded newline checks that a value cannot turn into a separate set-up line.
    ASSERT_EQ(etsopt_put(set.get(), "o", "line one\nsmuggled = 1"), 0);
    ASSERT_EQ(etsopt_put(set.get(), "s", "\"quoted\" \\ "), 0);
    ASSERT_EQ(etsopt_put(set.get(), "v", "true"), 0);
    int result = -1;
    std::string listing = Captured([&](FILE *f) { return etsopt_print(set.get(), f, 0); }, &result);
    EXPECT_EQ(result, 0);
    // Values that need it are double-quoted with C escapes, so the newline becomes \n inside the
    // quotes. The null pointer prints as 0 and the empty list as "".
    EXPECT_EQ(listing, "fixed = 1\n"
                       "k = 40\n"
                       "list = \"\"\n"
                       "n = 3\n"
                       "o = \"line one\\nsmuggled = 1\"\n"
                       "p = 0\n"
                       "s = \"\\\"quoted\\\" \\\\ \"\n"
                       "v = true\n");
    std::string numeric = Captured([&](FILE *f) { return etsopt_print(set.get(), f, ETSOPT_OUT_BOOL_NUMERIC); });
    // The last seven characters hold the final line; numeric output gives v = 1.
    EXPECT_EQ(numeric.substr(numeric.size() - 7), "\nv = 1\n");

    TempDir dir;
    std::string path = dir.File("setup.txt", listing);
    Set back(etsopt_initialize(kTable, 0));
    // The printed listing reads back through etsopt_read, including the static "fixed".
    EXPECT_EQ(etsopt_read(back.get(), path.c_str()), 0) << back->error;
    for (const char *tag : {"fixed", "k", "n", "o", "s", "v"})
        EXPECT_EQ(Str(back.get(), tag), Str(set.get(), tag)) << tag;
    // The escaped newline kept "smuggled = 1" inside o's value.
    EXPECT_FALSE(etsopt_exists(back.get(), "smuggled"));
    EXPECT_EQ(Str(back.get(), "list"), "");
}

// etsopt_read reads a set-up file line by line and carries on past a bad line.
TEST(EtsoptPrint, ReadingSetupFiles)
{
    TempDir dir;
    struct Case {
        const char *name;
        std::string content;
        int result;
        std::vector<std::pair<const char *, const char *>> values;
    };
    // In each case the result is the number of the first refused line, and later lines are still
    // read. A line of 2047 characters before its newline is refused whole, while a line of 2046 is
    // read.
    const Case cases[] = {
        {"third line malformed", "n = 4\no = x\nbroken\r\nk = 128\n", 3, {{"n", "4"}, {"o", "x"}, {"k", "128"}}},
        {"crlf and no final newline", "o = a b\r\n\r\nn = 6", 0, {{"o", "a b"}, {"n", "6"}}},
        {"empty value", "n = 4\no =\n", 2, {{"n", "4"}, {"o", "out.pdf"}}},
        {"overlong line refused, not cut",
         "o = " + std::string(2043, 'y') + "\nn = 9\n",
         1,
         {{"o", "out.pdf"}, {"n", "9"}}},
        {"longest line read", "o = " + std::string(2042, 'y') + "\n", 0, {}},
        {"nul byte", std::string("o = a\0b\nn = 2\n", 14), 1, {{"o", "out.pdf"}, {"n", "2"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Set set(etsopt_initialize(kTable, 0));
        std::string path = dir.File("f.txt", c.content);
        EXPECT_EQ(etsopt_read(set.get(), path.c_str()), c.result) << set->error;
        for (auto &[tag, value] : c.values)
            EXPECT_EQ(Str(set.get(), tag), value) << tag;
    }
    Set set(etsopt_initialize(kTable, 0));
    // A file that cannot be opened gives 2 and an "error opening file" message.
    EXPECT_EQ(etsopt_read(set.get(), (dir.path / "missing").c_str()), 2);
    EXPECT_NE(std::strstr(set->error, "error opening file"), nullptr);
}

// ---------------------------------------------------------------------------------------
// Dumps

TEST(EtsoptDump, RoundTripKeepsEveryMember)
{
    // The node uses quotes, backslashes and control characters, two flags and a group, so every
    // member must survive the dump.
    Set set(etsopt_initialize(kTable, 0));
    ETSopt_node odd{"odd",
                    "q\"u'o\\te\t\ttab\nnl\r\a\b\v\f end\\",
                    nullptr,
                    "-v true",
                    ETSOPT_STATIC | ETSOPT_HIDDEN,
                    etsopt_string,
                    7,
                    "short \"help\"",
                    "long\nhelp",
                    nullptr,
                    "spare,text"};
    ASSERT_EQ(etsopt_putnode(set.get(), &odd, 1), 0);
    ASSERT_EQ(etsopt_put(set.get(), "n", "8"), 0);
    // etsopt_dumpfp writes the set as C source for an ETSopt_entry array.
    std::string dump = Captured([&](FILE *f) { return etsopt_dumpfp(set.get(), f, 0); });

    EXPECT_EQ(dump.rfind("ETSopt_entry optdata[]={\n", 0), 0u);
    EXPECT_NE(dump.find("\n{ \"k\", \"40\", NULL, 0, etsopt_single_choice, 0, NULL, NULL, \"40,128\", NULL },\n"),
              std::string::npos);
    // A pointer is written as a bare hex number, not as a string.
    EXPECT_NE(dump.find("\n{ \"p\", 0x00000000, NULL, 0, etsopt_pointer, 0, \"Callbacks\", NULL, NULL, NULL },\n"),
              std::string::npos);
    EXPECT_NE(dump.find("ETSOPT_STATIC|ETSOPT_HIDDEN, etsopt_string, 7,"), std::string::npos);
    // The last 58 characters are exactly the all-null closing row and "};", with their newlines.
    EXPECT_EQ(dump.substr(dump.size() - 58), "\n{ NULL, NULL, NULL, 0, 0, 0, NULL, NULL, NULL, NULL }\n};\n");

    // etsopt_undumpstring with a null set builds a new set from the dump text.
    Set back(etsopt_undumpstring(nullptr, dump.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->count, set->count) << back->error;
    const char **tags = etsopt_tags(set.get());
    for (const char **tag = tags; *tag; ++tag) {
        SCOPED_TRACE(*tag);
        const ETSopt_node *a = etsopt_findnode(set.get(), *tag);
        const ETSopt_node *b = etsopt_findnode(back.get(), *tag);
        ASSERT_NE(b, nullptr);
        auto same = [](const char *x, const char *y) { return (!x && !y) || (x && y && std::strcmp(x, y) == 0); };
        EXPECT_EQ(b->type, a->type);
        EXPECT_EQ(b->flags, a->flags);
        EXPECT_EQ(b->group, a->group);
        // A pointer's value is an address rather than text, so it is left out of the string
        // comparison.
        if (a->type != etsopt_pointer) {
            EXPECT_TRUE(same(a->value, b->value)) << (b->value ? b->value : "NULL");
        }
        for (auto member : {&ETSopt_node::alias, &ETSopt_node::shorthelp, &ETSopt_node::longhelp, &ETSopt_node::choices,
                            &ETSopt_node::spare})
            EXPECT_TRUE(same(a->*member, b->*member));
    }
    etsopt_freestr(tags);

    // Dumps written to a path read back the same way; CRLF line ends are fine.
    TempDir dir;
    std::string path = (dir.path / "dump.c").string();
    ASSERT_EQ(etsopt_dump(set.get(), path.c_str(), 0), 0);
    Set fromFile(etsopt_undump(path.c_str()));
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->count, set->count) << fromFile->error;
    // Every newline becomes CR LF, to check that undump accepts those line ends.
    std::string crlf;
    for (char c : dump)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Set fromCrlf(etsopt_undumpstring(nullptr, crlf.c_str()));
    EXPECT_EQ(fromCrlf->count, set->count) << fromCrlf->error;
}

// A bad dump still gives a set, holding the options read before the failure and an error message.
TEST(EtsoptDump, BadDumpsAreReported)
{
    const char *header = "ETSopt_entry optdata[]={\n";
    struct Case {
        std::string text;
        const char *message;
        int count; // options read before the failure
    };
    // The cases: no header, a row with nine fields, an unknown type name, a value the checker
    // refuses, a nonzero pointer (which text may not set), and an unclosed quote.
    const Case cases[] = {
        {"nothing here", "error parsing string etsopt_undumpstring:\n   \"ETSopt_entry\" not found\n", 0},
        {std::string(header) + "{ \"a\", \"1\", NULL, 0, etsopt_int, 0, NULL, NULL, NULL },\n",
         "error while parsing dump string at line number 1", 0},
        {std::string(header) + "{ \"a\", \"1\", NULL, 0, etsopt_int, 0, NULL, NULL, NULL, NULL },\n"
                               "{ \"b\", \"1\", NULL, 0, etsopt_integer, 0, NULL, NULL, NULL, NULL },\n",
         "error while parsing dump string at line #2", 1},
        {std::string(header) + "{ \"a\", \"x\", NULL, 0, etsopt_int, 0, NULL, NULL, NULL, NULL },\n",
         "error adding entry for 'a':\n   tag 'a' is an integer; 'x' is not a valid value", 0},
        {std::string(header) + "{ \"cb\", 0x7fff0000, NULL, 0, etsopt_pointer, 1, NULL, NULL, NULL, NULL },\n",
         "error adding entry for 'cb':\n   a pointer option can only be set to 0 from text", 0},
        {std::string(header) + "{ \"a\", \"open, NULL, 0, etsopt_string, 0, NULL, NULL, NULL, NULL },\n",
         "error while parsing dump string at line number 1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Set set(etsopt_undumpstring(nullptr, c.text.c_str()));
        ASSERT_TRUE(set);
        EXPECT_STREQ(set->error, c.message);
        EXPECT_EQ(set->count, c.count);
    }

    // A file that cannot be opened also gives a set, with the system's error text in the message.
    Set missing(etsopt_undump("/nonexistent/dump.c"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::string(missing->error),
              "error opening file '/nonexistent/dump.c' in etsopt_undump:\n   No such file or directory");

    Set set(etsopt_initialize(kTable, 0));
    EXPECT_EQ(etsopt_dump(set.get(), "/nonexistent/dump.c", 0), 1);
    EXPECT_EQ(std::string(set->error),
              "error opening file '/nonexistent/dump.c' in etsopt_dump:\n   No such file or directory");
    // A null FILE is refused with 1.
    EXPECT_EQ(etsopt_dumpfp(set.get(), nullptr, 0), 1);
    EXPECT_STREQ(set->error, "error NULL FILE pointer in etsopt_dumpfp\n");
    // /dev/full accepts the open, but every write to it fails, so both dumpfp and print must
    // report 1. The checks are skipped where the device cannot be opened.
    FILE *full = std::fopen("/dev/full", "w");
    if (full) {
        EXPECT_EQ(etsopt_dumpfp(set.get(), full, 0), 1);
        std::fclose(full);
    }
    if (FILE *again = std::fopen("/dev/full", "w")) {
        EXPECT_EQ(etsopt_print(set.get(), again, 0), 1);
        std::fclose(again);
    }
}

} // namespace
