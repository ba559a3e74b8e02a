// Fuzz target: the readers with which the detection probes judge a reply (the lower-cased
// reply texts of the six makers' test pages). The input is the reply; the level answers must be
// consistent with the presence tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipcam/control/MZkSearchCamThreads.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size > 65536) return 0;
    const std::string reply(reinterpret_cast<const char*>(Data), Size);
    const TZkUserAccess panasonic = ZkProbe::PanasonicLevel(reply);
    if (panasonic == uaAdmin) std::abort();  // a Panasonic login never reaches administrator
    if (panasonic == uaOperator && reply.find("panleft") == std::string::npos) std::abort();
    const TZkUserAccess axis = ZkProbe::AxisLevel(reply);
    if (axis != uaNone && reply.find("properties.") == std::string::npos) std::abort();
    if (axis == uaOperator && reply.find("root.ptz") == std::string::npos) std::abort();
    if (ZkProbe::Grants(reply) && reply.empty()) std::abort();
    (void)ZkProbe::FoscamStatus(reply);
    (void)ZkProbe::FoscamProxyFront(reply);
    (void)ZkProbe::DLinkDevicePage(reply);
    (void)ZkProbe::DLinkParamPage(reply);
    (void)ZkProbe::DLinkNamePage(reply);
    (void)ZkProbe::AxisAdmin(reply);
    (void)ZkProbe::MobotixMoves(reply);
    return 0;
}
