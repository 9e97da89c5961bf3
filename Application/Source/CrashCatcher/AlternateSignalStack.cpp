#include "Application/Source/CrashCatcher/AlternateSignalStack.h"

#include <csignal>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Room for the crash handler, backtrace() and the unwinder, also in an instrumented build.
constexpr std::size_t kUsableSize = 256 * 1024;

class ThreadSignalStack {
public:
    ThreadSignalStack() = default;
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;
    ~ThreadSignalStack() { release(); }

    bool install()
    {
        if (mapping_)
            return true;
        if (!map())
            return false;
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(mapping_) + guardSize_;
        stack.ss_size = kUsableSize;
        if (sigaltstack(&stack, &previous_) != 0) {
            unmap();
            return false;
        }
        return true;
    }

private:
    // The stack with a guard page below it, so that overflowing it faults instead of writing
    // into other memory.
    bool map()
    {
        guardSize_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapping = mmap(nullptr, guardSize_ + kUsableSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED)
            return false;
        mapping_ = mapping;
        if (mprotect(mapping_, guardSize_, PROT_NONE) != 0) {
            unmap();
            return false;
        }
        return true;
    }

    void unmap()
    {
        munmap(mapping_, guardSize_ + kUsableSize);
        mapping_ = nullptr;
    }

    // Puts the previous stack back when ours is still the thread's, then frees ours.
    void release()
    {
        if (!mapping_)
            return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != static_cast<char*>(mapping_) + guardSize_ ||
            (current.ss_flags & SS_ONSTACK))
            return; // someone else's now, or in use: leave it mapped
        if ((previous_.ss_flags & SS_DISABLE) || previous_.ss_sp == nullptr) {
            stack_t disable{};
            disable.ss_flags = SS_DISABLE;
            sigaltstack(&disable, nullptr);
        } else {
            previous_.ss_flags = 0;
            sigaltstack(&previous_, nullptr);
        }
        unmap();
    }

    void* mapping_ = nullptr;
    std::size_t guardSize_ = 0;
    stack_t previous_{};
};

thread_local ThreadSignalStack t_signalStack;

} // namespace

bool installAlternateSignalStack() { return t_signalStack.install(); }
