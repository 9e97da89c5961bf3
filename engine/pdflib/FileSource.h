#pragma once

// The bytes of an input file as the PDF library reads them: the file itself, as it is, read with
// positioned reads that obey a stop (ReadStop.h). Every stream the library makes over the file
// (sub-streams for objects, copies for the image workers' documents) shares one open file, so
// memory does not grow with the file.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <poppler/Object.h>
#include <poppler/Stream.h>
#include <poppler/goo/GooString.h>

class ReadStop;

// The open file, its size and the stop its reads obey.
class FileSource {
public:
    // Takes over fd. The stop (null for none) must outlive every stream over the source.
    FileSource(const char *path, int fd, long long size, ReadStop *stop);
    ~FileSource();
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    // Reads up to size bytes at offset; 0 at the end of the file, on a read error, once the stop
    // was requested and once the file was refused.
    size_t Read(char *data, size_t size, long long offset);
    long long Size() const { return size_; }
    GooString *Path() { return &path_; }

    // Ends every later read of every stream over the file, on every thread, as a stop does: the
    // file was found to be one the library must not read on.
    void Refuse() { refused_.store(true, std::memory_order_relaxed); }
    bool Refused() const { return refused_.load(std::memory_order_relaxed); }

    // Shows `watch` the data of every stream the library makes over the file (the stream's
    // dictionary with it), before the library adds the stream's decoders; nothing when empty.
    // Changed only while no other thread reads the file.
    void WatchStreams(std::function<void(BaseStream *data)> watch) { watch_ = std::move(watch); }
    const std::function<void(BaseStream *data)> &StreamWatch() const { return watch_; }

private:
    GooString path_;
    int fd_;
    long long size_;
    ReadStop *stop_;
    std::atomic<bool> refused_{false};
    std::function<void(BaseStream *data)> watch_;
};

// A poppler base stream over a FileSource: a file stream of poppler's kind, reading ahead in a
// buffer that grows for long runs of reading, with a line reader that copies whole runs at once
// (the library reads a damaged file line by line when it rebuilds its table). The data of a
// stream ends at the stream's own end (StreamExtent.h), whatever length the library took.
class FileSourceStream : public BaseStream {
public:
    FileSourceStream(std::shared_ptr<FileSource> source, Goffset start, bool limited, Goffset length, Object &&dict);
    ~FileSourceStream() override;

    BaseStream *copy() override;
    Stream *makeSubStream(Goffset start, bool limited, Goffset length, Object &&dict) override;
    StreamKind getKind() const override { return strWeird; }
    void reset() override;
    void close() override;
    int getChar() override { return (bufPtr_ >= bufEnd_ && !FillBuffer()) ? EOF : (*bufPtr_++ & 0xff); }
    int lookChar() override { return (bufPtr_ >= bufEnd_ && !FillBuffer()) ? EOF : (*bufPtr_ & 0xff); }
    char *getLine(char *line, int size) override;
    Goffset getPos() override { return bufPos_ + (bufPtr_ - buffer_.get()); }
    void setPos(Goffset pos, int dir = 0) override;
    Goffset getStart() override { return start_; }
    void moveStart(Goffset delta) override;
    int getUnfilteredChar() override { return getChar(); }
    void unfilteredReset() override { reset(); }
    GooString *getFileName() override { return source_->Path(); }

private:
    bool hasGetChars() override { return true; }
    int getChars(int count, unsigned char *data) override;
    bool FillBuffer();
    void Drop();
    // A stream over a part of the same file, whose table counts from the same place.
    FileSourceStream *Part(Goffset start, bool limited, Goffset length, Object &&dict);

    std::shared_ptr<FileSource> source_;
    Goffset start_;
    // Where the file begins for the document's table, whose offsets count from there: the library
    // moves the start of a file with bytes in front of its header to the header (moveStart). The
    // streams made from this one keep it.
    Goffset origin_;
    bool limited_;
    Goffset offset_; // where the next read of the file begins
    Goffset bufPos_; // the file position of the buffer's first byte
    Goffset savePos_ = 0;
    bool saved_ = false;
    std::unique_ptr<char[]> buffer_; // made at the first read
    size_t capacity_ = 0;
    int runOfFills_ = 0; // refills since the last jump
    char *bufPtr_ = nullptr;
    char *bufEnd_ = nullptr;
};
