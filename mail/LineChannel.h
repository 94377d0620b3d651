// The line side of the mail clients' conversations: reply bytes from the
// socket into a fixed receive buffer and out as lines, and command lines
// into the socket. Private to mail/; the POP3, SMTP and IMAP clients each
// own one and differ in where a line ends and how an over-long one is cut,
// and IMAP in reading literals between lines by their byte count.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace tarvo {

class TWSocket;

namespace mail {

/// Where lines end and what happens to a line longer than the buffer.
enum class TLineCut {
  /// A line feed ends a line (a CR just before it is dropped). A line that
  /// does not fit goes out in pieces of PieceBytes; a CR that fills the
  /// buffer stays for the next read, so that a CR LF split there still ends
  /// the line and a bare CR stays data.
  Pop3Pieces,
  /// Only CR LF ends a line. A line that does not fit is cut after
  /// CutBytes and its rest is read as the next line.
  SmtpCut,
  /// As Pop3Pieces, but the end of a line that went in pieces is always
  /// handed out, as an empty last piece when nothing of the line was left:
  /// the reader that joins the pieces learns where the line ended.
  ImapPieces,
};

/// One line (or piece of a line) as it leaves the receive buffer. Text is
/// valid until the sink returns.
struct TLine {
  std::string_view Text;
  /// False for the second and later pieces of an over-long line: such a
  /// piece is not the start of a line the protocol can look at.
  bool StartsLine = true;
  /// False when more pieces of the same line follow.
  bool EndsLine = true;
  /// Bytes asked for by ReadBytes, not a line: EndsLine is true for the
  /// last piece of them.
  bool Raw = false;
};

class TLineChannel {
public:
  /// The receive buffer: unprocessed bytes plus room for a terminating zero
  /// (and, for POP3 pieces, for the line end the piece did not carry).
  static constexpr int BufferBytes = 4096;
  static constexpr int PieceBytes = BufferBytes - 3; // Pop3Pieces, ImapPieces
  static constexpr int CutBytes = BufferBytes - 1;   // SmtpCut

  /// Receives the next line; false stops the reading (what is left in the
  /// buffer stays there for the next Receive, or is dropped by Reset).
  using TSink = std::function<bool(const TLine &)>;

  TLineChannel(TWSocket &Socket, TLineCut Cut);
  ~TLineChannel();
  TLineChannel(const TLineChannel &) = delete;
  TLineChannel &operator=(const TLineChannel &) = delete;

  /// Forgets every unprocessed byte (a new connection).
  void Reset();

  /// Reads what the socket holds, at most what fits in the buffer at a
  /// time, and hands every complete line to Sink in order. Returns when the
  /// socket has nothing more, after ReadBudgetBytes (the socket raises its
  /// data event again for the rest, so that other events of the loop, an
  /// Abort among them, are not held up by a flood), when Sink returns false,
  /// or when the channel was destroyed by the sink (its owner went away).
  /// Each byte is looked at a bounded number of times, however long the
  /// reply.
  void Receive(const TSink &Sink);

  /// Most bytes one Receive takes from the socket.
  static constexpr std::size_t ReadBudgetBytes = 64 * 1024;

  /// The next Count bytes, whatever they hold, go to the sink as Raw
  /// pieces (as many as the buffer and the reads make), after which lines
  /// go on. Called from the sink, for the bytes that follow the line it was
  /// given.
  void ReadBytes(std::size_t Count) { FRawLeft = Count; }

  /// Sends Line and CR LF; refuses (false, nothing sent) a line that holds
  /// CR or LF, which would let it carry a second command. With More the
  /// socket is told that another line follows at once, so that a run of
  /// lines may share segments; a line without More flushes everything.
  [[nodiscard]] bool SendLine(std::string_view Line, bool More = false);
  /// Sends Bytes as they are: lines already framed with their CR LF (the
  /// lines of a message after DATA). More as for SendLine.
  void SendFramed(std::string_view Bytes, bool More);

private:
  /// Over-long lines go out in pieces.
  bool InPieces() const { return FCut != TLineCut::SmtpCut; }
  /// Hands out the complete lines of [FPos, FCount); false when stopped
  /// (by the sink, or because the channel is gone: then nothing of it may
  /// be touched any more).
  bool TakeLines(const TSink &Sink);
  /// Hands out the first piece of a line that fills the buffer.
  bool TakePiece(const TSink &Sink);
  /// Gives one line or piece to Sink; false as for TakeLines.
  bool Deliver(const TSink &Sink, std::size_t Start, std::size_t Length, bool Ends);
  void Compact();

  TWSocket &FSocket;
  TLineCut FCut;
  char FBuf[BufferBytes];
  std::size_t FPos = 0;     // first unprocessed byte
  std::size_t FCount = 0;   // end of the unprocessed bytes
  std::size_t FScan = 0;    // bytes before this hold no line end
  bool FInLine = false;     // the last line handed out was a piece
  std::size_t FRawLeft = 0; // bytes still to hand out as they are
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

} // namespace mail
} // namespace tarvo
