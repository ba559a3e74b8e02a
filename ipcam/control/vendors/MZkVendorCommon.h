// What the vendor interfaces share: the camera's HTTP host text, credentials put into URLs as
// percent-encoded components, and one read (fetch a reply, parse it into a read result) with
// its failure text. Pure functions over the camera's thread-safe getters; any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/base/MZkType.h"
#include "ipcam/control/MZkCamReply.h"

namespace orbusta {

class TZkCamera;
struct TZkCamReadResult;

// Every value a URL carries is encoded as one component, so "&", "=", "@" or "/" in it can add
// no parameter and move no host; text the interfaces write themselves stays as it is.
std::string ZkEnc(const std::string& Value);
// "0" or "1".
inline std::string ZkV(bool Value) { return Value ? "1" : "0"; }
template <std::integral T>
requires(!std::same_as<T, bool>) std::string ZkV(T Value) { return std::to_string(Value); }
// The camera's host, then ":" and its port unless the port is 0 or 80.
std::string ZkVendorHost(TZkCamera* Camera);
// "http://" [user ":" password "@"] host [":" port] "/" Path ["?" Params]: the URL form of
// the Panasonic, D-Link, Axis and Mobotix interfaces.
std::string ZkUserInfoURL(TZkCamera* Camera, const std::string& Path, const std::string& Params);
// The same for a given host, port and login (detection probes hosts it was given).
std::string ZkUserInfoURLAt(const std::string& Host, uint16_t Port, const std::string& User,
                            const std::string& Password, const std::string& Path, const std::string& Params);
// "rtsp://" [user ":" password "@"] host [":" RTSPPort] Path.
std::string ZkRtspURL(TZkCamera* Camera, const std::string& Path);

// Fetches URL (IgnoreLock off, the 1 MiB bound) and hands the reply to Parse, which reads it
// with Reply and stores into Into. True when the reply came and Parse left Reply without a
// failure; otherwise Into.Error names the request and the key. Request names the script, never
// the URL (which holds credentials).
using TZkVendorParse = std::function<void(TZkCamReply& Reply, TZkCamReadResult& Into)>;
bool ZkVendorRead(TZkCamera* Camera, const std::string& URL, const std::string& Request, std::atomic<bool>& Flag,
                  TZkCamReply::TForm Form, TZkCamReadResult& Into, const TZkVendorParse& Parse);
// Parses an already fetched reply the same way.
bool ZkVendorParse(const std::string& Body, const std::string& Request, TZkCamReply::TForm Form, TZkCamReadResult& Into,
                   const TZkVendorParse& Parse);

// An enumeration value read as its ordinal (Default when the key is absent); an ordinal outside
// 0 .. Count - 1 fails the read.
template <class E>
E ZkEnumValue(TZkCamReply& Reply, const std::string& Key, E Default, int32_t Count) {
    const int32_t v = Reply.Int(Key, static_cast<int32_t>(Default));
    if (v < 0 || v >= Count) {
        Reply.Fail(Key, "the value " + std::to_string(v) + " is out of range");
        return Default;
    }
    return static_cast<E>(v);
}

// The properties First .. Last, both included.
TZkCamProperties ZkPropertyRange(TZkCamProperty First, TZkCamProperty Last);

// Copies the camera's values into Into, and stores Group of Into into the camera, on the main
// thread (at once when already there).
void ZkCopyFromCamera(TZkCamera* Camera, TZkCamReadResult& Into);
void ZkStoreIntoCamera(TZkCamera* Camera, const TZkCamReadResult& Into, TZkCamPropertyGroup Group);

// A calendar date and time as the settings tree's date-time (days since 1899-12-30); false
// for a date or time that does not exist.
bool ZkEncodeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute, int32_t Second,
                      double& Value);
// The computer's local time now, in calendar parts.
struct TZkCivilTime {
    int32_t Year, Month, Day, Hour, Minute, Second;
};
TZkCivilTime ZkLocalNow();

// The number of a whole decimal text, false when it is none; for values that the interfaces
// receive from the application (a property value, a method argument).
bool ZkValueToInt(const std::string& Text, int64_t& Value);

}  // namespace orbusta
