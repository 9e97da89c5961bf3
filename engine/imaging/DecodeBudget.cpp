#include "engine/imaging/DecodeBudget.h"

#include "engine/imaging/ImageCompress.h"

#include <poppler/Object.h>

#include <condition_variable>
#include <mutex>

namespace {

std::mutex budgetMutex;
std::condition_variable budgetFreed;
long long budgetHeld = 0;

} // namespace

DeclaredMemory DecodingMemory(const Object &image, const ImageDictInfo &info)
{
    DeclaredMemory memory = info.declared;
    if (image.isStream())
        memory.Add(Jbig2Memory(image.getStream()));
    return memory;
}

DecodingReservation::DecodingReservation(long long bytes, bool wait) : bytes_(bytes)
{
    if (bytes <= 0) {
        held_ = true;
        return;
    }
    if (bytes > kDeclaredMemoryBudget)
        return;
    std::unique_lock<std::mutex> lock(budgetMutex);
    const auto fits = [&] { return budgetHeld + bytes <= kDeclaredMemoryBudget; };
    if (wait)
        budgetFreed.wait(lock, fits);
    if (fits()) {
        budgetHeld += bytes;
        held_ = true;
    }
}

DecodingReservation::~DecodingReservation()
{
    if (!held_ || bytes_ <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(budgetMutex);
        budgetHeld -= bytes_;
    }
    budgetFreed.notify_all();
}
