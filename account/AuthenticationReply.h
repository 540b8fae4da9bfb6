#pragma once
// The sign-in script's answer, read into what the capture screen needs.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace orbelle {

struct AuthenticationReply {
  bool success = false;
  // Why the sign-in failed: the service's first sentence, its control
  // characters replaced (printableText), or what was wrong with its reply.
  // Empty on success.
  QString error_message;
  // On success, aligned by position: channel i, stream i, chat i and (for
  // "wowza") instance i describe one channel. All empty on failure.
  QStringList channels;
  QStringList streams;
  QStringList instances;  // filled only for the server type "wowza"
  QStringList chats;
  QString host;  // "rtmp://" + the reply's uri value
  QString server_type;
};

// Reads the body of a sign-in reply: UTF-8 text of "&"-separated pairs,
// "success=true" first on success, else a "message=" pair second. Each value
// is found by its key; a reply without a key falls back to the pair that
// mentions the key word, then to the key's fixed position. `chatHost`
// is the service host (already passed through addressHost) on which the chat
// page addresses are built. A pure function: no I/O, no log, no shared state.
AuthenticationReply parseAuthenticationReply(const QByteArray& body, const QString& chatHost);

}  // namespace orbelle
