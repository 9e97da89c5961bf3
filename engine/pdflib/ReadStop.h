#pragma once

// A stop that every read of a document's file, and of the data decoded from it, obeys.
//
// Opening a large or damaged file, rebuilding its cross-reference table or decoding a long stream
// happens inside the PDF library, far from any callback of the engine. The library reads the file
// through streams that look at this object before each refill of their buffer, so a stop is seen
// wherever the library is: once stopped, every read ends as if the file ended there, and the
// library soon returns to the engine, which then stops too.
//
// On the thread that made it (the engine's thread), Check asks the caller through `ask` when it is
// first called and then whenever 50 ms have passed since it last asked; other threads (the image
// workers, whose documents read the same file) only see the answer. A stop stays: once requested,
// Check answers true without asking again.
//
// A stop may also come from the reading itself: a file found, while the library reads it, to be
// one it must not read on is refused with a reason, which stops as Request does and keeps the
// reason for the caller to report.
//
// Data that expands in memory (nested compression layers, an image whose header declares a huge
// size) can keep the library decoding for a long time after its few bytes were read from the
// file. Whatever pulls decoded bytes therefore counts them with a DecodeCount, which asks the stop
// every few megabytes (StopStream.h reads any stream that way).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class ReadStop {
public:
    // `ask` answers true to stop; it is called only on the thread that makes this object. Without
    // it, only Request stops.
    explicit ReadStop(std::function<bool()> ask = nullptr) : ask_(std::move(ask)), owner_(std::this_thread::get_id()) {}
    ReadStop(const ReadStop &) = delete;
    ReadStop &operator=(const ReadStop &) = delete;

    // True when a stop was requested; on the owner's thread, first asks the caller when it is due.
    bool Check()
    {
        if (!Requested() && ask_ && std::this_thread::get_id() == owner_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextAsk_) {
                nextAsk_ = now + kAskInterval;
                if (ask_())
                    Request();
            }
        }
        return Requested();
    }

    // True when a stop was requested; never asks.
    bool Requested() const { return stopped_.load(std::memory_order_relaxed); }
    void Request() { stopped_.store(true, std::memory_order_relaxed); }

    // Stops because the file is refused; the first reason given is kept.
    void Refuse(const std::string &reason)
    {
        {
            std::lock_guard<std::mutex> lock(reasonMutex_);
            if (reason_.empty())
                reason_ = reason;
        }
        Request();
    }
    // Why the file was refused; empty when it was not.
    std::string Refusal() const
    {
        std::lock_guard<std::mutex> lock(reasonMutex_);
        return reason_;
    }

private:
    static constexpr std::chrono::milliseconds kAskInterval{50};

    std::function<bool()> ask_;
    std::thread::id owner_;
    std::chrono::steady_clock::time_point nextAsk_{}; // the owner's thread only
    std::atomic<bool> stopped_{false};
    mutable std::mutex reasonMutex_;
    std::string reason_;
};

// Counts the decoded bytes one reader pulls and asks the stop (when there is one) each time
// kAskEvery more have passed; a stop requested on any thread is seen at once.
class DecodeCount {
public:
    static constexpr size_t kAskEvery = size_t(1) << 20;

    explicit DecodeCount(ReadStop *stop) : stop_(stop) {}

    // Counts n more bytes; true when the reading must end because a stop was requested.
    bool Stopped(size_t n)
    {
        if (!stop_)
            return false;
        if (stop_->Requested())
            return true;
        counted_ += n;
        if (counted_ < kAskEvery)
            return false;
        counted_ = 0;
        return stop_->Check();
    }
    // True once a stop was requested; counts nothing.
    bool Stopped() const { return stop_ && stop_->Requested(); }

private:
    ReadStop *stop_;
    size_t counted_ = 0;
};
