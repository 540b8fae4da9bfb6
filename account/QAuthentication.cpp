#include "account/QAuthentication.h"

#include <chrono>

#include "account/AuthenticationReply.h"
#include "account/ServiceEndpoints.h"
#include "platform/HttpGet.h"

namespace orbelle {
namespace {

// Stands in for the desktop HTTP client's default request time-out.
constexpr std::chrono::seconds kTimeout{60};
// A sign-in reply is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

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
    error_message_ = std::move(reply.error_message);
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
