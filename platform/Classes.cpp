/*
 * Implements component ownership, ASCII text helpers, string lists and byte streams. Components
 * register with their owner on construction and unregister on destruction, so each side can go
 * first. The string list builds its lookups and its sorted order on the case-insensitive
 * comparison here, and loads and saves through a file stream. Concrete streams supply Read, Write
 * and Seek, which may transfer less than asked; the base class loops over them to move exact
 * counts.
 */
#include "platform/Classes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvo {

// ---------------------------------------------------------------- components

TComponent::TComponent(TComponent *AOwner) : FOwner(AOwner) {
  // Only the pointer is stored here, because the derived part of this object is not constructed
  // yet.
  if (FOwner)
    FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Children go newest first, each removing itself from our list.
  while (!FComponents.empty())
    delete FComponents.back();
  // This also ends the owner's deletion loop: without it, the loop would meet the same pointer
  // again after the delete.
  if (FOwner)
    FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent *Child) {
  FComponents.push_back(Child);
}

void TComponent::RemoveComponent(TComponent *Child) {
  auto It = std::find(FComponents.begin(), FComponents.end(), Child);
  if (It != FComponents.end())
    FComponents.erase(It);
}

void TComponent::LoadedTree() {
  // A child's Loaded may create further components; walk by index.
  for (std::size_t I = 0; I < FComponents.size(); ++I)
    FComponents[I]->LoadedTree();
  // Runs after the walk, so components that this component's own Loaded creates are not reached by
  // it.
  Loaded();
}

TDataModule::~TDataModule() {
  // The handler runs before the base destructor deletes the children, so it can still use the
  // owned components.
  if (OnDestroy)
    OnDestroy(this);
}

void TDataModule::AfterConstruction() {
  LoadedTree();
  if (OnCreate)
    OnCreate(this);
}

// ---------------------------------------------------------------- text

namespace {
char AsciiUpper(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C;
}
} // namespace

char AsciiLower(char C) {
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C;
}
bool IsTrimmed(char C) {
  // Without the cast, bytes from 128 up would be negative where char is signed, and trimming would
  // eat non-ASCII text.
  return static_cast<unsigned char>(C) <= ' ';
}
bool IsSpaceOrTab(char C) {
  return C == ' ' || C == '\t';
}
bool IsSpaceOrLineBreak(char C) {
  return IsSpaceOrTab(C) || C == '\r' || C == '\n';
}

bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
  return S.size() >= Prefix.size() && SameText(S.substr(0, Prefix.size()), Prefix);
}

bool HasLineBreak(std::string_view S) {
  return S.find_first_of("\r\n") != std::string_view::npos;
}

int CompareText(std::string_view A, std::string_view B) {
  std::size_t N = std::min(A.size(), B.size());
  for (std::size_t I = 0; I < N; ++I) {
    // Letters are compared in upper case and as unsigned bytes: "abc" against "ABD" gives -1 at
    // the third byte, and "_" (95) sorts after every letter.
    auto X = static_cast<unsigned char>(AsciiUpper(A[I]));
    auto Y = static_cast<unsigned char>(AsciiUpper(B[I]));
    if (X != Y)
      return X < Y ? -1 : 1;
  }
  // The shared part is equal, so the shorter string comes first: "ab" precedes "ABC".
  if (A.size() == B.size())
    return 0;
  return A.size() < B.size() ? -1 : 1;
}

bool SameText(std::string_view A, std::string_view B) {
  return A.size() == B.size() && CompareText(A, B) == 0;
}

std::string UpperCase(std::string_view S) {
  std::string R(S);
  std::transform(R.begin(), R.end(), R.begin(), AsciiUpper);
  return R;
}

std::string LowerCase(std::string_view S) {
  std::string R(S);
  std::transform(R.begin(), R.end(), R.begin(), AsciiLower);
  return R;
}

std::string TrimLeft(std::string_view S) {
  std::size_t B = 0;
  while (B < S.size() && IsTrimmed(S[B]))
    ++B;
  return std::string(S.substr(B));
}

std::string TrimRight(std::string_view S) {
  std::size_t E = S.size();
  while (E > 0 && IsTrimmed(S[E - 1]))
    --E;
  return std::string(S.substr(0, E));
}

std::string Trim(std::string_view S) {
  return TrimLeft(TrimRight(S));
}

// ---------------------------------------------------------------- string list

TStringList::TStringList(std::initializer_list<std::string> Lines) : FLines(Lines) {}

int TStringList::Add(std::string Line) {
  if (!FSorted) {
    FLines.push_back(std::move(Line));
    return Count() - 1;
  }
  // The binary search relies on the lines already being in CompareText order. With "Apple" and
  // "Cherry" held, adding "banana" inserts it at index 1.
  auto It = std::lower_bound(FLines.begin(), FLines.end(), Line,
                             [](const std::string &A, const std::string &B) { return CompareText(A, B) < 0; });
  // The line already held keeps its spelling: adding "APPLE" to a list with "Apple" changes
  // nothing and returns that line's index.
  if (It != FLines.end() && CompareText(*It, Line) == 0)
    return static_cast<int>(It - FLines.begin());
  It = FLines.insert(It, std::move(Line));
  return static_cast<int>(It - FLines.begin());
}

void TStringList::Insert(int Index, std::string Line) {
  // Index may equal Count, which appends; Delete below needs an existing line.
  if (Index < 0 || Index > Count())
    throw std::out_of_range("TStringList::Insert: index out of range");
  FLines.insert(FLines.begin() + Index, std::move(Line));
}

void TStringList::Delete(int Index) {
  if (Index < 0 || Index >= Count())
    throw std::out_of_range("TStringList::Delete: index out of range");
  FLines.erase(FLines.begin() + Index);
}

int TStringList::IndexOf(std::string_view S) const {
  for (int I = 0; I < Count(); ++I)
    if (SameText(FLines[I], S))
      return I;
  return -1;
}

int TStringList::IndexOfName(std::string_view Name) const {
  for (int I = 0; I < Count(); ++I) {
    const std::string &L = FLines[I];
    auto Eq = L.find('=');
    // A line without "=" has no name and never matches, not even an empty Name.
    if (Eq != std::string::npos && SameText(std::string_view(L).substr(0, Eq), Name))
      return I;
  }
  return -1;
}

std::string TStringList::Values(std::string_view Name) const {
  int I = IndexOfName(Name);
  return I < 0 ? std::string() : ValueFromIndex(I);
}

void TStringList::SetValue(std::string_view Name, std::string_view Value) {
  int I = IndexOfName(Name);
  if (Value.empty()) {
    if (I >= 0)
      Delete(I);
    return;
  }
  // The whole line is rebuilt, so the name takes the caller's spelling: setting "host" to "b"
  // turns "Host=a" into "host=b".
  std::string Line = std::string(Name) + "=" + std::string(Value);
  if (I >= 0)
    FLines[I] = std::move(Line);
  else
    Add(std::move(Line));
}

std::string TStringList::Names(int Index) const {
  const std::string &L = FLines.at(Index);
  auto Eq = L.find('=');
  return Eq == std::string::npos ? std::string() : L.substr(0, Eq);
}

std::string TStringList::ValueFromIndex(int Index) const {
  const std::string &L = FLines.at(Index);
  auto Eq = L.find('=');
  // Only the first "=" separates, so "a=b=c" yields "b=c".
  return Eq == std::string::npos ? std::string() : L.substr(Eq + 1);
}

void TStringList::SetSorted(bool Value) {
  if (Value == FSorted)
    return;
  // The flag must change before the lines are added again, because Add chooses sorted insertion by
  // it. Of lines equal ignoring case, the first survives. Turning sorting off leaves the lines as
  // they stand.
  FSorted = Value;
  if (!FSorted)
    return;
  std::vector<std::string> Old;
  Old.swap(FLines);
  for (auto &L : Old)
    Add(std::move(L));
}

std::string TStringList::Text() const {
  std::string R;
  std::size_t N = 0;
  // The 2 counts the CR LF after each line, so the string is allocated once.
  for (const auto &L : FLines)
    N += L.size() + 2;
  R.reserve(N);
  for (const auto &L : FLines) {
    R += L;
    R += CRLF;
  }
  return R;
}

void TStringList::SetText(std::string_view Value) {
  FLines.clear();
  std::size_t I = 0;
  while (I < Value.size()) {
    std::size_t J = I;
    while (J < Value.size() && Value[J] != '\r' && Value[J] != '\n')
      ++J;
    // Going through Add means a sorted list reorders the lines and drops duplicates.
    Add(std::string(Value.substr(I, J - I)));
    // Testing CR and then LF takes a CR LF pair as one line end, while LF CR counts as two. For
    // "a\r\n\nb" the lines are "a", "" and "b".
    if (J < Value.size() && Value[J] == '\r')
      ++J;
    if (J < Value.size() && Value[J] == '\n')
      ++J;
    I = J;
  }
}

void TStringList::LoadFromFile(const std::string &FileName) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  std::string Bytes(static_cast<std::size_t>(F.Size()), '\0');
  if (!Bytes.empty())
    F.ReadBuffer(Bytes.data(), static_cast<std::int64_t>(Bytes.size()));
  SetText(Bytes);
}

void TStringList::SaveToFile(const std::string &FileName) const {
  // Opening with fmCreate truncates an existing file, so its old content is gone before the first
  // write.
  TFileStream F(FileName, fmCreate);
  F.WriteString(Text());
}

// ---------------------------------------------------------------- streams

std::int64_t TStream::Size() {
  // The size is found by seeking to the end, so the old position is saved first and restored
  // afterwards. A stream that cannot seek gives -1.
  std::int64_t Pos = Seek(0, TSeekOrigin::soCurrent);
  if (Pos < 0)
    return -1;
  std::int64_t End = Seek(0, TSeekOrigin::soEnd);
  Seek(Pos, TSeekOrigin::soBeginning);
  return End;
}

void TStream::ReadBuffer(void *Buffer, std::int64_t Count) {
  auto *P = static_cast<char *>(Buffer);
  while (Count > 0) {
    // One Read may return less than asked, as pipes do, so the loop continues until Count is used
    // up. When it throws, bytes already read have been consumed.
    std::int64_t N = Read(P, Count);
    if (N <= 0)
      throw EStreamError("Stream read error");
    P += N;
    Count -= N;
  }
}

void TStream::WriteBuffer(const void *Buffer, std::int64_t Count) {
  const auto *P = static_cast<const char *>(Buffer);
  while (Count > 0) {
    std::int64_t N = Write(P, Count);
    if (N <= 0)
      throw EStreamError("Stream write error");
    P += N;
    Count -= N;
  }
}

std::int64_t TStream::CopyFrom(TStream &Source, std::int64_t Count) {
  // A Count of 0 rewinds the source first; any other Count copies from the source's current
  // position.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  std::int64_t Total = 0;
  char Buf[65536];
  while (Count > 0) {
    // Copying 100000 bytes takes at least two rounds, of at most 65536 and then 34464 bytes.
    std::int64_t N = Source.Read(Buf, std::min<std::int64_t>(Count, sizeof Buf));
    if (N <= 0)
      throw EStreamError("Stream read error");
    WriteBuffer(Buf, N);
    Total += N;
    Count -= N;
  }
  return Total;
}

std::int64_t TMemoryStream::Read(void *Buffer, std::int64_t Count) {
  auto Size = static_cast<std::int64_t>(FData.size());
  // Seek allows a position past the end, where the subtraction below would go negative; this test
  // returns 0 first.
  if (Count <= 0 || FPos >= Size)
    return 0;
  std::int64_t N = std::min(Count, Size - FPos);
  std::memcpy(Buffer, FData.data() + FPos, static_cast<std::size_t>(N));
  FPos += N;
  return N;
}

std::int64_t TMemoryStream::Write(const void *Buffer, std::int64_t Count) {
  if (Count <= 0)
    return 0;
  auto End = static_cast<std::size_t>(FPos + Count);
  if (FPos == static_cast<std::int64_t>(FData.size())) {
    FData.append(static_cast<const char *>(Buffer), static_cast<std::size_t>(Count));
  } else {
    // Writing 3 bytes at position 4 of a 6-byte stream grows it to 7 and overwrites the last two.
    // If the position lies past the end, resize fills the gap with zero bytes.
    if (End > FData.size())
      FData.resize(End);
    std::memcpy(FData.data() + FPos, Buffer, static_cast<std::size_t>(Count));
  }
  FPos += Count;
  return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  std::int64_t Base = 0;
  if (Origin == TSeekOrigin::soCurrent)
    Base = FPos;
  else if (Origin == TSeekOrigin::soEnd)
    Base = static_cast<std::int64_t>(FData.size());
  // The position is held at 0 or above but not limited to the size.
  FPos = std::max<std::int64_t>(0, Base + Offset);
  return FPos;
}

void TMemoryStream::SetSize(std::int64_t NewSize) {
  FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, NewSize)));
  // Shrinking pulls the position back to the new end; growing adds zero bytes and leaves it alone.
  FPos = std::min<std::int64_t>(FPos, static_cast<std::int64_t>(FData.size()));
}

std::int64_t THandleStream::Read(void *Buffer, std::int64_t Count) {
  if (Count <= 0)
    return 0;
  for (;;) {
    ssize_t N = ::read(FHandle, Buffer, static_cast<std::size_t>(Count));
    // A signal interrupted the call before any data moved, so it is simply repeated.
    if (N < 0 && errno == EINTR)
      continue;
    // An error is reported as 0, just like the end of data; ReadBuffer turns either into an
    // exception.
    return N < 0 ? 0 : N;
  }
}

std::int64_t THandleStream::Write(const void *Buffer, std::int64_t Count) {
  if (Count <= 0)
    return 0;
  for (;;) {
    ssize_t N = ::write(FHandle, Buffer, static_cast<std::size_t>(Count));
    if (N < 0 && errno == EINTR)
      continue;
    // A short count is passed on as it is; WriteBuffer sends the rest.
    return N < 0 ? 0 : N;
  }
}

std::int64_t THandleStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  int Whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  off_t R = ::lseek(FHandle, static_cast<off_t>(Offset), Whence);
  // Pipes and terminals cannot seek; the -1 is what Size checks for.
  return R < 0 ? -1 : static_cast<std::int64_t>(R);
}

TFileStream::TFileStream(const std::string &FileName, unsigned Mode) : THandleStream(-1), FFileName(FileName) {
  int Flags = O_CLOEXEC;
  // fmCreate is tested first because its low two bits are 0 and would otherwise read as
  // fmOpenRead.
  if ((Mode & 0xFF00) == fmCreate) {
    Flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    // The mask drops the sharing flags: fmOpenRead with fmShareDenyWrite is 0x0020, which leaves 0
    // and opens read-only.
    switch (Mode & 0x3) {
    case fmOpenWrite:
      Flags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      Flags |= O_RDWR;
      break;
    default:
      Flags |= O_RDONLY;
      break;
    }
  }
  // The permissions matter only when the file is created, and the process's umask reduces them.
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  FHandle = ::open(FileName.c_str(), Flags, 0644);
  if (FHandle < 0) {
    const char *What = (Mode & 0xFF00) == fmCreate ? "Cannot create file" : "Cannot open file";
    throw EStreamError(std::string(What) + " \"" + FileName + "\". " + std::strerror(errno));
  }
}

TFileStream::~TFileStream() {
  // Closing belongs here and not in the base class, which wraps descriptors it does not own.
  if (FHandle >= 0)
    ::close(FHandle);
}

} // namespace tarvo
