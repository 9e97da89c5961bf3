#pragma once

// Worker threads that prepare the new data of a document's images while the writer writes the
// file in object order. Each worker reads the source through a document of its own over the same
// bytes (poppler's objects never cross threads), plans and encodes the next image not yet taken,
// and leaves the product for the writer's thread, which takes the products in object order and
// does all the reporting and writing. Finished products waiting for the writer are held up to a
// bound in bytes, so that memory stays low however far ahead the workers are. The pipeline is
// invisible outside one engine call.

#include <atomic>
#include <condition_variable>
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

// The number of image workers: VANTRIM_THREADS when it holds a whole number from 1 to 256,
// otherwise the number of processor cores.
int ImageWorkerCount();

class ImagePipeline : public WorkBoard {
public:
    // Starts up to `workers` threads over the tasks, given in the order the writer takes them.
    // Fewer than two workers start no thread: the writer's thread then makes every product itself.
    ImagePipeline(PDFDoc *doc, const EngineSettings &settings, std::vector<ImageTask> tasks, int workers);
    // Stops the workers between two rows and waits for them.
    ~ImagePipeline();
    ImagePipeline(const ImagePipeline &) = delete;
    ImagePipeline &operator=(const ImagePipeline &) = delete;

    // The product of the image objNum, waiting for the worker that makes it (and helping with the
    // work that workers offer meanwhile); null when no worker made it (no worker is left, the
    // writer passed the image before, or the worker failed: the caller then makes it itself) or
    // when it is no task.
    std::unique_ptr<ImageProduct> Take(int objNum);

    int Threads() const { return static_cast<int>(threads_.size()); }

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

    void Work(BaseStream *bytes);
    bool Claim(size_t *index);
    // Runs one part of offered work when some is waiting, with the lock released meanwhile;
    // false (the lock held throughout) when none is.
    bool HelpOnce(std::unique_lock<std::mutex> &lock);
    void Release(size_t index); // under mutex_: the slot is Taken; its held bytes are freed
    void Signal(bool all);

    PDFDoc *doc_;
    EngineSettings settings_; // the workers' copy: no callbacks, no usage array
    std::vector<ImageTask> tasks_;
    std::map<int, size_t> indexOf_;

    std::mutex mutex_;
    std::condition_variable partDone_; // a withdrawn work's last running part ended
    std::vector<Slot> slots_;          // guarded by mutex_, as is everything down to threads_
    size_t next_ = 0;                  // the next task a worker looks at
    size_t passed_ = 0;                // tasks before this one the writer has passed
    size_t held_ = 0;                  // bytes of the products that are Done
    int liveWorkers_ = 0;              // workers that may still make products
    int producing_ = 0;                // tasks Running
    std::vector<Offered> offered_;
    std::atomic<int> events_{0}; // counts the changes that waiting threads look for
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};
