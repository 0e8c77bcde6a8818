// The driver table of the first keyed format.
#include "keyed/keyed_file.h"
#include "keyed/keyed_slots.h"

namespace qln::keyed {

namespace {

FileDriver MakeKeyedFileDriver() {
  FileDriver driver = kUnsupportedDriver;
  driver.close = KeyedClose;
  driver.ExtWrite = KeyedExtWrite;
  driver.remove = KeyedRemove;
  driver.dict = KeyedDict;
  driver.seek = KeyedSeek;
  driver.setpos = KeyedSetpos;
  driver.getpos = KeyedGetpos;
  driver.CommitTX = KeyedCommit;
  driver.RollbackTX = KeyedRollback;
  driver.ExtReadDirect = KeyedExtReadDirect;
  driver.RawReadMode = KeyedRawReadMode;
  driver.UnlockRecord = KeyedUnlockRecord;
  driver.GetKey = KeyedGetKey;
  driver.keyadjust = KeyedKeyAdjust;
  driver.LockHeader = LockHeader;
  driver.UnlockHeader = UnlockHeader;
  // dict_add and DropKey are not offered yet.
  return driver;
}

}  // namespace

const FileDriver kKeyedFileDriver = MakeKeyedFileDriver();

}  // namespace qln::keyed
