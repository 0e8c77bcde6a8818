// The verifier's reachability pass (check/key_reachability.h): the first format's records are the
// pieces that start a record, and their keys' suffix is the record's address.
#include "check/check_context.h"
#include "check/key_reachability.h"

namespace qln::tools::check {

void CheckReachability(CheckContext* ctx) {
  if (ctx->maxRecordLength == 0) return;  // keys only: the entries are all there is
  std::map<uint32_t, RecordImage> records;
  for (const auto& [address, piece] : ctx->pieces) {
    if (!piece.continuation) records[address] = RecordImage{piece.image, address};
  }
  for (size_t k = 0; k < ctx->keys.size(); ++k) {
    ReachabilityInput in{&ctx->keys[k], static_cast<int32_t>(k), &ctx->layout, ctx->externalKeyLength, false,
                         &records, &ctx->leafEntries[k],
                         [ctx](std::string what, uint32_t address, int32_t entry, int32_t key) {
                           ctx->Report(std::move(what), address, entry, key);
                         }};
    CheckKeyReachability(in);
  }
}

}  // namespace qln::tools::check
