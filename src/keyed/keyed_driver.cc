// The driver table of the first keyed format.
#include "core/restricted_read.h"
#include "keyed/keyed_file.h"
#include "keyed/keyed_slots.h"
#include "keys/key_cursor.h"

namespace qln::keyed {

namespace {

FileDriver MakeKeyedFileDriver() {
  // Starting from kUnsupportedDriver leaves every slot not assigned below with that table's entry.
  FileDriver driver = kUnsupportedDriver;
  driver.close = KeyedClose;
  driver.ExtWrite = KeyedExtWrite;
  driver.remove = KeyedRemove;
  driver.dict = KeyedDict;
  driver.dict_add = KeyedDictAdd;
  driver.seek = KeyedSeek;
  driver.setpos = KeyedSetpos;
  driver.getpos = KeyedGetpos;
  driver.CommitTX = KeyedCommit;
  driver.RollbackTX = KeyedRollback;
  driver.ExtReadDirect = KeyedExtReadDirect;
  driver.RawReadMode = KeyedRawReadMode;
  driver.UnlockRecord = KeyedUnlockRecord;
  // Key fetching, key adjustment and restricted reads use the shared qln routines rather than
  // keyed ones.
  driver.GetKey = qln::GetCallerKey;
  driver.keyadjust = qln::AdjustCallerKey;
  driver.LockHeader = LockHeader;
  driver.UnlockHeader = UnlockHeader;
  driver.RestrictedRead = qln::LocalRestrictedRead;
  // DropKey has no caller and is not offered.
  return driver;
}

}  // namespace

// Defined through MakeKeyedFileDriver so the table can be filled slot by slot and still be const.
const FileDriver kKeyedFileDriver = MakeKeyedFileDriver();

}  // namespace qln::keyed
