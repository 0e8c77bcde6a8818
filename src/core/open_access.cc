/*
 * Applies a keyed open's password decision to its handle: a refusal returns false before any of
 * the decision is applied; otherwise it may set read-only, the record cipher and the access level.
 */
#include "core/open_access.h"

#include <algorithm>

namespace qln {

bool ApplyAccessRecord(FileHandle* h, const OpenRequest& request, DictionaryReader read,
                       const uint8_t* creationTime) {
  const auto* password = reinterpret_cast<const uint8_t*>(request.password);
  // A null password counts as length 0, and a negative length is clamped to 0.
  const int32_t passwordLength = password == nullptr ? 0 : std::max(0, request.passwordLength);
  const PasswordDecision decision = CheckFilePassword(read, h, password, passwordLength, creationTime);
  if (decision.error != 0) return false;
  if (decision.readOnly) h->flags |= kHandleReadOnly;
  if (decision.encipher) SetupRecordCipher(h->file->cipher, decision.keyText, static_cast<size_t>(decision.keyLength));
  if (decision.accessLevelSet) h->accessLevel = decision.accessLevel;
  return true;
}

}  // namespace qln
