#pragma once
// Parsing of raw HTTP request and response texts into HAR records.

#include <string>

#include "util/har-utils_us/HarTypes.h"

namespace veyra::util::har {

bool PopulateHARRequest(const std::string& raw, Request& request);
bool PopulateHARResponse(const std::string& raw, Response& response);
// Appends the cookies of one Cookie header value.
void ParseRequestCookies(const std::string& cookieHeader, std::vector<Cookie>& cookies);
// One cookie from one Set-Cookie header value.
Cookie ParseResponseCookie(const std::string& setCookieHeader);
// send + wait + receive, plus blocked, dns, connect and ssl where present and positive.
uint32_t TotalTime(const Timings& timings);

}  // namespace veyra::util::har
