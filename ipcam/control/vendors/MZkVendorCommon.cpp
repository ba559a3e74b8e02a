/*
 * Gives the vendor interfaces their common tools: URLs with encoded credentials, a fetch-and-parse
 * step with one way to report failures, access to camera values on the main thread, and
 * conversions of dates and numbers. ZkVendorRead fetches a reply and passes it to ZkVendorParse,
 * which runs the caller's parser over it and turns a recorded failure into an error text. No state
 * is kept here, and failures come back as false.
 */
#include "ipcam/control/vendors/MZkVendorCommon.h"

#include <charconv>
#include <ctime>

#include "camera/MZkCamera.h"
#include "camera/MZkCameraParameters.h"
#include "foundation/net/MZkInetUtils.h"
#include "platform/vcl/Thread.h"

namespace orbusta {

std::string ZkEnc(const std::string& Value) { return URLEncodeValue(Value); }

std::string ZkVendorHost(TZkCamera* Camera) { return GetHTTPHost(Camera->CameraHost(), Camera->CameraPort()); }

namespace {

// Includes the closing "@", so callers can put it straight before the host. Without a user name
// the password is dropped too.
std::string UserInfo(TZkCamera* Camera) {
    const std::string user = Camera->UserName();
    return user.empty() ? std::string() : ZkEnc(user) + ":" + ZkEnc(Camera->UserPassword()) + "@";
}

}  // namespace

std::string ZkUserInfoURLAt(const std::string& Host, uint16_t Port, const std::string& User,
                            const std::string& Password, const std::string& Path, const std::string& Params) {
    const std::string info = User.empty() ? std::string() : ZkEnc(User) + ":" + ZkEnc(Password) + "@";
    return "http://" + info + GetHTTPHost(Host, Port) + "/" + Path + (Params.empty() ? "" : "?" + Params);
}

std::string ZkUserInfoURL(TZkCamera* Camera, const std::string& Path, const std::string& Params) {
    return ZkUserInfoURLAt(Camera->CameraHost(), Camera->CameraPort(), Camera->UserName(), Camera->UserPassword(), Path,
                           Params);
}

std::string ZkRtspURL(TZkCamera* Camera, const std::string& Path) {
    std::string url = "rtsp://" + UserInfo(Camera) + Camera->CameraHost();
    // Only port 0 is left out here. Path must bring its own leading slash, unlike in the HTTP
    // form.
    if (Camera->RTSPPort() != 0) url += ":" + std::to_string(Camera->RTSPPort());
    return url + Path;
}

bool ZkVendorParse(const std::string& Body, const std::string& Request, TZkCamReply::TForm Form, TZkCamReadResult& Into,
                   const TZkVendorParse& Parse) {
    TZkCamReply reply(Request, Body, Form);
    // Parse runs to its end and its failures are looked at afterwards, so Into may be partly
    // filled when this returns false.
    Parse(reply, Into);
    if (!reply.Ok()) {
        Into.Error = reply.Error();
        return false;
    }
    return true;
}

bool ZkVendorRead(TZkCamera* Camera, const std::string& URL, const std::string& Request, std::atomic<bool>& Flag,
                  TZkCamReply::TForm Form, TZkCamReadResult& Into, const TZkVendorParse& Parse) {
    Flag.store(false);
    std::string body, error;
    if (!ZkCamFetchReply(Camera, URL, Request, &Flag, false, body, error)) {
        Into.Error = error;
        return false;
    }
    return ZkVendorParse(body, Request, Form, Into, Parse);
}

TZkCamProperties ZkPropertyRange(TZkCamProperty First, TZkCamProperty Last) {
    TZkCamProperties p;
    // Counts through the ordinals, so the range follows the order of the enumeration. First after
    // Last gives an empty set.
    for (int i = First; i <= Last; ++i) p.Include(static_cast<TZkCamProperty>(i));
    return p;
}

namespace {

// The methods passed in capture their caller's variables by reference, so they must have run
// before this returns.
void OnMainThread(const TThreadMethod& Method) {
    if (IsMainThread()) Method();
    else TThread::Synchronize(nullptr, Method);
}

}  // namespace

void ZkCopyFromCamera(TZkCamera* Camera, TZkCamReadResult& Into) {
    OnMainThread([&] { Into.CopyFrom(*Camera); });
}

void ZkStoreIntoCamera(TZkCamera* Camera, const TZkCamReadResult& Into, TZkCamPropertyGroup Group) {
    OnMainThread([&] { Into.StoreInto(*Camera, Group); });
}

bool ZkEncodeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute, int32_t Second,
                      double& Value) {
    static constexpr int32_t kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 ||
        Second < 0 || Second > 59)
        return false;
    const bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    // Month is known to be 1 to 12 here, so the index fits. 29 February passes in 2000 and 2024
    // and fails in 1900 and 2023.
    if (Day < 1 || Day > kDaysIn[Month - 1] + (Month == 2 && leap ? 1 : 0)) return false;
    // Days from the civil date (the proleptic Gregorian calendar), counted from 1970-01-01.
    const int64_t y = Year - (Month <= 2 ? 1 : 0);
    // The year starts in March here, which puts the leap day at its end. 1970-01-01 has y 1969,
    // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0. Noon of that day
    // is stored as 25569.5.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days1970 = era * 146097 + doe - 719468;
    // 1970-01-01 is day 25569 of the date origin 1899-12-30.
    Value = double(days1970 + 25569) + (Hour * 3600 + Minute * 60 + Second) / 86400.0;
    return true;
}

TZkCivilTime ZkLocalNow() {
    const time_t now = time(nullptr);
    tm local{};
    // localtime_r fills the caller's own buffer, so threads do not share one. tm counts years from
    // 1900 and months from 0.
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

bool ZkValueToInt(const std::string& Text, int64_t& Value) {
    const char* first = Text.data();
    const char* last = Text.data() + Text.size();
    // from_chars takes a minus sign but no plus, so one plus is skipped here.
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, Value);
    // The whole text must be used up: "12x" returns false although Value already holds 12, so
    // callers must look at the result first.
    return !Text.empty() && ec == std::errc() && ptr == last;
}

}  // namespace orbusta
