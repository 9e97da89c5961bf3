/*
 * Serves the PDF library's reads of an input file from one shared descriptor: FileSource does
 * positioned reads that end at the file's size, at a stop or once the file is refused, and every
 * FileSourceStream over it keeps its own position and read-ahead buffer. Streams made with Part,
 * copy and makeSubStream share the source and carry origin_ along. A jump (reset, setPos,
 * moveStart) empties the buffer, so the next read starts at the new position.
 */
#include "engine/pdflib/FileSource.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <unistd.h>

#include "engine/pdflib/ReadStop.h"
#include "engine/pdflib/StreamExtent.h"

namespace {

// The buffer starts small (most streams read one object of a few dozen bytes) and grows once a
// stream keeps reading on (page contents, images, a whole damaged file).
constexpr size_t kFirstBuffer = 4096;
constexpr size_t kLongBuffer = 256 * 1024;
// Eight refills without a jump read 32 KiB at 4096 bytes each, so the ninth refill reads up to 256
// KiB.
constexpr int kFillsBeforeGrowing = 8;

} // namespace

FileSource::FileSource(const char *path, int fd, long long size, ReadStop *stop)
    : path_(path), fd_(fd), size_(size), stop_(stop)
{}

FileSource::~FileSource() { ::close(fd_); }

size_t FileSource::Read(char *data, size_t size, long long offset)
{
    // Checking here ends every stream's reading at once, whichever thread reads.
    if (Refused() || (stop_ && stop_->Check()) || offset < 0 || offset >= size_)
        return 0;
    // The request is cut to the bytes left: size 1000, offset 900 and 4096 wanted give 100.
    size = static_cast<size_t>(std::min<long long>(static_cast<long long>(size), size_ - offset));
    size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's own position alone, so streams on several threads can
        // share fd_.
        const ssize_t got = pread(fd_, data + done, size - done, static_cast<off_t>(offset) + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

FileSourceStream::FileSourceStream(std::shared_ptr<FileSource> source, Goffset start, bool limited, Goffset length,
                                   Object &&dict)
    : BaseStream(std::move(dict), length), source_(std::move(source)), start_(start), origin_(start), limited_(limited),
      offset_(start), bufPos_(start)
{}

FileSourceStream::~FileSourceStream() { close(); }

FileSourceStream *FileSourceStream::Part(Goffset start, bool limited, Goffset length, Object &&dict)
{
    auto *part = new FileSourceStream(source_, start, limited, length, std::move(dict));
    // The part keeps this stream's origin_ rather than taking its own start.
    part->origin_ = origin_;
    return part;
}

BaseStream *FileSourceStream::copy() { return Part(start_, limited_, length, dict.copy()); }

Stream *FileSourceStream::makeSubStream(Goffset start, bool limited, Goffset length, Object &&dict)
{
    // The library makes the data of every stream it parses this way, with the stream's dictionary.
    if (!limited || !dict.isDict())
        return Part(start, limited, length, std::move(dict));
    // The length the library took is replaced by the stream's own end, measured from origin_.
    length = StreamDataLength(this, start, length, dict.getDict(), origin_);
    FileSourceStream *data = Part(start, limited, length, std::move(dict));
    if (source_->StreamWatch())
        source_->StreamWatch()(data);
    return data;
}

void FileSourceStream::Drop()
{
    bufPtr_ = bufEnd_ = buffer_.get();
    runOfFills_ = 0;
}

void FileSourceStream::reset()
{
    // The position saved here is put back into offset_ by close.
    savePos_ = offset_;
    saved_ = true;
    offset_ = bufPos_ = start_;
    Drop();
}

void FileSourceStream::close()
{
    if (saved_) {
        offset_ = savePos_;
        saved_ = false;
    }
}

bool FileSourceStream::FillBuffer()
{
    // The previous buffer was all consumed, so the buffer's position moves past every byte of it.
    bufPos_ += bufEnd_ - bufPtr_ + (bufPtr_ - buffer_.get());
    // The first refill makes a 4096-byte buffer. A long run of refills swaps in the large one,
    // discarding only bytes already read.
    if (!buffer_ || (runOfFills_ >= kFillsBeforeGrowing && capacity_ < kLongBuffer)) {
        capacity_ = buffer_ ? kLongBuffer : kFirstBuffer;
        buffer_.reset(new char[capacity_]);
    }
    bufPtr_ = bufEnd_ = buffer_.get();
    ++runOfFills_;
    long long wanted = static_cast<long long>(capacity_);
    if (limited_) {
        // A limited stream ends at start_ + length, and a refill reads no further than that.
        if (bufPos_ >= start_ + length)
            return false;
        wanted = std::min(wanted, start_ + length - bufPos_);
    }
    const size_t got = source_->Read(buffer_.get(), static_cast<size_t>(wanted), offset_);
    offset_ += static_cast<Goffset>(got);
    bufEnd_ = buffer_.get() + got;
    return got > 0;
}

void FileSourceStream::setPos(Goffset pos, int dir)
{
    if (dir >= 0) {
        offset_ = bufPos_ = pos;
    } else {
        const Goffset size = source_->Size();
        // With a negative dir, pos counts back from the end and is held to the file: size 1000,
        // pos 1500 gives position 0.
        offset_ = bufPos_ = size - std::min(pos, size);
    }
    Drop();
}

void FileSourceStream::moveStart(Goffset delta)
{
    start_ += delta;
    // Streams made after the move count their table offsets from the new start.
    origin_ = start_;
    offset_ = bufPos_ = start_;
    Drop();
}

int FileSourceStream::getChars(int count, unsigned char *data)
{
    int done = 0;
    while (done < count && (bufPtr_ < bufEnd_ || FillBuffer())) {
        const int n = static_cast<int>(std::min<ptrdiff_t>(bufEnd_ - bufPtr_, count - done));
        std::memcpy(data + done, bufPtr_, static_cast<size_t>(n));
        bufPtr_ += n;
        done += n;
    }
    return done;
}

// As Stream::getLine: up to size - 1 bytes, ending before "\n", "\r" or "\r\n" (which is passed
// over); null at the end of the stream.
char *FileSourceStream::getLine(char *line, int size)
{
    if (lookChar() == EOF || size < 0)
        return nullptr;
    int done = 0;
    while (done < size - 1 && (bufPtr_ < bufEnd_ || FillBuffer())) {
        const size_t room = static_cast<size_t>(std::min<ptrdiff_t>(bufEnd_ - bufPtr_, size - 1 - done));
        const char *lineFeed = static_cast<const char *>(std::memchr(bufPtr_, '\n', room));
        // A '\r' counts only if it comes before the first '\n': for "ab\r\ncd", n is 2 and "ab" is
        // returned.
        const char *carriageReturn =
            static_cast<const char *>(std::memchr(bufPtr_, '\r', lineFeed ? lineFeed - bufPtr_ : room));
        const char *end = carriageReturn ? carriageReturn : lineFeed;
        const size_t n = end ? static_cast<size_t>(end - bufPtr_) : room;
        std::memcpy(line + done, bufPtr_, n);
        bufPtr_ += n;
        done += static_cast<int>(n);
        if (end) {
            // A line cut by the size limit leaves its end unread; a found end is passed over, and
            // "\r\n" counts as one end.
            if (getChar() == '\r' && lookChar() == '\n')
                getChar();
            break;
        }
    }
    line[done] = '\0';
    return line;
}
