#pragma once
// The client of the service's sign-in script: one synchronous GET, and the
// reply turned into the account's channels, streams, instances, chat pages,
// stream server and server type.

#include <QString>
#include <QStringList>

#include <stop_token>

namespace orbelle {

class QAuthentication {
 public:
  // Signs `user` in with `password`, both exactly as typed. A user name of
  // the form "name@host" signs "name" in at "host" instead of the default
  // service host. True: the results below hold the account's data. False:
  // error_message() says why, and the lists are empty.
  //
  // A failure to reach the service is said in words a person can act on,
  // with the network's reason after them ("Cannot reach 127.0.0.1:1
  // (connection refused)"); an error status with no sign-in answer, as
  // "HOST answered with an error (HTTP 404 not found)".
  //
  // Blocks the calling thread until the reply has arrived or the request
  // failed, at most about a minute (ten seconds to make the connection), or
  // until `stop` is requested (from any thread), which ends the request at
  // once with false. It may run on any thread (the login screen runs it off
  // the UI thread so the window stays live): one object is used by one
  // thread at a time, and objects share nothing.
  bool authenticate(const QString& user, const QString& password, std::stop_token stop = {});

  const QStringList& channels() const { return channels_; }
  const QStringList& streams() const { return streams_; }
  const QStringList& instances() const { return instances_; }
  const QStringList& chats() const { return chats_; }
  const QString& error_message() const { return error_message_; }
  const QString& host() const { return host_; }
  const QString& server_type() const { return server_type_; }

  void setChannels(QStringList value) { channels_ = std::move(value); }
  void setStreams(QStringList value) { streams_ = std::move(value); }
  void setInstances(QStringList value) { instances_ = std::move(value); }
  void setChats(QStringList value) { chats_ = std::move(value); }
  void setError_message(QString value) { error_message_ = std::move(value); }
  void setHost(QString value) { host_ = std::move(value); }
  void setServer_type(QString value) { server_type_ = std::move(value); }

 private:
  QStringList channels_;
  QStringList streams_;
  QStringList instances_;
  QStringList chats_;
  QString error_message_;
  QString host_;
  QString server_type_;
};

}  // namespace orbelle
