#include "mail/LineChannel.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Classes.h"
#include "platform/SysUtils.h"
#include "platform/WSocket.h"

namespace tarvo::mail {

TLineChannel::TLineChannel(TWSocket &Socket, TLineCut Cut) : FSocket(Socket), FCut(Cut) {
  FBuf[0] = 0;
}

TLineChannel::~TLineChannel() = default;

void TLineChannel::Reset() {
  FPos = FCount = FScan = 0;
  FInLine = false;
  FRawLeft = 0;
}

void TLineChannel::Compact() {
  if (FPos == 0)
    return;
  std::memmove(FBuf, FBuf + FPos, FCount - FPos);
  FCount -= FPos;
  FScan = FScan > FPos ? FScan - FPos : 0;
  FPos = 0;
}

void TLineChannel::Receive(const TSink &Sink) {
  const std::size_t Limit = InPieces() ? PieceBytes : CutBytes;
  for (std::size_t Taken = 0; Taken < ReadBudgetBytes;) {
    Compact();
    if (FRawLeft > 0 && FCount > 0) {
      // Bytes a stopped sink left, now asked for by count.
      if (!TakeLines(Sink))
        return;
      continue;
    }
    if (FCount >= Limit) {
      // TakeLines has taken every line end there was: the buffer holds the
      // start of one line that does not fit.
      if (!TakePiece(Sink))
        return;
      continue;
    }
    const int Got = FSocket.Receive(FBuf + FCount, static_cast<int>(Limit - FCount));
    if (Got <= 0)
      return;
    FCount += static_cast<std::size_t>(Got);
    Taken += static_cast<std::size_t>(Got);
    FBuf[FCount] = 0;
    if (!TakeLines(Sink))
      return;
  }
}

bool TLineChannel::TakeLines(const TSink &Sink) {
  while (FPos < FCount) {
    if (FRawLeft > 0) {
      const std::size_t Length = std::min(FRawLeft, FCount - FPos);
      const std::size_t Start = FPos;
      FPos = FScan = Start + Length;
      FRawLeft -= Length;
      const std::weak_ptr<int> Alive = FAlive;
      const bool Go = Sink(TLine{std::string_view(FBuf + Start, Length), true, FRawLeft == 0, true});
      if (!Go || Alive.expired())
        return false;
      continue;
    }
    const std::size_t From = FScan > FPos ? FScan : FPos;
    const auto *Lf = static_cast<const char *>(std::memchr(FBuf + From, '\n', FCount - From));
    if (!Lf) {
      FScan = FCount;
      return true;
    }
    const auto At = static_cast<std::size_t>(Lf - FBuf);
    const bool AfterCr = At > FPos && FBuf[At - 1] == '\r';
    if (FCut == TLineCut::SmtpCut && !AfterCr) {
      FScan = At + 1; // a bare line feed is data there
      continue;
    }
    const std::size_t Start = FPos;
    FPos = FScan = At + 1;
    if (!Deliver(Sink, Start, At - Start - (AfterCr ? 1 : 0), true))
      return false;
  }
  return true;
}

bool TLineChannel::TakePiece(const TSink &Sink) {
  std::size_t Length = FCount - FPos;
  if (InPieces() && FBuf[FPos + Length - 1] == '\r')
    --Length; // it may be the start of the line end: look again with the next byte
  const std::size_t Start = FPos;
  FPos = FScan = Start + Length;
  return Deliver(Sink, Start, Length, false);
}

bool TLineChannel::Deliver(const TSink &Sink, std::size_t Start, std::size_t Length, bool Ends) {
  const bool Starts = !FInLine;
  FInLine = !Ends;
  // The line end of a line handed out in pieces carries nothing of its own.
  if (FCut == TLineCut::Pop3Pieces && !Starts && Ends && Length == 0)
    return true;
  const std::weak_ptr<int> Alive = FAlive;
  const bool Go = Sink(TLine{std::string_view(FBuf + Start, Length), Starts, Ends});
  return Go && !Alive.expired();
}

bool TLineChannel::SendLine(std::string_view Line, bool More) {
  if (HasLineBreak(Line))
    return false;
  std::string Out;
  Out.reserve(Line.size() + CRLF.size());
  Out.append(Line);
  Out.append(CRLF);
  FSocket.SendStr(Out, More);
  return true;
}

void TLineChannel::SendFramed(std::string_view Bytes, bool More) {
  FSocket.SendStr(Bytes, More);
}

} // namespace tarvo::mail
