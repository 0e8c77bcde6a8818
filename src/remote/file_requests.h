// The file requests of the network file protocol, one function each: it builds the request after the
// file number, exchanges it and takes the reply's fields. Every function returns false on a transport
// failure or a reply that does not hold its fields (the connection is then broken); its outputs are
// set only when it returns true. The caller holds the environment lock (ExchangeScope).
//
// A reply never stores past the caller's area: a record, key or dictionary text longer than the
// capacity given is a failed reply.
#pragma once

#include <cstdint>
#include <vector>

#include "qlnio.h"
#include "remote/connection.h"

namespace qln::remote {

// Where a record-reading reply (ReadRecord, ReadFirst) puts what it brings. The record goes to `buffer`
// when it is given with a capacity of 1 or more; the key to `keyOut` (at most keyCapacity bytes) and its
// length to `keyLengthOut`, each when given.
struct RecordOutput {
  void* buffer;
  int32_t capacity;
  void* keyOut;
  uint8_t* keyLengthOut;
  uint8_t keyCapacity;
};

struct RecordReply {
  int32_t status = 0;     // -1, -4, -2 or the record length
  uint32_t position = 0;  // when the status is neither -1 nor -4
};

bool CloseFileRequest(NetConnection& c, uint32_t file, int32_t* status);
bool ReadDictRequest(NetConnection& c, uint32_t file, uint16_t selector, void* buffer, uint16_t length,
                     int32_t* status);
bool SeekKeyRequest(NetConnection& c, uint32_t file, uint16_t keyNumber, const void* key, int16_t keyLength,
                    int32_t* status);
bool RemoveKeyRequest(NetConnection& c, uint32_t file, const void* key, int16_t keyLength, int32_t* status);
bool GetErrorRequest(NetConnection& c, uint32_t file, int32_t* number);
bool GetPositionRequest(NetConnection& c, uint32_t file, int32_t* position);
bool SetPositionRequest(NetConnection& c, uint32_t file, uint32_t position, int32_t* status);
bool PutRestrictionRequest(NetConnection& c, uint32_t file, uint32_t index, const RMK_RESTRICTION& restriction,
                           int32_t* status);
bool GetKeyRequest(NetConnection& c, uint32_t file, uint16_t keyNumber, void* buffer, uint16_t capacity,
                   int32_t* status);
bool ReadRecordRequest(NetConnection& c, uint32_t file, uint16_t mode, uint32_t flags, const RecordOutput& out,
                       RecordReply* reply);
bool WriteRecordRequest(NetConnection& c, uint32_t file, const void* record, uint32_t length, const void* key,
                        int16_t keyLength, uint32_t mode, uint32_t option, int32_t* status);
bool ReadFirstRequest(NetConnection& c, uint32_t file, uint16_t mode, const void* limitKey, uint8_t limitLength,
                      const void* packet, uint32_t packetLength, const RecordOutput& out, RecordReply* reply);

// DescribeFile's description: thirteen u32 fields then two u8 fields, in the order they travel.
struct RemoteFileDescription {
  uint32_t words[13];
  uint8_t bytes[2];
};
// False also for a status of -1 (the requester's 0).
bool DescribeFileRequest(NetConnection& c, uint32_t file, RemoteFileDescription* description);

// DescribeIndex's records: a key (three u32, a u8, its name of at most 24 characters) and a segment
// (two u8, three u32, stored here in the record's order: first, second, third).
struct RemoteKeyDescription {
  uint32_t words[3];
  uint8_t flag;
  char name[25];
};
struct RemoteSegmentDescription {
  uint8_t bytes[2];
  uint32_t words[3];
};
struct RemoteIndexDescription {
  int32_t status = 0;
  uint32_t keyCount = 0;
  uint32_t segmentCount = 0;
  std::vector<RemoteKeyDescription> keys;
  std::vector<RemoteSegmentDescription> segments;
};
// `keyCapacity` and `segmentCapacity` bound the records kept (0: none wanted).
bool DescribeIndexRequest(NetConnection& c, uint32_t file, uint32_t firstKey, uint32_t keyCapacity,
                          uint32_t segmentCapacity, RemoteIndexDescription* description);

bool DropKeyRequest(NetConnection& c, uint32_t file, uint32_t keyNumber, int32_t* status);
bool SetRawReadRequest(NetConnection& c, uint32_t file, bool on, int32_t* status);
bool UnlockRecordRequest(NetConnection& c, uint32_t file, uint32_t argument, int32_t* status);
bool AdjustKeyRequest(NetConnection& c, uint32_t file, const void* key, int16_t keyLength, uint16_t keyNumber,
                      int32_t* status);
bool AddDictRequest(NetConnection& c, uint32_t file, uint16_t selector, const void* text, uint16_t length,
                    int32_t* status);
bool ReportErrorRequest(NetConnection& c, uint32_t file, uint32_t number);

// ReadBatch: the batch goes into `batch` when it is 1 to `capacity` bytes long; *length is the batch
// length the reply announced (0 or a length above the capacity: nothing was received). The request
// carries the handle's key limit (keyLimitLength 0: none).
bool ReadBatchRequest(NetConnection& c, uint32_t file, uint32_t batchSize, uint32_t recordCapacity,
                      const uint8_t* keyLimit, uint8_t keyLimitLength, uint16_t mode, uint32_t flags, uint8_t* batch,
                      uint32_t capacity, int32_t* length);
// ReadDirect: a status of 1 or more becomes the number of record bytes received.
bool ReadDirectRequest(NetConnection& c, uint32_t file, void* buffer, int32_t capacity, uint16_t mode,
                       uint32_t option1, uint32_t option2, int32_t* status);

// LoadFile: the entries of a file of `records` records into `area` (at most largest entry x records
// bytes), *entryBytes the reply's count of entry bytes.
bool LoadFileRequest(NetConnection& c, uint32_t file, uint32_t keyNumber, uint32_t records,
                     std::vector<uint8_t>* area, uint32_t* entryBytes);

}  // namespace qln::remote
