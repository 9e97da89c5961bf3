// Interning of texts: one canonical copy per distinct text, compared by pointer.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace Mirrat {

// A registry keeps exactly one heap copy of every distinct text it has been
// given and hands out a pointer to that copy (the canonical pointer).  Two texts
// of one registry are equal exactly when their canonical pointers are equal.
//
// Registries are selected by index, which is also the width in bytes of one
// character: registry 1 holds narrow texts (char), registry 4 wide texts
// (wchar_t).  No other width exists; asking for one throws std::invalid_argument.
//
// Canonical pointers stay valid for as long as the handle that issued them
// lives.  The registries returned by Get() live for the whole process (they are
// never destroyed, not even at exit), so their pointers may be kept in static
// data.  Reset() gives a handle a fresh empty body but keeps the old one alive
// with the handle, so pointers issued earlier stay valid.
class StringRegistry {
public:
    class Impl;
    struct Entry;

    // The registry of this index (1 or 4), created on first request.  Never
    // returns null; throws std::invalid_argument for any other index.
    static StringRegistry* Get(int index);

    // A handle with a new empty body of this width (1 or 4; otherwise throws
    // std::invalid_argument).
    explicit StringRegistry(int width);
    StringRegistry(const StringRegistry& other);
    StringRegistry& operator=(const StringRegistry& other);
    ~StringRegistry();

    int Width() const noexcept;

    // The canonical copy of the text, inserted when absent.  Null yields null.
    // The narrow form works on width-1 registries, the wide form on width-4
    // registries; the other form yields null and inserts nothing.
    const char* Intern(const char* text);
    const wchar_t* Intern(const wchar_t* text);

    // The canonical copy only when the registry already holds the text; never
    // inserts.  Null (and a text of the other character type) yields null.
    const char* Find(const char* text) const;
    const wchar_t* Find(const wchar_t* text) const;

    // Number of distinct texts held by the current body.
    std::size_t Size() const;

    // Gives the handle a new empty body of this width.  Texts interned before
    // stay valid while the handle lives.
    void Reset(int width);

    // Interns "test" in registry 1 and writes it twice to standard output.
    static void SelfTest();

private:
    Impl* Body() const noexcept { return current_.load(std::memory_order_acquire); }

    // Every body this handle has used; the last one is current.  Older bodies
    // are kept so that their canonical pointers never dangle.
    mutable std::mutex bodiesMutex_;
    std::vector<boost::shared_ptr<Impl>> bodies_;
    std::atomic<Impl*> current_{nullptr};
};

// A canonical text pointer together with the registry that issued it.  Two names
// are equal when their text pointers are equal.  A default name is the null name
// of registry 1.
class InternedName {
public:
    InternedName();
    // Interns the text in registry 1 (null text gives the null name).
    InternedName(const char* text);
    // Interns the text in the given registry (width 1).
    InternedName(const char* text, StringRegistry* registry);
    // Interns the wide text in the given registry (width 4; registry 4 when null).
    InternedName(const wchar_t* text, StringRegistry* registry = nullptr);

    // The name of a text already held by the registry, or the null name of that
    // registry; never inserts.
    static InternedName Existing(const char* text, StringRegistry* registry = nullptr);
    static InternedName Existing(const wchar_t* text, StringRegistry* registry = nullptr);

    // The narrow text (null for a wide or null name).
    const char* c_str() const noexcept;
    // The wide text (null for a narrow or null name).
    const wchar_t* w_str() const noexcept;
    const void* pointer() const noexcept { return text_; }
    StringRegistry* registry() const noexcept { return registry_; }
    bool IsNull() const noexcept { return text_ == nullptr; }
    bool IsWide() const noexcept { return wide_; }

    friend bool operator==(const InternedName& a, const InternedName& b) noexcept { return a.text_ == b.text_; }
    friend bool operator!=(const InternedName& a, const InternedName& b) noexcept { return a.text_ != b.text_; }

    // Order by the numeric value of the canonical pointer.
    struct PointerLess {
        bool operator()(const InternedName& a, const InternedName& b) const noexcept;
    };
    // Order by the texts: equal pointers are equal, null is smallest, otherwise
    // strcmp (wcscmp for wide names) decides.  A narrow name sorts before a wide one.
    struct TextLess {
        bool operator()(const InternedName& a, const InternedName& b) const noexcept;
    };

private:
    InternedName(const void* text, StringRegistry* registry, bool wide) noexcept
        : text_(text), registry_(registry), wide_(wide)
    {}

    const void* text_ = nullptr;
    StringRegistry* registry_ = nullptr;
    bool wide_ = false; // the text is a wchar_t text
};

} // namespace Mirrat
