// Answers to server and proxy authentication challenges (Basic and Digest with MD5 and
// MD5-sess) for the client's requests.
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

#include "foundation/net/MZkMD5.h"
#include "ipcam/inet/MZkInet.h"
#include "ipcam/inet/MZkInetPrivate.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta::MZkInet {

using namespace detail;

namespace {

bool IEquals(const std::string& A, const std::string& B) { return LowerCase(A) == LowerCase(B); }

// A quoted-string of the answer: backslash and double quote escaped.
std::string Quoted(const std::string& Value) {
    std::string out = "\"";
    for (char c : Value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The value of the first challenge line of the header named HeaderName whose scheme is
// Scheme; for Digest only challenges this client can answer (MD5, MD5-sess) count.
bool FindChallenge(const std::string& Header, const std::string& HeaderName, const std::string& Scheme,
                   std::string& Params) {
    size_t pos = 0;
    for (int line = 0; line < 10000 && pos < Header.size(); ++line) {
        size_t end = Header.find('\n', pos);
        std::string text = Header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        pos = end == std::string::npos ? Header.size() : end + 1;
        // A challenge whose values carry a CR or NUL is malformed: they would be copied into
        // the answer's header line.
        if (BreaksLine(text)) continue;
        size_t colon = text.find(':');
        if (colon == std::string::npos || !IEquals(Trim(text.substr(0, colon)), HeaderName)) continue;
        std::string value = Trim(text.substr(colon + 1));
        if (value.size() < Scheme.size() || !IEquals(value.substr(0, Scheme.size()), Scheme)) continue;
        if (value.size() > Scheme.size() && value[Scheme.size()] != ' ' && value[Scheme.size()] != '\t') continue;
        std::string params = value.substr(Scheme.size());
        if (Scheme == "Digest") {
            std::string algorithm = Unquote(GetAuthParamValue(params, "algorithm"));
            if (!algorithm.empty() && !IEquals(algorithm, "MD5") && !IEquals(algorithm, "MD5-sess")) continue;
        }
        Params = params;
        return true;
    }
    return false;
}

// The first entry of a qop list this client answers: it answers with "auth" only.
std::string ChooseQop(const std::string& Offered) { return Offered.empty() ? "" : "auth"; }

std::string LocalAddressOnce() {
    static std::once_flag once;
    static std::string address;
    std::call_once(once, [] { address = GetLocalHostAddress(); });
    return address;
}

std::string DigestLine(TZkMHeaderInfo& Info, bool Proxy, const std::string& Method, const std::string& Uri,
                       const std::string& ClientNonce, PInet Counted) {
    Info.cnonce = ClientNonce;
    // Requests to one host share its nonce: the count is taken from the host record, so two
    // requests in flight at once never send the same count (a server refuses the second as a
    // replay).
    if (Counted != nullptr) TakeNonceCount(Counted);
    else ++Info.nc;
    std::string nc = FormatNonceCount(Info.nc);
    std::string algorithm = Info.algorithm.empty() ? "MD5" : Info.algorithm;
    std::string ha1 = Md5HexOfString(Info.UserName + ":" + Info.realm + ":" + Info.Password);
    if (IEquals(algorithm, "MD5-sess")) ha1 = Md5HexOfString(ha1 + ":" + Info.nonce + ":" + Info.cnonce);
    std::string ha2 = Md5HexOfString(Method + ":" + Uri);
    std::string qop = ChooseQop(Info.qop);
    std::string response = qop.empty() ? Md5HexOfString(ha1 + ":" + Info.nonce + ":" + ha2)
                                       : Md5HexOfString(ha1 + ":" + Info.nonce + ":" + nc + ":" + Info.cnonce + ":" +
                                                        qop + ":" + ha2);
    std::string line = Proxy ? "Proxy-Authorization: Digest " : "Authorization: Digest ";
    line += "username=" + Quoted(Info.UserName) + ", realm=" + Quoted(Info.realm) + ", nonce=" + Quoted(Info.nonce) +
            ", uri=" + Quoted(Uri) + ", algorithm=" + algorithm + ", response=" + Quoted(response);
    // The client nonce and count belong to the qop form only.
    if (!qop.empty()) line += ", qop=" + qop + ", nc=" + nc + ", cnonce=" + Quoted(Info.cnonce);
    if (!Info.opaque.empty()) line += ", opaque=" + Quoted(Info.opaque);
    return line;
}

std::string AuthLine(TZkMHeaderInfo& Info, bool Proxy, const std::string& Method, const std::string& Uri,
                     const std::string& ClientNonce, PInet Counted = nullptr) {
    if (Info.UserName.empty()) return "";
    if (Info.TypeAuth == zkmtaDigest) return DigestLine(Info, Proxy, Method, Uri, ClientNonce, Counted);
    if (Info.TypeAuth == zkmtaBasic)
        return std::string(Proxy ? "Proxy-Authorization: Basic " : "Authorization: Basic ") +
               EncodeBase64(Info.UserName + ":" + Info.Password);
    return "";
}

}  // namespace

namespace detail {

bool ParseChallengeInto(const std::string& Header, bool Proxy, TZkMHeaderInfo& Info, std::string& Realm) {
    const std::string name = Proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
    std::string params;
    if (FindChallenge(Header, name, "Digest", params)) {
        Info.TypeAuth = zkmtaDigest;
        Info.realm = Unquote(GetAuthParamValue(params, "realm"));
        std::string nonce = Unquote(GetAuthParamValue(params, "nonce"));
        if (nonce != Info.nonce) Info.nc = 0, Info.Proven = false;  // a new nonce counts from 1 again
        Info.nonce = nonce;
        Info.algorithm = Unquote(GetAuthParamValue(params, "algorithm"));
        Info.qop = Unquote(GetAuthParamValue(params, "qop"));
        Info.opaque = Unquote(GetAuthParamValue(params, "opaque"));
        Realm = Info.realm;
        return true;
    }
    if (FindChallenge(Header, name, "Basic", params)) {
        Info.TypeAuth = zkmtaBasic;
        Info.realm = Unquote(GetAuthParamValue(params, "realm"));
        Realm = Info.realm;
        return true;
    }
    return false;
}

}  // namespace detail

std::string Md5HexOfString(const std::string& Text) { return MD5Print(MD5String(Text)); }

std::string GetAuthParamValue(const std::string& Text, const std::string& Name) {
    // Walks name=value pairs; commas inside quoted values do not end them.
    bool quoted = false;
    for (size_t i = 0; i < Text.size(); ++i) {
        char c = Text[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        bool boundary = i == 0 || Text[i - 1] == ' ' || Text[i - 1] == ',' || Text[i - 1] == '\t';
        if (!boundary || Text.size() - i < Name.size() || !IEquals(Text.substr(i, Name.size()), Name)) continue;
        size_t p = i + Name.size();
        while (p < Text.size() && (Text[p] == ' ' || Text[p] == '\t')) ++p;
        if (p >= Text.size() || Text[p] != '=') continue;
        ++p;
        while (p < Text.size() && (Text[p] == ' ' || Text[p] == '\t')) ++p;
        size_t start = p;
        if (p < Text.size() && Text[p] == '"') {
            for (++p; p < Text.size() && Text[p] != '"'; ++p)
                if (Text[p] == '\\') ++p;
            return Text.substr(start, std::min(p + 1, Text.size()) - start);
        }
        size_t end = Text.find_first_of(",\r\n", p);
        return Trim(Text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return "";
}

std::string Unquote(const std::string& Text) {
    if (Text.size() < 2 || Text.front() != '"' || Text.back() != '"') return Text;
    std::string out;
    for (size_t i = 1; i + 1 < Text.size(); ++i) {
        if (Text[i] == '\\' && i + 2 < Text.size()) ++i;
        out += Text[i];
    }
    return out;
}

std::string ParseAuthChallenge(PInet Handle) {
    if (!Handle) return "";
    std::string realm;
    std::string params;
    // Server challenges first (Digest before Basic), then the proxy's.
    if (ParseChallengeInto(Handle->Header, false, Handle->AuthInfo, realm)) return realm;
    if (ParseChallengeInto(Handle->Header, true, Handle->ProxyInfo, realm)) return realm;
    return "";
}

std::string MakeClientNonce(PInet Handle) {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t salt = [] {
        std::random_device device;
        return (uint64_t(device()) << 32) ^ device();
    }();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char timeText[32];
    std::strftime(timeText, sizeof(timeText), "%Y-%m-%d %H:%M:%S", &local);
    std::string session = Handle ? Handle->Session : "";
    return Md5HexOfString(LocalAddressOnce() + ":" + timeText + ":" + session + ":" + std::to_string(salt) + ":" +
                          std::to_string(counter.fetch_add(1)));
}

std::string FormatNonceCount(int32_t N) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", static_cast<uint32_t>(N));
    return text;
}

std::string BuildAuthorizationHeader(PInet Handle) {
    if (!Handle) return "";
    // The uri is the request target exactly as the request line carries it.
    return BuildAuthorizationHeader(Handle, Handle->Query, EncodeTarget(Handle->FileName));
}

std::string BuildAuthorizationHeader(PInet Handle, const std::string& Method, const std::string& Uri) {
    if (!Handle) return "";
    std::string realm;
    ParseChallengeInto(Handle->Header, false, Handle->AuthInfo, realm);
    const bool recorded = !Handle->OriginHost.empty();
    std::string line = AuthLine(Handle->AuthInfo, false, Method, Uri, MakeClientNonce(Handle),
                                recorded ? Handle : nullptr);
    // The host record keeps the rest of the answer's state: a reconnect before the request goes
    // out reloads the record.
    if (!line.empty() && Handle->AuthInfo.TypeAuth == zkmtaDigest && recorded) SaveHostProperty(Handle);
    return line;
}

std::string BuildProxyAuthorizationHeader(PInet Handle, const std::string& Method, const std::string& Uri) {
    if (!Handle) return "";
    return AuthLine(Handle->ProxyInfo, true, Method, Uri, Handle->Session);
}

}  // namespace orbusta::MZkInet
