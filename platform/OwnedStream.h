// A stream over a file descriptor that the stream owns: files the program
// opens itself with flags a TFileStream does not offer (O_EXCL, O_TMPFILE,
// O_NOFOLLOW) and hands on as a stream.
#pragma once

#include <string>

#include "platform/Classes.h"

namespace tarvo {

/// What a read at the end of the file returns.
enum class TEndOfFile {
  Nothing, ///< 0, as every stream does
  Fails,   ///< -1: for a reader that takes 0 as "nothing yet, wait" (the
           ///< engine reading a body), so that a file shorter than
           ///< announced ends the read instead of stalling it
};

/// Closes its descriptor when destroyed.
class TOwnedHandleStream : public THandleStream {
public:
  explicit TOwnedHandleStream(int Fd, TEndOfFile AtEnd = TEndOfFile::Nothing) : THandleStream(Fd), FAtEnd(AtEnd) {}
  ~TOwnedHandleStream() override;
  TOwnedHandleStream(const TOwnedHandleStream &) = delete;
  TOwnedHandleStream &operator=(const TOwnedHandleStream &) = delete;

  std::int64_t Read(void *Buffer, std::int64_t Count) override;

private:
  TEndOfFile FAtEnd;
};

} // namespace tarvo
