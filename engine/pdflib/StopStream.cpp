#include "engine/pdflib/StopStream.h"

#include <algorithm>

namespace {

// A long request is read in pieces of at most this many bytes, each counted before the next.
constexpr int kPiece = 1 << 18;

} // namespace

int StopStream::getChars(int count, unsigned char *data)
{
    int done = 0;
    while (done < count && !count_.Stopped()) {
        const int got = str_->doGetChars(std::min(count - done, kPiece), data + done);
        if (got <= 0)
            break;
        done += got;
        if (count_.Stopped(static_cast<size_t>(got)))
            break;
    }
    return done;
}
