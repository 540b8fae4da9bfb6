#pragma once
// The parts of the obs-websocket 5 protocol ORBELLE speaks that need no
// socket: its numbers, the authentication string, and the random texts a
// server makes (salts, challenges, passwords).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>

namespace orbelle::remote {

inline constexpr int kRpcVersion = 1;
// The protocol version whose subset is served.
inline constexpr const char* kProtocolVersion = "5.0.0";
inline constexpr const char* kSubprotocol = "obswebsocket.json";
inline constexpr const char* kMessagePackSubprotocol = "obswebsocket.msgpack";
inline constexpr uint16_t kDefaultPort = 4455;

enum OpCode : int {
  Hello = 0,
  Identify = 1,
  Identified = 2,
  Reidentify = 3,
  Event = 5,
  Request = 6,
  RequestResponse = 7,
  RequestBatch = 8,
  RequestBatchResponse = 9,
};

enum CloseCode : uint16_t {
  MessageDecodeError = 4002,
  MissingDataField = 4003,
  InvalidDataFieldType = 4004,
  InvalidDataFieldValue = 4005,
  UnknownOpCode = 4006,
  NotIdentified = 4007,
  AlreadyIdentified = 4008,
  AuthenticationFailed = 4009,
  UnsupportedRpcVersion = 4010,
  SessionInvalidated = 4011,
  UnsupportedFeature = 4012,
};

enum RequestStatus : int {
  Success = 100,
  MissingRequestType = 203,
  UnknownRequestType = 204,
  GenericError = 205,
  OutputRunning = 500,
  OutputNotRunning = 501,
  RequestProcessingFailed = 702,
};

enum EventSubscription : int64_t {
  SubscribeGeneral = 1 << 0,
  SubscribeOutputs = 1 << 6,
  SubscribeVendors = 1 << 9,
  // Every category that is not of high volume.
  SubscribeAll = (1 << 11) - 1,
};

// base64(SHA-256(base64(SHA-256(password + salt)) + challenge)).
QByteArray authenticationString(const QByteArray& password, const QByteArray& salt,
                                const QByteArray& challenge);
// `bytes` bytes from the system's random source, base64-encoded.
QByteArray randomBase64(int bytes);
// A password for a remote-control server: 20 letters and digits from the
// system's random source (119 bits), easy to type into a tool's form.
std::string generatePassword();
// Whether two texts are equal, in a time that does not tell how much of
// them matched.
bool equalInConstantTime(const QByteArray& a, const QByteArray& b);

}  // namespace orbelle::remote
