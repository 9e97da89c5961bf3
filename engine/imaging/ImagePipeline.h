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

class BaseStream;
class PDFDoc;

// The number of image workers: VANTRIM_THREADS when it holds a whole number from 1 to 256,
// otherwise the number of processor cores.
int ImageWorkerCount();

class ImagePipeline {
public:
    // Starts up to `workers` threads over the tasks, given in the order the writer takes them.
    // Fewer than two workers start no thread: the writer's thread then makes every product itself.
    ImagePipeline(PDFDoc *doc, const EngineSettings &settings, std::vector<ImageTask> tasks, int workers);
    // Stops the workers between two rows and waits for them.
    ~ImagePipeline();
    ImagePipeline(const ImagePipeline &) = delete;
    ImagePipeline &operator=(const ImagePipeline &) = delete;

    // The product of the image objNum, waiting for the worker that makes it; null when no worker
    // made it (none had started on it, or the worker failed: the caller then makes it itself) or
    // when it is no task.
    std::unique_ptr<ImageProduct> Take(int objNum);

    int Threads() const { return static_cast<int>(threads_.size()); }

private:
    enum class State { Pending, Running, Done, Taken };
    struct Slot {
        State state = State::Pending;
        std::unique_ptr<ImageProduct> product;
        size_t bytes = 0; // what the product counts against the held bytes while Done
    };

    void Work(BaseStream *bytes);
    bool Claim(size_t *index);

    PDFDoc *doc_;
    EngineSettings settings_; // the workers' copy: no callbacks, no usage array
    std::vector<ImageTask> tasks_;
    std::map<int, size_t> indexOf_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_; // guarded by mutex_
    size_t next_ = 0;         // the next task a worker looks at
    size_t held_ = 0;         // bytes of the products that are Done
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};
