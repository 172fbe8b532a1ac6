// The writer's account of each set beyond its lines: runs, refusals and
// outages, and the counters.
#include <utility>

#include "dataset/json.h"
#include "dataset/writer.h"
#include "dataset/writer_set.h"

namespace drivlet::dataset {
namespace {

// An absent time stays distinct from the epoch's 0, so that Keep computes no age from a time
// nobody set.
std::optional<std::int64_t> Nanos(const events::FrameRef& ref) {
  if (!ref.has_created_at()) return std::nullopt;
  return ref.created_at().seconds() * 1000000000 + ref.created_at().nanos();
}

}  // namespace

// cause picks the counter to raise. Without a known set there is no manifest to count in; marking
// the set dirty gets the new figure written by a later Flush.
void Writer::CountRefusal(Set* set, std::uint64_t RefusedCounts::*cause) {
  if (set == nullptr) return;
  base::MutexLock l(set->mu);
  ++(set->earlier.refused.*cause);
  set->dirty = true;
}

void Writer::Keep(Set& set, const events::RecordMessage& record,
                  std::uint64_t index, const std::string& line) {
  const events::FrameRef& ref = record.frame().id();
  // The line's received_at, as written: the value of its tenth key.
  const std::string key = std::string("\"") + kCatalogKeys[9] + "\":\"";
  // at is the first character of the value, which runs to the next quote. The line must hold the
  // key. Using the written text keeps the history equal to the catalog.
  const std::size_t at = line.rfind(key) + key.size();
  HistoryEntry h;
  h.index = index;
  h.receivedAt = std::string_view(line).substr(at, line.find('"', at) - at);
  std::int64_t ns;
  if (ParseRfc3339(h.receivedAt, ns)) h.receivedNs = ns;
  h.createdNs = Nanos(ref);
  h.frameKey = FrameKey(ref.name(), ref.id());
  const std::optional<std::int64_t> steered =
      Nanos(record.steering().frame_ref());
  // Needs both times. 73 ms less 33 ms is 40000000 ns, or 40.0; a steering frame newer than the
  // record gives a negative age.
  if (h.createdNs && steered) {
    h.steeringAgeMs = static_cast<double>(*h.createdNs - *steered) / 1e6;
  }
  const std::uint64_t generation = reconnections.load();
  const char* reason = nullptr;
  const char* started;
  {
    base::MutexLock l(set.mu);
    // The first record after a set was read back: it starts a run only if the set already had
    // records.
    if (set.generation == kResumed) {
      if (set.history.Count() > 0) reason = kWriterRestart;
    } else if (set.generation != generation) {
      // Compares counts, so several reconnections between two records of a set still make one run.
      reason = kReconnection;
    }
    started = set.history.Add(h, reason);
    set.dirty = true;
  }
  // Stores the count loaded above, not a fresh one: a reconnection noted meanwhile still starts a
  // run at the next record.
  set.generation = generation;
  if (started == kRepeatedFrame) {
    Warn(base::Sprintf(
        "record set %s: frame %s %s repeats one already in the set, a new "
        "run starts at index %d (another recording under the same id?)",
        set.name, ref.name(), ref.id(), index));
  }
}

void Writer::AttachOutages(Set& set) {
  base::MutexLock l(muSets);
  lastWritten = &set;
  // Usually nothing waits, and the set's lock is not taken.
  if (!outagesWaiting.exchange(false)) return;
  base::MutexLock sl(set.mu);
  for (Outage& o : waitingOutages) {
    // Remembered so that NoteRestored can find the outage in its new place.
    if (o.restoredAt.empty()) openOutageSet = &set;
    set.earlier.outages.push_back(std::move(o));
  }
  waitingOutages.clear();
  set.dirty = true;
}

void Writer::NoteLost(std::chrono::system_clock::time_point lostAt,
                      const std::string& cause) {
  Outage o;
  AppendRfc3339(o.lostAt, lostAt);
  o.cause = cause;
  ++outages;
  base::MutexLock l(muSets);
  if (lastWritten == nullptr) {
    waitingOutages.push_back(std::move(o));
    outagesWaiting.store(true);
    return;
  }
  openOutageSet = lastWritten;
  base::MutexLock sl(lastWritten->mu);
  lastWritten->earlier.outages.push_back(std::move(o));
  lastWritten->dirty = true;
}

void Writer::NoteRestored(std::chrono::system_clock::time_point restoredAt) {
  std::string at;
  AppendRfc3339(at, restoredAt);
  // Raised even when no outage is open, since Keep relies on this count alone.
  ++reconnections;
  base::MutexLock l(muSets);
  for (Outage& o : waitingOutages) {
    if (o.restoredAt.empty()) o.restoredAt = at;
  }
  if (openOutageSet == nullptr) return;
  base::MutexLock sl(openOutageSet->mu);
  // Several losses may have piled up without a restoration; all still open end at the same time.
  for (Outage& o : openOutageSet->earlier.outages) {
    if (o.restoredAt.empty()) o.restoredAt = at;
  }
  openOutageSet->dirty = true;
  openOutageSet = nullptr;
}

Stats Writer::Snapshot() const {
  // Each counter is read on its own without a lock, so while Write runs the figures may stem from
  // slightly different moments.
  Stats s;
  s.sets = nSets.load();
  s.records = records.load();
  s.bytes = bytes.load();
  s.undecodable = undecodable.load();
  s.refused = refused.load();
  s.belowFloor = skipped.load();
  s.failed = failed.load();
  s.outages = outages.load();
  s.freeBytes = floor.FreeBytes();
  s.freeKnown = floor.FreeKnown();
  return s;
}

}  // namespace drivlet::dataset
