#pragma once
// MessagePack, the protocol's second encoding ("obswebsocket.msgpack",
// binary frames), which obs-websocket-js uses by default under Node and so
// do the tools built on it: to and from the same JSON values the JSON
// encoding carries. Maps, arrays, texts, numbers, booleans and nil; what
// JSON cannot hold (binary, extension types, non-text keys) is refused.

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace orbelle::remote {

// A whole number (as JSON keeps it, a double) goes out as an integer.
QByteArray toMessagePack(const QJsonValue& value);
// The value `bytes` holds, all of them; nothing, with the reason in `error`,
// when they are not one well-formed value nested at most 32 deep.
std::optional<QJsonValue> fromMessagePack(const QByteArray& bytes, QString* error = nullptr);

}  // namespace orbelle::remote
