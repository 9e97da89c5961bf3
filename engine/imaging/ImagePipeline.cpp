#include "engine/imaging/ImagePipeline.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/goo/GooString.h>

#include "engine/pdflib/DocumentOpen.h"
#include "engine/pdflib/ObjectEdit.h"
#include "engine/pdflib/ReadStop.h"

namespace {

constexpr int kMaxWorkers = 256;
// Finished images waiting for the writer hold at most this many bytes of new data (each counted
// with at least kProductOverhead), so that workers run far ahead of a writer that waits for one
// long image while memory stays bounded.
constexpr size_t kHeldBytes = size_t(8) << 20;
constexpr size_t kProductOverhead = 512;
constexpr std::chrono::milliseconds kStopCheckInterval{50};

std::optional<GooString> Password(const char *text)
{
    if (!text)
        return std::nullopt;
    return GooString(text);
}

} // namespace

int ImageWorkerCount()
{
    if (const char *pinned = std::getenv("VANTRIM_THREADS")) {
        int value = 0;
        const char *end = pinned + std::strlen(pinned);
        const auto parsed = std::from_chars(pinned, end, value);
        if (parsed.ec == std::errc() && parsed.ptr == end && value >= 1 && value <= kMaxWorkers)
            return value;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(cores, 1, kMaxWorkers));
}

ImagePipeline::ImagePipeline(PDFDoc *doc, const EngineSettings &settings, std::vector<ImageTask> tasks, int workers)
    : doc_(doc), settings_(settings), tasks_(std::move(tasks)), slots_(tasks_.size())
{
    settings_.callbacks = nullptr;
    settings_.imageUsage = nullptr;
    settings_.imageUsageCount = 0;
    for (size_t i = 0; i < tasks_.size(); ++i)
        indexOf_[tasks_[i].num] = i;
    const int count = std::min<long long>(workers, static_cast<long long>(tasks_.size()));
    if (count < 2)
        return;
    for (int i = 0; i < count; ++i) {
        // Each worker's stream is made here, on the thread that owns the document.
        std::unique_ptr<BaseStream> bytes = SameBytesAs(doc_);
        if (!bytes)
            break;
        try {
            threads_.emplace_back(&ImagePipeline::Work, this, bytes.get());
            bytes.release(); // the worker's document owns it now
        } catch (const std::system_error &) {
            break; // fewer workers; the writer's thread makes what none makes
        }
    }
}

ImagePipeline::~ImagePipeline()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

// The next pending task within the window, marked as running; false when the worker is to end.
bool ImagePipeline::Claim(size_t *index)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || next_ >= slots_.size() || held_ < kHeldBytes; });
        if (stop_ || next_ >= slots_.size())
            return false;
        const size_t i = next_++;
        if (slots_[i].state == State::Pending) {
            slots_[i].state = State::Running;
            *index = i;
            return true;
        }
    }
}

void ImagePipeline::Work(BaseStream *bytes)
{
    std::unique_ptr<PDFDoc> doc;
    std::unique_ptr<SafeFetcher> fetcher;
    try {
        doc = std::make_unique<PDFDoc>(bytes, Password(settings_.sourceOwnerPassword),
                                       Password(settings_.sourceUserPassword));
        if (doc->isOk())
            fetcher = std::make_unique<SafeFetcher>(doc.get());
    } catch (...) {}
    if (!fetcher)
        return; // the writer's thread makes every image this worker would have made
    size_t index = 0;
    while (Claim(&index)) {
        std::unique_ptr<ImageProduct> product;
        try {
            product = std::make_unique<ImageProduct>();
            ProduceImage(fetcher.get(), settings_, tasks_[index], &stop_, product.get());
        } catch (...) {
            product.reset(); // the writer's thread tries again
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t bytes = kProductOverhead + (product ? product->data.size() : 0);
            slots_[index].bytes = bytes;
            held_ += bytes;
            slots_[index].product = std::move(product);
            slots_[index].state = State::Done;
        }
        changed_.notify_all();
    }
}

std::unique_ptr<ImageProduct> ImagePipeline::Take(int objNum)
{
    const auto found = indexOf_.find(objNum);
    if (found == indexOf_.end())
        return nullptr;
    const size_t index = found->second;
    std::unique_lock<std::mutex> lock(mutex_);
    Slot &slot = slots_[index];
    if (slot.state == State::Pending || slot.state == State::Taken) {
        slot.state = State::Taken;
        return nullptr;
    }
    // Waiting, the writer's thread still asks whether to stop (ReadStop.h): a stop ends the wait,
    // and the workers end their images at the next row.
    while (!changed_.wait_for(lock, kStopCheckInterval, [&] { return slot.state == State::Done; })) {
        if (!settings_.stop)
            continue;
        lock.unlock();
        const bool stopped = settings_.stop->Check();
        lock.lock();
        if (stopped) {
            stop_ = true;
            changed_.notify_all();
            return nullptr;
        }
    }
    slot.state = State::Taken;
    held_ -= slot.bytes;
    changed_.notify_all();
    return std::move(slot.product);
}
