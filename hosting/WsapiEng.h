// The WSAPI adapter: the web server calls the exported Process once per
// request with its thread control block; the adapter binds the server's
// own functions by name from the hosting program, reads the request from
// the control block and the server's variables, and hands the response
// headers back through the control block.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "engine/HttpEng.h"
#include "hosting/IsapiTypes.h"

namespace tarvo {

/// Byte offsets of the fields of the server's thread control block that
/// the adapter uses. Texts are zero-terminated single-byte strings held in
/// the block; a reference is a pointer to such a text held elsewhere.
/// The server lays the block out for 32-bit references; where a pointer is
/// wider, the three remote references take pointer-sized slots from
/// offset 40 and a request header pair takes two pointers.
namespace wsapi {
inline constexpr std::size_t RefSize = sizeof(void *);
inline constexpr std::size_t RemoteHost = RefSize == 4 ? 44 : 40; ///< reference
inline constexpr std::size_t RemoteAddr = 48;                     ///< reference
inline constexpr std::size_t RemoteName = RefSize == 4 ? 52 : 56; ///< reference
inline constexpr std::size_t Method = 336;                        ///< text
inline constexpr std::size_t Accept = 3472;                       ///< text
inline constexpr std::size_t Referer = 5648;                      ///< text
inline constexpr std::size_t UserAgent = 6928;                    ///< text
inline constexpr std::size_t KeepAlive = 7184;                    ///< 32-bit: -1 or 0
inline constexpr std::size_t AuthType = 7444;                     ///< reference
inline constexpr std::size_t ContentLength = 7584;                ///< 32-bit, the response's
inline constexpr std::size_t ContentType = 7588;                  ///< text, request's and response's
inline constexpr std::size_t ContentEncoding = 7844;              ///< text, request's and response's
inline constexpr std::size_t Location = 8100;                     ///< text, the response's
inline constexpr std::size_t LastModified = 9124;                 ///< text, the response's
inline constexpr std::size_t HeaderCount = 9252;                  ///< 32-bit
inline constexpr std::size_t Headers = 9256;                      ///< pairs of references (name, value)
inline constexpr std::size_t HeaderPairSize = 2 * RefSize;
inline constexpr std::size_t SendFlag = 10056; ///< 32-bit, 0 when a request starts
inline constexpr std::size_t Status = 10928;   ///< 32-bit, 200 when a request starts
/// The smallest block that holds every field above.
inline constexpr std::size_t BlockSize = Status + 4;

/// The server's functions, C calling convention.
using TBindWsapi = int (*)(int, int, int);
using TNWrite = int (*)(const char *Buffer, int Count, void *Tcb);
/// Returns the bytes read, 0 or less when none came.
using TNRead = int (*)(char *Buffer, int Count, void *Tcb);
using TNFlush = int (*)(void *Tcb);
using TSendHttpHeader = int (*)(void *Tcb, int Flag);
/// Non-zero on success; copies at most Size - 1 bytes and a zero.
using TGetServerVariable = int (*)(const char *Name, char *Buffer, int Size, void *Tcb);
using TDie = void (*)(void *Tcb);
} // namespace wsapi

class TWsapiEngine : public THttpEngine {
public:
  /// Becomes WsapiEngineInstance unless designed.
  explicit TWsapiEngine(TComponent *AOwner);
  ~TWsapiEngine() override;

  /// Stores the seven headers the server takes in the control block
  /// (status line, Content-Length, Content-Type, Connection,
  /// Content-Encoding, Last-Modified, Location); any other is dropped.
  void SendHeaderLine(const std::string &Name, const std::string &Value) override;
  /// send_http_header, with the keep-alive flag when the block asks.
  void EndHeaders() override;
  /// get_server_variable with a buffer of VariableStart bytes that grows by
  /// VariableStep while the value fills it.
  std::string GetNativeVariable(const std::string &Name) override;
  /// The engine's response, then nflush.
  void SendResponse() override;

  static constexpr int VariableStart = 511;
  static constexpr int VariableStep = 512;
};

/// The body and the response of the calling thread's request, through
/// nread and nwrite.
class TWsapiStream : public TStream {
public:
  /// nread; the bytes the server reports, -1 when it delivered none.
  std::int64_t Read(void *Buffer, std::int64_t Count) override;
  /// nwrite; Count.
  std::int64_t Write(const void *Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
};

extern std::atomic<TWsapiEngine *> WsapiEngineInstance;
/// True once the server's functions are bound.
extern std::atomic<bool> WsapiBound;

/// The calling thread's control block during Process; null otherwise.
void *CurrentTcb();

/// The request's variables: fifteen fixed entries in a fixed order (each
/// even when empty), then one NAME=value per request header pair.
std::unique_ptr<TStringList> BuildWsapiVariables();

} // namespace tarvo

/// One request: true when it has run, false when the server's functions
/// could not be bound or the request failed outside the request cycle.
TARVO_EXPORT int Process(void *Tcb);
