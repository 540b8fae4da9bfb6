// Feeds arbitrary bodies to the sign-in reply parser. Besides crashes and
// undefined behaviour it checks the promise callers build on: on success the
// lists line up by position, on failure they are empty and the reason holds
// no control character.

#include <cstdint>
#include <cstdlib>

#include "account/AuthenticationReply.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray body =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const orbelle::AuthenticationReply reply =
      orbelle::parseAuthenticationReply(body, QStringLiteral("127.0.0.1:8080"));
  if (reply.success) {
    require(reply.error_message.isEmpty());
    require(!reply.channels.isEmpty());
    require(reply.chats.size() == reply.channels.size());
    require(reply.streams.size() >= reply.channels.size());
    require(reply.server_type == u"wowza" ? reply.instances.size() == reply.streams.size()
                                          : reply.instances.isEmpty());
    require(reply.host.startsWith(u"rtmp://"));
    for (const QString& chat : reply.chats) {
      require(chat.startsWith(u"http://127.0.0.1:8080/index.php?token="));
    }
  } else {
    require(reply.channels.isEmpty() && reply.streams.isEmpty() && reply.instances.isEmpty() &&
            reply.chats.isEmpty() && reply.host.isEmpty() && reply.server_type.isEmpty());
    for (const QChar c : reply.error_message) {
      require((c.unicode() >= 0x20 && c.unicode() != 0x7F &&
               (c.unicode() < 0x80 || c.unicode() > 0x9F)) ||
              c == u'\t');
    }
  }
  return 0;
}
