// Text utilities of the HTTP/RTSP client and the camera interfaces: Base64, URL splitting and
// credential handling, percent-encoding, host texts and the value getters that read camera
// CGI replies. Pure functions on values; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace orbusta {

// Standard Base64 of the text's bytes, "=" filling an incomplete final group.
std::string EncodeBase64(const std::string& Text);
// The bytes of a Base64 text whose length is a multiple of 4 (other symbols count as zero
// bits); "" for any other length.
std::string DecodeBase64(const std::string& Text);

// Splits URL into the scheme prefix (with "://"), host and path (from the first "/", or a
// "\" before it). User information is what precedes the last "@" of the authority: user
// name before its first ":", the trimmed password after it (at most 99 characters); without
// a colon it is a user name with an empty password. A numeric port after a ":" in the host
// goes to Port (decimal, 1..65535 digits only) and leaves the host; any other port text
// clears Port and stays in the host. UserName, Password and Port keep their incoming values
// when the URL has no user information or no port. The host keeps its case.
void ParseURL(const std::string& URL, std::string& Prefix, std::string& Host, std::string& Path, std::string& UserName,
              std::string& Password, std::string& Port);
// ParseURL without credentials; Port := the URL's port, or DefaultPort (80 when 0).
void ParseURL2(const std::string& URL, std::string& Host, std::string& Path, uint16_t& Port, uint16_t DefaultPort);
// The user information of the URL's authority (nothing outside it counts): user before the
// first ":", password after it (at most 999 characters); without a colon only a user.
void ExtractUserFromURL(const std::string& URL, std::string& UserName, std::string& Password);
// The URL without the user information of its authority.
std::string DeleteUserFromURL(const std::string& URL);
// Text with the user information of every URL in it (after "scheme://", up to the last '@'
// before the authority ends at '/', '?', '#' or white space) replaced by "***": for notices
// and logs, which never show credentials.
std::string MaskURLCredentials(const std::string& Text);
// UserPart (as the caller composed it, for instance "user:password@") inserted right after
// "://"; a URL without "://" is returned unchanged.
std::string AddUserToURL(const std::string& URL, const std::string& UserPart);
// Whole-URL encoding: control bytes up to 13, space, '"', '%', '\'', '+' and bytes from 128
// up become "%XX"; everything else (also "&", "=", "/", "?") stays.
std::string URLEncode(const std::string& Text);
// Encoding for one value put into a query: every byte except letters, digits and "-._~"
// becomes "%XX", so that "&", "=" or "#" in a value cannot add parameters.
std::string URLEncodeValue(const std::string& Text);
// "%XX" becomes its byte and "+" a space, wherever they stand.
std::string URLDecode(const std::string& Text);
// Host, followed by ":" and the port unless the port is 0 or 80 (RTSP: 554).
std::string GetHTTPHost(const std::string& Host, uint16_t Port);
std::string GetRTSPHost(const std::string& Host, uint16_t Port);

// Reply getters. Names are matched without regard to case (a plain text search, so a name
// also matches at the end of a longer name); values keep their case; a value of at least 2
// characters enclosed in apostrophes or double quotes loses them.
// URL_: "name=value" up to the next ";" or line end (a trailing CR dropped).
bool URL_HasValue(const std::string& Text, const std::string& Name);
std::string URL_GetValue(const std::string& Text, const std::string& Name);
std::string URL_GetValueDef(const std::string& Text, const std::string& Name, const std::string& Default);
int32_t URL_GetValueInt(const std::string& Text, const std::string& Name, int32_t Default);
// Absent or "no": false; "yes": true; else whether it is a number other than 0.
bool URL_GetValueBool(const std::string& Text, const std::string& Name);
// XML_: "<name>value</name>"; the closing tag is searched with the name's exact case; without
// it the value runs to the end. HasValue needs both tags.
bool XML_HasValue(const std::string& Text, const std::string& Name);
std::string XML_GetValue(const std::string& Text, const std::string& Name);
std::string XML_GetValueDef(const std::string& Text, const std::string& Name, const std::string& Default);
int32_t XML_GetValueInt(const std::string& Text, const std::string& Name, int32_t Default);
bool XML_GetValueBool(const std::string& Text, const std::string& Name);
// URLC_: "name:value" up to the line end (a space after the colon stays in the value).
bool URLC_HasValue(const std::string& Text, const std::string& Name);
std::string URLC_GetValue(const std::string& Text, const std::string& Name);
std::string URLC_GetValueDef(const std::string& Text, const std::string& Name, const std::string& Default);
int32_t URLC_GetValueInt(const std::string& Text, const std::string& Name, int32_t Default);

}  // namespace orbusta
