#pragma once
// Every address of the live-streaming service and of the stream servers it
// names: the sign-in script, the chat and lost-password pages, the product
// page and the RTMP publish address. Nothing here touches the network.

#include <QString>

namespace orbelle {

// The service's main web host ("name" or "name:port"), fixed when the
// program is built (ORBELLE_SERVICE_HOST). Any other host is reached only by
// naming it in the user name after "@".
QString defaultServiceHost();

// The product's web page (ORBELLE_PRODUCT_PAGE), opened from the login screen.
QString productPage();

// A user name as typed, split at "@": the account name is the text before the
// first "@", the service web host the text between the first and the second
// "@" (or to the end); text after a second "@" is dropped. Without "@" the
// whole text is the account name and the host is the default one.
struct ServiceAccount {
  QString accountName;
  QString serviceHost;
};
ServiceAccount splitUserName(const QString& userName);

// The host as it goes into an address, or empty with `why` set when it is not
// a host: only a host name or address with an optional ":port" may stand
// there, since a "/", "?", "#", "\" or white space would change the address
// the password is sent to. A host name outside ASCII is given in its ASCII
// (punycode) form.
QString addressHost(const QString& serviceHost, QString* why);

// The forms below take a host already passed through addressHost.

// "http://HOST/services/broadcaster264_auth.php?username=NAME&password=PASSWORD".
// Name and password are typed by the user: each is percent-encoded as a query
// component (RFC 3986 unreserved characters stay as they are), so "&", "+",
// "#", "%" or "=" in them reach the service as typed instead of changing the
// query.
QString signInAddress(const QString& host, const QString& accountName, const QString& password);

// "http://HOST/index.php?token=TOKEN&channel_id=ID". Token and id come from
// the service's reply, in the form the service wants them back: they go in
// as they stand ("+" and "%" too), and only characters that may not stand in
// a URL at all (controls, space, quotation marks, "#", "<", ">", non-ASCII)
// become "%" escapes of their UTF-8 bytes.
QString chatPage(const QString& host, const QString& token, const QString& channelId);

// "http://HOST/lostpassword"
QString lostPasswordPage(const QString& host);

// Where a channel is published: `host` (the sign-in's "rtmp://" + uri) and
// the stream name, or for the server type "wowza" `host` + "/" + instance +
// "/" + stream name. The uri carries whatever separator the stream server
// needs before a plain stream name.
QString rtmpAdress(const QString& host, const QString& serverType, const QString& instance,
                   const QString& streamName);

}  // namespace orbelle
