/*
 * Runs the two pattern compilations in order, returning the first failure before anything reaches
 * the registry.
 */
#include "pellum/package.h"

#include "pellum/criteria.h"
#include "pkg/schema/records.h"
#include "tagging.rec.h"

namespace pellum {

platform::Status Start(schema::LegacyRegistry& registry) {
  if (auto st = initValidationRegexes(); !st) return st;
  if (auto st = initTagBatch(); !st) return st;
  RegisterTaggingProto(registry);
  return platform::Ok();
}

}  // namespace pellum
