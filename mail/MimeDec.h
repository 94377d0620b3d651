// Decoder of received Internet messages: reads a whole message from a stream
// line by line and reports its header, its parts and every decoded body line
// through events. It never rejects input: what it cannot make sense of sets
// nothing or passes through unchanged.
#pragma once

#include "platform/Classes.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tarvo {

/// A piece of body data; the bytes are valid only during the call.
using TMimeDecodePartLine = std::function<void(TObject *Sender, const char *Data, int DataLen)>;
/// Start and end of an inline uuencoded or yEnc block, with its file name.
using TInlineDecodeBegin = std::function<void(TObject *Sender, const std::string &Filename)>;
using TInlineDecodeEnd = std::function<void(TObject *Sender, const std::string &Filename)>;
/// One decoded line of an inline block; the bytes are valid only during the call.
using TInlineDecodeLine = std::function<void(TObject *Sender, const char *Line, int Len)>;

class TMimeDecode : public TComponent {
public:
  explicit TMimeDecode(TComponent *AOwner);

  /// Decodes the stream from its position to its end, raising the events as
  /// it goes. Raises only what an event handler raises (which ends the decode
  /// at once) or what the platform raises for memory.
  void DecodeStream(TStream &Stream);

  TNotifyEvent OnHeaderBegin;
  TNotifyEvent OnHeaderLine;
  TNotifyEvent OnHeaderEnd;
  TNotifyEvent OnPartHeaderBegin;
  TNotifyEvent OnPartHeaderLine;
  TNotifyEvent OnPartHeaderEnd;
  TNotifyEvent OnPartBegin;
  TMimeDecodePartLine OnPartLine;
  TNotifyEvent OnPartEnd;
  TNotifyEvent OnMessageEnd;
  TInlineDecodeBegin OnInlineDecodeBegin;
  TInlineDecodeLine OnInlineDecodeLine;
  TInlineDecodeEnd OnInlineDecodeEnd;

  // Message header values: valid from the moment their line has been read
  // until the next decode starts. From, To, Subject and ReturnPath have
  // their encoded words decoded and are in ISO-8859-1.
  const std::string &From() const { return FFrom; }
  /// The From header as written, unfolded, its encoded words not decoded:
  /// where its address is read from (MailboxAddress), so that no display
  /// name can pass for it.
  const std::string &FromHeader() const { return FFromHeader; }
  const std::string &To() const { return FTo; }
  const std::string &Subject() const { return FSubject; }
  /// Subject in UTF-8, before the conversion to ISO-8859-1: a character that
  /// ISO-8859-1 transliterates ("EUR") is still one character here.
  const std::string &SubjectUtf8() const { return FSubjectUtf8; }
  const std::string &ReturnPath() const { return FReturnPath; }
  const std::string &Date() const { return FDate; }
  const std::string &MimeVersion() const { return FMimeVersion; }
  const std::string &ContentType() const { return FContentType; }
  const std::string &Charset() const { return FCharset; }
  const std::string &Format() const { return FFormat; }
  const std::string &HeaderName() const { return FHeaderName; }
  const std::string &Encoding() const { return FEncoding; }
  const std::string &Disposition() const { return FDisposition; }
  const std::string &FileName() const { return FFileName; }
  bool IsMultipart() const { return FIsMultipart; }
  /// "--" + the boundary parameter lower-cased, as its lines are compared.
  const std::string &Boundary() const { return FBoundary; }
  /// A closing boundary line ("--" + boundary + "--") has been read.
  bool EndOfMime() const { return FEndOfMime; }
  /// Every message header line, unfolded.
  const TStringList &HeaderLines() const { return FHeaderLines; }

  // Values of the current part, cleared at the end of each part.
  int PartNumber() const { return FPartNumber; }
  const std::string &PartContentType() const { return FPartContentType; }
  const std::string &PartCharset() const { return FPartCharset; }
  const std::string &PartFormat() const { return FPartFormat; }
  const std::string &PartName() const { return FPartName; }
  const std::string &PartEncoding() const { return FPartEncoding; }
  const std::string &PartDisposition() const { return FPartDisposition; }
  const std::string &PartFileName() const { return FPartFileName; }
  const std::string &PartContentID() const { return FPartContentID; }

protected:
  // One raise operation per event; each calls its handler when assigned.
  virtual void TriggerHeaderBegin();
  virtual void TriggerHeaderLine();
  virtual void TriggerHeaderEnd();
  virtual void TriggerPartHeaderBegin();
  virtual void TriggerPartHeaderLine();
  virtual void TriggerPartHeaderEnd();
  virtual void TriggerPartBegin();
  virtual void TriggerPartLine(const char *Data, int DataLen);
  virtual void TriggerPartEnd();
  virtual void TriggerMessageEnd();
  virtual void TriggerInlineDecodeBegin(const std::string &Filename);
  virtual void TriggerInlineDecodeLine(const char *Line, int Len);
  virtual void TriggerInlineDecodeEnd(const std::string &Filename);

private:
  enum class THandler { MessageHeader, Preamble, PartHeader, PartBody, SinglePartBody };
  /// The transfer decodings of a body, chosen when its header ends.
  enum class TBodyCoding { Plain, Base64, QuotedPrintable, UUEncode };
  enum class TInlineKind { None, UUEncode, YEnc };

  static TBodyCoding CodingOf(const std::string &Encoding);
  void Reset();
  void ClearPartValues();
  /// A complete line: Line[Len] is a zero byte and Room bytes from Line may
  /// be overwritten by in-place decoding (Room > Len).
  void HandleLine(char *Line, std::size_t Len, std::size_t Room);
  void MessageHeaderLine(char *Line, std::size_t Len);
  void PreambleLine(char *Line, std::size_t Len);
  void PartHeaderLine(char *Line, std::size_t Len, std::size_t Room);
  void PartBodyLine(char *Line, std::size_t Len, std::size_t Room);
  void SinglePartBodyLine(char *Line, std::size_t Len, std::size_t Room);
  void EndPartHeader();
  void EndPart();
  void DecodeBodyLine(TBodyCoding Coding, char *Line, std::size_t Len, std::size_t Room);
  /// Each decodes one body line in place (Room bytes are writable from
  /// Line) and passes what it gives on.
  void DecodeBase64Line(char *Line, std::size_t Len);
  void DecodeQuotedPrintableLine(char *Line, std::size_t Len, std::size_t Room);
  void DecodeUULine(char *Line, std::size_t Len);
  void PassPiece(char *Data, std::size_t Len);
  bool InlineDecode(char *Data, std::size_t Len);
  void EndInlineBlock();
  void ResetInline();
  enum class TBoundaryMatch { None, Message, MessageClosing, Embedded };
  /// Which boundary the line is, ignoring case; the closing forms (with "--"
  /// after the boundary) count only when AllowClosing is set.
  TBoundaryMatch MatchBoundary(std::string_view Line, bool AllowClosing) const;

  std::string FFrom, FFromHeader, FTo, FSubject, FSubjectUtf8, FReturnPath, FDate, FMimeVersion;
  std::string FContentType, FCharset, FFormat, FHeaderName, FEncoding, FDisposition, FFileName;
  bool FIsMultipart = false;
  std::string FBoundary;
  bool FEndOfMime = false;
  TStringList FHeaderLines;
  int FPartNumber = 0;
  std::string FPartContentType, FPartCharset, FPartFormat, FPartName, FPartEncoding, FPartDisposition, FPartFileName,
      FPartContentID;

  THandler FHandler = THandler::MessageHeader;
  TBodyCoding FBodyCoding = TBodyCoding::Plain;
  bool FHeaderFlag = true;
  int FLineCount = 0;
  bool FPartOpened = false;
  bool FPartHeaderBeginRaised = false;
  std::unordered_set<std::string> FEmbeddedBoundaries;
  TInlineKind FInline = TInlineKind::None;
  std::string FInlineFileName;
  std::size_t FYEncLineLength = 0;
  std::string FScratch;
  mutable std::string FLowerLine;
};

} // namespace tarvo
