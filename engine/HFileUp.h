// Multipart form uploads. A multipart/form-data body becomes form fields and
// file streams, read through one fixed buffer, so that no body is ever held
// whole in memory: ordinary parts become fields, file parts go to the
// stream an event handler provides (by default the engine's temporary file,
// THttpEngine::SaveUploadedFile).
//
// The body is read in a 16384-byte window. Its first line is the boundary;
// each part is a header block (name=value pairs split at ":", "=", ";" and
// line ends, double quotes protecting separators) and then content up to the
// line end before the next boundary. A boundary may lie across the end of a
// full window: the last length(Boundary) + 10 bytes are kept back until the
// next fill, so that it is found there whole.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/HttpEng.h"

namespace tarvo {

/// Messages of the two malformed bodies, used byte for byte.
inline constexpr std::string_view MsgNoBoundary = "Fileupload: No boundary";
inline constexpr std::string_view MsgNoFieldInfo = "Fileupload: No FieldInfo";

/// A malformed multipart body.
class EFileUploadError : public EHttpEngineError {
public:
  using EHttpEngineError::EHttpEngineError;
};

/// Reads up to Count body bytes into Buffer: a positive byte count, 0 when
/// nothing has arrived yet, a negative value when the input failed or ended.
using TUploadReader = std::function<std::int64_t(void *Buffer, std::int64_t Count)>;

/// The window on the body. Bytes [Pos, Len) of Data are read and not yet
/// consumed; Remaining is what the client has still to send.
class TUploadBuffer : public TObject {
public:
  static constexpr int Size = 16384;
  /// Largest single read asked of the reader.
  static constexpr int ReadStep = 4096;

  TUploadBuffer(TUploadReader AReader, std::int64_t ContentLength);

  /// Moves the unconsumed bytes to the front and reads until the window is
  /// full, the body is all read, a read fails, or nothing arrives for
  /// Silence; the last two end the body (Remaining 0) with what arrived.
  /// Returns the number of bytes read by this call.
  std::int64_t Fill();

  std::int64_t Remaining;
  int Pos = 0; ///< index of the first unconsumed byte
  int Len = 0; ///< number of valid bytes
  std::array<char, Size> Data{};
  TUploadReader Reader;
  /// How long Fill waits for a byte that does not come.
  std::chrono::milliseconds Silence = DefaultInputTimeout;
  /// A boundary was passed whose line end has not been read yet: the next
  /// header block starts after it.
  bool InBoundaryLine = false;

  bool Full() const { return Len == Size; }
  bool Consumed() const { return Pos >= Len; }
  std::string_view Unconsumed() const { return {Data.data() + Pos, static_cast<std::size_t>(Len - Pos)}; }
};

/// The upload parser. Created per upload, it turns one body into fields of
/// List and into the streams that OnUploadPrepareFile provides.
class TVelkorFileUpload : public TComponent {
public:
  /// The longest boundary line accepted; the window must hold a boundary and
  /// its margin with room for content beside it.
  static constexpr std::size_t MaxBoundary = 1024;
  /// Bytes kept back beyond a boundary's length at the end of a full window.
  static constexpr int BoundaryMargin = 10;

  using TComponent::TComponent;

  const TUploadPrepareFileEvent &OnUploadPrepareFile() const { return FOnUploadPrepareFile; }
  void SetOnUploadPrepareFile(TUploadPrepareFileEvent Value) { FOnUploadPrepareFile = std::move(Value); }

  /// How long a read may wait for a byte that does not come before the
  /// body is taken as ended (the engine's input timeout by default).
  std::chrono::milliseconds InputTimeout() const { return FInputTimeout; }
  void SetInputTimeout(std::chrono::milliseconds Value) { FInputTimeout = Value; }

  /// Parses a whole body of ContentLength bytes from Reader into List. Text
  /// parts become fields (joined by CR LF under one name); a file part's
  /// name gets the file name the browser sent and its bytes go to the
  /// handler's stream (skipped when it gives none). Parsing ends at the
  /// closing boundary, at the end of the body, or when the handler sets
  /// CancelUpload; the result is false only in the last case.
  /// Raises EFileUploadError (MsgNoBoundary, MsgNoFieldInfo) for a
  /// malformed body; fields added before stay, open streams are freed.
  bool ReadMultipart(const TUploadReader &Reader, std::int64_t ContentLength, TStringList &List);

private:
  TUploadPrepareFileEvent FOnUploadPrepareFile;
  std::chrono::milliseconds FInputTimeout = DefaultInputTimeout;
};

// The steps of ReadMultipart, each on the window as the last Fill left it.

/// The body's first line without its line end (LF, or CR LF). Pos moves
/// past it. Raises MsgNoBoundary when the window holds no LF, or when the
/// line is empty or longer than TVelkorFileUpload::MaxBoundary.
std::string ReadBoundary(TUploadBuffer &B);

/// Reads one part's header block from Pos into ContentInfo as name=value
/// lines: ":" and "=" end a name, ";" and LF end a value, double quotes
/// become blanks and protect the separators between them, and an LF with
/// no name pending (the empty line) ends the block. Pos moves past the
/// block, or to the end of the valid bytes. Raises MsgNoFieldInfo when no
/// line was found while body bytes are still to come.
void ReadPartHeaders(TUploadBuffer &B, TStringList &ContentInfo);

/// How far ScanTo got.
enum class TScanResult {
  Ahead,   ///< the boundary is not in the window: all content so far was passed on
  Reached, ///< a boundary ended the content; another part follows
  Closed,  ///< the closing boundary ("--" after it) ended the content
};

/// Passes the content before the next Boundary on to Text (appended) or
/// Stream (written; nothing when both are nil). The content ends at the line
/// end before the boundary. When the boundary is not found in a full window,
/// its last length(Boundary) + BoundaryMargin bytes stay for the next Fill.
/// Raises EStreamError when the stream takes fewer bytes than given.
TScanResult ScanTo(TUploadBuffer &B, std::string_view Boundary, std::string *Text, TStream *Stream);

/// Adds the field Name=Value to List; a name List holds already keeps its
/// old value first, joined to the new one by CR LF. A part without a name
/// adds nothing.
void AddFormField(const std::string &Name, const std::string &Value, TStringList &List);

/// Temporary upload files that exist now, process-wide. A process killed by
/// a signal whose default action ends it (SIGTERM from a web server whose
/// client went away, SIGINT, SIGHUP, SIGPIPE) deletes them on its way out;
/// the input watchdog deletes them before it ends a stalled process. The
/// engine forgets each file as it deletes it at the end of its request.
void WatchUploadTempFile(const std::string &Path);
void ForgetUploadTempFile(const std::string &Path);
/// Deletes every watched file; safe inside a signal handler.
void DeleteWatchedUploadTempFiles();

/// Draws the number of a temporary upload file's name ("zn" N ".tmp", N
/// below 9000000). A program may replace the random draw (the end-to-end
/// tests make the names predictable in order to lay files and links where
/// an upload will look); nil restores it.
using TUploadNumberDraw = std::function<int()>;
void SetUploadNumberDraw(TUploadNumberDraw Draw);

} // namespace tarvo
