#pragma once

// Worker threads that prepare the new data of a document's images while the writer writes the
// file in object order. Each worker reads the source through a document of its own over the same
// bytes (poppler's objects never cross threads), plans and encodes the next image not yet taken,
// and leaves the product for the writer's thread, which takes the products in object order and
// does all the reporting and writing. Finished products waiting for the writer are held up to a
// bound in bytes, so that memory stays low however far ahead the workers are. The pipeline is
// invisible outside one engine call.
//
// The workers start before the rewrite decides which images it rebuilds: they open their
// documents while it goes through the objects, and digest images for its duplicate search.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/EngineSettings.h"
#include "engine/imaging/ImageObjectWriter.h"
#include "engine/imaging/SharedWork.h"

class BaseStream;
class PDFDoc;
class SafeFetcher;

// The number of image workers: VANTRIM_THREADS when it holds a whole number from 1 to 256 (then
// *pinned is set), otherwise the number of processor cores.
int ImageWorkerCount(bool *pinned = nullptr);

// An image whose decoded data the duplicate search digests: at most maxBytes of it. Decoding it
// declares `declared` bytes (DecodeBudget.h).
struct DigestRequest {
    int num = 0;
    int gen = 0;
    long long maxBytes = 0;
    long long declared = 0;
};

// The digest, and where the data lay in the source as the document that read it saw it.
struct ImageDigest {
    bool ok = false;
    unsigned char md5[16] = {};
    long long sourceStart = -1;
    long long sourceLength = -1;
};

// Digests one image's data with the fetcher's document (`ok` false when it is no stream, or when
// the other decodings leave no room for it and `wait` is false, or when the stop, which may be
// null, ended the reading).
ImageDigest DigestImage(SafeFetcher *fetcher, const DigestRequest &request, bool wait, ReadStop *stop);

// Called first on every worker thread (SetEngineThreadStartHook); null: nothing.
void SetImageWorkerStartHook(void (*hook)());

class ImagePipeline : public WorkBoard {
public:
    // Starts up to `workers` threads, at most one per image the usage array records and, unless
    // the count is pinned, one per few megapixels of them (fewer than two start none: the writer's
    // thread then makes every product itself).
    ImagePipeline(PDFDoc *doc, const EngineSettings &settings, int workers, bool pinned);
    // Stops the workers between two rows and waits for them.
    ~ImagePipeline();
    ImagePipeline(const ImagePipeline &) = delete;
    ImagePipeline &operator=(const ImagePipeline &) = delete;

    int Threads() const { return static_cast<int>(threads_.size()); }

    // Digests of the images' data, made by the workers at the same time; by the calling thread
    // (with `own`, the fetcher of its document) when no worker is left. In the order of the
    // requests. `done`, when given, is called on the calling thread once for each request, in
    // their order, as soon as that digest and all before it are made, with the maxBytes of the
    // requests made so far: the same calls whatever the number of workers.
    std::vector<ImageDigest> Digests(const std::vector<DigestRequest> &requests, SafeFetcher *own,
                                     const std::function<void(long long)> &done = nullptr);

    // Gives the workers the images to make, in the order the writer takes them. Once only.
    void Start(std::vector<ImageTask> tasks);

    // The product of the image objNum, waiting for the worker that makes it (and helping with the
    // work that workers offer meanwhile); null when no worker made it (no worker is left, the
    // writer passed the image before, or the worker failed: the caller then makes it itself) or
    // when it is no task. `rowsRead`, when given, is told on the calling thread, while it waits
    // and once more before Take answers, how many rows of the image's data the worker has read.
    std::unique_ptr<ImageProduct> Take(int objNum, const std::function<void(int rows)> &rowsRead = nullptr);

    // The work board of the workers' large images: idle workers and the writer waiting in Take run
    // parts of what is offered.
    void Offer(SharedWork *work) override;
    void PartsAdded() override;
    void Withdraw(SharedWork *work) override;

private:
    enum class State { Pending, Running, Done, Taken };
    struct Slot {
        State state = State::Pending;
        std::unique_ptr<ImageProduct> product;
        size_t bytes = 0; // what the product counts against the held bytes while Done
    };
    struct Offered {
        SharedWork *work = nullptr;
        int running = 0; // threads inside RunPart of the work
        bool withdrawn = false;
    };
    // What a worker does next.
    struct Job {
        enum Kind { Digest, Image, End } kind = End;
        size_t index = 0;
    };

    void Work(BaseStream *bytes);
    Job Claim();
    // Runs one part of offered work when some is waiting, with the lock released meanwhile;
    // false (the lock held throughout) when none is.
    bool HelpOnce(std::unique_lock<std::mutex> &lock);
    void Release(size_t index); // under mutex_: the slot is Taken; its held bytes are freed
    void Signal(bool all);

    PDFDoc *doc_;
    EngineSettings settings_; // the workers' copy: no callbacks, no usage array
    std::vector<ImageTask> tasks_;
    std::map<int, size_t> indexOf_;
    std::unique_ptr<ImageRows[]> rows_; // per task: how far its worker read its data

    // Guarded by mutex_:
    std::mutex mutex_;
    std::condition_variable partDone_; // a withdrawn work's last running part ended
    bool started_ = false;             // tasks_ and slots_ are set
    std::vector<Slot> slots_;
    size_t next_ = 0;   // the next task a worker looks at
    size_t passed_ = 0; // tasks before this one the writer has passed
    size_t held_ = 0;   // bytes of the products that are Done
    int liveWorkers_ = 0;
    int producing_ = 0; // tasks Running
    std::vector<Offered> offered_;
    const std::vector<DigestRequest> *digestRequests_ = nullptr; // while Digests runs
    std::vector<ImageDigest> *digests_ = nullptr;
    std::vector<bool> digestMade_; // per request, while Digests runs
    size_t nextDigest_ = 0;
    size_t digestsDone_ = 0;

    std::atomic<int> events_{0}; // counts the changes that waiting threads look for
    std::mutex writerMutex_;     // for the writer's timed waits on writerWakes_
    std::condition_variable writerWakes_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};
