#pragma once

// The bytes of an input file as the PDF library reads them: the file itself, with the cuts of its
// impossible claims laid over it (FileClaims.h), read with positioned reads that obey a stop
// (ReadStop.h). Every stream the library makes over the file (sub-streams for objects, copies for
// the image workers' documents) shares one open file and one list of cuts, so memory does not grow
// with the file.

#include <memory>
#include <string>

#include <poppler/Object.h>
#include <poppler/Stream.h>
#include <poppler/goo/GooString.h>

#include "engine/pdflib/FileClaims.h"

class ReadStop;

// The open file, its size, its cuts and the stop its reads obey.
class FileSource {
public:
    // Takes over fd. The stop (null for none) must outlive every stream over the source.
    FileSource(const char *path, int fd, long long size, ClaimCuts cuts, ReadStop *stop);
    ~FileSource();
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    // Reads up to size bytes at offset with the cuts laid over them; 0 at the end of the file, on
    // a read error, and once the stop was requested.
    size_t Read(char *data, size_t size, long long offset);
    long long Size() const { return size_; }
    GooString *Path() { return &path_; }

private:
    GooString path_;
    int fd_;
    long long size_;
    ClaimCuts cuts_;
    ReadStop *stop_;
};

// A poppler base stream over a FileSource: a file stream of poppler's kind, reading ahead in a
// buffer that grows for long runs of reading, with a line reader that copies whole runs at once
// (the library reads a damaged file line by line when it rebuilds its table).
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

    std::shared_ptr<FileSource> source_;
    Goffset start_;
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
