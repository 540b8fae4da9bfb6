#include "account/QAuthentication.h"

#include <chrono>
#include <utility>

#include "account/AuthenticationReply.h"
#include "account/ServiceEndpoints.h"
#include "platform/HttpGet.h"

namespace orbelle {
namespace {

// Stands in for the desktop HTTP client's default request time-out.
constexpr std::chrono::seconds kTimeout{60};
// A host that cannot be reached is said so after this, not after the whole
// minute a slow service may take to answer.
constexpr std::chrono::seconds kConnectTimeout{10};
// A sign-in reply is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

// "500 internal server error": the status with its reason phrase, for the
// statuses a misnamed host or a broken service gives.
QString statusText(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {400, "bad request"}, {401, "unauthorized"},        {403, "forbidden"},
      {404, "not found"},   {405, "method not allowed"},  {500, "internal server error"},
      {502, "bad gateway"}, {503, "service unavailable"}, {504, "gateway timeout"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return QStringLiteral("HTTP %1 %2").arg(status).arg(QLatin1String(phrase));
  }
  return QStringLiteral("HTTP %1").arg(status);
}

}  // namespace

bool QAuthentication::authenticate(const QString& user, const QString& password,
                                   std::stop_token stop) {
  // Cleared first, so that a failed attempt leaves nothing behind.
  channels_ = {};
  streams_ = {};
  instances_ = {};
  chats_ = {};
  host_.clear();
  server_type_.clear();
  error_message_.clear();

  const ServiceAccount account = splitUserName(user);
  QString why;
  const QString serviceHost = addressHost(account.serviceHost, &why);
  if (serviceHost.isEmpty()) {
    error_message_ = why;
    return false;
  }

  // The address carries the password: it is never logged, nor is the reply,
  // which carries the token.
  HttpGetOptions options;
  options.headers = {"Content-type: text"};
  options.timeout = kTimeout;
  options.connectTimeout = kConnectTimeout;
  options.maxBodyBytes = kMaxReplyBytes;
  options.stop = std::move(stop);
  const HttpGetReply http =
      httpGet(signInAddress(serviceHost, account.accountName, password).toStdString(), options);
  if (!http.ok) {
    error_message_ = QString::fromStdString(http.error);
    return false;
  }

  AuthenticationReply reply =
      parseAuthenticationReply(QByteArray::fromStdString(http.body), serviceHost);
  if (!reply.success) {
    // An error page instead of a sign-in answer (a host that has no
    // sign-in script, a service that broke) is said as such; a refusal
    // with the service's own message is the service's word, whatever the
    // status.
    if (http.status >= 400 && http.body.find("&message=") == std::string::npos) {
      error_message_ = QStringLiteral("%1 answered with an error (%2)")
                           .arg(serviceHost, statusText(http.status));
    } else {
      error_message_ = std::move(reply.error_message);
    }
    return false;
  }
  channels_ = std::move(reply.channels);
  streams_ = std::move(reply.streams);
  instances_ = std::move(reply.instances);
  chats_ = std::move(reply.chats);
  host_ = std::move(reply.host);
  server_type_ = std::move(reply.server_type);
  return true;
}

}  // namespace orbelle
