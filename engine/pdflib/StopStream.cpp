/*
 * Reads the wrapped stream byte by byte while the reader reports no decoding process, and
 * otherwise through a 4096-byte buffer refilled from the reader. Each byte is counted once as it
 * is consumed, so the stop is asked every few megabytes; once stopped, reads end with EOF or a
 * short count as if the data ended there.
 */
#include "engine/pdflib/StopStream.h"

#include <algorithm>
#include <cstring>

namespace {

// A long request is read in pieces of at most this many bytes, each counted before the next.
constexpr int kPiece = 1 << 18;

} // namespace

void StopStream::reset()
{
    next_ = end_ = 0;
    reader_.Reset();
}

void StopStream::close()
{
    next_ = end_ = 0;
    reader_.Close();
}

bool StopStream::Refill()
{
    next_ = end_ = 0;
    if (count_.Stopped())
        return false;
    const int got = reader_.Read(buffer_, static_cast<int>(sizeof buffer_));
    if (got <= 0 || count_.Stopped(static_cast<size_t>(got)))
        return false;
    end_ = got;
    return true;
}

int StopStream::getChar()
{
    if (!reader_.InProcess() && next_ >= end_)
        return count_.Stopped(1) ? EOF : str_->getChar();
    return next_ < end_ || Refill() ? buffer_[next_++] : EOF;
}

int StopStream::lookChar()
{
    // Looking ahead counts nothing, since the byte is counted when getChar takes it.
    if (!reader_.InProcess() && next_ >= end_)
        return count_.Stopped() ? EOF : str_->lookChar();
    return next_ < end_ || Refill() ? buffer_[next_] : EOF;
}

int StopStream::getChars(int count, unsigned char *data)
{
    // Buffered bytes were already counted by Refill; only fresh reads below are counted.
    int done = std::min(count, end_ - next_);
    if (done > 0) {
        std::memcpy(data, buffer_ + next_, static_cast<size_t>(done));
        next_ += done;
    }
    while (done < count && !count_.Stopped()) {
        const int got = reader_.Read(data + done, std::min(count - done, kPiece));
        if (got <= 0)
            break;
        done += got;
        if (count_.Stopped(static_cast<size_t>(got)))
            break;
    }
    return done;
}
