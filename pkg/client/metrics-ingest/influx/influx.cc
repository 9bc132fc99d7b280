/*
 * Turns YAML descriptions of measurements into Kind values and keeps them in a Set keyed by
 * measurement name. A document is parsed, decoded strictly, has its tag types overwritten and its
 * field types checked, and reaches the map only when all of that succeeds. Set::Add does this for
 * one document, and NewPopulatedSet repeats it over kCarriedKinds. Errors travel back as values in
 * the result, except in NewPopulatedSet, which drops them.
 */
#include "pkg/client/metrics-ingest/influx/influx.h"

#include "pkg/client/metrics-ingest/metric/metric.h"
#include "platform/yamlstrict/yamlstrict.h"

namespace client::metrics_ingest::influx {
namespace {

// Serves both tags and fields, so a missing "type" is no error at this stage: a tag gets its type
// afterwards and a field is checked in LoadKind. The string given to the decoder appears in its
// messages, as in "field unit not found in type influx.KV".
platform::Status DecodeKV(const YAML::Node& node, KV& out) {
  return platform::yamlstrict::Decoder("influx.KV")
      .Field("name", out.Name)
      .Field("type", out.Type)
      .Run(node);
}

}  // namespace

platform::Result<Kind> LoadKind(std::string_view yaml) {
  auto node = platform::yamlstrict::Load(yaml);
  if (!node) return tl::unexpected(node.error());
  Kind k;
  // Unknown and repeated keys fail here, before any type is looked at, so a document with both
  // kinds of mistake reports the decoding error.
  auto st = platform::yamlstrict::Decoder("influx.Kind")
                .Field("measurement", k.Measurement)
                .Seq<KV>("tags", k.Tags, DecodeKV)
                .Seq<KV>("fields", k.Fields, DecodeKV)
                .Run(*node);
  if (!st) return tl::unexpected(st.error());
  // A type written on a tag is accepted and then overwritten, so {name: host, type: Float64} ends
  // up as "String". Tags therefore need no validity check.
  for (KV& tag : k.Tags) tag.Type = "String";
  for (const KV& field : k.Fields) {
    // A field without a type arrives with an empty string and is refused too, which gives a
    // message with two spaces: "invalid type  for field a". The first bad field ends the load, so
    // later ones go unreported.
    if (!metric::IsValidType(field.Type)) {
      return platform::Fail("invalid type " + field.Type + " for field " + field.Name);
    }
  }
  return k;
}

// Nothing is stored unless the whole document loads, so after a failure an earlier description of
// the same name is still in place.
platform::Status Set::Add(std::string_view yaml) {
  auto k = LoadKind(yaml);
  if (!k) return tl::unexpected(k.error());
  // The key is a copy because the Kind keeps its own Measurement. Moving the string out of *k
  // would store a Kind with an empty name.
  std::string name = k->Measurement;
  kinds_.insert_or_assign(std::move(name), std::move(*k));
  return platform::Ok();
}

// Returns null for an unknown name. The pointer refers to the map's own element: it stays valid
// while other names are added, but adding the same name again changes the Kind it points to.
const Kind* Set::Get(std::string_view measurement) const {
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  auto it = kinds_.find(measurement);
  return it == kinds_.end() ? nullptr : &it->second;
}

std::unique_ptr<Set> NewPopulatedSet(const kit::v1::logger::Logger& log) {
  auto s = std::make_unique<Set>(log);
  // The status is discarded, so one bad document leaves a gap in the set and the rest still load.
  // The Carried test loads each document separately to make such a failure visible.
  for (std::string_view doc : kCarriedKinds) (void)s->Add(doc);
  return s;
}

}  // namespace client::metrics_ingest::influx
