// Components, string lists and byte streams: the small part of a component
// class library that the engine, the filter and the mail clients stand on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

/// The line end of every protocol, header and page line the system writes.
inline constexpr std::string_view CRLF = "\r\n";

/// Root of every object that can be passed as an event's Sender.
class TObject {
public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject *Sender)>;

/// Settings objects that a component publishes (no behaviour of their own).
class TPersistent : public TObject {};

/// A component owns its children: destroying it destroys them, newest first.
/// `Loaded` is the notification a component gets once its properties are set,
/// which is what its owner does after constructing all of its children.
class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent *AOwner);
  ~TComponent() override;
  TComponent(const TComponent &) = delete;
  TComponent &operator=(const TComponent &) = delete;

  TComponent *Owner() const { return FOwner; }
  const std::string &Name() const { return FName; }
  void SetName(std::string Value) { FName = std::move(Value); }

  /// Design-time flag: a component being edited in a designer does nothing
  /// at run time. Never set in a running program; tests may set it.
  bool Designing() const { return FDesigning; }
  void SetDesigning(bool Value) { FDesigning = Value; }

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent *Components(int Index) const { return FComponents.at(Index); }

  /// Called once after construction and property set-up.
  virtual void Loaded() {}

  /// Calls `Loaded` of every child (in creation order), then of itself.
  void LoadedTree();

private:
  void InsertComponent(TComponent *Child);
  void RemoveComponent(TComponent *Child);

  TComponent *FOwner;
  std::string FName;
  bool FDesigning = false;
  std::vector<TComponent *> FComponents;
};

/// A container of components with creation and destruction events. The
/// creation event fires after all of its components are loaded: build one
/// with `CreateDataModule`, which constructs it, loads the tree and fires
/// `OnCreate`, in that order.
class TDataModule : public TComponent {
public:
  explicit TDataModule(TComponent *AOwner) : TComponent(AOwner) {}
  ~TDataModule() override;

  TNotifyEvent OnCreate;
  TNotifyEvent OnDestroy;

  /// Loads the components, then fires OnCreate with this module as Sender.
  void AfterConstruction();
};

template <class T, class... Args> std::unique_ptr<T> CreateDataModule(TComponent *Owner, Args &&...args) {
  auto Module = std::make_unique<T>(Owner, std::forward<Args>(args)...);
  Module->AfterConstruction();
  return Module;
}

/// Ordered list of byte-string lines. Name=Value lines are looked up by name
/// ignoring ASCII case; the first match wins. A sorted list keeps itself in
/// case-insensitive order and ignores a line equal (ignoring case) to one it
/// already holds.
class TStringList : public TPersistent {
public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> Lines);

  int Count() const { return static_cast<int>(FLines.size()); }
  bool Empty() const { return FLines.empty(); }
  const std::string &operator[](int Index) const { return FLines.at(Index); }
  std::string &operator[](int Index) { return FLines.at(Index); }
  const std::string &Strings(int Index) const { return FLines.at(Index); }
  const std::vector<std::string> &Lines() const { return FLines; }

  /// Appends (or, when sorted, inserts in order) and returns the index; a
  /// sorted list returns the index of the line it already holds instead.
  int Add(std::string Line);
  void Insert(int Index, std::string Line);
  void Delete(int Index);
  void Clear() { FLines.clear(); }
  void Assign(const TStringList &Other) { FLines = Other.FLines; }

  /// Index of the line equal to S ignoring case, or -1.
  int IndexOf(std::string_view S) const;
  /// Index of the first line whose name equals Name ignoring case, or -1.
  int IndexOfName(std::string_view Name) const;
  /// Value of the first line named Name, or "" when there is none.
  std::string Values(std::string_view Name) const;
  /// Replaces the value of the first line named Name, or appends Name=Value;
  /// an empty Value deletes the line.
  void SetValue(std::string_view Name, std::string_view Value);
  /// The part of line Index before its first "=" ("" when it has none).
  std::string Names(int Index) const;
  /// The part of line Index after its first "=" ("" when it has none).
  std::string ValueFromIndex(int Index) const;

  bool Sorted() const { return FSorted; }
  void SetSorted(bool Value);

  /// All lines, each followed by CR LF.
  std::string Text() const;
  /// Replaces the lines by those of Value, split at CR LF, LF or a lone CR.
  /// A final line end does not make an empty last line.
  void SetText(std::string_view Value);

  /// Reads a file into the list (SetText of its bytes); throws on failure.
  void LoadFromFile(const std::string &FileName);
  /// Writes Text() to the file; throws on failure.
  void SaveToFile(const std::string &FileName) const;

private:
  std::vector<std::string> FLines;
  bool FSorted = false;
};

/// ASCII-case-insensitive comparison, the only kind the system uses for
/// names, headers and keywords.
bool SameText(std::string_view A, std::string_view B);
int CompareText(std::string_view A, std::string_view B);
std::string UpperCase(std::string_view S);
std::string LowerCase(std::string_view S);
std::string Trim(std::string_view S); // strips bytes <= ' ' at both ends
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);
/// A byte that Trim strips: codes 0 to 32.
bool IsTrimmed(char C);
/// A space or a tab: what folds a header line and pads its words.
bool IsSpaceOrTab(char C);
/// A space, a tab, a CR or an LF: what may stand between the numbers of a
/// protocol reply.
bool IsSpaceOrLineBreak(char C);
/// The ASCII letter in lower case; every other byte unchanged.
char AsciiLower(char C);
/// Whether S begins with Prefix, ignoring ASCII case.
bool StartsWithNoCase(std::string_view S, std::string_view Prefix);
/// Whether S holds a CR or an LF, that is, would end a protocol or header
/// line early if it were written into one.
bool HasLineBreak(std::string_view S);

class EStreamError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

/// Byte stream. Bytes pass unchanged: no stream here translates line ends.
class TStream : public TObject {
public:
  /// Reads up to Count bytes; returns how many were read (0 at the end).
  virtual std::int64_t Read(void *Buffer, std::int64_t Count) = 0;
  /// Writes up to Count bytes; returns how many were written.
  virtual std::int64_t Write(const void *Buffer, std::int64_t Count) = 0;
  /// Moves the position; returns the new position, or -1 where the stream
  /// cannot seek.
  virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }
  virtual std::int64_t Size();

  /// Reads exactly Count bytes or throws EStreamError.
  void ReadBuffer(void *Buffer, std::int64_t Count);
  /// Writes exactly Count bytes or throws EStreamError.
  void WriteBuffer(const void *Buffer, std::int64_t Count);
  void WriteString(std::string_view S) { WriteBuffer(S.data(), static_cast<std::int64_t>(S.size())); }
  /// Copies Count bytes from Source (all of it from its start when Count is 0).
  std::int64_t CopyFrom(TStream &Source, std::int64_t Count);
};

/// Growable in-memory stream.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string Initial) : FData(std::move(Initial)) {}

  std::int64_t Read(void *Buffer, std::int64_t Count) override;
  std::int64_t Write(const void *Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }

  void SetSize(std::int64_t NewSize);
  void Clear() {
    FData.clear();
    FPos = 0;
  }
  const std::string &Data() const { return FData; }
  std::string &Data() { return FData; }
  const char *Memory() const { return FData.data(); }

private:
  std::string FData;
  std::int64_t FPos = 0;
};

/// Stream over a file descriptor it does not own (standard input/output).
class THandleStream : public TStream {
public:
  explicit THandleStream(int Handle) : FHandle(Handle) {}
  std::int64_t Read(void *Buffer, std::int64_t Count) override;
  std::int64_t Write(const void *Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  int Handle() const { return FHandle; }

protected:
  int FHandle;
};

/// Open modes of a file stream. Sharing flags are accepted for callers that
/// pass them and have no meaning on this platform.
enum TFileMode : unsigned {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

/// Stream over a file it opens and closes. Throws EStreamError when the
/// file cannot be opened or created.
class TFileStream : public THandleStream {
public:
  TFileStream(const std::string &FileName, unsigned Mode);
  ~TFileStream() override;
  const std::string &FileName() const { return FFileName; }

private:
  std::string FFileName;
};

} // namespace tarvo
