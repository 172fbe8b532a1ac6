// The codec of the event messages: decode payloads with the stack's failure
// texts, encode records into an exact-size buffer, and the names and text
// forms that %T and %v print.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.h"
#include "events/events.pb.h"

namespace drivlet::events {

// The decode failure texts.
inline constexpr const char kWireFormatError[] =
    "proto: cannot parse invalid wire-format data";
inline constexpr const char kInvalidUtf8Error[] =
    "string field contains invalid UTF-8";

// Checks payload as a message of type `type`: success, or the error of the
// first failure in input order, with the texts below.
base::Error Check(std::string_view payload,
                  const google::protobuf::Descriptor& type);

// Decodes payload into msg, which must be freshly created (empty). Returns
// an error with the kWireFormatError or kInvalidUtf8Error text on failure
// (the first failure in the payload decides); msg must then be discarded.
// When encoding is not null it receives the exact encoding of the decoded
// message: declared fields in number order, then the unknown fields with
// their values as received. msg's own unknown-field store holds their
// values only (the library keeps no bytes), so encode a decoded message
// through encoding, not through Encode. Safe from any thread; writes only
// into msg and encoding.
base::Error Decode(std::string_view payload, google::protobuf::Message& msg,
                   std::string* encoding = nullptr);

// Decodes payload into a new message of type M; the value is null on
// failure.
template <class M>
base::Result<std::unique_ptr<M>> DecodeAs(std::string_view payload) {
  auto msg = std::make_unique<M>();
  base::Error err = Decode(payload, *msg);
  if (err) return {nullptr, err};
  return {std::move(msg), {}};
}

// Encodes msg into a buffer of exactly its size, or fails with the
// kInvalidUtf8Error text when a string field is not valid UTF-8. Only reads
// msg, so threads may encode messages that share sub-messages at once.
base::Result<std::string> Encode(const google::protobuf::Message& msg);

// %T: "events." and the message name, e.g. "events.SwitchRecordMessage".
std::string DiagnosticTypeName(const google::protobuf::Message& msg);
// %v: the fields in the text format on one line. Long strings and bytes (a
// frame's image) are cut short.
std::string FormatValue(const google::protobuf::Message& msg);

// The name of an enum value, or its number in decimal digits when the enum
// has no value of that number.
std::string EnumValueName(const google::protobuf::EnumDescriptor& type,
                          int number);

}  // namespace drivlet::events
