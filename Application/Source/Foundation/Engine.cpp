/*
 * Every engine call takes the same route: its paths become their byte names, then serialised()
 * refuses the main thread, sets the engine's thread-start hook once, and runs the call under one
 * process-wide mutex. A counter is raised and lowered around each call, so isBusy() can answer
 * from any thread without taking that mutex.
 */
#include "Application/Source/Foundation/Engine.h"

#include "Application/Source/CrashCatcher/CCrashCatcher.h"
#include "Application/Source/Foundation/MainThread.h"
#include "engine/Engine.h"

#include "Application/Source/Foundation/FileNaming.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex& engineMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::atomic<int> g_running{0};

// Nothing becomes a null pointer, which is how no password reaches the engine; an empty array
// still gives a pointer to an empty text.
const char* orNull(const std::optional<QByteArray>& text) { return text ? text->constData() : nullptr; }

// The engine's own worker threads get the crash catcher's alternate signal stack, as the job's
// thread does, so that a stack overflow in them still reaches the catcher.
void prepareEngineThreads()
{
    static std::once_flag once;
    std::call_once(once, [] { SetEngineThreadStartHook([] { CCrashCatcher::installForThread(); }); });
}

// Runs one engine call under the lock, never on the main thread.
template <typename Call>
int serialised(Call call)
{
    // This is checked before the lock, so the main thread never waits for a running call.
    if (CMainThread::isMainThread())
        return CEngine::kRefusedOnMainThread;
    prepareEngineThreads();
    std::lock_guard lock(engineMutex());
    // The counter only changes while the mutex is held, so it is 0 or 1.
    ++g_running;
    const int result = call();
    --g_running;
    return result;
}

} // namespace

int CEngine::processDocument(const QString& inputPath, const QString& outputPath,
                             const std::optional<QByteArray>& userPassword,
                             const std::optional<QByteArray>& ownerPassword, ETSopt_handle options)
{
    const QByteArray input = CFileNaming::encodeName(inputPath);
    const QByteArray output = CFileNaming::encodeName(outputPath);
    return serialised([&] {
        return ProcessDocument(input.constData(), output.constData(), orNull(userPassword), orNull(ownerPassword),
                               options);
    });
}

int CEngine::checkDocumentAccess(const QString& path, const std::optional<QByteArray>& userPassword,
                                 const std::optional<QByteArray>& ownerPassword, const std::function<bool()>& cancelled,
                                 int descriptor)
{
    const QByteArray file = CFileNaming::encodeName(path);
    // A lambda without captures converts to the plain function pointer the engine takes, and the
    // unary + forces that conversion. The context is the address of cancelled, and 1 means stop.
    const auto ask = [](void* context) { return (*static_cast<const std::function<bool()>*>(context))() ? 1 : 0; };
    return serialised([&] {
        return CheckOpenDocumentAccess(descriptor, file.constData(), orNull(userPassword), orNull(ownerPassword),
                                       cancelled ? +ask : nullptr, const_cast<std::function<bool()>*>(&cancelled));
    });
}

bool CEngine::isBusy() { return g_running.load() > 0; }
