/*
 * Adds closing and an end-of-file policy to the reads of the base handle stream.
 */
#include "platform/OwnedStream.h"

#include <unistd.h>

namespace tarvo {

TOwnedHandleStream::~TOwnedHandleStream() {
  if (FHandle >= 0)
    ::close(FHandle);
}

std::int64_t TOwnedHandleStream::Read(void *Buffer, std::int64_t Count) {
  // An empty request gives 0 even under Fails: it says nothing about the end.
  if (Count <= 0)
    return 0;
  const std::int64_t N = THandleStream::Read(Buffer, Count);
  if (N > 0 || FAtEnd == TEndOfFile::Nothing)
    return N;
  return -1;
}

} // namespace tarvo
