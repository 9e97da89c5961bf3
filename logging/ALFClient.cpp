/*
 * Implements the client side of the logging framework: filter entries that compile their
 * expression lazily, the routing of records through a client's filters to its destinations, and
 * the calling thread's stack of current clients. A logged record is copied into a shared record,
 * given the client's name as "Domain" when it has none, then offered to each filter in name order;
 * every accepting filter hands it to its named destination. The thread stack lives behind a
 * thread-local pointer, is created on first use with an owned default client at the bottom, and is
 * released at thread exit by a thread-local owner object.
 */
#include "logging/ALFClient.h"

#include "logging/ALFMessage.h"
#include "logging/StackMachine.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

using Mirrat::InternedName;

namespace {

// The name in the registry of target: interned again there when the two
// registries differ (both narrow).
InternedName InRegistryOf(const InternedName& name, const InternedName& target)
{
    // Keeps the name as it is when it is null, wide, already in the target's registry, or when the
    // target has no registry; otherwise the text is interned again in the target's registry, so a
    // name from registry A assigned over a value from registry B ends up in B.
    if (name.IsNull() || name.IsWide() || target.IsWide() || !target.registry() || name.registry() == target.registry())
        return name;
    return InternedName(name.c_str(), target.registry());
}

void ReportError(const char* text)
{
    std::fprintf(stdout, "ALF Error: %s\n", text ? text : "");
    std::fflush(stdout);
}

// One entry of a thread's stack of current clients. Owned entries (the
// thread's default client, clients pushed by shared pointer) keep their client
// alive; the others only point at it.
struct StackEntry {
    boost::shared_ptr<CALFClient> client;
    // False for clients pushed by raw pointer; their shared pointer has a no-op deleter, so
    // releasing the entry never deletes the client.
    bool owned;
};

struct ClientStack {
    std::vector<StackEntry> entries;
};

// The calling thread's stack, or null before its first use and once the
// thread has started releasing it.
thread_local ClientStack* tStack = nullptr;

// Releases the thread's stack when the thread ends. The stack pointer is
// cleared first, so clients destroyed during the release do not search it.
struct ClientStackOwner {
    ~ClientStackOwner()
    {
        // The stack is taken into a unique pointer and the thread-local pointer cleared before any
        // entry is released, so a client destructor running below finds no stack to search.
        std::unique_ptr<ClientStack> stack(tStack);
        tStack = nullptr;
        if (!stack)
            return;
        // Entries are released one at a time from the top, each moved out and popped before its
        // client can be destroyed when top goes out of scope.
        while (!stack->entries.empty()) {
            StackEntry top = std::move(stack->entries.back());
            stack->entries.pop_back();
        }
    }
};

ClientStack& ThreadStack()
{
    // Constructed on the thread's first call, so its destructor runs when the thread ends and
    // frees whatever stack tStack then holds.
    thread_local ClientStackOwner owner;
    if (!tStack)
        tStack = new ClientStack;
    (void)owner;
    return *tStack;
}

} // namespace

// ---------------------------------------------------------------- FilterEntry

FilterEntry::FilterEntry() : expression_("") {}

FilterEntry::FilterEntry(const InternedName& name, const InternedName& expression, const InternedName& destination)
    : name_(name), expression_(expression), destination_(destination)
{}

FilterEntry& FilterEntry::operator=(const FilterEntry& other)
{
    if (this != &other) {
        name_ = InRegistryOf(other.name_, name_);
        expression_ = InRegistryOf(other.expression_, expression_);
        destination_ = InRegistryOf(other.destination_, destination_);
        // Unlike the copy constructor, assignment drops the compiled machine, so the next Machine
        // call compiles the newly copied expression.
        machine_.reset();
    }
    return *this;
}

void FilterEntry::SetName(const InternedName& name) { name_ = InRegistryOf(name, name_); }

void FilterEntry::SetDestination(const InternedName& destination)
{
    destination_ = InRegistryOf(destination, destination_);
}

void FilterEntry::SetExpression(const InternedName& expression)
{
    expression_ = InRegistryOf(expression, expression_);
    machine_.reset();
}

void FilterEntry::Compile()
{
    auto machine = boost::make_shared<CStackMachine>();
    machine->Compile(expression_.c_str());
    // Stored only after Compile returns, so a throwing compile leaves machine_ empty and the next
    // call tries again.
    machine_ = machine;
}

boost::shared_ptr<CStackMachine> FilterEntry::Machine()
{
    if (!machine_)
        Compile();
    return machine_;
}

bool FilterEntry::Matches(const boost::shared_ptr<CALFMessage>& record) noexcept
{
    const char* expression = expression_.c_str();
    // An empty or null expression accepts every record, even a null one, because this test comes
    // before the null-record test.
    if (!expression || !*expression)
        return true;
    if (!record)
        return false;
    try {
        boost::shared_ptr<CStackMachine> machine = Machine();
        return machine->Evaluate(*record).boolValue();
    } catch (const std::exception& e) {
        ReportError(e.what());
    } catch (...) {
        ReportError("unknown failure while evaluating a filter");
    }
    // A failed compile or evaluation has already been reported and counts as no match.
    return false;
}

// ----------------------------------------------------------------- CALFClient

CALFClient::CALFClient() = default;

CALFClient::CALFClient(const InternedName& name, std::int64_t data) : name_(name), data_(data) {}

CALFClient::~CALFClient()
{
    // Reads tStack directly rather than calling ThreadStack, so destroying a client never creates
    // a stack; removing the borrowed entries keeps Current from returning this client after it is
    // gone.
    if (ClientStack* stack = tStack) {
        auto& entries = stack->entries;
        for (auto it = entries.begin(); it != entries.end();) {
            if (!it->owned && it->client.get() == this)
                it = entries.erase(it);
            else
                ++it;
        }
    }
    formatters_.clear();
    filters_.clear();
    destinations_.clear();
    message_.reset();
}

CALFClient* CALFClient::Current()
{
    ClientStack& stack = ThreadStack();
    if (stack.entries.empty()) {
        // The default client has a null name and no filters, so Dispatch sends its records nowhere
        // until a filter and destination are added.
        auto client = boost::make_shared<CALFClient>();
        stack.entries.push_back(StackEntry{client, true});
        ALF_AddStandardFormatters(client.get());
    }
    return stack.entries.back().client.get();
}

void CALFClient::Push(CALFClient* client)
{
    if (!client)
        return;
    // Ensures the default client sits at the bottom first, so Pop's one-entry guard always
    // protects the default client and never a pushed one.
    Current();
    ThreadStack().entries.push_back(StackEntry{boost::shared_ptr<CALFClient>(client, [](CALFClient*) {}), false});
}

void CALFClient::Push(const boost::shared_ptr<CALFClient>& client)
{
    if (!client)
        return;
    Current();
    ThreadStack().entries.push_back(StackEntry{client, true});
}

void CALFClient::Pop()
{
    ClientStack* stack = tStack;
    // With no stack or only the default client left, nothing is removed.
    if (!stack || stack->entries.size() <= 1)
        return;
    // Move the entry out before releasing it, so a client destroyed by the
    // release sees a stack that no longer holds it.
    StackEntry top = std::move(stack->entries.back());
    stack->entries.pop_back();
}

bool CALFClient::IsOwnedByThreadStack(const CALFClient* client)
{
    if (!client || !tStack)
        return false;
    for (const StackEntry& entry : tStack->entries) {
        if (entry.owned && entry.client.get() == client)
            return true;
    }
    return false;
}

void CALFClient::Log(const CALFMessage& record) noexcept
{
    try {
        // Dispatch works on this shared copy, so stamping "Domain" never changes the caller's
        // record.
        Dispatch(boost::make_shared<CALFMessage>(record));
    } catch (const std::exception& e) {
        ReportError(e.what());
    } catch (...) {
        ReportError("unknown failure while logging");
    }
}

void CALFClient::Dispatch(const boost::shared_ptr<CALFMessage>& record) noexcept
{
    if (!record)
        return;
    try {
        const char* name = name_.c_str();
        // For a client named "net", a record with no "Domain" gets "net"; a record whose "Domain"
        // is "db" keeps "db"; an unnamed client leaves the field alone.
        if (name && *name) {
            const char* domain = record->GetFieldText(ALFField::Domain());
            if (!domain || !*domain)
                record->Field(ALFField::Domain()) = name_;
        }
    } catch (const std::exception& e) {
        // A failure while stamping is reported, and the record is still dispatched.
        ReportError(e.what());
    }

    // Each filter runs in its own try block, so one failing filter or destination does not stop
    // the filters after it.
    for (auto& [filterName, filter] : filters_) {
        try {
            const char* destinationName = filter.Destination().c_str();
            // A filter without a destination is skipped before its expression is evaluated.
            if (!destinationName || !*destinationName)
                continue;
            if (!filter.Matches(record))
                continue;
            auto it = destinations_.find(filter.Destination());
            // A destination name that is not registered, or maps to null, is skipped silently.
            if (it == destinations_.end() || !it->second)
                continue;
            // The local shared pointer keeps the destination alive for the whole Write even if the
            // map entry is erased meanwhile.
            boost::shared_ptr<CALFDestination> destination = it->second;
            destination->Write(*this, record);
        } catch (const std::exception& e) {
            ReportError(e.what());
        } catch (...) {
            ReportError("unknown failure while writing a record");
        }
    }
}

bool CALFClient::AddDestination(const boost::shared_ptr<CALFDestination>& destination)
{
    if (!destination)
        return false;
    // emplace never overwrites, so .second is false when the name is already registered.
    return destinations_.emplace(destination->Name(), destination).second;
}

bool CALFClient::AddFormatter(const boost::shared_ptr<CALFFormatter>& formatter)
{
    if (!formatter)
        return false;
    return formatters_.emplace(formatter->Name(), formatter).second;
}

bool CALFClient::AdoptDestination(CALFDestination* destination)
{
    // The shared pointer owns the object at once, so if AddDestination refuses it the object is
    // destroyed when this function returns.
    boost::shared_ptr<CALFDestination> owned(destination);
    return AddDestination(owned);
}

bool CALFClient::AdoptFormatter(CALFFormatter* formatter)
{
    boost::shared_ptr<CALFFormatter> owned(formatter);
    return AddFormatter(owned);
}

bool CALFClient::AddFilter(const FilterEntry& filter)
{
    auto it = filters_.find(filter.Name());
    if (it != filters_.end()) {
        // Replacement goes through operator=, which interns the names into the stored entry's
        // registries and drops its compiled machine.
        it->second = filter;
        return false;
    }
    filters_.emplace(filter.Name(), filter);
    return true;
}

// A map erase removes at most one entry, so 1 means the name was registered.
bool CALFClient::RemoveDestination(const InternedName& name) { return destinations_.erase(name) == 1; }

bool CALFClient::RemoveFilter(const InternedName& name) { return filters_.erase(name) == 1; }

bool CALFClient::RemoveFormatter(const InternedName& name) { return formatters_.erase(name) == 1; }

boost::shared_ptr<CALFDestination> CALFClient::FindDestination(const InternedName& name) const
{
    auto it = destinations_.find(name);
    return it == destinations_.end() ? boost::shared_ptr<CALFDestination>() : it->second;
}

boost::shared_ptr<CALFFormatter> CALFClient::FindFormatter(const InternedName& name) const
{
    auto it = formatters_.find(name);
    return it == formatters_.end() ? boost::shared_ptr<CALFFormatter>() : it->second;
}

FilterEntry* CALFClient::FindFilter(const InternedName& name)
{
    auto it = filters_.find(name);
    // The pointer stays valid until that filter is removed, because map nodes do not move.
    return it == filters_.end() ? nullptr : &it->second;
}

void CALFClient::SetName(const InternedName& name) { name_ = InRegistryOf(name, name_); }

// Stores a copy, so later changes to the caller's record are not seen.
void CALFClient::SetMessage(const CALFMessage& record) { message_ = boost::make_shared<CALFMessage>(record); }
