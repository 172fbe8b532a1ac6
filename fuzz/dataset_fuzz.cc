// The dataset writer's step from a record's bytes to its folder name and
// catalog line: whatever the bytes, the outcome is a refusal or a name of
// [A-Za-z0-9._-]+ (not "." or "..") and a line that is one JSON object with
// the catalog's keys; and the image viewed in place with the record decoded
// around it is what decoding the whole payload gives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/catalog.h"
#include "dataset/catalog_read.h"
#include "dataset/naming.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "tests/testing/json.h"

namespace {

// Aborting is what makes libFuzzer report a crash and keep the input, so a broken property must
// end here and not in a return.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dataset record: %s\n", what);
  std::abort();
}

// An empty string gives false. "." and ".." pass, since dots are allowed characters, so the caller
// has to exclude them itself.
bool NameChars(std::string_view s) {
  for (const char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) {
      return false;
    }
  }
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drivlet;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const dataset::Planned p = dataset::PlanRecord(payload);
  auto [whole, err] = events::DecodeAs<events::RecordMessage>(payload);

  // This case comes first because whole may be dereferenced only once err is known to be clear,
  // which the check after this block settles.
  if (p.refusal == dataset::Refusal::kUndecodable) {
    if (!err) Fail("a record that decodes was called undecodable");
    return 0;
  }
  if (err) Fail("a payload that does not decode was kept or refused by name");
  const std::string& name = whole->recordset();
  const bool safe = NameChars(name) && name != "." && name != ".." &&
                    name.size() <= dataset::kMaxNameLength;
  // The name is tested both ways: a refusal needs an unsafe name, and a kept record needs a safe
  // one.
  if (p.refusal == dataset::Refusal::kUnsafeName) {
    if (safe) Fail("a safe name was refused");
    return 0;
  }
  if (!safe) Fail("an unsafe name was kept");
  if (p.record == nullptr) Fail("no record");
  if (p.record->recordset() != name) Fail("name changed");

  // The image is copied before clear_frame() empties it. The has_frame() test matters because
  // mutable_frame() would create an absent frame, and the serialized bytes would then gain an
  // empty field.
  const std::string image = whole->frame().frame();
  if (whole->has_frame()) whole->mutable_frame()->clear_frame();
  if (p.image != image) Fail("image differs from the decoded one");
  // Comparing serialized bytes also covers unknown fields and lets equal NaN values match, which
  // comparing floats with == would not.
  if (p.record->SerializeAsString() != whole->SerializeAsString()) {
    Fail("record differs from the decoded one");
  }

  // A fixed time keeps a run reproducible from its input alone. The conversion compiles only where
  // system_clock ticks in nanoseconds or finer.
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(1798675200123456789));
  const std::string line =
      dataset::CatalogLine(*p.record, 1, at, p.image.size());
  if (line.empty() || line.back() != '\n') Fail("line without its newline");
  // The first newline must be the last character; the check above rules out an empty line, so
  // size() - 1 cannot wrap.
  if (line.find('\n') != line.size() - 1) Fail("line holds a newline");
  dataset::CatalogEntry entry;
  if (dataset::ReadCatalogLine(std::string_view(line).substr(0, line.size() - 1),
                               entry)) {
    Fail("the checker refuses the writer's line");
  }
  if (dataset::EntryLine(entry) != line) Fail("the line does not read back");
  const auto json = test::ParseJson(line);
  if (!json || json->kind != test::Json::kObject) Fail("line is not JSON");
  const std::vector<std::string> keys(dataset::kCatalogKeys.begin(),
                                      dataset::kCatalogKeys.end());
  // Vector equality makes order and count matter as well as the names. The Find results below are
  // dereferenced without a null test, so they rely on this match.
  if (json->Keys() != keys) Fail("keys differ");
  if (json->Find("record_set")->text != name) Fail("record_set differs");
  if (json->Find("frame_name")->text != p.record->frame().id().name()) {
    Fail("frame_name does not read back");
  }
  for (const char* key : {"steering", "confidence"}) {
    const drivlet::test::Json* v = json->Find(key);
    // A null is accepted whatever the record holds. A NaN in the record passes only this way,
    // because it compares unequal to every parsed number.
    if (v->kind == test::Json::kNull) continue;
    const float f = std::strtof(v->text.c_str(), nullptr);
    const float want = key[0] == 's' ? p.record->steering().steering()
                                     : p.record->steering().confidence();
    if (f != want && !(f == 0 && want == 0)) Fail("float does not read back");
  }
  return 0;
}
