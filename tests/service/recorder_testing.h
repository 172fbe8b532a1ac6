// Shared by the recorder's unit and broker tests: its inputs and records,
// written by hand from the wire format as hex, the record-set generator the
// records were written for, and stops racing on several threads.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "part/id_generator.h"
#include "part/recorder.h"

namespace drivlet::test {

// Bytes from hex digits; spaces are ignored.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Bytes as hex digits, so that a failed comparison shows where they differ.
inline std::string ToHex(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// FrameMessage{id: FrameRef{id: "f-1"}, frame: "ab"}.
inline constexpr char kFrame1[] = "0a05 1203 662d31 1202 6162";
// SteeringMessage{steering: 0.5, confidence: 1}.
inline constexpr char kSteering1[] = "0d 0000003f 15 0000803f";
// SteeringMessage{steering: -0.25, frame_ref: FrameRef{id: "f-0"}}.
inline constexpr char kSteering2[] = "0d 000080be 1a05 1203 662d30";
inline constexpr char kOn[] = "0801";
inline constexpr char kOff[] = "0800";
// A varint key cut short: not a valid encoding of any message.
inline constexpr char kMalformed[] = "ff";
// FrameMessage{id: FrameRef{id: "\xff"}}: a string that is not UTF-8.
inline constexpr char kFrameBadUtf8[] = "0a03 1201 ff";
// SteeringMessage{frame_ref: FrameRef{id: "\xff"}}.
inline constexpr char kSteeringBadUtf8[] = "1a03 1201 ff";

// The start of every record-set id below.
inline constexpr char kStamp[] = "202201050907";

// A generator that gives kStamp-1, kStamp-2 and so on.
inline std::unique_ptr<part::IdGenerator> StampedGenerator() {
  return std::make_unique<part::DateBasedGenerator>(kStamp);
}

// RecordMessage{frame, steering, recordSet: "202201050907-<n>"}.
inline constexpr char kRecordF1S1Set1[] =
    "0a0b 0a051203662d31 12026162"
    "120a 0d0000003f 150000803f"
    "1a0e 323032323031303530393037 2d31";
inline constexpr char kRecordF1S1Set2[] =
    "0a0b 0a051203662d31 12026162"
    "120a 0d0000003f 150000803f"
    "1a0e 323032323031303530393037 2d32";
inline constexpr char kRecordEmptyFrameS1Set1[] =
    "0a00"
    "120a 0d0000003f 150000803f"
    "1a0e 323032323031303530393037 2d31";
inline constexpr char kRecordF1EmptySteeringSet1[] =
    "0a0b 0a051203662d31 12026162"
    "1200"
    "1a0e 323032323031303530393037 2d31";
inline constexpr char kRecordF1S2Set1[] =
    "0a0b 0a051203662d31 12026162"
    "120c 0d000080be 1a05 1203 662d30"
    "1a0e 323032323031303530393037 2d31";

// Calls recorder.Stop on threads threads released together, and waits for
// them all.
inline void StopFromThreads(part::Recorder& recorder, int threads) {
  std::atomic<int> ready{0};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < threads; ++i) {
    stoppers.emplace_back([&] {
      ++ready;
      while (ready < threads) std::this_thread::yield();
      recorder.Stop();
    });
  }
  for (std::thread& t : stoppers) t.join();
}

}  // namespace drivlet::test
