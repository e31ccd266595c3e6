/*
 * Feeds bytes from a ByteSource one chunk at a time into a buffer one byte longer than the chunk,
 * so the buffered bytes always end in a NUL.
 */
#include "number_reader.h"

#include <cerrno>

namespace dfa {

NumberReader::NumberReader(ByteSource& source, std::size_t chunk_size)
    : source_(source),
      chunk_size_(chunk_size > 0 ? chunk_size : 1),
      buffer_(new char[chunk_size_ + 1]),
      next_(buffer_.get()),
      end_(buffer_.get()) {
    buffer_[0] = '\0';
}

bool NumberReader::refill() {
    if (exhausted_) return false;
    const ssize_t count = source_.read(buffer_.get(), chunk_size_);
    if (count <= 0) {
        exhausted_ = true;
        // A failed read with errno 0 is still reported, as EIO.
        if (count < 0) read_errno_ = errno != 0 ? errno : EIO;
        return false;
    }
    next_ = buffer_.get();
    end_ = next_ + count;
    buffer_[static_cast<std::size_t>(count)] = '\0';
    return true;
}

}  // namespace dfa
