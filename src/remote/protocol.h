// The network file protocol: one request, then one reply, on a TCP connection (optionally under TLS).
// Nothing is pipelined, no message carries an identifier, and the server sends nothing unasked. Both
// the client (src/remote) and the server (tools/serve) read their layouts from this header.
//
// Frame, both directions:
//
//   offset 0  u32 big-endian  N: payload bytes that follow the header, as sent
//   offset 4  u32 big-endian  L: payload length before compression
//   offset 8  N bytes         payload
//
// N == L: the payload is plain. N < L: payload byte 0 is plain and bytes 1..N-1 are the compressed form
// of the L-1 bytes after byte 0; the codec follows from L by the rule both ends agreed in the handshake
// (traffic_compression.h). A request's byte 0 is its code, so the code stays readable; a reply has no
// code and starts with its first field. An empty frame (N = L = 0) is a valid, empty reply.
//
// Values, all integers big-endian:
//   u8, u16, u32, i32 (-1 travels as FF FF FF FF);
//   counted bytes      u32 n, then n bytes;
//   string             counted bytes of the text and its NUL (n = length + 1; an empty text is n = 1);
//   counted text       counted bytes of the text without a NUL (a receiver drops one trailing NUL);
//   twice-counted text u32 n; when n > 0 counted bytes of length n (n twice, then the text without NUL);
//   flagged string     u16 1 then a string, or the single u16 0 for an absent or empty text;
//   boolean byte       'T' or 'F';
//   short key          u8 k; when k > 0 counted bytes of length k (replies only).
//
// Decisions where the request layouts leave a choice (the client sends and the server reads exactly so):
//   - A 16-bit key length travels as a signed 16-bit value: -1 (an empty key) is FF FF. Where a layout
//     carries counted key bytes with a key length of -1, they are the single u32 0.
//   - OpenFile's password is the first P bytes of the caller's password sent as a string (P + 1 bytes
//     with the NUL), when P is 1 to 63; another P sends the length alone.
//   - ReadBatch's u8 key length K and the counted key bytes that follow it when K is not 0 carry the
//     handle's key limit (RMK_PutMaxKeyInfo, as the handle stores it, at most 255 bytes; K = 0: no
//     limit), which the server sets on its handle before it reads the batch: a limit the caller set
//     applies to the file on the server as it would to a local file. ReadRecord carries no limit, so a
//     read that is not batched goes as a ReadBatch of one record while a limit is on. The keys in batch
//     entries and in ReadRecord replies have up to 255 bytes; the client keeps as many as the caller's
//     key capacity.
//   - A read-ahead batch entry whose status is -1 or -4 ends its batch and carries position 0, no
//     record bytes and key length 0 (9 bytes).
//   - ReadDirect with a buffer length of 0: a status of -2 or below brings no record bytes.
//   - LoadFile's largest entry size counts the whole entry (key length byte, key, u16 record length,
//     record), so largest entry size x records always holds every entry.
//   - SetEnvMode of setting 21 travels as the string of its decimal value; a null text (setting 12) as
//     the empty string.
//   - ReportError's reply is the empty frame.
//   - Handshake: the server keeps the client's two thresholds (0 keeps the default), answers flags 100
//     when the client asked for 100 and zlib is available to it, else 0, and counts down the same
//     start-up counter, so both ends choose the same codec for every later frame.
#pragma once

#include <cstdint>

namespace qln::remote {

// ---- Frame ---------------------------------------------------------------------------------------
constexpr uint32_t kFrameSentLengthOffset = 0;   // N
constexpr uint32_t kFramePlainLengthOffset = 4;  // L
constexpr uint32_t kFrameHeaderSize = 8;

// The message buffer's base area, never freed while a connection lives; larger areas are whole
// multiples of it.
constexpr uint32_t kMessageBaseCapacity = 4096;

// The largest payload (L) a receiver accepts. A reply carrying a whole cached file or a read-ahead batch
// stays far below it; a larger announced length is a damaged or hostile frame, not a reason to allocate.
constexpr uint32_t kClientMaxReplyPayload = 256u << 20;
constexpr uint32_t kServerMaxRequestPayload = 16u << 20;

// ---- Request codes -------------------------------------------------------------------------------
enum RequestCode : uint8_t {
  // file requests: the u32 file number follows the code
  kCloseFile = 2,
  kReadDict = 3,
  kSeekKey = 5,
  kRemoveKey = 7,
  kGetError = 10,
  kGetPosition = 12,
  kSetPosition = 13,
  kPutRestriction = 21,
  // directory and callback requests: no identifier
  kFindFirst = 25,
  kFindNext = 26,
  kFindClose = 27,
  kFileMode = 28,
  // file requests
  kGetKey = 30,
  kReadRecord = 33,
  kWriteRecord = 35,
  // connection set-up and channel requests: the u32 channel id follows the code (not Handshake,
  // OpenChannel)
  kSetEnvMode = 37,
  kOpenChannel = 38,
  kCloseChannel = 39,
  kOpenFile = 40,
  // file requests
  kReadFirst = 42,
  kDescribeFile = 43,
  kDescribeIndex = 44,
  kDropKey = 47,
  // channel requests
  kBeginTransaction = 48,
  kCommitTransaction = 49,
  kRollbackTransaction = 50,
  // file requests
  kSetRawRead = 51,
  kUnlockRecord = 52,
  kAdjustKey = 53,
  kAddDict = 54,
  // catalog requests: the u32 catalog handle id follows the code (RequestHandle: the channel id)
  kGetTables = 55,
  kGetColumns = 56,
  kFetchTable = 57,
  kFetchColumn = 58,
  kRequestHandle = 59,
  kFreeHandle = 60,
  // file requests
  kReportError = 61,
  kReadBatch = 62,
  kReadDirect = 63,
  kLoadFile = 64,
  // set-up, callback and channel requests
  kGetEnvMode = 65,
  kRemoteCommand = 66,
  kLogon = 67,
  kLogoff = 68,
  kHandshake = 69,
  kIdentify = 70,
};

// ---- Statuses --------------------------------------------------------------------------------------
constexpr int32_t kStatusFailed = -1;          // refused or failed; GetError tells why (file requests)
constexpr int32_t kStatusFillsBuffer = -2;     // a record read: the record filled the caller's buffer
constexpr int32_t kStatusNoRecord = -4;        // a record read: no record there
constexpr uint8_t kBooleanTrue = 'T';
constexpr uint8_t kBooleanFalse = 'F';

// ---- Connection set-up -----------------------------------------------------------------------------
constexpr uint8_t kHandshakeZlibFlag = 100;        // client flags and the server's answer
constexpr uint32_t kVersionSetting = 100;          // GetEnvMode: upper 16 bits 3 refuse the client
constexpr uint32_t kRefusedVersionClass = 3;
constexpr int32_t kMinimumVersion = 8000000;       // both ends' setting 10 at least this
constexpr int32_t kPasswordMostSent = 63;          // OpenFile sends passwords of 1 to 63 bytes

// ---- Traffic compression -------------------------------------------------------------------------
constexpr int32_t kCompressionModeRunLength = 0;
constexpr int32_t kCompressionModeZlib = 100;
constexpr uint32_t kDefaultCompressionThreshold = 64;  // RMK_TCP_MTU
constexpr uint32_t kDefaultZlibThreshold = 1024;       // RMK_TCP_ZLIB
constexpr int32_t kStartupFrames = 2;                  // frames coded at most run-length after set-up

// ---- Read-ahead batch entry (ReadBatch reply), entries back to back ------------------------------
//   offset 0  i32  status: -1 error, -4 no record, -2 record fills the caller's buffer, else its length
//   offset 4  u32  position of the record
//   offset 8  r    the record: r is the status, or the caller's buffer length when the status is -2
//   then      u8   key length k, then k key bytes
constexpr uint32_t kBatchEntryStatusOffset = 0;
constexpr uint32_t kBatchEntryPositionOffset = 4;
constexpr uint32_t kBatchEntryRecordOffset = 8;
constexpr uint32_t kBatchEntryFixedSize = 9;  // status, position, key length byte

// ---- Cache entry (LoadFile reply), entries back to back in key order -----------------------------
//   u8 key length k, k key bytes, u16 record length r, r record bytes
constexpr uint32_t kCacheEntryFixedSize = 3;

// ---- Remote files --------------------------------------------------------------------------------
constexpr int32_t kDefaultCachedFileLimit = 3000;          // RMK_CACHE_ALL_FILE_RECS
constexpr int32_t kDefaultMinimumBatch = 1;                // RMK_MIN_BULK
constexpr int32_t kDefaultMaximumBatch = 200;              // RMK_MAX_BULK
constexpr uint32_t kReadAheadBufferLimit = 10u << 20;      // entry bound x maximum batch
constexpr uint32_t kReadAheadEntrySlack = 16;
constexpr uint16_t kCachedOpenMask = 0x0C;                 // open flags: bits 0x0C == 0x08 ask for caching
constexpr uint16_t kCachedOpenValue = 0x08;
constexpr int32_t kBatchedReadFlags = 0x0C;                // read flags: both bits ask for read-ahead
constexpr uint32_t kRemoteFileHasWritten = 0x4000;         // file flag: this handle wrote or removed
// The largest key and record lengths an OpenFile reply may give (the server serves record buffers of at
// most kMostRecordLength bytes); larger ones make the open fail as a damaged reply.
constexpr int32_t kMostKeyLength = 1024;
constexpr int32_t kMostRecordLength = 1 << 20;

}  // namespace qln::remote
