#include "engine/imaging/ImagePipeline.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>
#include <poppler/goo/GooString.h>

#include "engine/imaging/DecodeBudget.h"
#include "engine/pdflib/DocumentOpen.h"
#include "engine/imaging/ImageCompress.h"
#include "engine/pdflib/ObjectEdit.h"
#include "engine/pdflib/ReadStop.h"

namespace {

constexpr int kMaxWorkers = 256;
// Finished images waiting for the writer hold at most this many bytes of new data (each counted
// with at least kProductOverhead), so that workers run far ahead of a writer that waits for one
// long image while memory stays bounded.
constexpr size_t kHeldBytes = size_t(8) << 20;
constexpr size_t kProductOverhead = 512;
// Image samples (pixels times components) that make a worker worth starting: about a megapixel of
// RGB, some ten milliseconds of work.
constexpr long long kSamplesPerWorker = 3LL << 20;
// While it waits for an image or a digest, the engine's thread asks this often whether to stop.
constexpr std::chrono::milliseconds kStopCheckInterval{50};
// Each worker opens a document of its own, whose cross-reference table the library sizes by the
// entries the file claims, some 40 bytes each whether the file holds the objects or not. Workers
// start only while their tables together stay within this, so that a file claiming millions of
// entries it does not hold is made on the engine's thread alone (the output is the same).
constexpr long long kWorkerTablesBytes = 256LL << 20;

std::atomic<void (*)()> g_workerStartHook{nullptr};

std::optional<GooString> Password(const char *text)
{
    if (!text)
        return std::nullopt;
    return GooString(text);
}

} // namespace

void SetImageWorkerStartHook(void (*hook)()) { g_workerStartHook.store(hook); }

int ImageWorkerCount(bool *pinned)
{
    if (pinned)
        *pinned = false;
    if (const char *text = std::getenv("VANTRIM_THREADS")) {
        int value = 0;
        const char *end = text + std::strlen(text);
        const auto parsed = std::from_chars(text, end, value);
        if (parsed.ec == std::errc() && parsed.ptr == end && value >= 1 && value <= kMaxWorkers) {
            if (pinned)
                *pinned = true;
            return value;
        }
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(cores, 1, kMaxWorkers));
}

ImageDigest DigestImage(SafeFetcher *fetcher, const DigestRequest &request, bool wait, ReadStop *stop)
{
    ImageDigest digest;
    const DecodingReservation reservation(request.declared, wait);
    Object image = reservation.Held() ? fetcher->Fetch(request.num, request.gen) : Object(objNull);
    if (!image.isStream())
        return digest;
    BaseStream *base = image.getStream()->getBaseStream();
    digest.sourceStart = base ? static_cast<long long>(base->getStart()) : -1;
    digest.sourceLength = base ? static_cast<long long>(base->getLength()) : -1;
    digest.ok = ComputeStreamDigest(image.getStream(), request.maxBytes, digest.md5, stop);
    return digest;
}

ImagePipeline::ImagePipeline(PDFDoc *doc, const EngineSettings &settings, int workers, bool pinned)
    : doc_(doc), settings_(settings)
{
    // Workers serve images that are rebuilt or digested; without either, none is started.
    bool rebuilds = settings.removeDuplicateObjects;
    for (const ImageClassSettings &cls : settings.classes)
        rebuilds = rebuilds || cls.downsample || cls.encode;
    // A worker costs a thread and the opening of a document: unless the count is pinned, each is
    // given at least kSamplesPerWorker image samples to decode, so that documents with few or small
    // images start few workers or none.
    long long images = 0;
    long long samples = 0;
    static const ImageUsageTable::Records kNone;
    for (const auto &[n, u] : settings.imageUsage &&rebuilds ? settings.imageUsage->All() : kNone) {
        if (n < 1 || !u.inUse || !u.recorded || u.kept)
            continue;
        ++images;
        samples += static_cast<long long>(std::max(u.width, 0)) * std::max(u.height, 0) * std::max(u.components, 1);
    }
    if (!pinned)
        images = std::min(images, samples / kSamplesPerWorker);
    const long long tableBytes = static_cast<long long>(doc->getXRef()->getNumObjects()) * sizeof(XRefEntry);
    if (tableBytes > 0)
        images = std::min(images, kWorkerTablesBytes / tableBytes);
    settings_.callbacks = nullptr;
    settings_.imageUsage = nullptr;
    settings_.imageUsageCount = 0;
    const int count = static_cast<int>(std::min<long long>(workers, images));
    if (count < 2)
        return;
    threads_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++liveWorkers_;
        }
        try {
            // Each worker's stream is made here, on the thread that owns the document.
            std::unique_ptr<BaseStream> bytes = SameBytesAs(doc_);
            if (!bytes)
                throw std::bad_alloc();
            threads_.emplace_back(&ImagePipeline::Work, this, bytes.get());
            bytes.release(); // the worker's document owns it now
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            --liveWorkers_;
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
    Signal(true);
    for (std::thread &thread : threads_)
        thread.join();
}

// Wakes threads waiting in Claim or Take after a change of what they wait for. For new parts of
// shared work (all false), which the thread on a large image's critical path reports for every
// batch, no lock is taken and no thread is ever waited for.
void ImagePipeline::Signal(bool all)
{
    events_.fetch_add(1, std::memory_order_release);
    if (!all) {
        events_.notify_one();
        return;
    }
    events_.notify_all();
    // The writer's thread waits with a timeout (to ask whether to stop), on a condition variable.
    // Changes other than new parts of shared work reach it at once; those it sees when it next
    // looks.
    {
        std::lock_guard<std::mutex> lock(writerMutex_);
    }
    writerWakes_.notify_all();
}

void ImagePipeline::Offer(SharedWork *work)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offered_.push_back({work, 0, false});
    }
    Signal(true);
}

void ImagePipeline::PartsAdded() { Signal(false); }

void ImagePipeline::Withdraw(SharedWork *work)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto find = [&] {
        return std::find_if(offered_.begin(), offered_.end(), [&](const Offered &o) { return o.work == work; });
    };
    auto it = find();
    if (it == offered_.end())
        return;
    it->withdrawn = true;
    partDone_.wait(lock, [&] { return find()->running == 0; });
    offered_.erase(find());
}

bool ImagePipeline::HelpOnce(std::unique_lock<std::mutex> &lock)
{
    for (Offered &offered : offered_) {
        if (offered.withdrawn || !offered.work->HasPart())
            continue;
        SharedWork *work = offered.work;
        ++offered.running; // the entry stays until running is back to 0
        lock.unlock();
        try {
            work->RunPart();
        } catch (...) {}
        lock.lock();
        for (Offered &o : offered_) {
            if (o.work == work) {
                if (--o.running == 0 && o.withdrawn)
                    partDone_.notify_all();
                break;
            }
        }
        return true;
    }
    return false;
}

void ImagePipeline::Release(size_t index)
{
    Slot &slot = slots_[index];
    if (slot.state == State::Done)
        held_ -= slot.bytes;
    slot.state = State::Taken;
}

// The worker's next job: a digest the rewrite waits for, a part of offered work (run here, before
// anything new: it belongs to an image the writer needs first), or the next pending task within
// the window, marked as running. End once there is nothing left to make or to help with.
ImagePipeline::Job ImagePipeline::Claim()
{
    for (;;) {
        // Read before looking, so that a change after the look ends the wait at once.
        const int seen = events_.load(std::memory_order_acquire);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_)
                return {};
            if (digestRequests_ && nextDigest_ < digestRequests_->size())
                return {Job::Digest, nextDigest_++};
            if (HelpOnce(lock))
                continue;
            while (started_ && next_ < slots_.size() && held_ < kHeldBytes) {
                const size_t i = next_++;
                if (slots_[i].state == State::Pending) {
                    slots_[i].state = State::Running;
                    ++producing_;
                    return {Job::Image, i};
                }
            }
            if (started_ && next_ >= slots_.size() && producing_ == 0)
                return {}; // nothing left to make or to help with
        }
        events_.wait(seen, std::memory_order_acquire);
    }
}

void ImagePipeline::Work(BaseStream *bytes)
{
    if (void (*hook)() = g_workerStartHook.load())
        hook();
    std::unique_ptr<PDFDoc> doc;
    std::unique_ptr<SafeFetcher> fetcher;
    try {
        doc = std::make_unique<PDFDoc>(bytes, Password(settings_.sourceOwnerPassword),
                                       Password(settings_.sourceUserPassword));
        if (doc->isOk()) {
            LeaveOutObjectStreams(doc.get(), settings_.unreadObjectStreams);
            fetcher = std::make_unique<SafeFetcher>(doc.get());
        }
    } catch (...) {}
    for (Job job; fetcher && (job = Claim()).kind != Job::End;) {
        if (job.kind == Job::Digest) {
            ImageDigest digest;
            try {
                digest = DigestImage(fetcher.get(), (*digestRequests_)[job.index], false, settings_.stop);
            } catch (...) {
                digest = ImageDigest(); // the rewrite digests it itself
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                (*digests_)[job.index] = digest;
                digestMade_[job.index] = true;
                ++digestsDone_;
            }
            Signal(true);
            continue;
        }
        const size_t index = job.index;
        std::unique_ptr<ImageProduct> product;
        try {
            product = std::make_unique<ImageProduct>();
            ProduceImage(fetcher.get(), settings_, tasks_[index], &stop_, this, product.get(), &rows_[index]);
        } catch (...) {
            product.reset(); // the writer's thread tries again
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --producing_;
            Slot &slot = slots_[index];
            if (index < passed_) {
                slot.state = State::Taken; // the writer went past it meanwhile
            } else {
                const size_t bytes = kProductOverhead + (product ? product->data.size() : 0);
                slot.bytes = bytes;
                held_ += bytes;
                slot.product = std::move(product);
                slot.state = State::Done;
            }
        }
        Signal(true);
    }
    // Without a document of its own the worker makes nothing; the writer's thread makes what no
    // worker is left to make.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --liveWorkers_;
    }
    Signal(true);
}

std::vector<ImageDigest> ImagePipeline::Digests(const std::vector<DigestRequest> &requests, SafeFetcher *own,
                                                const std::function<void(long long)> &done)
{
    std::vector<ImageDigest> digests(requests.size());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        digestRequests_ = &requests;
        digests_ = &digests;
        digestMade_.assign(requests.size(), false);
        nextDigest_ = 0;
        digestsDone_ = 0;
    }
    Signal(true);
    // After a stop, no digest is begun any more: the call ends once those begun are done (their
    // reads end at once), and the others stay not ok.
    bool stopped = false;
    size_t begun = 0;
    size_t told = 0; // requests whose digests `done` was told of, in order
    long long toldBytes = 0;
    for (;;) {
        const int seen = events_.load(std::memory_order_acquire);
        size_t index = requests.size(); // none for this thread: it waits for the workers'
        size_t made = told;
        bool finished = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (made < requests.size() && digestMade_[made])
                ++made;
            finished = digestsDone_ == (stopped ? begun : requests.size());
            if (finished) {
                digestRequests_ = nullptr;
                digests_ = nullptr;
            } else if (liveWorkers_ == 0 && nextDigest_ < requests.size()) {
                // The workers' documents are open by now (they opened them while the rewrite went
                // through the objects); this thread digests only what no worker is left to digest.
                index = nextDigest_++;
            }
        }
        for (; done && !stopped && told < made; ++told) {
            toldBytes += requests[told].maxBytes;
            done(toldBytes);
        }
        if (finished)
            break;
        if (index == requests.size()) {
            // Waiting (also for workers that are still opening their documents), this thread
            // asks whether to stop.
            {
                std::unique_lock<std::mutex> lock(writerMutex_);
                writerWakes_.wait_for(lock, kStopCheckInterval,
                                      [&] { return events_.load(std::memory_order_acquire) != seen; });
            }
            if (!stopped && settings_.stop && settings_.stop->Check()) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    stopped = true;
                    stop_ = true;
                    begun = nextDigest_;
                    nextDigest_ = requests.size();
                }
                Signal(true);
            }
            continue;
        }
        const ImageDigest digest = DigestImage(own, requests[index], true, settings_.stop);
        std::lock_guard<std::mutex> lock(mutex_);
        digests[index] = digest;
        digestMade_[index] = true;
        ++digestsDone_;
    }
    return digests;
}

void ImagePipeline::Start(std::vector<ImageTask> tasks)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_)
            return;
        tasks_ = std::move(tasks);
        for (size_t i = 0; i < tasks_.size(); ++i)
            indexOf_[tasks_[i].num] = i;
        rows_ = std::make_unique<ImageRows[]>(tasks_.size());
        slots_ = std::vector<Slot>(tasks_.size());
        started_ = true;
    }
    Signal(true);
}

std::unique_ptr<ImageProduct> ImagePipeline::Take(int objNum, const std::function<void(int rows)> &rowsRead)
{
    const auto found = indexOf_.find(objNum);
    if (found == indexOf_.end())
        return nullptr;
    const size_t index = found->second;
    const auto tell = [&] {
        if (rowsRead)
            rowsRead(rows_[index].read.load(std::memory_order_relaxed));
    };
    std::unique_ptr<ImageProduct> product;
    for (;;) {
        const int seen = events_.load(std::memory_order_acquire);
        tell();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Tasks the writer has passed are never taken: their products are dropped and no
            // worker starts on them, so that the held bytes count only what the writer is still to
            // take.
            for (; passed_ < index; ++passed_) {
                if (slots_[passed_].state != State::Running)
                    Release(passed_);
            }
            Slot &slot = slots_[index];
            if (slot.state == State::Done) {
                product = std::move(slot.product);
                Release(index);
                break;
            }
            if (slot.state == State::Taken || (slot.state == State::Pending && liveWorkers_ == 0)) {
                slot.state = State::Taken;
                return nullptr;
            }
            if (HelpOnce(lock))
                continue;
        }
        // Waiting, the writer's thread still asks whether to stop (ReadStop.h): a stop ends the
        // wait, and the workers end their images at the next row.
        {
            std::unique_lock<std::mutex> lock(writerMutex_);
            writerWakes_.wait_for(lock, kStopCheckInterval,
                                  [&] { return events_.load(std::memory_order_acquire) != seen; });
        }
        if (settings_.stop && settings_.stop->Check()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            Signal(true);
            return nullptr;
        }
    }
    tell();
    Signal(true); // workers may claim again
    return product;
}
