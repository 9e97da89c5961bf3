/*
 * Keeps one sorted table of canonical byte copies per character width and hands out pointers into
 * it. A StringRegistry handle reaches its current Impl body through an atomic pointer and holds
 * every body it has used through shared pointers, so Reset and assignment never free text a caller
 * may still hold. Impl lookups share a reader-writer lock, and insertions take it exclusively. The
 * two process-wide registries sit in a table created on first use and never freed. InternedName
 * pairs a canonical pointer with its registry and a wide flag.
 */
#include "support/StringRegistry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

// Width 4 serves both as the registry index and as the byte size of one wide character in the
// length and terminator arithmetic, so the two must agree.
static_assert(sizeof(wchar_t) == 4, "wide registries hold 4-byte characters");

namespace Mirrat {

namespace {

bool ValidWidth(int width) { return width == 1 || width == 4; }

void RequireWidth(int width)
{
    if (!ValidWidth(width))
        throw std::invalid_argument("string registry width must be 1 or 4, not " + std::to_string(width));
}

} // namespace

// One stored text. Its byte buffer never moves once allocated, which keeps canonical pointers
// stable while the table grows.
struct StringRegistry::Entry {
    std::size_t length = 0;                 // bytes, without the terminator
    std::unique_ptr<unsigned char[]> bytes; // text followed by width zero bytes
};

// One body: entries stay sorted by Compare with no two equal, so every lookup is a binary search.
class StringRegistry::Impl {
public:
    explicit Impl(int w) : width(w) {}

    // Texts compare as unsigned bytes over the shorter length; a prefix sorts first.
    static int Compare(const Entry& e, const unsigned char* text, std::size_t length)
    {
        // Example: "ab" against "abc" matches over the two common bytes, so the shorter sorts
        // first and the result is -1. Wide texts compare byte by byte, which gives a consistent
        // order but not character order.
        const std::size_t common = std::min(e.length, length);
        if (common != 0) {
            int c = std::memcmp(e.bytes.get(), text, common);
            if (c != 0)
                return c;
        }
        return e.length < length ? -1 : (e.length > length ? 1 : 0);
    }

    // First entry not smaller than the text, and whether it equals the text.
    std::size_t Search(const unsigned char* text, std::size_t length, bool& found) const
    {
        // The value 0 given to lower_bound is unused; the comparator measures each entry against
        // the text directly.
        auto it = std::lower_bound(entries.begin(), entries.end(), 0,
                                   [&](const std::unique_ptr<Entry>& e, int) { return Compare(*e, text, length) < 0; });
        found = it != entries.end() && Compare(**it, text, length) == 0;
        return static_cast<std::size_t>(it - entries.begin());
    }

    const void* Find(const unsigned char* text, std::size_t length) const
    {
        std::shared_lock<std::shared_mutex> read(lock);
        bool found = false;
        std::size_t pos = Search(text, length, found);
        return found ? entries[pos]->bytes.get() : nullptr;
    }

    const void* Intern(const unsigned char* text, std::size_t length)
    {
        std::size_t pos = 0;
        std::size_t count = 0;
        {
            std::shared_lock<std::shared_mutex> read(lock);
            bool found = false;
            pos = Search(text, length, found);
            if (found)
                return entries[pos]->bytes.get();
            // The shared lock is released before the exclusive one is taken, so the size is
            // remembered to detect insertions made in between.
            count = entries.size();
        }
        std::unique_lock<std::shared_mutex> write(lock);
        // Entries are only ever added, so an unchanged size means pos is still right; otherwise
        // the search is redone, since the text may have been added meanwhile.
        if (entries.size() != count) {
            bool found = false;
            pos = Search(text, length, found);
            if (found)
                return entries[pos]->bytes.get();
        }
        const std::size_t w = static_cast<std::size_t>(width);
        if (length > SIZE_MAX - w)
            throw std::length_error("text too long to intern");
        auto entry = std::make_unique<Entry>();
        entry->length = length;
        // Example: a two-character wide text has length 8 and gets 12 bytes, the last 4 zero,
        // which is a full wchar_t terminator.
        entry->bytes.reset(new unsigned char[length + w]);
        if (length != 0)
            std::memcpy(entry->bytes.get(), text, length);
        std::memset(entry->bytes.get() + length, 0, w);
        const void* canonical = entry->bytes.get();
        // Inserting at pos keeps the order; only the unique_ptr values shift, never the byte
        // buffers.
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(pos), std::move(entry));
        return canonical;
    }

    std::size_t Size() const
    {
        std::shared_lock<std::shared_mutex> read(lock);
        return entries.size();
    }

    const int width;
    mutable std::shared_mutex lock;
    std::vector<std::unique_ptr<Entry>> entries;
};

namespace {

// The registry table.  It is deliberately never destroyed: canonical pointers of
// the process-wide registries may sit in static data of other translation units
// and be used by other threads while the process exits.
struct RegistryTable {
    std::shared_mutex lock;
    std::vector<boost::shared_ptr<StringRegistry>> slots;
};

RegistryTable& Table()
{
    static RegistryTable* table = new RegistryTable;
    return *table;
}

} // namespace

StringRegistry* StringRegistry::Get(int index)
{
    // The index doubles as the width, so it is checked first. Index 1 uses slot 0 and index 4 uses
    // slot 3, leaving slots 1 and 2 empty.
    RequireWidth(index);
    RegistryTable& table = Table();
    const std::size_t slot = static_cast<std::size_t>(index - 1);
    {
        std::shared_lock<std::shared_mutex> read(table.lock);
        if (slot < table.slots.size() && table.slots[slot])
            return table.slots[slot].get();
    }
    std::unique_lock<std::shared_mutex> write(table.lock);
    if (table.slots.size() <= slot)
        table.slots.resize(slot + 1);
    // Rechecked under the exclusive lock, because another thread may have created the registry
    // after the shared lock was released.
    if (!table.slots[slot])
        table.slots[slot] = boost::shared_ptr<StringRegistry>(new StringRegistry(index));
    return table.slots[slot].get();
}

StringRegistry::StringRegistry(int width)
{
    RequireWidth(width);
    bodies_.push_back(boost::shared_ptr<Impl>(new Impl(width)));
    current_.store(bodies_.back().get(), std::memory_order_release);
}

StringRegistry::StringRegistry(const StringRegistry& other)
{
    // The copy shares every body of the other handle, so texts either handle issued stay valid
    // while either handle lives.
    std::lock_guard<std::mutex> guard(other.bodiesMutex_);
    bodies_ = other.bodies_;
    current_.store(other.Body(), std::memory_order_release);
}

StringRegistry& StringRegistry::operator=(const StringRegistry& other)
{
    if (this == &other)
        return *this;
    // The other handle's bodies are copied out under its mutex alone, and only then is this
    // handle's mutex taken, so the two are never held together.
    std::vector<boost::shared_ptr<Impl>> copy;
    Impl* body = nullptr;
    {
        std::lock_guard<std::mutex> guard(other.bodiesMutex_);
        copy = other.bodies_;
        body = other.Body();
    }
    std::lock_guard<std::mutex> guard(bodiesMutex_);
    // Keep our own bodies too: pointers they issued must stay valid while we live.
    for (auto& b : copy)
        if (std::find(bodies_.begin(), bodies_.end(), b) == bodies_.end())
            bodies_.push_back(b);
    current_.store(body, std::memory_order_release);
    return *this;
}

StringRegistry::~StringRegistry() = default;

int StringRegistry::Width() const noexcept { return Body()->width; }

const char* StringRegistry::Intern(const char* text)
{
    // Body() is read without bodiesMutex_; the body stays alive because bodies_ only grows, in
    // Reset and in assignment.
    Impl* body = Body();
    if (text == nullptr || body->width != 1)
        return nullptr;
    // strlen sets the length, so a text is stored up to its first zero byte.
    return static_cast<const char*>(body->Intern(reinterpret_cast<const unsigned char*>(text), std::strlen(text)));
}

const wchar_t* StringRegistry::Intern(const wchar_t* text)
{
    Impl* body = Body();
    if (text == nullptr || body->width != 4)
        return nullptr;
    // The length is in bytes: L"ab" is stored as 8.
    return static_cast<const wchar_t*>(
        body->Intern(reinterpret_cast<const unsigned char*>(text), std::wcslen(text) * sizeof(wchar_t)));
}

const char* StringRegistry::Find(const char* text) const
{
    Impl* body = Body();
    if (text == nullptr || body->width != 1)
        return nullptr;
    return static_cast<const char*>(body->Find(reinterpret_cast<const unsigned char*>(text), std::strlen(text)));
}

const wchar_t* StringRegistry::Find(const wchar_t* text) const
{
    Impl* body = Body();
    if (text == nullptr || body->width != 4)
        return nullptr;
    return static_cast<const wchar_t*>(
        body->Find(reinterpret_cast<const unsigned char*>(text), std::wcslen(text) * sizeof(wchar_t)));
}

std::size_t StringRegistry::Size() const { return Body()->Size(); }

void StringRegistry::Reset(int width)
{
    RequireWidth(width);
    // The new body is built before the mutex is taken; the old one stays in bodies_, so threads
    // already working in it are unaffected.
    boost::shared_ptr<Impl> fresh(new Impl(width));
    std::lock_guard<std::mutex> guard(bodiesMutex_);
    bodies_.push_back(fresh);
    current_.store(fresh.get(), std::memory_order_release);
}

void StringRegistry::SelfTest()
{
    const char* text = Get(1)->Intern("test");
    if (text) {
        std::cout << text << text;
    } else {
        std::cout.setstate(std::ios::badbit);
        std::cout.setstate(std::ios::badbit);
    }
}

// ---------------------------------------------------------------- InternedName

InternedName::InternedName() : registry_(StringRegistry::Get(1)) {}

InternedName::InternedName(const char* text) : registry_(StringRegistry::Get(1)) { text_ = registry_->Intern(text); }

InternedName::InternedName(const char* text, StringRegistry* registry)
    : registry_(registry ? registry : StringRegistry::Get(1))
{
    text_ = registry_->Intern(text);
}

InternedName::InternedName(const wchar_t* text, StringRegistry* registry)
    : registry_(registry ? registry : StringRegistry::Get(4)), wide_(true)
{
    text_ = registry_->Intern(text);
}

InternedName InternedName::Existing(const char* text, StringRegistry* registry)
{
    if (!registry)
        registry = StringRegistry::Get(1);
    // Find never inserts, so an absent text yields the null name, still tied to this registry and
    // marked narrow.
    return InternedName(static_cast<const void*>(registry->Find(text)), registry, false);
}

InternedName InternedName::Existing(const wchar_t* text, StringRegistry* registry)
{
    if (!registry)
        registry = StringRegistry::Get(4);
    return InternedName(static_cast<const void*>(registry->Find(text)), registry, true);
}

const char* InternedName::c_str() const noexcept
{
    return text_ && !IsWide() ? static_cast<const char*>(text_) : nullptr;
}

const wchar_t* InternedName::w_str() const noexcept
{
    return text_ && IsWide() ? static_cast<const wchar_t*>(text_) : nullptr;
}

bool InternedName::PointerLess::operator()(const InternedName& a, const InternedName& b) const noexcept
{
    // Compared as integers because the built-in < gives no specified order between pointers into
    // unrelated allocations.
    return reinterpret_cast<std::uintptr_t>(a.text_) < reinterpret_cast<std::uintptr_t>(b.text_);
}

bool InternedName::TextLess::operator()(const InternedName& a, const InternedName& b) const noexcept
{
    // Two names from different registries holding the same text have different pointers yet
    // compare neither less, so a map ordered by TextLess treats them as one key.
    if (a.text_ == b.text_)
        return false;
    if (a.text_ == nullptr)
        return true;
    if (b.text_ == nullptr)
        return false;
    const bool aw = a.IsWide();
    const bool bw = b.IsWide();
    // Mixed kinds: the narrow name is less, so the order covers both kinds.
    if (aw != bw)
        return !aw;
    if (aw)
        return std::wcscmp(a.w_str(), b.w_str()) < 0;
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}

} // namespace Mirrat
