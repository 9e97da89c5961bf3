/*
 * Converts between unit pairs and their names in both directions and supplies conversion factors
 * between length units. One process-wide UnitNames table, built from the fixed Rows list and never
 * freed, holds four names per pair (abbreviated or full, singular or plural) interned in
 * registries 1 and 4. It also holds maps from every name and alias back to its pair. Every
 * function that touches the table takes its recursive mutex first. An optional translator supplies
 * locale names, which are registered in the reverse maps so later lookups find them; installing a
 * different translator discards all of them and rebuilds the base table.
 */
#include "support/Units.h"

#include "support/StringRegistry.h"
#include "support/TextTrim.h"

#include <cwchar>
#include <locale>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Mirrat {

// Inches in one unit; identifiers not listed, the inch among them, give 1.0. Example: 3 feet are 3
// × 12.0 = 36 inches.
double InchesPerUnit(int id)
{
    switch (id) {
    case kUnitMeter:
        return 39.37007874015748;
    case kUnitCentimeter:
        return 0.39370078740157477;
    case kUnitMillimeter:
        return 0.03937007874015748;
    case kUnitFoot:
        return 12.0;
    case kUnitPica:
        return 1.0 / 6.0;
    case kUnitPoint:
        return 1.0 / 72.0;
    default:
        return 1.0;
    }
}

double UnitsPerInch(int id)
{
    switch (id) {
    case kUnitMeter:
        return 0.0254;
    case kUnitCentimeter:
        return 2.54;
    case kUnitMillimeter:
        return 25.4;
    case kUnitFoot:
        return 1.0 / 12.0;
    case kUnitPica:
        return 6.0;
    case kUnitPoint:
        return 72.0;
    default:
        return 1.0;
    }
}

// Only the centimeter and millimeter have factors; every other identifier, kUnitMeter included,
// gives 1.0.
double UnitsPerMeter(int id)
{
    switch (id) {
    case kUnitCentimeter:
        return 100.0;
    case kUnitMillimeter:
        return 1000.0;
    default:
        return 1.0;
    }
}

namespace {

StringRegistry* Narrow() { return StringRegistry::Get(1); }
StringRegistry* Wide() { return StringRegistry::Get(4); }

// Each byte becomes the wchar_t of the same value, so non-ASCII bytes are widened one by one
// rather than decoded as multibyte text.
std::wstring Widen(const char* text)
{
    std::wstring out;
    for (const char* p = text; *p; ++p)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return out;
}

// A name in both forms.  The narrow form is null when the wide text is not
// plain ASCII.
struct DualName {
    // Starts as the null name of registry 4, so Empty holds until a wide text is set.
    InternedName wide{static_cast<const wchar_t*>(nullptr)};
    InternedName narrow;

    bool Empty() const { return wide.IsNull(); }

    void Set(const char* text)
    {
        narrow = InternedName(text, Narrow());
        wide = InternedName(Widen(text).c_str(), Wide());
    }

    void SetWide(const std::wstring& text)
    {
        wide = InternedName(text.c_str(), Wide());
        std::string ascii;
        for (wchar_t c : text) {
            // c < 0 can only hold where wchar_t is signed. Any character outside 0 to 127 leaves
            // the narrow form null and ends the loop before ascii is interned.
            if (c < 0 || c >= 128) {
                narrow = InternedName();
                return;
            }
            ascii.push_back(static_cast<char>(c));
        }
        narrow = InternedName(ascii.c_str(), Narrow());
    }
};

struct Entry {
    DualName abbrSingular, fullSingular, abbrPlural, fullPlural;

    const DualName& Name(bool longName, bool singular) const
    {
        if (longName)
            return singular ? fullSingular : fullPlural;
        return singular ? abbrSingular : abbrPlural;
    }
};

struct Row {
    UnitPair pair;
    const char* abbreviation; // "" when the unit has none, except for (0, 0)
    const char* singular;
    const char* plural;
    std::vector<const char*> aliases;
};

const std::vector<Row>& Rows()
{
    // Entries are keyed by pair and Register overwrites, so when two rows register the same text,
    // the later row's pair wins.
    static const std::vector<Row> rows = {
        {{0, 0}, "", "", "", {}},
        {{1, 0}, "%", "percent", "percent", {}},
        {{2, 0}, "px", "pixel", "pixels", {"pix", "pel", "pels"}},
        {{7, 0}, "in", "inch", "inches", {}},
        {{8, 0}, "ft", "foot", "feet", {}},
        {{9, 0}, "", "pica", "picas", {}},
        {{10, 0}, "pt", "point", "points", {}},
        {{5, 0}, "cm", "centimeter", "centimeters", {"centimetre", "centimetres"}},
        {{6, 0}, "mm", "millimeter", "millimeters", {"millimetre", "millimetres"}},
        {{4, 0}, "m", "meter", "meters", {"metre", "metres"}},
        {{2, 4}, "", "dot per meter", "dots per meter", {"pixel per meter", "pixels per meter"}},
        {{3, 4}, "", "line per meter", "lines per meter", {}},
        {{2, 5},
         "dpcm",
         "dot per centimeter",
         "dots per centimeter",
         {"ppcm", "pixel per centimeter", "pixels per centimeter"}},
        {{3, 5}, "lpcm", "line per centimeter", "lines per centimeter", {}},
        {{2, 6},
         "dpmm",
         "dot per millimeter",
         "dots per millimeter",
         {"ppmm", "pixel per millimeter", "pixels per millimeter"}},
        {{3, 6}, "lpmm", "line per millimeter", "lines per millimeter", {}},
        {{2, 7}, "dpi", "dot per inch", "dots per inch", {"ppi", "pixel per inch", "pixels per inch"}},
        {{3, 7}, "lpi", "line per inch", "lines per inch", {}},
        {{2, 8}, "", "dot per foot", "dots per foot", {"pixel per foot", "pixels per foot"}},
        {{3, 8}, "", "line per foot", "lines per foot", {}},
        {{2, 9}, "", "dot per pica", "dots per pica", {"pixel per pica", "pixels per pica"}},
        {{3, 9}, "", "line per pica", "lines per pica", {}},
        {{2, 10}, "", "dot per point", "dots per point", {"pixel per point", "pixels per point"}},
        {{3, 10}, "", "line per point", "lines per point", {}},
    };
    return rows;
}

// The process-wide table.  Built once in its constructor; every operation runs
// under its (recursive, so a translator may call back) mutex.
class UnitNames {
public:
    UnitNames() { Build(); }

    std::recursive_mutex mutex;

    // Only pairs listed in Rows have an entry; any other pair gives null, and the name functions
    // then return null or false.
    const Entry* EntryFor(UnitPair pair) const
    {
        auto it = entries_.find(pair);
        return it == entries_.end() ? nullptr : &it->second;
    }

    bool FindNarrow(UnitPair& out, const char* text) const { return FindIn(narrowMap_, Narrow(), out, text); }
    bool FindWide(UnitPair& out, const wchar_t* text) const { return FindIn(wideMap_, Wide(), out, text); }

    // The count-less name in the current locale.
    const DualName* LocalName(UnitPair pair, bool longName)
    {
        const Entry* entry = EntryFor(pair);
        if (!entry)
            return nullptr;
        // The plural form serves as the name without a count.
        const DualName& table = entry->Name(longName, false);
        if (!translator_)
            return &table;
        // The cache is keyed by the name of the global locale at call time, so switching locales
        // gives separate translations instead of reusing earlier ones.
        LocalNames& cache = caches_[std::locale().name()][pair];
        DualName& local = longName ? cache.full : cache.abbr;
        // An empty slot means the translator has not yet been asked. On a failed or empty
        // translation the table name is copied in, so the translator is not asked again for this
        // locale and pair.
        if (local.Empty()) {
            std::wstring text;
            if (translator_->TranslateName(table.wide.w_str(), text) && !text.empty()) {
                local.SetWide(text);
                // Registering the translated text lets FindLocalUnit and FindLocalUnitWide map it
                // back to the pair.
                Register(local, pair);
            } else {
                local = table;
            }
        }
        return &local;
    }

    // The name to write with a count in the current locale.
    bool NameForCount(UnitPair pair, int count, bool longName, DualName& out)
    {
        const Entry* entry = EntryFor(pair);
        if (!entry)
            return false;
        // count == 1 picks the singular; any other count, 0 and negatives included, picks the
        // plural. Example: (7, 0) with count 3 and longName gives "inches".
        out = entry->Name(longName, count == 1);
        if (translator_) {
            std::wstring text;
            // The translator receives both table forms as wide text plus the count; its answer
            // replaces out and is registered but not cached.
            if (translator_->NameForCount(entry->Name(longName, true).wide.w_str(),
                                          entry->Name(longName, false).wide.w_str(), count, text) &&
                !text.empty()) {
                out.SetWide(text);
                Register(out, pair);
            }
        }
        return !out.Empty();
    }

    // Produces names for counts 0 to 10 with the translator until one equals
    // the text.
    bool SearchTranslated(UnitPair& out, const wchar_t* text)
    {
        // Counts are tried in these four ranges, and within each range every pair is tried before
        // the next range starts, so names for small counts match first.
        static const int batches[][2] = {{0, 1}, {2, 4}, {5, 7}, {8, 10}};
        // The pairs are copied out first, so the loop does not walk entries_ itself while
        // translator calls are made.
        std::vector<UnitPair> pairs;
        for (const auto& [pair, entry] : entries_)
            pairs.push_back(pair);
        for (const auto& batch : batches) {
            for (UnitPair pair : pairs) {
                for (int count = batch[0]; count <= batch[1]; ++count) {
                    for (bool longName : {true, false}) {
                        DualName name;
                        // Each translated candidate is registered by NameForCount, so a search
                        // fills the reverse map as it goes, even when nothing matches.
                        if (NameForCount(pair, count, longName, name) && std::wcscmp(name.wide.w_str(), text) == 0) {
                            out = pair;
                            return true;
                        }
                    }
                }
            }
        }
        return FindWide(out, text);
    }

    bool HasTranslator() const { return static_cast<bool>(translator_); }

    void SetTranslator(const boost::shared_ptr<UnitTranslator>& translator)
    {
        // Installing the same translator again keeps every cached and registered name.
        if (translator == translator_)
            return;
        // Every name the previous translator produced is dropped: the maps are rebuilt from Rows
        // only, and the caches are emptied.
        entries_.clear();
        caches_.clear();
        narrowMap_.clear();
        wideMap_.clear();
        Build();
        translator_ = translator;
    }

private:
    struct LocalNames {
        DualName abbr, full;
    };
    using NameMap = std::map<InternedName, UnitPair, InternedName::TextLess>;

    // Only non-null forms are stored, so a name that is not ASCII goes into the wide map alone.
    void Register(const DualName& name, UnitPair pair)
    {
        if (!name.wide.IsNull())
            wideMap_[name.wide] = pair;
        if (!name.narrow.IsNull())
            narrowMap_[name.narrow] = pair;
    }

    void AddUnit(UnitPair pair, const char* abbreviation, const char* singular, const char* plural)
    {
        Entry& entry = entries_[pair];
        entry.fullSingular.Set(singular);
        entry.fullPlural.Set(plural);
        Register(entry.fullSingular, pair);
        Register(entry.fullPlural, pair);
        // A unit without an abbreviation reuses its full names as the abbreviated ones; for the
        // pica row the short forms are "pica" and "picas".
        if (*abbreviation) {
            entry.abbrSingular.Set(abbreviation);
            entry.abbrPlural.Set(abbreviation);
            Register(entry.abbrSingular, pair);
        } else {
            entry.abbrSingular = entry.fullSingular;
            entry.abbrPlural = entry.fullPlural;
        }
    }

    // Aliases are only registered for lookup; they never become a name the table hands out.
    void AddAlias(const char* text, UnitPair pair)
    {
        DualName name;
        name.Set(text);
        Register(name, pair);
    }

    void Build()
    {
        for (const Row& row : Rows()) {
            AddUnit(row.pair, row.abbreviation, row.singular, row.plural);
            for (const char* alias : row.aliases)
                AddAlias(alias, row.pair);
        }
    }

    boost::shared_ptr<UnitTranslator> translator_;
    std::map<UnitPair, Entry> entries_;
    std::map<std::string, std::map<UnitPair, LocalNames>> caches_;
    NameMap narrowMap_;
    NameMap wideMap_;

    // Looks a name up without interning it: a text that was never interned names no unit.
    template <class Char>
    static bool FindIn(const NameMap& map, StringRegistry* registry, UnitPair& out, const Char* text)
    {
        // Existing never inserts, so a text that was never interned names no unit, and lookups do
        // not grow the registries.
        InternedName name = InternedName::Existing(text, registry);
        if (name.IsNull())
            return false;
        auto it = map.find(name);
        if (it == map.end())
            return false;
        out = it->second;
        return true;
    }
};

UnitNames& Table()
{
    // Never destroyed: values with static storage may format themselves at exit.
    static UnitNames* table = new UnitNames;
    return *table;
}

// Trims by the global locale and lowers each character with its ctype facet, so " CM " becomes
// "cm".
template <class Char>
std::basic_string<Char> TrimLower(const Char* text)
{
    const std::locale loc;
    const auto& ctype = std::use_facet<std::ctype<Char>>(loc);
    std::basic_string<Char> s = TrimSpace(std::basic_string<Char>(text), loc);
    for (Char& c : s)
        c = ctype.tolower(c);
    return s;
}

using Lock = std::lock_guard<std::recursive_mutex>;

} // namespace

namespace {

// The text as it stands, then trimmed and in lower case.
template <class Char, class Find>
bool FindUnitText(UnitPair& out, const Char* text, Find find)
{
    if (!text)
        return false;
    UnitNames& table = Table();
    Lock lock(table.mutex);
    // With only the base names, " Inches" misses the exact lookup and is found as (7, 0) after
    // trimming and lowering.
    return find(table, out, text) || find(table, out, TrimLower(text).c_str());
}

} // namespace

bool FindUnit(UnitPair& out, const char* text)
{
    return FindUnitText(out, text, [](UnitNames& t, UnitPair& o, const char* s) { return t.FindNarrow(o, s); });
}

bool FindUnitWide(UnitPair& out, const wchar_t* text)
{
    return FindUnitText(out, text, [](UnitNames& t, UnitPair& o, const wchar_t* s) { return t.FindWide(o, s); });
}

// Count 0 selects the plural, so UnitName((7, 0), true) is "inches".
const char* UnitName(UnitPair pair, bool longName) { return UnitNameForCount(pair, 0, longName); }

const wchar_t* UnitNameWide(UnitPair pair, bool longName) { return UnitNameForCountWide(pair, 0, longName); }

const char* UnitNameForCount(UnitPair pair, int count, bool longName)
{
    UnitNames& table = Table();
    Lock lock(table.mutex);
    const Entry* entry = table.EntryFor(pair);
    return entry ? entry->Name(longName, count == 1).narrow.c_str() : nullptr;
}

const wchar_t* UnitNameForCountWide(UnitPair pair, int count, bool longName)
{
    UnitNames& table = Table();
    Lock lock(table.mutex);
    const Entry* entry = table.EntryFor(pair);
    return entry ? entry->Name(longName, count == 1).wide.w_str() : nullptr;
}

const char* LocalUnitName(UnitPair pair, bool longName)
{
    UnitNames& table = Table();
    Lock lock(table.mutex);
    const DualName* name = table.LocalName(pair, longName);
    // After a translation containing any character outside ASCII the narrow form is null, so this
    // returns null even though the wide form exists.
    return name ? name->narrow.c_str() : nullptr;
}

const wchar_t* LocalUnitNameWide(UnitPair pair, bool longName)
{
    UnitNames& table = Table();
    Lock lock(table.mutex);
    const DualName* name = table.LocalName(pair, longName);
    return name ? name->wide.w_str() : nullptr;
}

bool LocalUnitName(UnitPair pair, std::string& out, bool longName)
{
    const char* name = LocalUnitName(pair, longName);
    if (!name)
        return false;
    out = name;
    return true;
}

bool LocalUnitNameWide(UnitPair pair, std::wstring& out, bool longName)
{
    const wchar_t* name = LocalUnitNameWide(pair, longName);
    if (!name)
        return false;
    out = name;
    return true;
}

bool LocalUnitNameForCount(UnitPair pair, std::string& out, int count, bool longName)
{
    UnitNames& table = Table();
    Lock lock(table.mutex);
    DualName name;
    // False also when the translated name has no narrow form.
    if (!table.NameForCount(pair, count, longName, name) || name.narrow.IsNull())
        return false;
    out = name.narrow.c_str();
    return true;
}

const wchar_t* LocalUnitNameForCountWide(UnitPair pair, int count, bool longName)
{
    UnitNames& table = Table();
    Lock lock(table.mutex);
    DualName name;
    if (!table.NameForCount(pair, count, longName, name))
        return nullptr;
    // The returned text belongs to registry 4, which lives for the whole process, so it stays
    // valid after name is destroyed.
    return name.wide.w_str();
}

bool LocalUnitNameForCountWide(UnitPair pair, std::wstring& out, int count, bool longName)
{
    const wchar_t* name = LocalUnitNameForCountWide(pair, count, longName);
    if (!name)
        return false;
    out = name;
    return true;
}

bool FindLocalUnitWide(UnitPair& out, const wchar_t* text)
{
    if (!text)
        return false;
    UnitNames& table = Table();
    Lock lock(table.mutex);
    // Unlike FindUnitWide, no trimming or lower-casing is tried.
    if (table.FindWide(out, text))
        return true;
    if (!table.HasTranslator())
        return false;
    return table.SearchTranslated(out, text);
}

bool FindLocalUnit(UnitPair& out, const char* text)
{
    if (!text)
        return false;
    UnitNames& table = Table();
    Lock lock(table.mutex);
    if (table.FindNarrow(out, text))
        return true;
    if (!table.HasTranslator())
        return false;
    // The narrow text is widened byte by byte for the translated search, since translated names
    // are compared in wide form.
    return table.SearchTranslated(out, Widen(text).c_str());
}

void SetUnitTranslator(const boost::shared_ptr<UnitTranslator>& translator)
{
    UnitNames& table = Table();
    Lock lock(table.mutex);
    table.SetTranslator(translator);
}

} // namespace Mirrat
