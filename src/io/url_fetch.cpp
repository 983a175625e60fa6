// SPDX-License-Identifier: GPL-3.0-or-later
// Loading from a URL: the body is fetched over HTTP with libcurl into memory
// and loaded from there by content.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "io/image_io.h"
#include "io/io_internal.h"
#include "io/url_fetch.h"

namespace tavrelo {

using namespace ioimpl;

namespace {

// 512 MiB: a longer body ends the transfer.
constexpr int64_t kMaxURLBody = int64_t(512) << 20;

size_t CurlWrite(char* data, size_t size, size_t n, void* user) {
  auto* mem = static_cast<TIEMemoryStream*>(user);
  const size_t bytes = size * n;
  // Returning fewer bytes than were handed over makes libcurl stop the transfer with a write
  // error, which IEFetchURL reports as a Network failure.
  if (mem->Size() + int64_t(bytes) > kMaxURLBody) return 0;  // refuses runaway bodies
  mem->Write(data, int64_t(bytes));
  return bytes;
}

}  // namespace

// libcurl needs this global setup before easy handles are used on any thread.
void ioimpl::InitURLFetching() { curl_global_init(CURL_GLOBAL_DEFAULT); }

// ---------------------------------------------------------------------------
// URL

void TImageIO::LoadFromURL(const std::string& url) {
  // The lambda calls LoadFromURL again on the worker, where OnOwnThread makes StartInBackground
  // return false and the fetch runs there.
  if (StartInBackground(
          TIEIOThread::kURL, [this, url] { LoadFromURL(url); }, url))
    return;
  DoLoadFromURL(url);
}

bool IEFetchURL(const std::string& url, const TIEURLFetchOptions& options, TIEMemoryStream& body, TIEFailureInfo& why) {
  auto fail = [&why](const std::string& detail = {}) {
    why.Reason = TIEFailure::Network;
    why.Detail = detail;
    return false;
  };
  why.Clear();
  // "http://" or "https://", in any case.
  const std::string scheme = Lower(url.substr(0, std::min<size_t>(url.size(), 8)));
  const bool secure = scheme == "https://";
  if (!secure && scheme.substr(0, 7) != "http://") return fail("not an http address");
  const std::string rest = url.substr(secure ? 8 : 7);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return fail("no path in the address");
  std::string host = rest.substr(0, slash);
  const std::string path = rest.substr(slash);
  const int defaultPort = secure ? 443 : 80;
  int port = defaultPort;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string p = host.substr(colon + 1);
    host.resize(colon);
    // At most five digits; "99999" passes here but leaves the range below and falls back to the
    // default port, and a non-numeric port such as "abc" is dropped the same way.
    bool digits = !p.empty() && p.size() <= 5;
    for (char c : p) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
      port = std::stoi(p);
      if (port < 1 || port > 65535) port = defaultPort;
    }
  }
  if (host.empty()) return fail("no host in the address");
  // Host and path reach the request line: refuse anything that could split it.
  for (char c : host + path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("bad character in the address");

  CURL* curl = curl_easy_init();
  if (!curl) return fail();
  // The address is rebuilt with its port always spelled out, from the checked host and path only.
  const std::string full = (secure ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
  // Only the scheme the address named is allowed for the transfer.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/4.*");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for timeouts, which matters when fetches run on worker
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stalls must not hang the load.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // The transfer is given up once it moves less than one byte a second for 60 seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  if (!options.ProxyAddress.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, options.ProxyAddress.c_str());
    if (!options.ProxyUser.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, options.ProxyUser.c_str());
    if (!options.ProxyPassword.empty()) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, options.ProxyPassword.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // directly, whatever the environment says
  }
  // Always fetch afresh and never serve from a cache.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  headers = curl_slist_append(headers, "Connection: keep-alive");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read before the handle is freed; it stays 0 when no answer came.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  // An error page is no picture: say what the server answered.
  if (status >= 400) return fail("HTTP " + std::to_string(status));
  // Rewound so LoadFromStream reads the body from its first byte.
  body.SetPosition(0);
  return true;
}

void TImageIO::DoLoadFromURL(const std::string& url) {
  Failure.Clear();
  TIEMemoryStream body;
  TIEFailureInfo why;
  // A failed fetch is reported through Fail with the reason IEFetchURL set and loads nothing.
  if (!IEFetchURL(url, {ProxyAddress, ProxyUser, ProxyPassword}, body, why)) return Fail(why.Reason, why.Detail);
  LoadFromStream(body);
}

}  // namespace tavrelo
