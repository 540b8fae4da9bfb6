#include "platform/HttpGet.h"

#include "platform/Owned.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <system_error>

namespace orbelle {
namespace {

using EasyHandle = Owned<CURL, curl_easy_cleanup>;
using MultiHandle = Owned<CURLM, curl_multi_cleanup>;
using UrlHandle = Owned<CURLU, curl_url_cleanup>;
using CurlText = Owned<char, curl_free>;
using HeaderList = Owned<curl_slist, curl_slist_free_all>;

// curl_global_init is not safe to race with other threads' first use of
// libcurl; doing it once here keeps every later call independent.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool overflowed = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->overflowed = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// Runs the transfer as curl_easy_perform would, but through a multi handle
// of its own: its wait can be woken from another thread, so a stop request
// ends the transfer at once instead of when libcurl next looks up from a
// wait of up to a second (or from the whole time-out). Sets
// `reply->cancelled` when a stop ended it.
CURLcode perform(CURL* easy, const std::stop_token& stop, HttpGetReply* reply) {
  MultiHandle multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    // Runs on the thread that asks for the stop; curl_multi_wakeup may be
    // called from any thread. The callback is gone (and waited for) before
    // the multi handle goes.
    const std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (stop.stop_requested()) {
        reply->cancelled = true;
        break;
      }
      const CURLMcode step = curl_multi_perform(multi.get(), &running);
      if (step != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        result = CURLE_RECV_ERROR;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            result = message->data.result;
        }
        break;
      }
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// Where a request went, as the user would name it: the host, and the host
// with the port when the address gives one ("127.0.0.1:8480").
struct Peer {
  std::string host;
  std::string hostAndPort;
};

Peer peerOf(const std::string& url) {
  Peer peer;
  UrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return peer;
  }
  auto part = [&](CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), which, &raw, 0) != CURLUE_OK || !raw) return std::string();
    const CurlText text(raw);
    return std::string(text.get());
  };
  peer.host = part(CURLUPART_HOST);
  const std::string port = part(CURLUPART_PORT);
  peer.hostAndPort = port.empty() ? peer.host : peer.host + ":" + port;
  return peer;
}

// A library's or the system's sentence as a reason in parentheses:
// "Connection refused" -> "connection refused". An initialism ("SSL ...")
// keeps its capitals.
std::string asReason(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Why a request failed, in words a person can act on: what could not be
// done with which host, and the library's reason after it. The system's
// reason ("connection refused", "no route to host") is more telling than
// libcurl's ("couldn't connect to server") where there is one; libcurl's
// own detail where it names what the system does not (a certificate's
// fault).
std::string failureText(CURLcode code, CURL* h, const std::string& url, const char* detail) {
  const Peer peer = peerOf(url);
  const std::string& where = peer.hostAndPort;
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  curl_off_t connectedAfter = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectedAfter);
  const std::string library = asReason(curl_easy_strerror(code));
  const std::string system =
      osErrno != 0 ? asReason(std::generic_category().message(static_cast<int>(osErrno))) : library;
  const std::string detailed = detail[0] != '\0' ? asReason(detail) : library;

  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return "Unknown host " + peer.host + " (" + library + ")";
    case CURLE_COULDNT_CONNECT: return "Cannot reach " + where + " (" + system + ")";
    case CURLE_OPERATION_TIMEDOUT:
      // Before the connection was made the host is out of reach; after it,
      // the server took the request and kept silent.
      if (connectedAfter == 0) return "Cannot reach " + where + " (timed out)";
      return where + " did not answer (timed out)";
    case CURLE_GOT_NOTHING:
      return where + " closed the connection without answering (" + library + ")";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "The connection to " + where + " broke off (" + system + ")";
    case CURLE_WEIRD_SERVER_REPLY:
      return where + " does not answer as a web server does (" + library + ")";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "The certificate of " + peer.host + " cannot be trusted (" + detailed + ")";
    case CURLE_SSL_CONNECT_ERROR:
      return "No secure connection could be made with " + where + " (" + detailed + ")";
    default:
      if (where.empty()) return "The address cannot be used (" + library + ")";
      return "The request to " + where + " failed (" + library + ")";
  }
}

}  // namespace

HttpGetReply httpGet(const std::string& url, const HttpGetOptions& options) {
  HttpGetReply reply;
  if (const CURLcode init = globalInit(); init != CURLE_OK) {
    reply.error = curl_easy_strerror(init);
    return reply;
  }
  EasyHandle curl(curl_easy_init());
  if (!curl) {
    reply.error = "Could not create an HTTP request.";
    return reply;
  }

  HeaderList headers;
  for (const auto& header : options.headers) {
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    if (!appended) {
      reply.error = "Out of memory while building the request headers.";
      return reply;
    }
    headers.release();  // now owned through `appended`, the list's head
    headers.reset(appended);
  }

  char errorBuffer[CURL_ERROR_SIZE] = {};
  BodySink sink{&reply.body, options.maxBodyBytes};
  const long timeoutMs = static_cast<long>(options.timeout.count());
  const long connectTimeoutMs =
      static_cast<long>(std::min(options.connectTimeout, options.timeout).count());
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = perform(h, options.stop, &reply);
  if (reply.cancelled) {
    reply.body.clear();
    reply.error = "The request was cancelled.";
    return reply;
  }
  if (code != CURLE_OK) {
    reply.body.clear();
    reply.code = code;
    if (sink.overflowed) {
      reply.error = "The reply is larger than " + std::to_string(options.maxBodyBytes) + " bytes.";
    } else {
      reply.error = failureText(code, h, url, errorBuffer);
    }
    return reply;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.ok = true;
  return reply;
}

}  // namespace orbelle
