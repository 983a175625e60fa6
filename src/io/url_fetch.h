// SPDX-License-Identifier: GPL-3.0-or-later
// Fetching the body of an http:// or https:// address into memory: the road
// every URL load takes (the I/O component, the command-line tool's inputs).
#pragma once

#include <string>

#include "image/ie_types.h"
#include "image/stream.h"

namespace tavrelo {

struct TIEURLFetchOptions {
  std::string ProxyAddress, ProxyUser, ProxyPassword;  // empty address: direct
};

// Fetches `url` ("http://host[:port]/path" or "https://...", prefix in any case)
// into `body`. False with a Network reason in `why` when the address is malformed,
// the connection fails ("Couldn't connect to server") or the server answers with
// an error status ("HTTP 404").
bool IEFetchURL(const std::string& url, const TIEURLFetchOptions& options, TIEMemoryStream& body, TIEFailureInfo& why);

}  // namespace tavrelo
