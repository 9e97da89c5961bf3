// Log clients: named destinations, formatters and filters, and the per-thread
// stack of current clients that producers log to.
#pragma once

#include "logging/ALFDestination.h"
#include "logging/ALFFormatter.h"
#include "support/StringRegistry.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>

class CALFMessage;
class CStackMachine;

// A named filter: records its expression accepts go to the named destination.
class FilterEntry {
public:
    // Null names and the empty expression.
    FilterEntry();
    FilterEntry(const Mirrat::InternedName& name, const Mirrat::InternedName& expression,
                const Mirrat::InternedName& destination);
    // A copy shares the compiled machine.
    FilterEntry(const FilterEntry& other) = default;
    // Assignment copies the names and drops the compiled machine.
    FilterEntry& operator=(const FilterEntry& other);

    const Mirrat::InternedName& Name() const noexcept { return name_; }
    const Mirrat::InternedName& Expression() const noexcept { return expression_; }
    const Mirrat::InternedName& Destination() const noexcept { return destination_; }
    void SetName(const Mirrat::InternedName& name);
    void SetDestination(const Mirrat::InternedName& destination);
    // Stores the expression and drops the compiled machine.
    void SetExpression(const Mirrat::InternedName& expression);

    // The compiled machine, compiled on first use; throws the compiler's
    // exception when the expression does not compile (nothing is kept then).
    boost::shared_ptr<CStackMachine> Machine();

    // True when the expression is empty or accepts the record. A failing
    // expression writes "ALF Error: " and the failure's text to standard
    // output and does not match.
    bool Matches(const boost::shared_ptr<CALFMessage>& record) noexcept;

private:
    void Compile();

    Mirrat::InternedName name_;
    Mirrat::InternedName expression_;
    Mirrat::InternedName destination_;
    boost::shared_ptr<CStackMachine> machine_;
};

class CALFClient {
public:
    using DestinationMap =
        std::map<Mirrat::InternedName, boost::shared_ptr<CALFDestination>, Mirrat::InternedName::TextLess>;
    using FilterMap = std::map<Mirrat::InternedName, FilterEntry, Mirrat::InternedName::TextLess>;
    using FormatterMap =
        std::map<Mirrat::InternedName, boost::shared_ptr<CALFFormatter>, Mirrat::InternedName::TextLess>;

    // The null name and data 0.
    CALFClient();
    explicit CALFClient(const Mirrat::InternedName& name, std::int64_t data = 0);
    // Copies the name, data and the three maps; shares the stored message, the
    // destination and formatter objects and the filters' compiled machines.
    CALFClient(const CALFClient& other) = default;
    CALFClient& operator=(const CALFClient&) = delete;
    // Removes every non-owning entry of the calling thread's stack that refers
    // to this client, then frees formatters, filters and destinations.
    ~CALFClient();

    // The top of the calling thread's stack. The thread's first call makes the
    // stack and a default client (null name) holding the standard formatters.
    static CALFClient* Current();
    // Pushes a client the stack does not own; null is ignored.
    static void Push(CALFClient* client);
    // Pushes a client the stack shares.
    static void Push(const boost::shared_ptr<CALFClient>& client);
    // Removes the top entry; the thread's default client at the bottom stays.
    static void Pop();
    // True when an entry of the calling thread's stack owns this client (the
    // thread's default client, or one pushed by shared pointer).
    static bool IsOwnedByThreadStack(const CALFClient* client);

    // Dispatches a copy of the record; the caller's record is not changed.
    void Log(const CALFMessage& record) noexcept;
    // Sets "Domain" to the client's name when the record has none, then hands
    // the record to the destination of every filter that accepts it, in the
    // order of the filter names.
    void Dispatch(const boost::shared_ptr<CALFMessage>& record) noexcept;

    // Registration under the object's own name; false (and no change) when the
    // name is taken.
    bool AddDestination(const boost::shared_ptr<CALFDestination>& destination);
    bool AddFormatter(const boost::shared_ptr<CALFFormatter>& formatter);
    // Takes over a new object (destroyed when it is not added).
    bool AdoptDestination(CALFDestination* destination);
    bool AdoptFormatter(CALFFormatter* formatter);
    // Stores a copy, replacing a filter of that name; true when the name was new.
    bool AddFilter(const FilterEntry& filter);

    bool RemoveDestination(const Mirrat::InternedName& name);
    bool RemoveFilter(const Mirrat::InternedName& name);
    bool RemoveFormatter(const Mirrat::InternedName& name);

    boost::shared_ptr<CALFDestination> FindDestination(const Mirrat::InternedName& name) const;
    boost::shared_ptr<CALFFormatter> FindFormatter(const Mirrat::InternedName& name) const;
    FilterEntry* FindFilter(const Mirrat::InternedName& name);

    const Mirrat::InternedName& Name() const noexcept { return name_; }
    // The name, interned again in the registry of the current name when that differs.
    void SetName(const Mirrat::InternedName& name);
    std::int64_t Data() const noexcept { return data_; }
    void SetData(std::int64_t data) noexcept { data_ = data; }
    const boost::shared_ptr<CALFMessage>& Message() const noexcept { return message_; }
    // Stores a shared copy of the record.
    void SetMessage(const CALFMessage& record);

    const DestinationMap& Destinations() const noexcept { return destinations_; }
    const FilterMap& Filters() const noexcept { return filters_; }
    const FormatterMap& Formatters() const noexcept { return formatters_; }

private:
    Mirrat::InternedName name_;
    std::int64_t data_ = 0;
    boost::shared_ptr<CALFMessage> message_;
    DestinationMap destinations_;
    FilterMap filters_;
    FormatterMap formatters_;
};
